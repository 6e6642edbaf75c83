/*
 * End-to-end test against a live backend fixture that places orders while online, pauses the
 * server, makes changes offline and checks that they replay automatically once the server is back.
 * A signed-in BackendClient feeds a NetworkStatus probe and a BackendRemoteSource, which a
 * SyncEngine uses to mirror a temporary SQLite LocalStore. DataService writes through that store
 * and engine, and ResyncTriggers watches the network so that reconnecting starts the replay
 * without the test calling it. initTestCase must run first, because it creates the merchant, four
 * tables and one item that the test's requests refer to.
 */
#include "BackendFixture.h"
#include "MemoryLocalSettings.h"
#include "boot/ResyncTriggers.h"
#include "client/AuthClient.h"
#include "client/BackendClient.h"
#include "client/NetworkStatus.h"
#include "data/BackendRemoteSource.h"
#include "data/DataService.h"
#include "events/Events.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncEngine.h"
#include "store/SyncMerge.h"

#include <kivo/Clock.h>

#include <QCoroTask>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;
using kivo::test::BackendFixture;

// A network outage in the middle of service, against the real backend: changes made while it is down
// reach it in order once it is back, without anyone clicking, and a created order exists once.
class TestOfflineEndToEnd : public QObject
{
    Q_OBJECT

    BackendFixture m_backend;
    BackendFixture::MerchantUser m_owner;
    QStringList m_tables;
    QString m_item;

    // Looks up the order on a table directly in the database, returning an empty string unless
    // exactly one row matches, so both a missing order and a duplicate read as empty.
    QString order(const QString &tableId) const
    {
        const QJsonArray rows = m_backend.sql(
            QStringLiteral("select id::text as id from public.orders where table_id = $1::uuid"), { tableId });
        return rows.size() == 1 ? rows.first().toObject().value(QStringLiteral("id")).toString() : QString();
    }

