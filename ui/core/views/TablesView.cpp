/*
 * Loads every table of the merchant through the data service's getTables, adds a detailedStatus to
 * each and shows them as the record list. loadTables is a friend coroutine that holds the view as
 * a QPointer across the await, and show drops results loaded for a merchant other than the current
 * one. refresh can run a full base sync before loading.
 */
#include "views/TablesView.h"

#include "data/DataService.h"
#include "events/Events.h"
#include "views/ViewSync.h"

namespace kivo {

QCoro::Task<> loadTables(QPointer<TablesView> view, QString merchantId)
{
    if (!view)
        co_return;
    QPointer<DataService> service = DataService::instance();
    if (!service) {
        // No load cycle is begun here, so only the error is set.
        view->setError(QStringLiteral("The data service is not available"));
        co_return;
    }
    view->beginLoad();
    QList<QJsonObject> tables;
    // Without a merchant id an empty list is shown.
    if (!merchantId.isEmpty())
        tables = co_await service->getTables(merchantId, true);
    // The view may have been destroyed during the await.
    if (!view)
        co_return;
    // Passes the merchant id captured at the start, so show can discard results if the merchant
    // changed meanwhile.
    view->show(merchantId, tables);
    view->endLoad();
}

namespace {
QCoro::Task<> refreshTables(QPointer<TablesView> view, QString merchantId, bool full)
{
    if (full)
        co_await views::syncBaseData(merchantId, true);
    if (view)
        co_await view->load();
}
} // namespace

TablesView::TablesView(QObject *parent)
    : LoadedView({ events::invalidation(events::kTables) }, parent)
{ }

QJsonObject TablesView::withDetailedStatus(QJsonObject table)
{
    const QString detailed = QStringLiteral("detailedStatus");
    const QString own = table.value(detailed).toString();
    const QString status = table.value(QStringLiteral("status")).toString();
    // For example a row with status "OCCUPIED" and no detailedStatus gets "OCCUPIED"; a row with
    // neither gets "AVAILABLE".
    table.insert(detailed, !own.isEmpty() ? own : !status.isEmpty() ? status : QStringLiteral("AVAILABLE"));
    return table;
}

void TablesView::show(const QString &loadedFor, const QList<QJsonObject> &tables)
{
    if (loadedFor != merchantId())
        return;
    QList<QJsonObject> rows;
    rows.reserve(tables.size());
    for (const QJsonObject &table : tables)
        rows.append(withDetailedStatus(table));
    setRecords(rows);
    setError({});
}

QCoro::Task<> TablesView::load()
{
    return loadTables(this, merchantId());
}

QCoro::Task<> TablesView::refresh(bool full)
{
    return refreshTables(this, merchantId(), full);
}

} // namespace kivo
