/*
 * Shows the merchant's active printers, oldest created_at first, re-read from the local store
 * through held rows whenever the printers table changes. When that list is empty, recovery runs
 * the base sync and then, only if the store holds no printer row of the merchant at all, asks the
 * data service to sync printers. A full refresh reads from the backend only; otherwise the base
 * sync runs. setPrinters converts QML maps to JSON and writes them in one put.
 */
#include "views/PrintersView.h"

#include "data/DataService.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "views/RecordOrder.h"
#include "views/ViewSync.h"

#include <QPointer>
#include <algorithm>

namespace kivo {
namespace {
const QString kMerchantId = QStringLiteral("merchant_id");

QCoro::Task<> readPrintersFromBackend(QString merchantId)
{
    DataService *service = DataService::instance();
    if (service && !merchantId.isEmpty())
        co_await service->syncPrinters(merchantId);
}

// A merchant whose base down-sync brought no printer row at all, active or not, may predate the
// watermark: read its printers directly once.
QCoro::Task<> recoverPrinters(QString merchantId, QPointer<LocalStore> local)
{
    // The base sync comes first, so printers it brings make the direct backend read unnecessary.
    co_await views::syncBaseData(merchantId, false);
    // The store may have been destroyed while the sync was awaited; the QPointer turns that into a
    // quiet stop.
    if (!local)
        co_return;
    // The count filters only on merchant_id, so inactive rows count too: a merchant whose printers
    // are all inactive is not read again. A failed count also ends here.
    StoreQuery query { store::kPrinters, {}, {}, false, -1, 0 };
    query.equal(kMerchantId, merchantId);
    const StoreResult<qint64> stored = local->count(query);
    if (!stored.ok() || stored.value > 0)
        co_return;
    co_await readPrintersFromBackend(merchantId);
}
} // namespace

PrintersView::PrintersView(QObject *parent)
    : LiveView(parent)
{
    setQuery({ store::kPrinters }, [this](LocalStore &local) -> StoreResult<QList<QJsonObject>> {
        auto rows = views::activeMerchantRows(local, store::kPrinters, merchantId(), m_held);
        if (!rows.ok())
            return rows;
        QList<QJsonObject> active = std::move(rows.value);
        const QString createdAt = QStringLiteral("created_at");
        // Stable sort keeps store order for equal times; rows without a readable created_at come
        // first, because instantKey gives them the lowest value.
        std::stable_sort(active.begin(), active.end(), [&createdAt](const QJsonObject &a, const QJsonObject &b) {
            return views::instantKey(a, createdAt) < views::instantKey(b, createdAt);
        });
        return { active, {} };
    });
    setEmptyRecovery([this] { return recoverPrinters(merchantId(), QPointer<LocalStore>(store())); });
}

QCoro::Task<> PrintersView::refresh(bool full)
{
    if (full)
        return readPrintersFromBackend(merchantId());
    return views::syncBaseData(merchantId(), false);
}

bool PrintersView::setPrinters(const QVariantList &rows)
{
    QList<QJsonObject> records;
    for (const QVariant &row : rows)
        records.append(QJsonObject::fromVariantMap(row.toMap()));
    return setPrinterRecords(records);
}

bool PrintersView::setPrinterRecords(const QList<QJsonObject> &rows)
{
    LocalStore *local = store();
    // False when there is no store or the write reports failure.
    return local && local->put(store::kPrinters, rows).ok();
}

} // namespace kivo