    // Builds a create-order request for two of the single seeded item on the given table, with
    // empty kitchen notes.
    QJsonObject createRequest(const QString &tableId) const
    {
        QJsonObject line;
        line.insert(QStringLiteral("item_id"), m_item);
        line.insert(QStringLiteral("quantity"), 2);
        QJsonObject request;
        request.insert(QStringLiteral("tableId"), tableId);
        request.insert(QStringLiteral("items"), QJsonArray { line });
        request.insert(QStringLiteral("kitchenNotes"), QString());
        return request;
    }

private slots:
    // Starting the fixture or creating the owner can fail; QVERIFY2 aborts setup with the
    // fixture's error text in that case.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        const auto owner = m_backend.createMerchantUser(QStringLiteral("Outage Diner"), &error);
        QVERIFY2(owner, qPrintable(error));
        m_owner = *owner;
        // Tables numbered 1 to 4, each with a distinct QR token; indices 0 to 2 are used online
        // and index 3 only for the offline order.
        for (int n = 1; n <= 4; ++n) {
            const QJsonArray row = m_backend.sql(
                QStringLiteral("insert into public.tables(merchant_id, table_number, qr_code_token) "
                               "values ($1::uuid, $2, $3) returning id::text as id"),
                { m_owner.merchantId, QString::number(n), QStringLiteral("token-outage-%1").arg(n) });
            m_tables << row.first().toObject().value(QStringLiteral("id")).toString();
        }
        m_item = m_backend
                     .sql(QStringLiteral("insert into public.items(merchant_id, default_name, base_price) "
                                         "values ($1::uuid, 'Soup', 6.50) returning id::text as id"),
                         { m_owner.merchantId })
                     .first()
                     .toObject()
                     .value(QStringLiteral("id"))
                     .toString();
    }

    void changesMadeOfflineReachTheBackendInOrder()
    {
        QTemporaryDir dir;
        auto clock = Clock::system();
        kivo::test::MemoryLocalSettings settings;
        BackendOptions options;
        options.url = m_backend.url();
        options.anonKey = m_backend.anonKey();
        // A short transfer timeout makes requests to the paused server fail within the test's
        // 10-second waits.
        options.autoRefreshToken = false;
        options.transferTimeoutMs = 3000;
        BackendClient client(options, settings, clock);
        QVERIFY(QCoro::waitFor(client.auth().signInWithPassword(m_owner.email, m_owner.password)).ok());

        LocalStore store(dir.filePath(QStringLiteral("offline.sqlite")));
        QVERIFY(store.open().ok);
        // The probe runs every 200 ms, so the reconnect is noticed well inside the waits below.
        NetworkStatus network(&client, std::chrono::milliseconds(200));
        BackendRemoteSource remote(client, &network);
        sync::SyncEngine engine(store, remote, clock);
        DataService service(client, settings, nullptr, clock);
        service.attachLocal(&store, &engine);
        service.setNetwork(&network);
        // Resync passes need the merchant id, supplied through this callback.
        ResyncTriggers triggers(engine, Events::instance(), [this] { return m_owner.merchantId; });
        triggers.watchNetwork(network);

        // Three orders placed while everything works, and the local copy holding them.
        for (int n = 0; n < 3; ++n) {
            const ServiceResult created = QCoro::waitFor(service.merchantCreateOrder(createRequest(m_tables.at(n))));
            QVERIFY2(created.ok(), qPrintable(created.error));
        }
        // As diners' orders, they wait for the counter.
        m_backend.sql(QStringLiteral("update public.orders set status = 'PENDING' where merchant_id = $1::uuid"),
            { m_owner.merchantId });
        // A forced pass pulls the three orders, already moved to PENDING on the backend, into the
        // local store; the store lookup after it fails unless that pass ran.
        sync::SyncOptions force;
        force.force = true;
        QCOMPARE(QCoro::waitFor(engine.fetchRemoteChanges(m_owner.merchantId, force)).outcome, sync::PassResult::Outcome::Ran);
        const QString first = order(m_tables.at(0));
        const QString second = order(m_tables.at(1));
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QVERIFY(store.getOne(store::kOrders, first).value.has_value());

        // The backend goes away; the first request that gets no answer marks the application offline.
        m_backend.pauseServer();
        // Probes at once instead of waiting for the next interval, so the outage is detected
        // promptly.
        network.probeNow();
        QTRY_VERIFY_WITH_TIMEOUT(!network.isOnline(), 10000);

        // The first order is changed twice offline; only its last status, COMPLETED, is checked,
        // so the replay must keep the order of the changes.
        QVERIFY(QCoro::waitFor(service.updateOrderStatus(first, QStringLiteral("confirmed"))).ok());
        QVERIFY(QCoro::waitFor(service.updateOrderStatus(second, QStringLiteral("CONFIRMED"))).ok());
        QVERIFY(QCoro::waitFor(service.updateOrderStatus(first, QStringLiteral("COMPLETED"))).ok());
        const ServiceResult queued = QCoro::waitFor(service.merchantCreateOrder(createRequest(m_tables.at(3))));
        QVERIFY2(queued.ok(), qPrintable(queued.error));
        QVERIFY(queued.data.toObject().value(QStringLiteral("queued")).toBool());
        QVERIFY(queued.data.toObject().value(QStringLiteral("offline")).toBool());
        // Four queued entries: three status updates and one create.
        QCOMPARE(engine.queue().pending().value.size(), 4);
        const QJsonObject local = *store.getOne(store::kOrders, first).value;
        QCOMPARE(local.value(QStringLiteral("status")).toString(), QStringLiteral("COMPLETED"));
        QCOMPARE(local.value(QStringLiteral("sync_status")).toString(), sync::kPendingUpdate);

        // Back: the probe notices, the replay runs by itself.
        QString error;
        // resumeServer reports its error text if the server cannot be restarted.
        QVERIFY2(m_backend.resumeServer(&error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(network.isOnline(), 10000);
        // Both conditions are awaited, so the checks below never run while a replay pass is still
        // in progress.
        QTRY_VERIFY_WITH_TIMEOUT(engine.queue().pending().value.isEmpty() && !engine.isReplayRunning(), 15000);
        QVERIFY(engine.queue().failed().value.isEmpty());

        // Reads an order's status straight from the database rather than the local store.
        const auto status = [this](const QString &id) {
            return m_backend.sql(QStringLiteral("select status from public.orders where id = $1::uuid"), { id })
                .first().toObject().value(QStringLiteral("status")).toString();
        };
        QCOMPARE(status(first), QStringLiteral("COMPLETED"));
        QCOMPARE(status(second), QStringLiteral("CONFIRMED"));
        // The third order had no offline change and must still be PENDING.
        QCOMPARE(status(order(m_tables.at(2))), QStringLiteral("PENDING"));
        const QString created = order(m_tables.at(3));
        // The order helper returns empty when there are zero rows or duplicates, so this line
        // checks that the replayed create was applied exactly once.
        QVERIFY2(!created.isEmpty(), "the order made offline exists exactly once");
        // Three orders created online plus one offline gives 4; more would mean the create was
        // replayed twice.
        QCOMPARE(m_backend.sql(QStringLiteral("select count(*)::int as n from public.orders where merchant_id = $1::uuid"),
                     { m_owner.merchantId }).first().toObject().value(QStringLiteral("n")).toInt(), 4);

        // The next pass brings the local copy in line with the backend.
        QCOMPARE(QCoro::waitFor(engine.fetchRemoteChanges(m_owner.merchantId, force)).outcome, sync::PassResult::Outcome::Ran);
        // After the forced pass, the first order's local row must show COMPLETED and be marked
        // synced rather than still pending an update.
        const QJsonObject synced = *store.getOne(store::kOrders, first).value;
        QCOMPARE(synced.value(QStringLiteral("status")).toString(), QStringLiteral("COMPLETED"));
        QCOMPARE(synced.value(QStringLiteral("sync_status")).toString(), sync::kSynced);
        QVERIFY(store.getOne(store::kOrders, created).value.has_value());
    }
};

// Runs the test without a GUI application object.
QTEST_GUILESS_MAIN(TestOfflineEndToEnd)
#include "tst_offline_e2e.moc"
