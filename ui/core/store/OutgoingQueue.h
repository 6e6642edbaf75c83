#pragma once

#include "store/StoreTypes.h"

#include <QJsonObject>
#include <QString>
#include <memory>

namespace kivo {
class Clock;
class LocalStore;
} // namespace kivo

namespace kivo::sync {

inline const QString kQueuePending = QStringLiteral("PENDING");
// Refused for good by the backend: kept for the record, never replayed.
inline const QString kQueueFailed = QStringLiteral("FAILED");
inline const QString kRpcCall = QStringLiteral("RPC_CALL");
inline const QString kMerchantCreateOrder = QStringLiteral("merchant_create_order");

// One deferred database-function call as it is stored.
struct QueueItem
{
    QString id;
    QString tableName; // the function to call
    QString recordId;
    QJsonObject payload;
    qint64 createdAt = 0; // epoch ms
    QString status;
    int retryCount = 0;
    QString clientRef; // order creations only: lets the backend recognise a replay
    QString lastError;

    [[nodiscard]] QJsonObject toRecord() const;
    [[nodiscard]] static QueueItem fromRecord(const QJsonObject &record);
};

// The storage side of the outgoing queue.
class OutgoingQueue
{
public:
    OutgoingQueue(LocalStore &store, std::shared_ptr<const Clock> clock);

    // Appends a call; order creations get a client reference of their own.
    StoreResult<QueueItem> enqueue(const QString &rpcName, const QJsonObject &args);
    // Items waiting for replay, in creation order.
    [[nodiscard]] StoreResult<QList<QueueItem>> pending();
    [[nodiscard]] StoreResult<QList<QueueItem>> failed();
    // A transient failure: the item stays pending with one more retry counted.
    StoreResult<QueueItem> recordRetry(const QString &id, const QString &error);
    // A permanent refusal: the item stays, marked FAILED, and is not replayed again.
    StoreResult<QueueItem> markFailed(const QString &id, const QString &error);
    // Only after the backend accepted or refused the call.
    bool remove(const QString &id);

private:
    StoreResult<QueueItem> update(const QString &id, const QString &error, bool permanent);

    LocalStore &m_store;
    std::shared_ptr<const Clock> m_clock;
};

} // namespace kivo::sync
