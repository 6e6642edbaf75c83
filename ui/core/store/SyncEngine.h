#pragma once

#include "store/OutgoingQueue.h"
#include "store/RemoteSource.h"
#include "store/SyncMetadata.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>

namespace kivo {
class Clock;
class LocalStore;
} // namespace kivo

namespace kivo::sync {

struct SyncOptions
{
    bool force = false;
    bool fullRefresh = false;
};

struct ReplayTimings
{
    std::chrono::milliseconds retryStart { 5000 };
    std::chrono::milliseconds retryMax { 60000 };
};

// How a down-sync call ended.
struct PassResult
{
    enum class Outcome { Ran, Skipped, Failed };
    Outcome outcome = Outcome::Skipped;
    QString error;
};

// How a replay ended.
struct ReplayResult
{
    bool ran = false;
    int succeeded = 0;
    int refused = 0; // answered `success` false, or refused for good: order restored
    bool stopped = false; // a transient failure ended the pass; the rest waits
};

// How a failed replayed call is treated.
enum class ReplayFailure { Transient, Permanent };
[[nodiscard]] ReplayFailure classify(const RemoteError &error);

// Down-sync into the local store and replay of the outgoing queue, over any RemoteSource.
class SyncEngine : public QObject
{
    Q_OBJECT

public:
    SyncEngine(LocalStore &store, RemoteSource &remote, std::shared_ptr<const Clock> clock, SyncTimings timings = {},
        ReplayTimings replayTimings = {}, QObject *parent = nullptr);
    ~SyncEngine() override;

    QCoro::Task<PassResult> fetchRemoteChanges(QString merchantId, SyncOptions options = {});
    QCoro::Task<PassResult> forceSyncBaseData(QString merchantId, bool fullRefresh = false);
    QCoro::Task<PassResult> forceSyncOperationalData(QString merchantId, bool fullRefresh = false);

    // Appends the call and starts a replay without waiting for it.
    StoreResult<QueueItem> queueRpcCall(const QString &rpcName, const QJsonObject &args);
    QCoro::Task<ReplayResult> triggerUpSync();

    [[nodiscard]] bool isPassRunning() const { return m_passRunning; }
    [[nodiscard]] bool isReplayRunning() const { return m_replayRunning; }
    [[nodiscard]] OutgoingQueue &queue() { return m_queue; }
    // The replay retry while items wait: armed after a pass stopped on a transient failure.
    [[nodiscard]] const QTimer &retryTimer() const { return m_retryTimer; }

signals:
    // The backend refused a queued call; the order (when the call named one) shows the backend's state again.
    void queuedCallRefused(
        const QString &rpcName, const QString &orderId, const QString &orderNumber, const QString &reason);

private:
    QCoro::Task<RemoteCallResult> callItem(QueueItem item);
    QCoro::Task<void> restoreAffectedOrder(QueueItem item, QString reason);
    void scheduleRetry(bool itemsWaiting);

    LocalStore &m_store;
    RemoteSource &m_remote;
    std::shared_ptr<const Clock> m_clock;
    SyncTimings m_timings;
    ReplayTimings m_replayTimings;
    OutgoingQueue m_queue;
    bool m_passRunning = false;
    bool m_replayRunning = false;
    bool m_replayRequested = false;
    std::chrono::milliseconds m_nextRetry;
    QTimer m_retryTimer;
};

} // namespace kivo::sync
