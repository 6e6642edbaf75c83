#include "data/DataService.h"

#include "store/LocalStore.h"
#include "store/StoreSchema.h"

#include <QLoggingCategory>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcOrders, "kivo.orders")
}

QList<QJsonObject> DataService::getOrders(const QString &merchantId, const OrderQuery &options)
{
    if (merchantId.isEmpty() || !m_localStore)
        return {};
    StoreQuery query { store::kOrders, {}, {}, false, -1, 0 };
    query.equal(QStringLiteral("merchant_id"), merchantId);
    if (!options.statuses.isEmpty())
        query.in(QStringLiteral("status"), options.statuses);
    if (!options.tableId.isEmpty())
        query.equal(QStringLiteral("table_id"), options.tableId);
    query.sortBy(QStringLiteral("created_at"), true).page(qMax(0, options.limit), qMax(0, options.offset));
    auto rows = m_localStore->query(query);
    if (!rows.ok()) {
        qCWarning(lcOrders).noquote() << "getOrders failed:" << rows.error;
        return {};
    }
    return rows.value;
}

} // namespace kivo
