/*
 * Keeps the local store in step with the backend in both directions. Down-sync reads base data
 * (categories, items, tables, printers, modifier groups and options) and then operational data
 * (orders and service requests), merges them into the store and advances per-domain watermarks, so
 * the next incremental pass asks only for newer rows. Up-sync replays queued RPC calls one at a
 * time: it stops at the first transient failure and retries on a doubling single-shot timer, while
 * refused calls are set aside after their order is refreshed from the server or released locally.
 * The m_passRunning and m_replayRunning flags keep passes and replays from overlapping. After each
 * await, every coroutine checks a QPointer to itself, since the engine can be destroyed while a
 * request is in flight.
 */
#include "store/SyncEngine.h"

#include "kivo/Clock.h"
#include "kivo/Iso8601.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncMerge.h"

#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>

namespace kivo::sync {
namespace {
Q_LOGGING_CATEGORY(lcSync, "kivo.sync")

const QString kFunctionNotFound = QStringLiteral("PGRST202");

// Rows without an id are skipped, so the list can be shorter than the input.
QStringList idsOf(const QList<QJsonObject> &rows)
{
    QStringList ids;
    ids.reserve(rows.size());
    for (const QJsonObject &row : rows) {
        const QString id = rowId(row);
        if (!id.isEmpty())
            ids.append(id);
    }
    return ids;
}

// A table read that got no answer at all means the network went away mid-pass: the pass has
// not really happened, so it must not count for the throttle.
bool unanswered(const RemoteRows &rows)
{
    // An error that carries a real HTTP status, for example 500, counts as answered; only status 0
    // means no answer arrived.
    return rows.error && rows.error->status == 0;
}

// A failed fetch is logged and then looks like an empty table to the merge. Callers that need to
// tell the two apart read rows.error themselves.
QList<QJsonObject> rowsOf(const RemoteRows &rows, const QString &table)
{
    if (rows.error) {
        qCWarning(lcSync).noquote() << "[Sync]" << table << "not fetched:" << rows.error->message;
        return {};
    }
    return rows.rows;
}

// The reason a function gave for refusing, when it answered `success` false.
std::optional<QString> refusal(const QJsonValue &data)
{
    // Only an explicit boolean false counts as a refusal; a missing `success`, a true value or a
    // non-object payload gives nullopt. For {"success":false,"error":"closed"}, the reason is
    // "closed", since "message" is tried first and is empty here.
    const QJsonObject object = data.toObject();
    const QJsonValue success = object.value(QStringLiteral("success"));
    if (!success.isBool() || success.toBool())
        return std::nullopt;
    for (const QString &key : { QStringLiteral("message"), QStringLiteral("error") }) {
        const QString text = object.value(key).toString();
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("refused");
}

RemoteQuery orderById(const QString &orderId)
{
    // Fetches the single order with this id, together with its nested order_items.
    RemoteQuery query;
    query.table = QStringLiteral("orders");
    query.select = QStringLiteral("*, order_items(*)");
    query.inColumn = QStringLiteral("id");
    query.inValues = QStringList { orderId };
    return query;
}

QString storeServerOrder(LocalStore &store, const QJsonObject &order)
{
    (void)restoreOrder(store, order);
    // The order number is taken from the server row, whatever restoreOrder returned.
    return order.value(QStringLiteral("order_number")).toString();
}

// The backend's copy is out of reach: at least let the next server version replace ours.
QString releaseLocalOrder(LocalStore &store, const QString &orderId)
{
    // When there is no local copy, or the read fails, nothing is written and the order number
    // stays empty.
    const auto local = store.getOne(store::kOrders, orderId);
    if (!local.ok() || !local.value)
        return {};
    QJsonObject order = *local.value;
    order.insert(QStringLiteral("sync_status"), kSynced);
    (void)store.put(store::kOrders, { order });
    return order.value(QStringLiteral("order_number")).toString();
}

} // namespace

ReplayFailure classify(const RemoteError &error)
{
    // Status 0 (no answer), 401, 408, 429 and any status of 500 or more are transient. Any other
    // 4xx, such as 400, 404 or 409, is permanent. A status below 400 also counts as transient.
    const int status = error.status;
    if (status == 0 || status == 401 || status == 408 || status == 429 || status >= 500)
        return ReplayFailure::Transient;
    if (status >= 400)
        return ReplayFailure::Permanent;
    return ReplayFailure::Transient;
}

SyncEngine::SyncEngine(LocalStore &store, RemoteSource &remote, std::shared_ptr<const Clock> clock, SyncTimings timings,
    ReplayTimings replayTimings, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_remote(remote)
    , m_clock(std::move(clock))
    , m_timings(timings)
    , m_replayTimings(replayTimings)
    , m_queue(store, m_clock)
    , m_nextRetry(replayTimings.retryStart)
{
    // Being single-shot, each stopped replay arms exactly one retry. The timeout starts a new
    // replay and discards its result.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { (void)triggerUpSync(); });
}

SyncEngine::~SyncEngine() = default;

QCoro::Task<PassResult> SyncEngine::fetchRemoteChanges(QString merchantId, SyncOptions options)
{
    if (!m_remote.isOnline() || m_passRunning)
        co_return PassResult {};
    if (!options.force) {
        // Throttle example: with refreshThrottle at 60 s, a refresh 30 s ago skips this pass,
        // while one 90 s ago lets it run.
        const auto last = lastRefresh(m_store);
        const QDateTime now = m_clock->wallNow();
        // A last refresh in the future (the clock was set back) does not hold passes off.
        if (last && *last <= now && last->msecsTo(now) < std::chrono::milliseconds(m_timings.refreshThrottle).count())
            co_return PassResult {};
    }

    QPointer<SyncEngine> self(this);
    // The flag is set before the first await, so a second call made during the pass returns
    // straight away.
    m_passRunning = true;
    PassResult result = co_await forceSyncBaseData(merchantId, options.fullRefresh);
    if (!self)
        co_return result;
    // Operational data is fetched unless base data failed outright.
    if (result.outcome != PassResult::Outcome::Failed) {
        result = co_await forceSyncOperationalData(merchantId, options.fullRefresh);
        if (!self)
            co_return result;
    }
    // Only a pass where both halves ran records the refresh time. Any other outcome, including a
    // sub-pass that returned a default result because the link went offline, becomes Failed, so
    // the throttle does not hold off the next attempt.
    if (result.outcome == PassResult::Outcome::Ran) {
        setLastRefresh(m_store, m_clock->wallNow());
    } else {
        result.outcome = PassResult::Outcome::Failed;
        qCWarning(lcSync).noquote() << "Down-sync failed:" << result.error;
    }
    m_passRunning = false;
    co_return result;
}

QCoro::Task<PassResult> SyncEngine::forceSyncBaseData(QString merchantId, bool fullRefresh)
{
    if (!m_remote.isOnline())
        co_return PassResult {};
    QPointer<SyncEngine> self(this);
    // A full refresh ignores every watermark and asks from the lower bound that baseLowerBound
    // gives for no mark.
    auto markOf = [&](const QString &domain) { return fullRefresh ? std::nullopt : watermark(m_store, domain); };
    auto query = [&](const QString &table, const QString &select, const std::optional<QString> &mark) {
        return RemoteQuery { table, select, merchantId, baseLowerBound(mark, fullRefresh, m_timings), {}, {} };
    };

    // The groups mark is kept in a variable because it is needed again below, to decide whether
    // the known groups are added.
    const auto groupsMark = markOf(kDomainModifierGroups);
    // All five requests are created before the first co_await, so they can be in flight together.
    auto categoriesTask
        = m_remote.fetch(query(QStringLiteral("categories"), QStringLiteral("*"), markOf(kDomainCategories)));
    auto itemsTask = m_remote.fetch(
        query(QStringLiteral("items"), QStringLiteral("*, categories(default_name)"), markOf(kDomainItems)));
    auto tablesTask = m_remote.fetch(query(QStringLiteral("tables"), QStringLiteral("*"), markOf(kDomainTables)));
    auto printersTask = m_remote.fetch(query(QStringLiteral("printers"), QStringLiteral("*"), markOf(kDomainPrinters)));
    auto groupsTask = m_remote.fetch(query(QStringLiteral("modifier_groups"), QStringLiteral("*"), groupsMark));
    const RemoteRows categories = co_await std::move(categoriesTask);
    const RemoteRows items = co_await std::move(itemsTask);
    const RemoteRows tables = co_await std::move(tablesTask);
    const RemoteRows printers = co_await std::move(printersTask);
    const RemoteRows groups = co_await std::move(groupsTask);
    if (!self)
        co_return PassResult {};

    // An incremental pass asks for the options of the groups already known; the groups that arrived
    // just now are added, or the options of a new group could fall below the options watermark.
    QStringList groupIds = idsOf(rowsOf(groups, QStringLiteral("modifier_groups")));
    // Known groups come first and the new ones follow, with duplicates removed: known {g1, g2}
    // plus fetched {g2, g3} gives {g1, g2, g3}. A full refresh, or a first pass without a groups
    // mark, uses only the fetched groups.
    if (!fullRefresh && groupsMark) {
        StoreQuery local { store::kModifierGroups, {}, {}, false, -1, 0 };
        local.equal(QStringLiteral("merchant_id"), merchantId);
        const auto known = m_store.query(local);
        // When the local groups cannot be read, the pass ends before any merge or watermark is
        // written.
        if (!known.ok())
            co_return PassResult { PassResult::Outcome::Failed, known.error };
        groupIds = idsOf(known.value) + groupIds;
        groupIds.removeDuplicates();
    }
    const auto optionsMark = markOf(kDomainModifierOptions);
    std::vector<QCoro::Task<RemoteRows>> optionTasks;
    for (const QStringList &chunk : chunked(groupIds, m_timings.optionChunk)) {
        RemoteQuery options { QStringLiteral("modifier_options"), QStringLiteral("*"), {},
            baseLowerBound(optionsMark, fullRefresh, m_timings), QStringLiteral("group_id"), chunk };
        optionTasks.push_back(m_remote.fetch(std::move(options)));
    }
    QList<QJsonObject> options;
    bool optionsComplete = true;
    bool lostAnswer = false;
    for (auto &task : optionTasks) {
        const RemoteRows chunk = co_await std::move(task);
        if (!self)
            co_return PassResult {};
        // A single failed chunk marks options incomplete, but the rows of the chunks that did
        // succeed are still merged.
        optionsComplete = optionsComplete && !chunk.error;
        lostAnswer = lostAnswer || unanswered(chunk);
        options += rowsOf(chunk, QStringLiteral("modifier_options"));
    }

    struct Fetched
    {
        QString table;
        QString domain;
        QList<QJsonObject> rows;
        bool complete;
    };
    const QList<Fetched> fetched { { store::kCategories, kDomainCategories,
                                       rowsOf(categories, QStringLiteral("categories")), !categories.error },
        { store::kItems, kDomainItems, rowsOf(items, QStringLiteral("items")), !items.error },
        { store::kPosTables, kDomainTables, rowsOf(tables, QStringLiteral("tables")), !tables.error },
        { store::kPrinters, kDomainPrinters, rowsOf(printers, QStringLiteral("printers")), !printers.error },
        { store::kModifierGroups, kDomainModifierGroups, groups.error ? QList<QJsonObject> {} : groups.rows,
            !groups.error },
        { store::kModifierOptions, kDomainModifierOptions, options, optionsComplete } };
    // An unanswered read fails the pass only after the merges and watermarks, so the rows that did
    // arrive are kept.
    for (const RemoteRows *rows : { &categories, &items, &tables, &printers, &groups })
        lostAnswer = lostAnswer || unanswered(*rows);

    QHash<QString, QString> marks;
    for (const Fetched &domain : fetched) {
        // Domains merge in the listed order. The first merge error ends the pass, leaving later
        // domains unmerged and no watermark written.
        const MergeOutcome merged = mergeBase(m_store, domain.table, domain.rows);
        if (!merged.ok()) {
            qCWarning(lcSync).noquote() << "forceSyncBaseData failed:" << merged.error;
            co_return PassResult { PassResult::Outcome::Failed, merged.error };
        }
        // A chunk that failed leaves the options watermark alone, so its rows come next time.
        if (!domain.complete)
            continue;
        if (const auto newest = newestUpdatedAt(domain.rows))
            marks.insert(domain.domain, *newest);
    }
    // All watermarks are written together once every merge has succeeded, so a failure partway
    // through leaves every mark at its old value.
    if (!marks.isEmpty() && !setWatermarks(m_store, marks))
        co_return PassResult { PassResult::Outcome::Failed, QStringLiteral("watermarks not written") };
    if (lostAnswer)
        co_return PassResult { PassResult::Outcome::Failed, QStringLiteral("the backend did not answer") };
    co_return PassResult { PassResult::Outcome::Ran, {} };
}

QCoro::Task<PassResult> SyncEngine::forceSyncOperationalData(QString merchantId, bool fullRefresh)
{
    if (!m_remote.isOnline())
        co_return PassResult {};
    QPointer<SyncEngine> self(this);
    // A single reading of the clock serves both lower bounds, so orders and service requests use
    // the same window.
    const QDateTime now = m_clock->wallNow();
    const auto ordersMark = fullRefresh ? std::nullopt : watermark(m_store, kDomainOrders);
    const auto requestsMark = fullRefresh ? std::nullopt : watermark(m_store, kDomainServiceRequests);
    auto ordersTask = m_remote.fetch(RemoteQuery { QStringLiteral("orders"), QStringLiteral("*, order_items(*)"),
        merchantId, operationalLowerBound(ordersMark, fullRefresh, now, m_timings), {}, {} });
    auto requestsTask
        = m_remote.fetch(RemoteQuery { QStringLiteral("service_requests"), QStringLiteral("*, tables(table_number)"),
            merchantId, operationalLowerBound(requestsMark, fullRefresh, now, m_timings), {}, {} });
    const RemoteRows orders = co_await std::move(ordersTask);
    const RemoteRows requests = co_await std::move(requestsTask);
    if (!self)
        co_return PassResult {};

    const QList<QJsonObject> orderRows = rowsOf(orders, QStringLiteral("orders"));
    QList<QJsonObject> requestRows;
    // Requests are flattened before they are merged and before the newest updated_at is taken, so
    // the watermark comes from the rows as stored.
    for (const QJsonObject &row : rowsOf(requests, QStringLiteral("service_requests")))
        requestRows.append(flattenServiceRequest(row));

    MergeOutcome merged = mergeOrders(m_store, orderRows);
    // Service requests are merged only when the orders merged.
    if (merged.ok())
        merged = mergeBase(m_store, store::kServiceRequests, requestRows);
    if (!merged.ok()) {
        qCWarning(lcSync).noquote() << "forceSyncOperationalData failed:" << merged.error;
        co_return PassResult { PassResult::Outcome::Failed, merged.error };
    }
    QHash<QString, QString> marks;
    if (const auto newest = newestUpdatedAt(orderRows))
        marks.insert(kDomainOrders, *newest);
    if (const auto newest = newestUpdatedAt(requestRows))
        marks.insert(kDomainServiceRequests, *newest);
    if (!marks.isEmpty() && !setWatermarks(m_store, marks))
        co_return PassResult { PassResult::Outcome::Failed, QStringLiteral("watermarks not written") };
    // Errors that did get an answer, such as a 4xx, do not fail the pass. That table is treated as
    // empty, so its watermark stays where it was.
    if (unanswered(orders) || unanswered(requests))
        co_return PassResult { PassResult::Outcome::Failed, QStringLiteral("the backend did not answer") };
    co_return PassResult { PassResult::Outcome::Ran, {} };
}

StoreResult<QueueItem> SyncEngine::queueRpcCall(const QString &rpcName, const QJsonObject &args)
{
    // Replay starts only when the item was queued. Its task is not awaited, so the caller gets the
    // queued item back whether or not the replay has finished.
    auto queued = m_queue.enqueue(rpcName, args);
    if (queued.ok())
        (void)triggerUpSync();
    return queued;
}

QCoro::Task<RemoteCallResult> SyncEngine::callItem(QueueItem item)
{
    QPointer<SyncEngine> self(this);
    // Without a client reference, the payload is sent unchanged in a single call.
    if (item.clientRef.isEmpty())
        co_return co_await m_remote.rpc(item.tableName, item.payload);
    QJsonObject withRef = item.payload;
    withRef.insert(QStringLiteral("p_client_ref"), item.clientRef);
    RemoteCallResult result = co_await m_remote.rpc(item.tableName, withRef);
    // A backend whose function predates the reference does not know the argument: call it as before.
    if (self && result.error && result.error->code == kFunctionNotFound)
        result = co_await m_remote.rpc(item.tableName, item.payload);
    co_return result;
}

QCoro::Task<void> SyncEngine::restoreAffectedOrder(QueueItem item, QString reason)
{
    QPointer<SyncEngine> self(this);
    // Only payloads carrying p_order_id cause an order lookup. Any other call emits the signal
    // with an empty id and order number.
    const QString orderId = item.payload.value(QStringLiteral("p_order_id")).toString();
    QString orderNumber;
    if (!orderId.isEmpty()) {
        const RemoteRows fetched = co_await m_remote.fetch(orderById(orderId));
        if (!self)
            co_return;
        // When the server still has the order, its copy is stored. After an error or an empty
        // answer, the local copy is marked synced instead.
        if (!fetched.error && !fetched.rows.isEmpty())
            orderNumber = storeServerOrder(m_store, fetched.rows.first());
        else
            orderNumber = releaseLocalOrder(m_store, orderId);
    }
    emit queuedCallRefused(item.tableName, orderId, orderNumber, reason);
}

QCoro::Task<ReplayResult> SyncEngine::triggerUpSync()
{
    // A call that arrives mid-replay only raises a flag. The running loop then reads pending()
    // again after its current sweep, so items queued meanwhile are still sent.
    if (m_replayRunning) {
        // Picked up when the running replay has finished its items.
        m_replayRequested = true;
        co_return ReplayResult {};
    }
    if (!m_remote.isOnline())
        co_return ReplayResult {};
    QPointer<SyncEngine> self(this);
    m_replayRunning = true;
    // The timer is stopped so that an armed retry does not fire during this replay.
    m_retryTimer.stop();
    ReplayResult result { true, 0, 0, false };

    do {
        m_replayRequested = false;
        const auto pending = m_queue.pending();
        for (const QueueItem &item : pending.value) {
            const RemoteCallResult answer = co_await callItem(item);
            if (!self)
                co_return result;
            if (answer.error) {
                const QString message = answer.error->message.isEmpty() ? answer.error->code : answer.error->message;
                qCWarning(lcSync).noquote() << "Sync failed for Queue Item [" + item.id + "]:" << message;
                // A transient failure keeps the item and stops the sweep, so the items behind it
                // wait and queue order is preserved.
                if (classify(*answer.error) == ReplayFailure::Transient) {
                    (void)m_queue.recordRetry(item.id, message);
                    result.stopped = true;
                    break;
                }
                // Refused for good: kept for the record, out of the way of the items behind it.
                (void)m_queue.markFailed(item.id, message);
                ++result.refused;
                // The order is refreshed before the next item is sent, so later calls for the same
                // order run against the restored copy.
                co_await restoreAffectedOrder(item, message);
                if (!self)
                    co_return result;
                continue;
            }
            // The backend answered but declined. Unlike an error refusal, the item is removed
            // after its order is restored rather than kept as failed.
            if (const auto reason = refusal(answer.data)) {
                qCWarning(lcSync).noquote() << "Sync refused for Queue Item [" + item.id + "]:" << *reason;
                ++result.refused;
                co_await restoreAffectedOrder(item, *reason);
                if (!self)
                    co_return result;
                m_queue.remove(item.id);
                continue;
            }
            m_queue.remove(item.id);
            ++result.succeeded;
        }
    } while (m_replayRequested && !result.stopped && m_remote.isOnline());

    m_replayRequested = false;
    m_replayRunning = false;
    // When items are left waiting, the timer is armed; otherwise the backoff resets.
    scheduleRetry(result.stopped);
    co_return result;
}

void SyncEngine::scheduleRetry(bool itemsWaiting)
{
    // Backoff example with retryStart 1 s and retryMax 30 s: successive stopped replays wait 1, 2,
    // 4, 8, 16, 30 and then 30 s again, and any replay that ends without stopping resets the wait
    // to 1 s.
    if (!itemsWaiting) {
        m_nextRetry = m_replayTimings.retryStart;
        return;
    }
    m_retryTimer.start(m_nextRetry);
    m_nextRetry = std::min(m_nextRetry * 2, m_replayTimings.retryMax);
}

} // namespace kivo::sync
