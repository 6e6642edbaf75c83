#include "data/BackendRemoteSource.h"

#include "client/BackendClient.h"
#include "client/NetworkStatus.h"

#include <QJsonArray>

namespace kivo {
namespace {
sync::RemoteError remoteError(const BackendError &error)
{
    return sync::RemoteError{error.message, error.code, error.status};
}
} // namespace

bool BackendRemoteSource::isOnline() const
{
    return !m_network || m_network->isOnline();
}

QCoro::Task<sync::RemoteRows> BackendRemoteSource::fetch(sync::RemoteQuery query)
{
    QueryBuilder builder = m_client.from(query.table);
    builder.select(query.select);
    if (!query.merchantId.isEmpty())
        builder.eq(QStringLiteral("merchant_id"), query.merchantId);
    if (query.updatedAfter)
        builder.gt(QStringLiteral("updated_at"), *query.updatedAfter);
    if (!query.inColumn.isEmpty())
        builder.in(query.inColumn, QJsonArray::fromStringList(query.inValues));
    const BackendResult result = co_await builder.execute();
    sync::RemoteRows rows;
    if (result.error) {
        rows.error = remoteError(*result.error);
        co_return rows;
    }
    for (const QJsonValue &row : result.data.toArray())
        rows.rows.append(row.toObject());
    co_return rows;
}

QCoro::Task<sync::RemoteCallResult> BackendRemoteSource::rpc(QString name, QJsonObject args)
{
    const BackendResult result = co_await m_client.rpc(std::move(name), std::move(args));
    sync::RemoteCallResult call;
    call.data = result.data;
    if (result.error)
        call.error = remoteError(*result.error);
    co_return call;
}

} // namespace kivo
