/*
 * Tests the sync engine against a scripted FakeRemote, a local store in a temporary file and a
 * manual clock set to a fixed instant. init builds a fresh clock, store file, fake remote and
 * engine for every test function, and cleanup destroys them with the engine first. Down-sync tests
 * fill the fake's tables, run passes, then check the queries it recorded (time bounds, selects,
 * chunked in-lists) and the watermark saved for each domain. Up-sync tests queue RPC calls while
 * the fake is offline, script its answers, and check replay order, retry backoff, refusal handling
 * and the queue left afterwards.
 */
#include "kivo/Clock.h"
#include "kivo/Iso8601.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncEngine.h"
#include "store/SyncMerge.h"
#include "FakeRemote.h"

#include <QCoroTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

using namespace kivo;
using namespace kivo::sync;
using namespace std::chrono_literals;
using kivo::testing::FakeRemote;

namespace {

const QString kMerchant = QStringLiteral("m1");

// Extra keys are inserted after the three base fields, so they can overwrite id, merchant_id or
// updated_at.
QJsonObject row(const QString &id, const QString &updatedAt, const QJsonObject &extra = {})
{
    QJsonObject r { { QStringLiteral("id"), id }, { QStringLiteral("merchant_id"), kMerchant },
        { QStringLiteral("updated_at"), updatedAt } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r.insert(it.key(), it.value());
    return r;
}

// Builds a failed call with a null value and a RemoteError of message, code and HTTP status;
// status 0 stands for a request that got no response.
RemoteCallResult failure(int status, const QString &message, const QString &code = {})
{
    return RemoteCallResult { QJsonValue::Null, RemoteError { message, code, status } };
}

} // namespace

// Registering the type lets RemoteCallResult serve as a QTest data column and a QFETCH target.
Q_DECLARE_METATYPE(kivo::sync::RemoteCallResult)

class TestSyncEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;
    std::shared_ptr<ManualClock> m_clock;
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<FakeRemote> m_remote;
    std::unique_ptr<SyncEngine> m_engine;

    // The time is read from the clock at each call, so the same call gives different text after an
    // advance. For example, a stamp written as nowMinus(300s) equals nowMinus(361s) once the clock
    // has moved 61 s.
    QString nowMinus(std::chrono::seconds by) const { return iso8601::format(m_clock->wallNow().addSecs(-by.count())); }

    QJsonObject localOrder(const QString &id) const
    {
        const auto stored = m_store->getOne(store::kOrders, id);
        // A missing order gives an empty object, so value() lookups on it return empty values
        // instead of failing.
        return stored.value.value_or(QJsonObject {});
    }

