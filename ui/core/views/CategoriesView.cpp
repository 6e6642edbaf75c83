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
        StoreQuery query { store::kCategories, {}, {}, false, -1, 0 };
        query.equal(QStringLiteral("merchant_id"), merchantId());
        auto rows = local.rerun(query, m_held);
        if (!rows.ok())
            return rows;
        QList<QJsonObject> active;
        for (const QJsonObject &row : std::as_const(rows.value)) {
            if (views::isActive(row))
                active.append(row);
        }
        views::sortByNumber(active, QStringLiteral("sort_order"));
        return { active, {} };
    });
    setEmptyRecovery([this] { return views::syncBaseData(merchantId(), false); });
}

QCoro::Task<> CategoriesView::refresh(bool full)
{
    return views::syncBaseData(merchantId(), full);
}

} // namespace kivo
