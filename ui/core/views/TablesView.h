#pragma once

#include "views/LoadedView.h"

namespace kivo {

// Every table of the merchant, inactive ones included, each with its `detailedStatus`. Reloads on
// "invalidate-tables".
class TablesView : public LoadedView
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList tables READ recordList NOTIFY recordsChanged)

public:
    explicit TablesView(QObject *parent = nullptr);

    [[nodiscard]] QCoro::Task<> load() override;
    // Full: the base down-sync with full refresh first.
    [[nodiscard]] QCoro::Task<> refresh(bool full) override;

    // The row's own `detailedStatus`, else its `status`, else "AVAILABLE".
    [[nodiscard]] static QJsonObject withDetailedStatus(QJsonObject table);

private:
    friend QCoro::Task<> loadTables(QPointer<TablesView> view, QString merchantId);
    void show(const QString &merchantId, const QList<QJsonObject> &tables);
};

} // namespace kivo