    // Default options leave the pass unforced, so the engine's throttle applies.
    PassResult pass(SyncOptions options = {})
    {
        return QCoro::waitFor(m_engine->fetchRemoteChanges(kMerchant, options));
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void init()
    {
        m_clock = std::make_shared<ManualClock>();
        m_clock->setWall(*iso8601::parse(QStringLiteral("2026-03-03T12:00:00.000Z")));
        // A new numbered file for each test keeps queue, watermarks and rows from carrying over
        // between tests.
        m_store = std::make_unique<LocalStore>(m_dir.filePath(QStringLiteral("engine-%1.sqlite").arg(++m_files)));
        QVERIFY(m_store->open().ok);
        m_remote = std::make_unique<FakeRemote>();
        m_engine = std::make_unique<SyncEngine>(*m_store, *m_remote, m_clock);
    }

    void cleanup()
    {
        // The engine is destroyed first, since it was built on references to the remote and the
        // store.
        m_engine.reset();
        m_remote.reset();
        m_store.reset();
    }

    // The cases check the throttle: a second pass 10 s later is skipped unless forced, runs after
    // 61 s, and runs after a failed first pass, because a failed pass records no last refresh.
    void throttle_data()
    {
        QTest::addColumn<bool>("firstFails");
        QTest::addColumn<int>("secondsLater");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("secondRuns");
        QTest::newRow("10 s later") << false << 10 << false << false;
        QTest::newRow("10 s later, forced") << false << 10 << true << true;
        QTest::newRow("61 s later") << false << 61 << false << true;
        QTest::newRow("10 s after a failed pass") << true << 10 << false << true;
    }

    void throttle()
    {
        QFETCH(bool, firstFails);
        QFETCH(int, secondsLater);
        QFETCH(bool, force);
        QFETCH(bool, secondRuns);
        if (firstFails)
            m_remote->failingTables.insert(QStringLiteral("orders"), RemoteError { QStringLiteral("no route"), {}, 0 });
        const PassResult first = pass();
        QCOMPARE(first.outcome, firstFails ? PassResult::Outcome::Failed : PassResult::Outcome::Ran);
        QCOMPARE(lastRefresh(*m_store).has_value(), !firstFails);
        m_remote->failingTables.clear();
        m_clock->advance(std::chrono::seconds(secondsLater));
        // A skipped pass must send no query at all, so the number of queries is compared before
        // and after it.
        const qsizetype queriesBefore = m_remote->queries.size();
        const PassResult second = pass({ force, false });
        QCOMPARE(second.outcome, secondRuns ? PassResult::Outcome::Ran : PassResult::Outcome::Skipped);
        QCOMPARE(m_remote->queries.size() > queriesBefore, secondRuns);
        QVERIFY(!m_engine->isPassRunning());
    }

    void overlappingPassesAndOffline()
    {
        // The task is kept without being awaited. A QCoro task starts running when it is created,
        // so the pass flag is already set when the next line checks it.
        auto running = m_engine->fetchRemoteChanges(kMerchant, { true, false });
        QVERIFY(m_engine->isPassRunning());
        QCOMPARE(QCoro::waitFor(m_engine->fetchRemoteChanges(kMerchant, { true, false })).outcome,
            PassResult::Outcome::Skipped);
        // The direct syncs bypass the pass flag.
        QCOMPARE(QCoro::waitFor(m_engine->forceSyncBaseData(kMerchant)).outcome, PassResult::Outcome::Ran);
        QCOMPARE(QCoro::waitFor(std::move(running)).outcome, PassResult::Outcome::Ran);
        QVERIFY(!m_engine->isPassRunning());

        // Offline, both the regular pass and the direct sync are reported as Skipped and reach the
        // remote with no query.
        m_remote->online = false;
        m_remote->queries.clear();
        QCOMPARE(pass({ true, false }).outcome, PassResult::Outcome::Skipped);
        QCOMPARE(QCoro::waitFor(m_engine->forceSyncOperationalData(kMerchant)).outcome, PassResult::Outcome::Skipped);
        QVERIFY(m_remote->queries.isEmpty());
    }

    // On a first pass only orders and service_requests carry an updatedAfter bound; every other
    // table is read whole. Each domain's watermark becomes the newest updated_at it received, so
    // categories gets c2's stamp, and printers, with no rows, gets none.
    void incrementalBaseSync()
    {
        m_remote->tables[QStringLiteral("categories")]
            = { row(QStringLiteral("c1"), nowMinus(600s)), row(QStringLiteral("c2"), nowMinus(300s)) };
        m_remote->tables[QStringLiteral("modifier_groups")] = { row(QStringLiteral("g1"), nowMinus(600s)) };
        m_remote->tables[QStringLiteral("modifier_options")]
            = { row(QStringLiteral("o1"), nowMinus(600s), { { QStringLiteral("group_id"), QStringLiteral("g1") } }) };
        m_remote->tables[QStringLiteral("tables")] = { row(QStringLiteral("t1"), nowMinus(100s)) };
        QCOMPARE(pass().outcome, PassResult::Outcome::Ran);
        for (const RemoteQuery &query : m_remote->queries) {
            const bool operational
                = query.table == QStringLiteral("orders") || query.table == QStringLiteral("service_requests");
            QVERIFY2(query.updatedAfter.has_value() == operational,
                qPrintable(query.table + QStringLiteral(": wrong bound on a first pass")));
        }
        QCOMPARE(watermark(*m_store, kDomainCategories), std::optional<QString>(nowMinus(300s)));
        QCOMPARE(watermark(*m_store, kDomainTables), std::optional<QString>(nowMinus(100s)));
        QCOMPARE(watermark(*m_store, kDomainPrinters), std::nullopt);
        QCOMPARE(m_store->count(StoreQuery { store::kPosTables, {}, {}, false, -1, 0 }).value, qint64(1));

        // A new group and its option arrive, along with a newer option of the old group.
        m_remote->tables[QStringLiteral("modifier_groups")].append(row(QStringLiteral("g2"), nowMinus(200s)));
        m_remote->tables[QStringLiteral("modifier_options")].append(
            row(QStringLiteral("o2"), nowMinus(200s), { { QStringLiteral("group_id"), QStringLiteral("g2") } }));
        m_remote->tables[QStringLiteral("modifier_options")].append(
            row(QStringLiteral("o3"), nowMinus(150s), { { QStringLiteral("group_id"), QStringLiteral("g1") } }));
        m_remote->queries.clear();
        // 61 s is past the throttle that stopped a pass 10 s later.
        m_clock->advance(61s);
        QCOMPARE(pass().outcome, PassResult::Outcome::Ran);
        const auto categoryQuery = m_remote->queriesOf(QStringLiteral("categories"));
        QCOMPARE(categoryQuery.size(), 1);
        // The categories watermark was nowMinus(300s), which is nowMinus(361s) after the advance.
        // The query bound sits 10 s earlier than that, at nowMinus(371s), so rows stamped just
        // before the watermark but committed later are fetched again.
        QCOMPARE(categoryQuery.first().updatedAfter, std::optional<QString>(nowMinus(61s + 310s)));
        QCOMPARE(categoryQuery.first().merchantId, kMerchant);
        const auto optionQuery = m_remote->queriesOf(QStringLiteral("modifier_options"));
        QCOMPARE(optionQuery.size(), 1);
        QCOMPARE(optionQuery.first().inColumn, QStringLiteral("group_id"));
        // Options are queried by an in-list of every known group id, including g2, which is new in
        // this pass, so o2 arrives in the same pass as its group.
        QCOMPARE(optionQuery.first().inValues, (QStringList { QStringLiteral("g1"), QStringLiteral("g2") }));
        QVERIFY2(m_store->getOne(store::kModifierOptions, QStringLiteral("o2")).value.has_value(),
            "the option of a group new in this pass is fetched with it");
        // Items are fetched with their category's default_name embedded.
        QCOMPARE(
            m_remote->queriesOf(QStringLiteral("items")).first().select, QStringLiteral("*, categories(default_name)"));
    }

    void optionQueriesInChunks()
    {
        QList<QJsonObject> groups;
        for (int i = 0; i < 1234; ++i)
            groups.append(row(QStringLiteral("g%1").arg(i), nowMinus(60s)));
        m_remote->tables[QStringLiteral("modifier_groups")] = groups;
        QCOMPARE(QCoro::waitFor(m_engine->forceSyncBaseData(kMerchant)).outcome, PassResult::Outcome::Ran);
        const auto options = m_remote->queriesOf(QStringLiteral("modifier_options"));
        // 1234 group ids are split into in-lists of 500, 500 and 234, one options query for each.
        QCOMPARE(options.size(), 3);
        QCOMPARE(options.at(0).inValues.size(), 500);
        QCOMPARE(options.at(1).inValues.size(), 500);
        QCOMPARE(options.at(2).inValues.size(), 234);
        QCOMPARE(m_store->count(StoreQuery { store::kModifierGroups, {}, {}, false, -1, 0 }).value, qint64(1234));
    }

    void failedOptionChunkKeepsItsWatermark()
    {
        QVERIFY(setWatermarks(*m_store, { { kDomainModifierOptions, nowMinus(3600s) } }));
        m_remote->tables[QStringLiteral("modifier_groups")] = { row(QStringLiteral("g1"), nowMinus(60s)) };
        m_remote->failingTables.insert(
            QStringLiteral("modifier_options"), RemoteError { QStringLiteral("bad gateway"), {}, 502 });
        // The pass still counts as Ran when an options chunk fails. The groups watermark moves to
        // g1's stamp, while the options watermark stays at its old value, so those options are
        // asked for again.
        QCOMPARE(QCoro::waitFor(m_engine->forceSyncBaseData(kMerchant, true)).outcome, PassResult::Outcome::Ran);
        QCOMPARE(watermark(*m_store, kDomainModifierOptions), std::optional<QString>(nowMinus(3600s)));
        QCOMPARE(watermark(*m_store, kDomainModifierGroups), std::optional<QString>(nowMinus(60s)));
    }

    void operationalWindowAndFlattening()
    {
        QVERIFY(setWatermarks(
            *m_store, { { kDomainOrders, nowMinus(5 * 86400s) }, { kDomainServiceRequests, nowMinus(3600s) } }));
        m_remote->tables[QStringLiteral("service_requests")]
            = { row(QStringLiteral("s1"), nowMinus(60s),
                    { { QStringLiteral("tables"),
                        QJsonObject { { QStringLiteral("table_number"), QStringLiteral("12") } } } }),
                  row(QStringLiteral("s2"), nowMinus(50s),
                      { { QStringLiteral("table_number"), QStringLiteral("7") },
                          { QStringLiteral("tables"),
                              QJsonObject { { QStringLiteral("table_number"), QStringLiteral("12") } } } }) };
        QCOMPARE(QCoro::waitFor(m_engine->forceSyncOperationalData(kMerchant)).outcome, PassResult::Outcome::Ran);
        // The orders watermark is five days old, but the bound is clamped to 48 hours ago. Service
        // requests, whose watermark is an hour old, get the usual 10 s look-back, which gives 3610
        // s.
        QCOMPARE(m_remote->queriesOf(QStringLiteral("orders")).first().updatedAfter,
            std::optional<QString>(nowMinus(48 * 3600s)));
        QCOMPARE(m_remote->queriesOf(QStringLiteral("orders")).first().select, QStringLiteral("*, order_items(*)"));
        QCOMPARE(m_remote->queriesOf(QStringLiteral("service_requests")).first().updatedAfter,
            std::optional<QString>(nowMinus(3610s)));
        const QJsonObject s1 = *m_store->getOne(store::kServiceRequests, QStringLiteral("s1")).value;
        // s1 gets table_number from its embedded "tables" object, and the embedded key is dropped.
        // s2 keeps its own value 7 over the embedded 12.
        QCOMPARE(s1.value(QStringLiteral("table_number")).toString(), QStringLiteral("12"));
        QVERIFY(!s1.contains(QStringLiteral("tables")));
        QCOMPARE(m_store->getOne(store::kServiceRequests, QStringLiteral("s2"))
                     .value->value(QStringLiteral("table_number"))
                     .toString(),
            QStringLiteral("7"));
        QCOMPARE(watermark(*m_store, kDomainServiceRequests), std::optional<QString>(nowMinus(50s)));
    }

    void failingTableKeepsItsWatermark()
    {
        QVERIFY(setWatermarks(*m_store, { { kDomainCategories, nowMinus(3600s) } }));
        m_remote->tables[QStringLiteral("categories")] = { row(QStringLiteral("c1"), nowMinus(60s)) };
        m_remote->tables[QStringLiteral("printers")] = { row(QStringLiteral("p1"), nowMinus(30s)) };
        m_remote->failingTables.insert(
            QStringLiteral("categories"), RemoteError { QStringLiteral("internal"), {}, 500 });
        // A failing table does not fail the pass: printers is stored and advances its watermark,
        // categories keeps both its watermark and its old rows, and the last refresh is recorded.
        QCOMPARE(pass().outcome, PassResult::Outcome::Ran);
        QCOMPARE(watermark(*m_store, kDomainCategories), std::optional<QString>(nowMinus(3600s)));
        QCOMPARE(watermark(*m_store, kDomainPrinters), std::optional<QString>(nowMinus(30s)));
        QVERIFY(!m_store->getOne(store::kCategories, QStringLiteral("c1")).value.has_value());
        QVERIFY(lastRefresh(*m_store).has_value());
    }

    void lateCommittedRowArrivesNextPass()
    {
        m_remote->tables[QStringLiteral("orders")]
            = { row(QStringLiteral("o1"), nowMinus(5s), { { QStringLiteral("status"), QStringLiteral("PENDING") } }) };
        QCOMPARE(pass().outcome, PassResult::Outcome::Ran);
        // Stamped before the first pass's newest row, committed after the pass.
        m_remote->tables[QStringLiteral("orders")].append(
            row(QStringLiteral("late"), nowMinus(8s), { { QStringLiteral("status"), QStringLiteral("PENDING") } }));
        m_clock->advance(2s);
        QCOMPARE(pass({ true, false }).outcome, PassResult::Outcome::Ran);
        QCOMPARE(localOrder(QStringLiteral("late")).value(QStringLiteral("sync_status")).toString(), kSynced);
    }

    void transientFailureStopsTheReplay()
    {
        QStringList answered;
        int failuresLeft = 2;
        // failuresLeft-- > 0 fails while the counter is 2 and then 1, so cancel_order fails on
        // exactly the first two attempts.
        m_remote->answer = [&](const QString &name, const QJsonObject &) {
            if (name == QStringLiteral("cancel_order") && failuresLeft-- > 0)
                return failure(503, QStringLiteral("unavailable"));
            answered << name;
            return RemoteCallResult { QJsonObject { { QStringLiteral("success"), true } }, std::nullopt };
        };
        m_remote->online = false;
        QVERIFY(m_engine
                    ->queueRpcCall(
                        QStringLiteral("cancel_order"), { { QStringLiteral("p_order_id"), QStringLiteral("A") } })
                    .ok());
        QVERIFY(m_engine
                    ->queueRpcCall(QStringLiteral("update_order_status_safe"),
                        { { QStringLiteral("p_order_id"), QStringLiteral("B") } })
                    .ok());
        QVERIFY(m_remote->calls.isEmpty());
        m_remote->online = true;

        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^Sync failed for Queue Item \\[.*\\]: unavailable$")));
        ReplayResult replay = QCoro::waitFor(m_engine->triggerUpSync());
        // A transient failure stops the replay at the first item: B is never sent, A's retry count
        // goes to 1, and a 5 s retry timer starts.
        QVERIFY(replay.stopped);
        QCOMPARE(m_remote->calls.size(), 1);
        auto pending = m_engine->queue().pending().value;
        QCOMPARE(pending.size(), 2);
        QCOMPARE(pending.first().retryCount, 1);
        QCOMPARE(pending.last().retryCount, 0);
        QVERIFY(m_engine->retryTimer().isActive());
        QCOMPARE(m_engine->retryTimer().interval(), 5000);

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Sync failed for Queue Item")));
        replay = QCoro::waitFor(m_engine->triggerUpSync());
        // The second failure doubles the retry interval to 10 s and raises the count to 2.
        QCOMPARE(m_engine->retryTimer().interval(), 10000);
        QCOMPARE(m_engine->queue().pending().value.first().retryCount, 2);

        // The third replay sends both calls in queue order and empties the queue, and the retry
        // timer stops.
        replay = QCoro::waitFor(m_engine->triggerUpSync());
        QCOMPARE(replay.succeeded, 2);
        QCOMPARE(
            answered, (QStringList { QStringLiteral("cancel_order"), QStringLiteral("update_order_status_safe") }));
        QVERIFY(m_engine->queue().pending().value.isEmpty());
        QVERIFY(!m_engine->retryTimer().isActive());
    }

    void refusedCallRestoresTheOrder_data()
    {
        QTest::addColumn<RemoteCallResult>("refusal");
        QTest::addColumn<bool>("keptAsFailed");
        QTest::addColumn<QString>("reason");
        // A function that answers success false is refused and dropped. Refusals with status 404
        // (code PGRST202) or 400 are also refused, but the item is kept in the failed list.
        QTest::newRow("function answers success false")
            << RemoteCallResult { QJsonObject { { QStringLiteral("success"), false },
                                      { QStringLiteral("message"), QStringLiteral("Invalid transition") } },
                   std::nullopt }
            << false << "Invalid transition";
        QTest::newRow("unknown function")
            << failure(404, QStringLiteral("Could not find the function"), QStringLiteral("PGRST202")) << true
            << "Could not find the function";
        QTest::newRow("bad arguments") << failure(400, QStringLiteral("invalid input syntax for type uuid")) << true
                                       << "invalid input syntax for type uuid";
    }

    void refusedCallRestoresTheOrder()
    {
        QFETCH(RemoteCallResult, refusal);
        QFETCH(bool, keptAsFailed);
        QFETCH(QString, reason);
        const QJsonObject server = row(QStringLiteral("o1"), nowMinus(600s),
            { { QStringLiteral("status"), QStringLiteral("PENDING") },
                { QStringLiteral("order_number"), QStringLiteral("A-17") } });
        m_remote->tables[QStringLiteral("orders")] = { server };
        // The local copy holds an unsent change to COMPLETED over the server's PENDING, marked as
        // pending update.
        QJsonObject local = server;
        local.insert(QStringLiteral("status"), QStringLiteral("COMPLETED"));
        local.insert(QStringLiteral("updated_at"), nowMinus(1s));
        local.insert(QStringLiteral("sync_status"), kPendingUpdate);
        QVERIFY(m_store->put(store::kOrders, { local }).ok());

        m_remote->answer = [&](const QString &name, const QJsonObject &) {
            return name == QStringLiteral("update_order_status_safe")
                ? refusal
                : RemoteCallResult { QJsonObject { { QStringLiteral("success"), true } }, std::nullopt };
        };
        QSignalSpy refused(m_engine.get(), &SyncEngine::queuedCallRefused);
        m_remote->online = false;
        QVERIFY(m_engine
                    ->queueRpcCall(QStringLiteral("update_order_status_safe"),
                        { { QStringLiteral("p_order_id"), QStringLiteral("o1") },
                            { QStringLiteral("p_status"), QStringLiteral("COMPLETED") } })
                    .ok());
        QVERIFY(m_engine
                    ->queueRpcCall(QStringLiteral("update_order_last_printed_round"),
                        { { QStringLiteral("p_order_id"), QStringLiteral("o2") } })
                    .ok());
        m_remote->online = true;

        // The pattern matches both the "failed" and the "refused" warning text.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Sync (failed|refused) for Queue Item")));
        const ReplayResult replay = QCoro::waitFor(m_engine->triggerUpSync());
        QCOMPARE(replay.refused, 1);
        QCOMPARE(replay.succeeded, 1);
        // A refusal does not stop the replay; the next queued call is still sent.
        QVERIFY(!replay.stopped);
        QCOMPARE(m_remote->calls.last().first, QStringLiteral("update_order_last_printed_round"));

        // After the refusal the order is restored to the server's row and marked synced. The
        // signal carries the order id, the order number and the refusal reason at positions 1 to
        // 3.
        const QJsonObject restored = localOrder(QStringLiteral("o1"));
        QCOMPARE(restored.value(QStringLiteral("status")).toString(), QStringLiteral("PENDING"));
        QCOMPARE(restored.value(QStringLiteral("sync_status")).toString(), kSynced);
        QCOMPARE(refused.size(), 1);
        QCOMPARE(refused.first().at(1).toString(), QStringLiteral("o1"));
        QCOMPARE(refused.first().at(2).toString(), QStringLiteral("A-17"));
        QCOMPARE(refused.first().at(3).toString(), reason);

        QVERIFY(m_engine->queue().pending().value.isEmpty());
        const auto failed = m_engine->queue().failed().value;
        QCOMPARE(failed.size(), keptAsFailed ? 1 : 0);
        // Nothing waits: the failed item is out of the replay for good.
        QVERIFY(!m_engine->retryTimer().isActive());
    }

    void orderCreationCarriesAClientReference_data()
    {
        QTest::addColumn<bool>("backendKnowsReference");
        QTest::newRow("backend knows p_client_ref") << true;
        QTest::newRow("older backend") << false;
    }

    void orderCreationCarriesAClientReference()
    {
        QFETCH(bool, backendKnowsReference);
        // The fake plays an older backend by rejecting any call that carries p_client_ref. The
        // engine must then send the call again without it, which makes two calls.
        m_remote->answer = [&](const QString &, const QJsonObject &args) {
            if (!backendKnowsReference && args.contains(QStringLiteral("p_client_ref")))
                return failure(404, QStringLiteral("Could not find the function"), QStringLiteral("PGRST202"));
            return RemoteCallResult { QJsonObject { { QStringLiteral("success"), true },
                                          { QStringLiteral("order_id"), QStringLiteral("new") } },
                std::nullopt };
        };
        m_remote->online = false;
        const auto queued
            = m_engine->queueRpcCall(kMerchantCreateOrder, { { QStringLiteral("p_table_id"), QStringLiteral("t1") } });
        QVERIFY(queued.ok());
        m_remote->online = true;
        const ReplayResult replay = QCoro::waitFor(m_engine->triggerUpSync());
        QCOMPARE(replay.succeeded, 1);
        QCOMPARE(m_remote->calls.size(), backendKnowsReference ? 1 : 2);
        // The first attempt always carries the client reference returned when the call was queued.
        QCOMPARE(
            m_remote->calls.first().second.value(QStringLiteral("p_client_ref")).toString(), queued.value.clientRef);
        QVERIFY(!m_remote->calls.last().second.contains(QStringLiteral("p_client_ref")) || backendKnowsReference);
        QVERIFY(m_engine->queue().pending().value.isEmpty());
    }

    void queueReplaysInOrderAfterARestart()
    {
        const QString path = m_store->path();
        m_remote->online = false;
        const QStringList rpcs { QStringLiteral("update_order_status_safe"), QStringLiteral("cancel_order"),
            kMerchantCreateOrder, QStringLiteral("update_order_status_safe") };
        for (int i = 0; i < rpcs.size(); ++i) {
            QVERIFY(m_engine->queueRpcCall(rpcs.at(i), { { QStringLiteral("n"), i } }).ok());
            // Advancing the clock 1 ms gives each queued call a distinct time.
            m_clock->advance(1ms);
        }
        // The queue lives in the store file, so the engine and store are destroyed and reopened on
        // the same path to stand for a restart.
        m_engine.reset();
        m_store.reset();

        m_store = std::make_unique<LocalStore>(path);
        QVERIFY(m_store->open().ok);
        m_engine = std::make_unique<SyncEngine>(*m_store, *m_remote, m_clock);
        m_remote->online = true;
        QCOMPARE(QCoro::waitFor(m_engine->triggerUpSync()).succeeded, 4);
        QStringList sent;
        for (const auto &[name, args] : m_remote->calls)
            sent << name + u'#' + QString::number(args.value(QStringLiteral("n")).toInt());
        QCOMPARE(sent,
            (QStringList { QStringLiteral("update_order_status_safe#0"), QStringLiteral("cancel_order#1"),
                QStringLiteral("merchant_create_order#2"), QStringLiteral("update_order_status_safe#3") }));
    }

    void callQueuedDuringAReplayIsNotLeftWaiting()
    {
        // The fake starts online here, so queueing starts a replay at once, and it is still
        // running when the second call is queued.
        QVERIFY(m_engine
                    ->queueRpcCall(
                        QStringLiteral("cancel_order"), { { QStringLiteral("p_order_id"), QStringLiteral("A") } })
                    .ok());
        QVERIFY(m_engine->isReplayRunning());
        QVERIFY(m_engine
                    ->queueRpcCall(
                        QStringLiteral("cancel_order"), { { QStringLiteral("p_order_id"), QStringLiteral("B") } })
                    .ok());
        // QTRY_VERIFY spins the event loop until the replay ends. Both calls must have been sent
        // in order with nothing left pending.
        QTRY_VERIFY(!m_engine->isReplayRunning());
        QCOMPARE(m_remote->calls.size(), 2);
        QCOMPARE(m_remote->calls.at(0).second.value(QStringLiteral("p_order_id")).toString(), QStringLiteral("A"));
        QCOMPARE(m_remote->calls.at(1).second.value(QStringLiteral("p_order_id")).toString(), QStringLiteral("B"));
        QVERIFY(m_engine->queue().pending().value.isEmpty());
    }

    void classification_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("transient");
        // Status 0 (no response), 401, 408, 429 and the 5xx codes are transient. The client errors
        // listed next are permanent.
        for (const int status : { 0, 401, 408, 429, 500, 502, 503, 504 })
            QTest::addRow("HTTP %d", status) << status << true;
        for (const int status : { 400, 403, 404, 409, 422 })
            QTest::addRow("HTTP %d", status) << status << false;
    }

    void classification()
    {
        QFETCH(int, status);
        QFETCH(bool, transient);
        QCOMPARE(classify(RemoteError { QStringLiteral("x"), {}, status }) == ReplayFailure::Transient, transient);
    }
};

QTEST_GUILESS_MAIN(TestSyncEngine)
#include "tst_sync_engine.moc"
