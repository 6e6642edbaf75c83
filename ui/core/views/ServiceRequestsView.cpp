/*
 * Shows the merchant's service requests from the local store, re-read when that table changes.
 * read filters by merchant and, when given, by statuses in the store query, then in memory drops
 * rows created before the 48-hour window, sorts newest first and cuts to the limit. The current
 * time comes from an injected clock, else the data service's clock, else the system clock. An
 * empty list triggers a non-full operational sync.
 */
#include "views/ServiceRequestsView.h"

#include "data/DataService.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "views/RecordOrder.h"
#include "views/ViewSync.h"

#include <algorithm>
#include <kivo/Clock.h>

namespace kivo {
namespace {
const QString kCreatedAt = QStringLiteral("created_at");
}

ServiceRequestsView::ServiceRequestsView(QObject *parent)
    : LiveView(parent)
{
    setQuery({ store::kServiceRequests }, [this](LocalStore &local) { return read(local); });
    setEmptyRecovery([this] { return views::syncOperationalData(merchantId(), false); });
}

void ServiceRequestsView::setStatuses(const QStringList &statuses)
{
    if (statuses == m_statuses)
        return;
    m_statuses = statuses;
    emit statusesChanged();
    dependenciesChanged();
}

void ServiceRequestsView::setLimit(int limit)
{
    // Any value is taken; zero or less means no cap in read.
    if (limit == m_limit)
        return;
    m_limit = limit;
    emit limitChanged();
    dependenciesChanged();
}

qint64 ServiceRequestsView::nowMs() const
{
    if (m_clock)
        return m_clock->wallNowMs();
    DataService *service = DataService::instance();
    // Falls back to the system clock when there is no service or it has no clock.
    return (service && service->clock() ? service->clock() : Clock::system())->wallNowMs();
}

StoreResult<QList<QJsonObject>> ServiceRequestsView::read(LocalStore &local) const
{
    StoreQuery query { store::kServiceRequests, {}, {}, false, -1, 0 };
    query.equal(QStringLiteral("merchant_id"), merchantId());
    if (!m_statuses.isEmpty())
        query.in(QStringLiteral("status"), m_statuses);
    auto rows = local.query(query);
    if (!rows.ok())
        return rows;

    // Rows older than the window stay in the store until pruned; they are not shown.
    const qint64 floor = nowMs() - kWindowMs;
    QList<QJsonObject> kept;
    for (const QJsonObject &row : std::as_const(rows.value)) {
        const std::optional<qint64> created = views::instantOf(row, kCreatedAt);
        // Rows with a missing or unreadable created_at are always kept.
        if (!created || *created >= floor)
            kept.append(row);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const QJsonObject &a, const QJsonObject &b) {
        // Descending, so rows without a time end up last.
        return views::instantKey(a, kCreatedAt) > views::instantKey(b, kCreatedAt);
    });
    // Cutting after the sort keeps the newest rows.
    if (m_limit > 0 && kept.size() > m_limit)
        kept.resize(m_limit);
    return { kept, {} };
}

QCoro::Task<> ServiceRequestsView::refresh(bool full)
{
    return views::syncOperationalData(merchantId(), full);
}

} // namespace kivo
