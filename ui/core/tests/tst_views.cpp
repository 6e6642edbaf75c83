/*
 * Tests the live views over LocalStore. A view runs its query once the OfflineReadyGate opens,
 * reruns on writes to the tables it reads or on its invalidation event, starts a down-sync
 * recovery when its list is empty, and sorts, filters and pages its rows. init builds a scripted
 * backend whose clock is set to a fixed instant, a fresh store file, an in-memory FakeRemote and a
 * SyncEngine over both, attaches store and engine to the backend's data service, installs that as
 * the DataService instance and creates a closed gate. cleanup first waits for running syncs, then
 * clears the global instances and destroys the objects, the engine before the remote and store it
 * uses.
 */
#include "ScriptedBackend.h"
#include "boot/OfflineReadyGate.h"
#include "client/NetworkStatus.h"
#include "events/Events.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncEngine.h"
#include "views/CategoriesView.h"
#include "views/FirstLoadFlag.h"
#include "views/HomeStatsView.h"
#include "views/ItemsView.h"
#include "views/ModifierGroupsView.h"
#include "views/OrdersView.h"
#include "views/PrintersView.h"
#include "views/ServiceRequestsView.h"
#include "views/TablesView.h"

#include <QAbstractItemModelTester>
#include <QCoroTimer>
#include <QJsonArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <kivo/Iso8601.h>

// Registers the statically linked Kivo.Core QML module, which qmlViewsFollowTheGate imports.
Q_IMPORT_QML_PLUGIN(Kivo_CorePlugin)

using namespace kivo;
using namespace std::chrono_literals;
using kivo::testing::ScriptedBackend;
using Request = kivo::testing::ScriptedHttpServer::Request;
using Response = kivo::testing::ScriptedHttpServer::Response;

namespace {

// Merchant every test view is set to; objects() adds it to rows that name no merchant.
const QString kMerchant = QStringLiteral("m1");

// JSON written with single quotes, to keep test tables readable.
QJsonArray rowsOf(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text).replace('\'', '"')).array();
}

// Rows that already name a merchant, such as 'm2', keep it, which lets tables check that views
// drop other merchants' rows.
QList<QJsonObject> objects(const QJsonArray &rows)
{
    QList<QJsonObject> list;
    for (const QJsonValue &row : rows) {
        QJsonObject record = row.toObject();
        if (!record.contains(QStringLiteral("merchant_id")))
            record.insert(QStringLiteral("merchant_id"), kMerchant);
        list.append(record);
    }
    return list;
}

// A row without id contributes an empty string.
QStringList idsOf(const QList<QJsonObject> &rows)
{
    QStringList ids;
    for (const QJsonObject &row : rows)
        ids << row.value(QStringLiteral("id")).toString();
    return ids;
}

// Reads the id role of each row in model order, to compare against the list that was set.
QStringList modelIds(const QAbstractItemModel &model)
{
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids << model.index(row, 0).data(RecordListModel::IdRole).toString();
    return ids;
}

// The down-sync's backend: tables in memory, answered after a turn of the event loop; every query is
// recorded so a test can count the syncs a view started.
class FakeRemote final : public sync::RemoteSource
{
public:
    // Rows served per remote table name, filled by tests before a sync reads them.
    QHash<QString, QList<QJsonObject>> tables;
    // Every fetch in call order, whether or not it returned rows.
    QList<sync::RemoteQuery> queries;
    // Fetches started but not yet answered; waitForSyncs waits for it to reach zero.
    int inFlight = 0;

    [[nodiscard]] bool isOnline() const override { return true; }

    // Answers after a 1 ms sleep so callers see a truly asynchronous reply, and filters only by
    // merchant and by inColumn membership, compared as strings; every other query field, such as
    // updatedAfter, is recorded but ignored.
    QCoro::Task<sync::RemoteRows> fetch(sync::RemoteQuery query) override
    {
        queries.append(query);
        ++inFlight;
        co_await QCoro::sleepFor(1ms);
        --inFlight;
        sync::RemoteRows result;
        for (const QJsonObject &row : tables.value(query.table)) {
            if (!query.merchantId.isEmpty() && row.value(QStringLiteral("merchant_id")).toString() != query.merchantId)
                continue;
            if (!query.inColumn.isEmpty() && !query.inValues.contains(row.value(query.inColumn).toString()))
                continue;
            result.rows.append(row);
        }
        co_return result;
    }

    // Every remote call succeeds with success true and no error.
    QCoro::Task<sync::RemoteCallResult> rpc(QString, QJsonObject) override
    {
        co_return sync::RemoteCallResult { QJsonObject { { QStringLiteral("success"), true } }, std::nullopt };
    }

    // One base down-sync reads categories once, one operational down-sync reads orders once.
    [[nodiscard]] int syncsReading(const QString &table) const
    {
        // Counts recorded fetches of one remote table, in flight or finished.
        return int(std::count_if(queries.cbegin(), queries.cend(),
            [&table](const sync::RemoteQuery &query) { return query.table == table; }));
    }
};

