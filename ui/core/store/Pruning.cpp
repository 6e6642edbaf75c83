/*
 * Deletes old rows from two local tables by building a StoreQuery of conditions against a cut-off
 * time and passing it to LocalStore::removeWhere, then logging the count or the error and
 * returning the result unchanged.
 */
#include "store/Pruning.h"

#include "kivo/Clock.h"
#include "kivo/Iso8601.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncMerge.h"

#include <QLoggingCategory>

namespace kivo::sync {
namespace {
Q_LOGGING_CATEGORY(lcPrune, "kivo.sync")

// Calendar days in local time, so a day across a clock change is still one day.
QString cutOff(const Clock &clock, int days)
{
    // addDays keeps the local wall-clock time, so with days 2 a reading of 10:00 gives 10:00 two
    // calendar days earlier, formatted as ISO 8601 text for the comparison.
    return iso8601::format(clock.wallNow().toLocalTime().addDays(-days));
}

} // namespace

StoreResult<int> pruneOldLocalOrders(LocalStore &store, const Clock &clock, int days)
{
    // Only the table matters in this initialiser; removeWhere ignores the query's order and
    // paging.
    StoreQuery old { store::kOrders, {}, {}, false, -1, 0 };
    old.add(QStringLiteral("updated_at"), StoreCondition::Op::Less, cutOff(clock, days))
        .equal(QStringLiteral("sync_status"), kSynced)
        .in(QStringLiteral("status"), { QStringLiteral("COMPLETED"), QStringLiteral("CANCELLED") });
    const auto removed = store.removeWhere(old);
    if (!removed.ok())
        qCWarning(lcPrune).noquote() << "Pruning orders failed:" << removed.error;
    else if (removed.value > 0)
        qCInfo(lcPrune).noquote() << "Pruned " + QString::number(removed.value) + " old orders from local db.";
    return removed;
}

StoreResult<int> pruneOldLocalServiceRequests(LocalStore &store, const Clock &clock, int days)
{
    StoreQuery old { store::kServiceRequests, {}, {}, false, -1, 0 };
    old.add(QStringLiteral("created_at"), StoreCondition::Op::Less, cutOff(clock, days));
    const auto removed = store.removeWhere(old);
    if (!removed.ok())
        qCWarning(lcPrune).noquote() << "Pruning service_requests failed:" << removed.error;
    else
        qCInfo(lcPrune).noquote() << "Pruned " + QString::number(removed.value)
                + " old service requests from local db.";
    return removed;
}

} // namespace kivo::sync
