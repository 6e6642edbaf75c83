/*
 * Stores deferred backend function calls as rows of the local sync-queue table and reads them back
 * through the one LocalStore passed in. QueueItem converts between the typed item and the JSON
 * record the store keeps. enqueue appends a PENDING row, pending and failed read the rows of one
 * status in replay order, and update rewrites a row after a failed replay.
 */
#include "store/OutgoingQueue.h"

#include "kivo/Clock.h"
#include "kivo/Uuid.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"

namespace kivo::sync {
namespace {

// Store errors pass through with an empty list; otherwise the items keep the replay order
// queueRecords returns.
StoreResult<QList<QueueItem>> itemsWithStatus(LocalStore &store, const QString &status)
{
    const auto records = store.queueRecords(status);
    if (!records.ok())
        return { {}, records.error };
    QList<QueueItem> items;
    items.reserve(records.value.size());
    for (const QJsonObject &record : records.value)
        items.append(QueueItem::fromRecord(record));
    return { items, {} };
}

} // namespace

QJsonObject QueueItem::toRecord() const
{
    // The action is always the RPC marker; createdAt goes in as a JSON number, which holds epoch
    // milliseconds exactly.
    QJsonObject record { { QStringLiteral("id"), id }, { QStringLiteral("table_name"), tableName },
        { QStringLiteral("record_id"), recordId }, { QStringLiteral("action"), kRpcCall },
        { QStringLiteral("payload"), payload }, { QStringLiteral("created_at"), double(createdAt) },
        { QStringLiteral("status"), status }, { QStringLiteral("retry_count"), retryCount } };
    // An empty client reference or error is left out of the record, and fromRecord turns the
    // missing key back into an empty string.
    if (!clientRef.isEmpty())
        record.insert(QStringLiteral("client_ref"), clientRef);
    if (!lastError.isEmpty())
        record.insert(QStringLiteral("last_error"), lastError);
    return record;
}

QueueItem QueueItem::fromRecord(const QJsonObject &record)
{
    QueueItem item;
    item.id = record.value(QStringLiteral("id")).toString();
    item.tableName = record.value(QStringLiteral("table_name")).toString();
    item.recordId = record.value(QStringLiteral("record_id")).toString();
    item.payload = record.value(QStringLiteral("payload")).toObject();
    item.createdAt = qint64(record.value(QStringLiteral("created_at")).toDouble());
    item.status = record.value(QStringLiteral("status")).toString();
    item.retryCount = record.value(QStringLiteral("retry_count")).toInt();
    item.clientRef = record.value(QStringLiteral("client_ref")).toString();
    item.lastError = record.value(QStringLiteral("last_error")).toString();
    return item;
}

OutgoingQueue::OutgoingQueue(LocalStore &store, std::shared_ptr<const Clock> clock)
    : m_store(store)
    , m_clock(std::move(clock))
{ }

StoreResult<QueueItem> OutgoingQueue::enqueue(const QString &rpcName, const QJsonObject &args)
{
    QueueItem item;
    item.id = uuid::v4();
    item.tableName = rpcName;
    item.createdAt = m_clock->wallNowMs();
    // Derived from the creation time, e.g. createdAt 1234 gives "rpc-1234".
    item.recordId = QStringLiteral("rpc-") + QString::number(item.createdAt);
    item.payload = args;
    item.status = kQueuePending;
    // Only order creations get a client reference; it is stored with the row, so the fromRecord
    // and toRecord round trip in update carries it unchanged through every retry.
    if (rpcName == kMerchantCreateOrder)
        item.clientRef = uuid::v4();
    const auto written = m_store.appendQueueRecord(item.toRecord());
    if (!written.ok())
        return { {}, written.error };
    return { item, {} };
}

StoreResult<QList<QueueItem>> OutgoingQueue::pending()
{
    return itemsWithStatus(m_store, kQueuePending);
}

StoreResult<QList<QueueItem>> OutgoingQueue::failed()
{
    return itemsWithStatus(m_store, kQueueFailed);
}

StoreResult<QueueItem> OutgoingQueue::recordRetry(const QString &id, const QString &error)
{
    return update(id, error, false);
}

StoreResult<QueueItem> OutgoingQueue::markFailed(const QString &id, const QString &error)
{
    return update(id, error, true);
}

StoreResult<QueueItem> OutgoingQueue::update(const QString &id, const QString &error, bool permanent)
{
    const auto row = m_store.getOne(store::kSyncQueue, id);
    if (!row.ok())
        return { {}, row.error };
    if (!row.value)
        return { {}, QStringLiteral("no queue item ") + id };
    QueueItem item = QueueItem::fromRecord(*row.value);
    // The count grows on both paths, so an item marked FAILED also counts its last attempt; the
    // status stays as read unless the refusal is permanent.
    ++item.retryCount;
    item.lastError = error;
    if (permanent)
        item.status = kQueueFailed;
    // The upsert keeps the row's place in the queue.
    const auto written = m_store.put(store::kSyncQueue, { item.toRecord() });
    if (!written.ok())
        return { {}, written.error };
    return { item, {} };
}

bool OutgoingQueue::remove(const QString &id)
{
    // Any store error becomes false, and the WriteSummary is dropped.
    return m_store.remove(store::kSyncQueue, { id }).ok();
}

} // namespace kivo::sync