// Lets every zero-delay timer and queued call that is already due run.
void settle()
{
    // Three turns, each posting a zero-delay timer and spinning the event loop until it fires, so
    // work queued by work from an earlier turn also gets to run; each turn gives up after 5
    // seconds.
    for (int turn = 0; turn < 3; ++turn) {
        bool fired = false;
        QTimer::singleShot(0, [&fired] { fired = true; });
        QTRY_VERIFY_WITH_TIMEOUT(fired, 5000);
    }
}

} // namespace

class TestViews : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;
    std::unique_ptr<ScriptedBackend> m_backend;
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<FakeRemote> m_remote;
    std::unique_ptr<sync::SyncEngine> m_engine;
    std::unique_ptr<OfflineReadyGate> m_gate;
    std::unique_ptr<NetworkStatus> m_network;

    // objects() adds the merchant id, so the rows are visible to the test views.
    void put(const QString &table, const QJsonArray &rows) { QVERIFY(m_store->put(table, objects(rows)).ok()); }

    QString hoursAgo(double hours) const
    {
        // Counts back from the backend clock in milliseconds, so fractions work: 0.5 gives a time
        // 1,800,000 ms before the clock.
        return iso8601::format(m_backend->clock->wallNow().addMSecs(qint64(-hours * 3600 * 1000)));
    }

    // A view of the given kind, on the test's gate, not started.
    std::unique_ptr<LiveView> liveView(const QString &kind)
    {
        std::unique_ptr<LiveView> view;
        if (kind == QLatin1String("categories"))
            view = std::make_unique<CategoriesView>();
        else if (kind == QLatin1String("items"))
            view = std::make_unique<ItemsView>();
        else if (kind == QLatin1String("printers"))
            view = std::make_unique<PrintersView>();
        else if (kind == QLatin1String("modifier groups"))
            view = std::make_unique<ModifierGroupsView>();
        else if (kind == QLatin1String("service requests"))
            view = std::make_unique<ServiceRequestsView>();
        else
            view = std::make_unique<LiveView>();
        view->setGate(m_gate.get());
        view->setMerchantId(kMerchant);
        return view;
    }

    // Waits until the syncs a view started have ended.
    void waitForSyncs()
    {
        QTRY_COMPARE(m_remote->inFlight, 0);
        settle();
        QCOMPARE(m_remote->inFlight, 0);
    }

    // Kept in a member so the instance outlives the test body; cleanup clears the global pointer
    // before destroying it.
    void goOffline()
    {
        m_network = std::make_unique<NetworkStatus>();
        m_network->setSystemReachable(false);
        NetworkStatus::setInstance(m_network.get());
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void init()
    {
        m_backend = std::make_unique<ScriptedBackend>();
        // Fixes the wall clock so hoursAgo and the views' time windows use the same now.
        m_backend->clock->setWall(*iso8601::parse(QStringLiteral("2026-03-03T12:00:00.000Z")));
        m_store = std::make_unique<LocalStore>(m_dir.filePath(QStringLiteral("views-%1.sqlite").arg(++m_files)));
        QVERIFY(m_store->open().ok);
        m_remote = std::make_unique<FakeRemote>();
        // The engine syncs this test's store from the fake remote, using the backend's clock.
        m_engine = std::make_unique<sync::SyncEngine>(*m_store, *m_remote, m_backend->clock);
        m_backend->service->attachLocal(m_store.get(), m_engine.get());
        DataService::setInstance(m_backend->service.get());
        m_gate = std::make_unique<OfflineReadyGate>();
    }

    void cleanup()
    {
        // Waits first so no fetch finishes into a store or engine that is already gone.
        waitForSyncs();
        // Global instances are cleared before the objects they point to are destroyed.
        NetworkStatus::setInstance(nullptr);
        DataService::setInstance(nullptr);
        m_network.reset();
        m_gate.reset();
        m_engine.reset();
        m_remote.reset();
        m_store.reset();
        m_backend.reset();
    }

    // Each case sets one id list, then another, and names the ids whose record content changes
    // between the two.
    void modelKeepsRowsThatStay_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("changed"); // ids whose record differs afterwards
        QTest::newRow("same list") << QStringList { "a", "b", "c" } << QStringList { "a", "b", "c" } << QStringList {};
        QTest::newRow("one changed") << QStringList { "a", "b", "c" } << QStringList { "a", "b", "c" }
                                     << QStringList { "b" };
        QTest::newRow("new on top") << QStringList { "a", "b" } << QStringList { "n", "a", "b" } << QStringList {};
        QTest::newRow("appended page") << QStringList { "a", "b" } << QStringList { "a", "b", "c", "d" }
                                       << QStringList {};
        QTest::newRow("middle removed") << QStringList { "a", "b", "c", "d" } << QStringList { "a", "d" }
                                        << QStringList {};
        QTest::newRow("reordered") << QStringList { "a", "b", "c", "d" } << QStringList { "d", "b", "a", "c" }
                                   << QStringList { "a" };
        QTest::newRow("everything replaced")
            << QStringList { "a", "b" } << QStringList { "x", "y", "z" } << QStringList {};
        QTest::newRow("emptied") << QStringList { "a", "b" } << QStringList {} << QStringList {};
        QTest::newRow("duplicate and missing ids")
            << QStringList { "a", "", "a" } << QStringList { "", "a", "a", "b" } << QStringList {};
    }

    // setRecords must update in place: no model reset, a persistent index per id that appears once
    // before and after stays valid and still points at that id, and one dataChanged per changed
    // id; the model tester checks every signal it sees.
    void modelKeepsRowsThatStay()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(QStringList, changed);
        // Changed ids get the name "changed", others "same"; an empty id leaves the id key out of
        // the record.
        auto records = [](const QStringList &ids, const QStringList &changedIds) {
            QList<QJsonObject> list;
            for (const QString &id : ids) {
                QJsonObject record { { QStringLiteral("name"), changedIds.contains(id) ? "changed" : "same" } };
                if (!id.isEmpty())
                    record.insert(QStringLiteral("id"), id);
                list.append(record);
            }
            return list;
        };
        RecordListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setRecords(records(before, {}));

        // A persistent index stands for a delegate: rows that stay keep theirs.
        QHash<QString, QPersistentModelIndex> kept;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QString id = before.at(row);
            // Only ids that appear exactly once in both lists are tracked, as duplicates and
            // missing ids have no single row to follow.
            if (!id.isEmpty() && before.count(id) == 1 && after.count(id) == 1)
                kept.insert(id, QPersistentModelIndex(model.index(row, 0)));
        }
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy dataChanges(&model, &QAbstractItemModel::dataChanged);
        model.setRecords(records(after, changed));

        QCOMPARE(modelIds(model), after);
        QCOMPARE(resets.count(), 0);
        for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
            QVERIFY2(it.value().isValid(), qPrintable(QStringLiteral("row %1 lost its index").arg(it.key())));
            QCOMPARE(it.value().data(RecordListModel::IdRole).toString(), it.key());
        }
        QCOMPARE(dataChanges.count(), changed.size());
        QCOMPARE(model.count(), after.size());
    }

    // With the gate closed the query never runs and the view reports initial loading, loading and
    // bootstrapping with no rows; opening the gate runs it once, and disabling the view drops its
    // rows and its first value.
    void gateHoldsTheFirstQuery()
    {
        put(store::kCategories, rowsOf("[{'id':'c1'},{'id':'c2'}]"));
        auto view = liveView(QStringLiteral("generic"));
        int runs = 0;
        view->setQuery({ store::kCategories }, [&runs](LocalStore &local) {
            ++runs;
            return local.query(StoreQuery { store::kCategories, {}, {}, false, -1, 0 });
        });
        view->start();
        settle();
        QCOMPARE(runs, 0);
        QVERIFY(view->isInitialLoading());
        QVERIFY(view->isLoading());
        QVERIFY(view->isBootstrapping());
        QCOMPARE(view->count(), 0);

        m_gate->open();
        QTRY_COMPARE(view->count(), 2);
        QCOMPARE(runs, 1);
        QVERIFY(!view->isInitialLoading());
        QVERIFY(!view->isLoading());
        QVERIFY(view->hasFirstValue());

        view->setEnabled(false);
        QCOMPARE(view->count(), 0);
        QVERIFY(!view->hasFirstValue());
        QVERIFY(!view->isLoading());
    }

    // A failed rerun sets the error text but keeps the last records and ends loading.
    void failedRunKeepsTheLastValue()
    {
        m_gate->open();
        put(store::kCategories, rowsOf("[{'id':'c1'}]"));
        auto view = liveView(QStringLiteral("generic"));
        bool failing = false;
        view->setQuery({ store::kCategories }, [&failing](LocalStore &local) {
            return failing ? StoreResult<QList<QJsonObject>>::failure(QStringLiteral("disk I/O error"))
                           : local.query(StoreQuery { store::kCategories, {}, {}, false, -1, 0 });
        });
        view->start();
        QTRY_COMPARE(view->count(), 1);
        failing = true;
        // This write triggers a rerun because the view reads categories; the query now fails.
        put(store::kCategories, rowsOf("[{'id':'c2'}]"));
        QTRY_COMPARE(view->error(), QStringLiteral("disk I/O error"));
        QCOMPARE(idsOf(view->records()), QStringList { "c1" });
        QVERIFY(!view->isLoading());
    }

    // A view reruns only for writes to tables it reads: the modifier-group view also reads
    // options, the service-request view does not read orders.
    void followsWritesToTheTablesItReads_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("reruns");
        QTest::newRow("categories, category written") << "categories" << store::kCategories << true;
        QTest::newRow("categories, item written") << "categories" << store::kItems << false;
        QTest::newRow("modifier groups, option written") << "modifier groups" << store::kModifierOptions << true;
        QTest::newRow("modifier groups, printer written") << "modifier groups" << store::kPrinters << false;
        QTest::newRow("service requests, request written") << "service requests" << store::kServiceRequests << true;
        QTest::newRow("service requests, order written") << "service requests" << store::kOrders << false;
    }

    void followsWritesToTheTablesItReads()
    {
        QFETCH(QString, kind);
        QFETCH(QString, table);
        QFETCH(bool, reruns);
        m_gate->open();
        // One row everywhere, so no view starts a recovery.
        put(store::kCategories, rowsOf("[{'id':'c0'}]"));
        put(store::kModifierGroups, rowsOf("[{'id':'g0'}]"));
        put(store::kServiceRequests, rowsOf("[{'id':'s0'}]"));
        auto view = liveView(kind);
        view->start();
        QTRY_VERIFY(view->hasFirstValue());
        settle();
        QSignalSpy runs(view.get(), &LiveView::stateChanged);
        // group_id g0 ties the written option to the stored group, so it belongs to a row the view
        // shows.
        put(table, rowsOf("[{'id':'w1','group_id':'g0'}]"));
        settle();
        QVERIFY2((runs.count() > 0) == reruns,
            qPrintable(
                QStringLiteral("%1 view after a write to %2: %3 state changes").arg(kind, table).arg(runs.count())));
        // Writes alone start no fetch, so the stored rows kept every view from starting a
        // recovery.
        QCOMPARE(m_remote->queries.size(), 0);
    }

    // Names the remote table one run of the recovery sync reads; items and modifier groups recover
    // through the base sync, which reads categories.
    void emptyRecoveryOncePerSubscription_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("online");
        QTest::addColumn<QString>("syncReads"); // the remote table one run of the expected sync reads
        QTest::newRow("categories online") << "categories" << true << "categories";
        QTest::newRow("categories offline") << "categories" << false << "categories";
        QTest::newRow("items online") << "items" << true << "categories";
        QTest::newRow("modifier groups online") << "modifier groups" << true << "categories";
        QTest::newRow("service requests online") << "service requests" << true << "service_requests";
        QTest::newRow("service requests offline") << "service requests" << false << "service_requests";
    }

    // An empty view starts one recovery sync when online and none offline; a rerun that still
    // finds nothing starts no second one, and only a new subscription may ask again.
    void emptyRecoveryOncePerSubscription()
    {
        QFETCH(QString, kind);
        QFETCH(bool, online);
        QFETCH(QString, syncReads);
        if (!online)
            goOffline();
        m_gate->open();
        auto view = liveView(kind);
        view->start();
        QTRY_VERIFY(view->hasFirstValue());
        const int expected = online ? 1 : 0;
        QTRY_COMPARE(m_remote->syncsReading(syncReads), expected);
        waitForSyncs();

        // Still empty after another run: no second recovery.
        QSignalSpy runs(view.get(), &LiveView::stateChanged);
        // Each row written here is filtered out by the views, being inactive or created far
        // outside the service-request window, so the view reruns but stays empty.
        put(store::kCategories, rowsOf("[{'id':'gone','is_active':false}]"));
        put(store::kItems, rowsOf("[{'id':'gone','is_active':false}]"));
        put(store::kModifierGroups, rowsOf("[{'id':'gone','is_active':false}]"));
        put(store::kServiceRequests, rowsOf("[{'id':'old','created_at':'2020-01-01T00:00:00.000Z'}]"));
        QTRY_VERIFY(runs.count() > 0);
        QCOMPARE(view->count(), 0);
        settle();
        QCOMPARE(m_remote->syncsReading(syncReads), expected);

        // A new subscription may ask again.
        view->setEnabled(false);
        view->setEnabled(true);
        QTRY_COMPARE(m_remote->syncsReading(syncReads), 2 * expected);
        waitForSyncs();
        QCOMPARE(m_remote->syncsReading(syncReads), 2 * expected);
    }

    // Each case stores rows into one table and expects the view's ids in order.
    void ordering_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QJsonArray>("rows");
        QTest::addColumn<QStringList>("expected");
        // sort_order is read as a number, '10' as 10; a missing or non-numeric value sorts after
        // -1 and before 9; the inactive row and the other merchant's row are dropped.
        QTest::newRow("categories by number, inactive dropped")
            << "categories" << store::kCategories
            << rowsOf("[{'id':'ten','sort_order':'10'},{'id':'nine','sort_order':9},{'id':'none'},"
                      "{'id':'text','sort_order':'x'},{'id':'off','sort_order':1,'is_active':false},"
                      "{'id':'minus','sort_order':-1},{'id':'other','merchant_id':'m2'}]")
            << QStringList { "minus", "none", "text", "nine", "ten" };
        // total_sold descending, '12' counting as 12; the tie at 2 falls back to sort_order, so d
        // (1) comes before a (5); c has no sales and comes last; the inactive e is dropped despite
        // 50 sales.
        QTest::newRow("items by sales, then sort order")
            << "items" << store::kItems
            << rowsOf("[{'id':'a','total_sold':2,'sort_order':5},{'id':'b','total_sold':'12','sort_order':9},"
                      "{'id':'c','sort_order':1},{'id':'d','total_sold':2,'sort_order':1},"
                      "{'id':'e','total_sold':50,'is_active':false}]")
            << QStringList { "b", "d", "a", "c" };
        // created_at ascending as instants: 11:30+02:00 is 09:30Z, earlier than 10:00Z; a printer
        // with no created_at comes first; the inactive one is dropped.
        QTest::newRow("printers oldest first, as instants")
            << "printers" << store::kPrinters
            << rowsOf("[{'id':'late','created_at':'2026-03-01T10:00:00.000Z'},"
                      "{'id':'offset','created_at':'2026-03-01T11:30:00+02:00'},"
                      "{'id':'missing'},{'id':'off','created_at':'2026-01-01T00:00:00.000Z','is_active':false}]")
            << QStringList { "missing", "offset", "late" };
    }

    void ordering()
    {
        QFETCH(QString, kind);
        QFETCH(QString, table);
        QFETCH(QJsonArray, rows);
        QFETCH(QStringList, expected);
        m_gate->open();
        put(table, rows);
        auto view = liveView(kind);
        view->start();
        QTRY_VERIFY(view->hasFirstValue());
        QCOMPARE(idsOf(view->records()), expected);
    }

    // The window is 48 hours back from the clock and includes its edge; a request with no creation
    // time is always listed.
    void serviceRequestWindow_data()
    {
        QTest::addColumn<QString>("createdAt");
        QTest::addColumn<bool>("listed");
        // The clock stands at 2026-03-03T12:00:00Z.
        QTest::newRow("47 h old") << "2026-03-01T13:00:00.000Z" << true;
        QTest::newRow("exactly 48 h old") << "2026-03-01T12:00:00.000Z" << true;
        QTest::newRow("49 h old") << "2026-03-01T11:00:00.000Z" << false;
        // Compared as instants: as text these two would fall on the other side.
        QTest::newRow("47.5 h old, written behind UTC") << "2026-03-01T11:30:00-01:00" << true;
        // 13:00+02:00 is 11:00Z, 49 hours before the clock.
        QTest::newRow("49 h old, written ahead of UTC") << "2026-03-01T13:00:00+02:00" << false;
        QTest::newRow("no creation time") << "" << true;
    }

    void serviceRequestWindow()
    {
        QFETCH(QString, createdAt);
        QFETCH(bool, listed);
        m_gate->open();
        QJsonObject request { { "id", "r1" }, { "merchant_id", kMerchant }, { "status", "PENDING" } };
        if (!createdAt.isEmpty())
            request.insert(QStringLiteral("created_at"), createdAt);
        // A fresh request keeps the list non-empty, so no recovery runs.
        const QJsonObject fresh { { "id", "r0" }, { "merchant_id", kMerchant }, { "created_at", hoursAgo(1) } };
        QVERIFY(m_store->put(store::kServiceRequests, { request, fresh }).ok());
        auto view = liveView(QStringLiteral("service requests"));
        view->start();
        QTRY_VERIFY(view->hasFirstValue());
        QCOMPARE(view->indexOf(QStringLiteral("r1")) >= 0, listed);
    }

    // 60 requests, each 30 minutes older than the one before and all inside the window, every
    // third COMPLETED; the view lists newest first and is capped at its default limit.
    void serviceRequestsNewestFirstFilteredAndLimited()
    {
        m_gate->open();
        QList<QJsonObject> requests;
        for (int i = 0; i < 60; ++i) {
            requests.append(QJsonObject { { "id", QStringLiteral("r%1").arg(i) }, { "merchant_id", kMerchant },
                { "status", i % 3 == 0 ? "COMPLETED" : "PENDING" }, { "created_at", hoursAgo(i * 0.5) } });
        }
        QVERIFY(m_store->put(store::kServiceRequests, requests).ok());
        ServiceRequestsView view;
        view.setGate(m_gate.get());
        view.setMerchantId(kMerchant);
        view.start();
        QTRY_COMPARE(view.count(), ServiceRequestsView::kDefaultLimit);
        QCOMPARE(view.get(0).value(QStringLiteral("id")).toString(), QStringLiteral("r0"));
        QCOMPARE(view.get(49).value(QStringLiteral("id")).toString(), QStringLiteral("r49"));

        // Filtering to COMPLETED leaves r0, r3 and so on to r57, twenty rows, so r3 is second.
        view.setStatuses({ QStringLiteral("COMPLETED") });
        QTRY_COMPARE(view.count(), 20);
        QCOMPARE(view.get(1).value(QStringLiteral("id")).toString(), QStringLiteral("r3"));
    }

    // Only active groups of this merchant are shown, by sort_order; each embeds its active,
    // undeleted options by numeric sort_order, '1' before 3; a null deleted_at does not exclude;
    // g3 and g4 vanish with their options.
    void modifierGroupsEmbedTheirActiveOptions()
    {
        m_gate->open();
        put(store::kModifierGroups,
            rowsOf("[{'id':'g1','sort_order':2},{'id':'g2','sort_order':1},{'id':'g3','is_active':false},"
                   "{'id':'g4','merchant_id':'m2'}]"));
        put(store::kModifierOptions,
            rowsOf("[{'id':'o1','group_id':'g1','sort_order':3},{'id':'o2','group_id':'g1','sort_order':'1'},"
                   "{'id':'o3','group_id':'g1','is_active':false},"
                   "{'id':'o4','group_id':'g1','deleted_at':'2026-03-01T00:00:00.000Z'},"
                   "{'id':'o5','group_id':'g2'},{'id':'o6','group_id':'g2','sort_order':10,'deleted_at':null},"
                   "{'id':'o7','group_id':'g3'},{'id':'o8','group_id':'g4'}]"));
        ModifierGroupsView view;
        view.setGate(m_gate.get());
        view.setMerchantId(kMerchant);
        view.start();
        QTRY_VERIFY(view.hasFirstValue());
        QStringList shape;
        for (const QJsonObject &group : view.records()) {
            QStringList options;
            for (const QJsonValue &option : group.value(QStringLiteral("modifier_options")).toArray())
                options << option.toObject().value(QStringLiteral("id")).toString();
            shape << group.value(QStringLiteral("id")).toString() + u'[' + options.join(u',') + u']';
        }
        QCOMPARE(shape, (QStringList { "g2[o5,o6]", "g1[o2,o1]" }));
    }

    // Columns: printers stored locally, printers the base sync can fetch, whether the view then
    // reads the printers endpoint directly, and how many printers it shows in the end.
    void printersRecovery_data()
    {
        QTest::addColumn<QJsonArray>("local");
        QTest::addColumn<QJsonArray>("remoteBase");
        QTest::addColumn<bool>("readsPrinters");
        QTest::addColumn<int>("shown");
        // Neither store nor base sync has a printer, so the view reads the endpoint, which returns
        // p9, and shows it.
        QTest::newRow("no printer anywhere") << QJsonArray() << QJsonArray() << true << 1;
        QTest::newRow("base sync brings one") << QJsonArray() << rowsOf("[{'id':'p1'}]") << false << 1;
        // An inactive printer in the store still triggers the base sync, since nothing is shown,
        // but no direct read follows.
        QTest::newRow("only an inactive one stored")
            << rowsOf("[{'id':'p0','is_active':false}]") << QJsonArray() << false << 0;
    }

    void printersRecovery()
    {
        QFETCH(QJsonArray, local);
        QFETCH(QJsonArray, remoteBase);
        QFETCH(bool, readsPrinters);
        QFETCH(int, shown);
        // The scripted server answers direct printer reads with one printer, p9.
        m_backend->server.on("GET", "/rest/v1/printers", [](const Request &) {
            return Response::json(200,
                rowsOf("[{'id':'p9','merchant_id':'m1','location':'KITCHEN',"
                       "'updated_at':'2026-03-01T00:00:00.000Z'}]"));
        });
        m_remote->tables.insert(QStringLiteral("printers"), objects(remoteBase));
        put(store::kPrinters, local);
        m_gate->open();
        auto view = liveView(QStringLiteral("printers"));
        view->start();
        // Every case first runs exactly one base sync that reads printers.
        QTRY_COMPARE(m_remote->syncsReading(QStringLiteral("printers")), 1);
        waitForSyncs();
        QTRY_COMPARE(view->count(), shown);
        settle();
        QCOMPARE(m_backend->server.requestsTo(QStringLiteral("/rest/v1/printers")).size(), readsPrinters ? 1 : 0);
        QCOMPARE(view->count(), shown);
    }

    void printersRefetch_data()
    {
        QTest::addColumn<bool>("full");
        QTest::newRow("full reads the printers only") << true;
        QTest::newRow("plain runs the base sync") << false;
    }

    // refresh(true) reads the printers endpoint directly without a sync; refresh(false) runs the
    // base sync through the remote and skips the endpoint.
    void printersRefetch()
    {
        QFETCH(bool, full);
        m_backend->server.on(
            "GET", "/rest/v1/printers", [](const Request &) { return Response::json(200, QJsonArray()); });
        put(store::kPrinters, rowsOf("[{'id':'p1'}]"));
        m_gate->open();
        PrintersView view;
        view.setGate(m_gate.get());
        view.setMerchantId(kMerchant);
        view.start();
        QTRY_VERIFY(view.hasFirstValue());
        settle();
        // Spins the event loop until the refresh coroutine ends.
        QCoro::waitFor(view.refresh(full));
        QCOMPARE(m_backend->server.requestsTo(QStringLiteral("/rest/v1/printers")).size(), full ? 1 : 0);
        QCOMPARE(m_remote->syncsReading(QStringLiteral("printers")), full ? 0 : 1);
    }

    // Orders and merchantCreateOrder events reload from the first page of 30 rows;
    // invalidate-tables does not concern the orders view, so all 45 stay.
    void ordersPaging_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<int>("afterEvent");
        QTest::newRow("invalidate-orders") << "invalidate-orders" << 30;
        QTest::newRow("merchantCreateOrder") << "merchantCreateOrder" << 30;
        QTest::newRow("invalidate-tables is not its event") << "invalidate-tables" << 45;
    }

    // The gate is never opened here, yet the orders view loads; ids are zero-padded and one hour
    // apart, so o00 is newest and first.
    void ordersPaging()
    {
        QFETCH(QString, event);
        QFETCH(int, afterEvent);
        QList<QJsonObject> orders;
        for (int i = 0; i < 45; ++i) {
            orders.append(QJsonObject { { "id", QStringLiteral("o%1").arg(i, 2, 10, QLatin1Char('0')) },
                { "merchant_id", kMerchant }, { "status", "PENDING" }, { "created_at", hoursAgo(i) } });
        }
        // Another merchant's order, newest of all, must never appear.
        orders.append(QJsonObject { { "id", "elsewhere" }, { "merchant_id", "m2" }, { "created_at", hoursAgo(0) } });
        QVERIFY(m_store->put(store::kOrders, orders).ok());

        OrdersView view;
        QAbstractItemModelTester tester(&view, QAbstractItemModelTester::FailureReportingMode::QtTest);
        view.setGate(m_gate.get());
        view.setMerchantId(kMerchant);
        view.start();
        QTRY_COMPARE(view.count(), 30);
        QVERIFY(view.hasNextPage());
        QCOMPARE(view.get(0).value(QStringLiteral("id")).toString(), QStringLiteral("o00"));

        view.fetchNextPage();
        // The second call comes while the first page is still loading and must not load another
        // one.
        view.fetchNextPage(); // already on its way: ignored
        QVERIFY(view.isFetchingNextPage());
        QTRY_COMPARE(view.count(), 45);
        QVERIFY(!view.hasNextPage());
        QVERIFY(!view.isFetchingNextPage());
        QCOMPARE(view.get(44).value(QStringLiteral("id")).toString(), QStringLiteral("o44"));
        view.fetchNextPage(); // no next page: nothing happens
        QVERIFY(!view.isFetchingNextPage());

        Events::instance().send(event);
        QTRY_COMPARE(view.count(), afterEvent);
        QCOMPARE(view.hasNextPage(), afterEvent == 30);
        QVERIFY(!view.isLoading());
    }

    // The status filter applies before the gate opens; opening the gate reruns the query and shows
    // a row stored meanwhile, newest first as it is 30 seconds after the clock.
    void ordersFollowFilterAndGate()
    {
        QList<QJsonObject> orders;
        for (int i = 0; i < 5; ++i) {
            orders.append(QJsonObject { { "id", QStringLiteral("o%1").arg(i) }, { "merchant_id", kMerchant },
                { "status", i < 2 ? "COMPLETED" : "PENDING" }, { "created_at", hoursAgo(i) } });
        }
        QVERIFY(m_store->put(store::kOrders, orders).ok());
        OrdersView view;
        view.setGate(m_gate.get());
        view.setMerchantId(kMerchant);
        view.setStatuses({ QStringLiteral("COMPLETED") });
        view.start();
        QTRY_COMPARE(idsOf(view.records()), (QStringList { "o0", "o1" }));
        QVERIFY(!view.hasNextPage());

        // What the initial sync stored shows once the gate opens, without any event.
        QVERIFY(m_store
                    ->put(store::kOrders,
                        objects(rowsOf("[{'id':'new','status':'COMPLETED',"
                                       "'created_at':'2026-03-03T12:00:30.000Z'}]")))
                    .ok());
        m_gate->open();
        QTRY_COMPARE(idsOf(view.records()), (QStringList { "new", "o0", "o1" }));
    }

    // An own detailedStatus wins, else a non-empty status is copied, else AVAILABLE.
    void tablesCarryDetailedStatus_data()
    {
        QTest::addColumn<QJsonObject>("table");
        QTest::addColumn<QString>("detailedStatus");
        QTest::newRow("own detailed status")
            << QJsonObject { { "status", "ACTIVE" }, { "detailedStatus", "RESERVED" } } << "RESERVED";
        QTest::newRow("status") << QJsonObject { { "status", "SERVICE_NEEDED" } } << "SERVICE_NEEDED";
        QTest::newRow("neither") << QJsonObject {} << "AVAILABLE";
        QTest::newRow("empty status") << QJsonObject { { "status", "" } } << "AVAILABLE";
    }

    void tablesCarryDetailedStatus()
    {
        QFETCH(QJsonObject, table);
        QFETCH(QString, detailedStatus);
        QCOMPARE(
            TablesView::withDetailedStatus(table).value(QStringLiteral("detailedStatus")).toString(), detailedStatus);
    }

    // The tables view lists inactive tables too, reloads on the tables invalidation but not on the
    // orders one or on a plain store write, and a full refresh fetches tables with no updatedAfter
    // bound.
    void tablesReloadOnTheirEvent()
    {
        put(store::kPosTables,
            rowsOf("[{'id':'t1','table_number':'1','status':'ACTIVE'},"
                   "{'id':'t2','table_number':'2','is_active':false}]"));
        TablesView view;
        view.setGate(m_gate.get());
        view.setMerchantId(kMerchant);
        view.start();
        QTRY_COMPARE(idsOf(view.records()), (QStringList { "t1", "t2" }));
        QCOMPARE(view.get(0).value(QStringLiteral("detailedStatus")).toString(), QStringLiteral("ACTIVE"));
        QCOMPARE(view.get(1).value(QStringLiteral("detailedStatus")).toString(), QStringLiteral("AVAILABLE"));

        put(store::kPosTables, rowsOf("[{'id':'t3','table_number':'3'}]"));
        Events::instance().invalidate(events::kOrders);
        settle();
        QCOMPARE(view.count(), 2);
        Events::instance().invalidate(events::kTables);
        QTRY_COMPARE(view.count(), 3);
        QTRY_VERIFY(!view.isLoading());

        // A full refetch runs the base down-sync first, ignoring watermarks.
        QCoro::waitFor(view.refresh(true));
        QCOMPARE(m_remote->syncsReading(QStringLiteral("tables")), 1);
        QVERIFY(!m_remote->queries.constLast().updatedAfter.has_value());
    }

    void homeStatsReloadOnTheirEvent()
    {
        // Two tables, one ACTIVE, give activeTables 1.
        m_backend->server.on("GET", "/rest/v1/tables", [](const Request &) {
            return Response::json(200, rowsOf("[{'status':'ACTIVE'},{'status':'AVAILABLE'}]"));
        });
        for (const QString &counted :
            { QStringLiteral("/rest/v1/orders"), QStringLiteral("/rest/v1/service_requests") }) {
            // Count requests use HEAD; the total after the slash in Content-Range is 4 for both
            // orders and service requests.
            m_backend->server.on("HEAD", counted, [](const Request &) {
                Response response = Response::empty(200);
                response.headers.append({ QByteArray("Content-Range"), QByteArray("*/4") });
                return response;
            });
        }
        HomeStatsView view;
        view.setGate(m_gate.get());
        view.setMerchantId(kMerchant);
        view.start();
        QTRY_COMPARE(view.stats().value(QStringLiteral("activeTables")).toInt(), 1);
        QTRY_VERIFY(!view.isLoading());
        const auto loads = [this] { return m_backend->server.requestsTo(QStringLiteral("/rest/v1/tables")).size(); };
        QCOMPARE(loads(), 1);

        // The tables event is not the home-stats event, so no reload; only the home-stats
        // invalidation reloads.
        Events::instance().invalidate(events::kTables);
        settle();
        QCOMPARE(loads(), 1);
        Events::instance().invalidate(events::kHomeStats);
        QTRY_COMPARE(loads(), 2);
        QTRY_VERIFY(!view.isLoading());
    }

    // The gate is global only while the component is created; the view keeps following it after
    // the instance is cleared, and the flag bound to isLoading turns loaded after the first load
    // and back off when its reset key changes.
    void qmlViewsFollowTheGate()
    {
        OfflineReadyGate::setInstance(m_gate.get());
        put(store::kCategories, rowsOf("[{'id':'c1'},{'id':'c2'}]"));
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQml\n"
                          "import Kivo.Core\n"
                          "QtObject {\n"
                          "    property CategoriesView view: CategoriesView { id: categories; merchantId: 'm1' }\n"
                          "    property FirstLoadFlag flag: FirstLoadFlag { loading: categories.isLoading }\n"
                          "    property int shown: categories.count\n"
                          "}\n",
            QUrl());
        std::unique_ptr<QObject> root(component.create());
        OfflineReadyGate::setInstance(nullptr);
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *view = qobject_cast<CategoriesView *>(root->property("view").value<QObject *>());
        auto *flag = qobject_cast<FirstLoadFlag *>(root->property("flag").value<QObject *>());
        QVERIFY(view && flag);
        settle();
        QCOMPARE(root->property("shown").toInt(), 0);
        QVERIFY(view->isBootstrapping());
        QVERIFY(!flag->isLoaded());

        m_gate->open();
        QTRY_COMPARE(root->property("shown").toInt(), 2);
        QVERIFY(flag->isLoaded());
        flag->setResetKey(QStringLiteral("other"));
        QVERIFY(!flag->isLoaded());
    }
};

// A full application, as the last test needs a QML engine.
QTEST_MAIN(TestViews)
#include "tst_views.moc"
