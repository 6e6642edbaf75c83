#pragma once

#include "views/LoadedView.h"

#include <QVariantMap>

namespace kivo {

// The dashboard's and the navigation badges' counters from the backend, as one object under `stats`
// (the list itself stays empty). Reloads on "invalidate-home-stats".
class HomeStatsView : public LoadedView
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap stats READ stats NOTIFY statsChanged)

public:
    explicit HomeStatsView(QObject *parent = nullptr);

    [[nodiscard]] QVariantMap stats() const { return m_stats.toVariantMap(); }
    [[nodiscard]] const QJsonObject &statsObject() const { return m_stats; }

    [[nodiscard]] QCoro::Task<> load() override;

signals:
    void statsChanged();

private:
    friend QCoro::Task<> loadHomeStats(QPointer<HomeStatsView> view, QString merchantId);
    void show(const QString &merchantId, const QJsonObject &stats);

    QJsonObject m_stats;
};

} // namespace kivo
