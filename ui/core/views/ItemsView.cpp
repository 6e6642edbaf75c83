/*
 * Lists the merchant's items from the local store, re-running on writes to the items table. It
 * also lets QML patch one stored row, and that write then refreshes the list.
 */
#include "views/ItemsView.h"

#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "views/RecordOrder.h"
#include "views/ViewSync.h"

#include <algorithm>
#include <kivo/Json.h>

namespace kivo {

ItemsView::ItemsView(QObject *parent)
    : LiveView(parent)
{
    setQuery({ store::kItems }, [this](LocalStore &local) -> StoreResult<QList<QJsonObject>> {
        auto rows = views::activeMerchantRows(local, store::kItems, merchantId(), m_held);
        if (!rows.ok())
            return rows;
        QList<QJsonObject> active = std::move(rows.value);
        const QString totalSold = QStringLiteral("total_sold");
        const QString sortOrder = QStringLiteral("sort_order");
        // The sort is stable, so rows equal on both keys keep their read order. For example, (sold
        // 5, order 2), (sold 5, order 1) and (sold 9, order 3) sort to the sold-9 row first, then
        // order 1, then order 2.
        std::stable_sort(active.begin(), active.end(), [&](const QJsonObject &a, const QJsonObject &b) {
            const double soldA = views::numberKey(a, totalSold);
            const double soldB = views::numberKey(b, totalSold);
            if (soldA != soldB)
                return soldA > soldB;
            return views::numberKey(a, sortOrder) < views::numberKey(b, sortOrder);
        });
        return { active, {} };
    });
    setEmptyRecovery([this] { return views::syncBaseData(merchantId(), false); });
}

QCoro::Task<> ItemsView::refresh(bool full)
{
    return views::syncBaseData(merchantId(), full);
}

bool ItemsView::updateItemLocal(const QString &id, const QVariantMap &patch)
{
    LocalStore *local = store();
    if (!local || id.isEmpty())
        return false;
    const auto stored = local->getOne(store::kItems, id);
    // Only an existing row is patched. An unknown id returns false rather than writing a partial
    // item.
    if (!stored.ok() || !stored.value)
        return false;
    QJsonObject fields = QJsonObject::fromVariantMap(patch);
    // The patch cannot change the row's id, so the write always lands on the row that was read.
    fields.remove(QStringLiteral("id"));
    // The whole merged row is written back. Its write to items re-runs every live view that reads
    // that table.
    return local->put(store::kItems, { json::merged(*stored.value, fields) }).ok();
}

} // namespace kivo
