/*
 * Supplies the categories list as a live view whose query re-runs after writes to the categories
 * table.
 */
#include "views/CategoriesView.h"

#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "views/RecordOrder.h"
#include "views/ViewSync.h"

namespace kivo {

CategoriesView::CategoriesView(QObject *parent)
    : LiveView(parent)
{
    setQuery({ store::kCategories }, [this](LocalStore &local) -> StoreResult<QList<QJsonObject>> {
        auto rows = views::activeMerchantRows(local, store::kCategories, merchantId(), m_held);
        // A failed read passes its error through, so LiveView keeps the previous list and exposes
        // the error text.
        if (!rows.ok())
            return rows;
        QList<QJsonObject> active = std::move(rows.value);
        views::sortByNumber(active, QStringLiteral("sort_order"));
        return { active, {} };
    });
    // Recovery always requests a non-full base sync. refresh passes the caller's flag to the same
    // sync.
    setEmptyRecovery([this] { return views::syncBaseData(merchantId(), false); });
}

QCoro::Task<> CategoriesView::refresh(bool full)
{
    return views::syncBaseData(merchantId(), full);
}

} // namespace kivo
