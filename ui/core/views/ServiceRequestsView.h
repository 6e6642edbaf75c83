#pragma once

#include "views/LiveView.h"

#include <memory>

namespace kivo {

class Clock;

// The merchant's service requests of the last 48 hours (or without a creation time), newest first,
// optionally only some statuses.
class ServiceRequestsView : public LiveView
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList statuses READ statuses WRITE setStatuses NOTIFY statusesChanged)
    Q_PROPERTY(int limit READ limit WRITE setLimit NOTIFY limitChanged)

public:
    static constexpr int kDefaultLimit = 50;
    static constexpr qint64 kWindowMs = qint64(48) * 3600 * 1000;

    explicit ServiceRequestsView(QObject *parent = nullptr);

    [[nodiscard]] QStringList statuses() const { return m_statuses; }
    void setStatuses(const QStringList &statuses);
    [[nodiscard]] int limit() const { return m_limit; }
    void setLimit(int limit);
    // Default: the data service's clock.
    void setClock(std::shared_ptr<const Clock> clock) { m_clock = std::move(clock); }

    [[nodiscard]] QCoro::Task<> refresh(bool full) override;

signals:
    void statusesChanged();
    void limitChanged();

private:
    [[nodiscard]] StoreResult<QList<QJsonObject>> read(LocalStore &store) const;
    [[nodiscard]] qint64 nowMs() const;

    QStringList m_statuses;
    int m_limit = kDefaultLimit;
    std::shared_ptr<const Clock> m_clock;
};

} // namespace kivo
