/*
 * Forwards view recovery and refresh syncs to the data service's sync engine, doing nothing when
 * there is no service, engine or merchant id.
 */
#include "views/ViewSync.h"

#include "data/DataService.h"
#include "store/SyncEngine.h"

#include <QPointer>

namespace kivo::views {
namespace {
QPointer<sync::SyncEngine> engine()
{
    DataService *service = DataService::instance();
    return service ? service->syncEngine() : nullptr;
}
} // namespace

QCoro::Task<> syncBaseData(QString merchantId, bool fullRefresh)
{
    // The engine is looked up on every call, so one created later is found.
    QPointer<sync::SyncEngine> sync = engine();
    if (sync && !merchantId.isEmpty())
        co_await sync->forceSyncBaseData(merchantId, fullRefresh);
}

QCoro::Task<> syncOperationalData(QString merchantId, bool fullRefresh)
{
    QPointer<sync::SyncEngine> sync = engine();
    if (sync && !merchantId.isEmpty())
        co_await sync->forceSyncOperationalData(merchantId, fullRefresh);
}

} // namespace kivo::views
