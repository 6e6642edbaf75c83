/*
 * Implements the sync layer's remote source over the backend client. Table reads are paged by key,
 * and remote procedure calls are forwarded. Backend errors are converted into the sync layer's
 * error type.
 */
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
    // With no network watcher the source counts as online, and failures show up only in the
    // answers.
    return !m_network || m_network->isOnline();
}

QCoro::Task<sync::RemoteRows> BackendRemoteSource::fetch(sync::RemoteQuery query)
{
    sync::RemoteRows rows;
    QString after;
    for (;;) {
        QueryBuilder builder = m_client.from(query.table);
        builder.select(query.select);
        if (!query.merchantId.isEmpty())
            builder.eq(QStringLiteral("merchant_id"), query.merchantId);
        if (query.updatedAfter)
            builder.gt(QStringLiteral("updated_at"), *query.updatedAfter);
        if (!query.inColumn.isEmpty())
            builder.in(query.inColumn, QJsonArray::fromStringList(query.inValues));
        // Keyset paging: after the first page, only ids greater than the last one seen are
        // requested, with the same filters.
        if (!after.isEmpty())
            builder.gt(QStringLiteral("id"), after);
        builder.order(QStringLiteral("id")).limit(kPageRows);
        const BackendResult result = co_await builder.execute();
        if (result.error) {
            // Part of a table is no better than none: the watermark must not pass the rows not read.
            rows.rows.clear();
            rows.error = remoteError(*result.error);
            co_return rows;
        }
        const QJsonArray page = result.data.toArray();
        for (const QJsonValue &row : page)
            rows.rows.append(row.toObject());
        // Example: 2,350 matching rows give pages of 1,000, 1,000 and 350, and the short third
        // page ends the loop. Exactly 2,000 rows end with an empty third page.
        if (page.size() < kPageRows)
            co_return rows;
        after = page.last().toObject().value(QStringLiteral("id")).toString();
        // A last row without a string id cannot advance the cursor, and repeating the same request
        // would loop forever, so reading stops.
        if (after.isEmpty())
            co_return rows;
    }
}

QCoro::Task<sync::RemoteCallResult> BackendRemoteSource::rpc(QString name, QJsonObject args)
{
    const BackendResult result = co_await m_client.rpc(std::move(name), std::move(args));
    sync::RemoteCallResult call;
    // Data is copied even when there is an error, so the caller receives whatever the backend
    // returned along with it.
    call.data = result.data;
    if (result.error)
        call.error = remoteError(*result.error);
    co_return call;
}

} // namespace kivo
