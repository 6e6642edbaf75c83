/*
 * Drives the data service's order, printer, table and home-stats operations against a running
 * backend fixture and checks three places after each call: the service's returned data, the row in
 * the local store and the column in the backend. Each test builds its own App over a fresh store
 * file and signs in as a merchant user. The SQL helpers seed backend rows directly and read them
 * back. QCoro::waitFor makes every service call block until it finishes. Switching the App's
 * NetworkStatus decides whether a change is sent at once or queued in the sync engine, and a
 * queued change goes out when triggerUpSync runs or when the engine replays it by itself.
 */
#include "BackendFixture.h"
#include "MemoryLocalSettings.h"
#include "client/AuthClient.h"
#include "client/BackendClient.h"
#include "client/NetworkStatus.h"
#include "data/BackendRemoteSource.h"
#include "data/DataService.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncEngine.h"
#include "store/SyncMerge.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <kivo/Clock.h>
#include <kivo/Iso8601.h>
#include <kivo/Json.h>
#include <kivo/Uuid.h>

using namespace kivo;
using kivo::test::BackendFixture;

namespace {
// Accepts only a UTC timestamp with exactly three fractional digits and a trailing 'Z'; an offset
// such as "+00:00" or a time without milliseconds does not match.
const QRegularExpression kIsoMillisUtc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));

// The application's data service over a real local store and sync engine, signed in to one backend.
// The network watch starts online; `goOffline` flips it the way the system's report would.
struct App
{
    // A failure here does not stop construction: opening the store and signing in are recorded in
    // storeOpened and signedIn, and the caller decides what to do with them.
    App(const BackendFixture &backend, const BackendFixture::MerchantUser &user, const QString &storePath)
    {
        // The manual clock is set to the real current time so that times stamped through it are
        // close to the backend's own times.
        clock->setWall(QDateTime::currentDateTimeUtc());
        BackendOptions options;
        options.url = backend.url();
        options.anonKey = backend.anonKey();
        options.autoRefreshToken = false;
        client = std::make_unique<BackendClient>(options, settings, clock);
        service = std::make_unique<DataService>(*client, settings, nullptr, clock);
        store = std::make_unique<LocalStore>(storePath);
        storeOpened = store->open().ok;
        // The remote source and the service both point at the same NetworkStatus, so goOffline and
        // goOnline change what both of them see.
        remote = std::make_unique<BackendRemoteSource>(*client, &network);
        engine = std::make_unique<sync::SyncEngine>(*store, *remote, clock);
        // The service gets the store and engine only after both exist; without this call it has no
        // local copy and no queue to use.
        service->attachLocal(store.get(), engine.get());
        service->setNetwork(&network);
        signedIn = QCoro::waitFor(client->auth().signInWithPassword(user.email, user.password)).ok();
        merchantId = user.merchantId;
    }

    void goOffline() { network.setSystemReachable(false); }
    void goOnline() { network.setSystemReachable(true); }

    // Brings the backend's recent orders and base rows into the local copy.
    bool syncDown()
    {
        // Returns true only when the pass actually ran; any other outcome counts as a failed sync
        // for the test.
        const auto pass = QCoro::waitFor(engine->fetchRemoteChanges(merchantId, sync::SyncOptions { true, true }));
        return pass.outcome == sync::PassResult::Outcome::Ran;
    }

    QJsonObject local(const QString &table, const QString &id) const
    {
        // An absent row gives an empty object, so a later comparison fails instead of reading an
        // empty optional.
        return store->getOne(table, id).value.value_or(QJsonObject {});
    }

    // Counts calls still waiting in the engine's queue. Tests use it to show that nothing was
    // queued, or that a replay has emptied the queue.
    [[nodiscard]] int pendingCalls() const { return int(engine->queue().pending().value.size()); }

    // Declaration order sets lifetimes: clock, settings and network are built before everything
    // that refers to them. The unique_ptrs are destroyed in reverse order, so the engine goes
    // first and the client last.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    kivo::test::MemoryLocalSettings settings;
    NetworkStatus network;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<DataService> service;
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<BackendRemoteSource> remote;
    std::unique_ptr<sync::SyncEngine> engine;
    QString merchantId;
    bool storeOpened = false;
    bool signedIn = false;
};
} // namespace

// The order, printer and table operations of the data service against a real kivo-backend.
class TestOrderOperations : public QObject
{
    Q_OBJECT

    BackendFixture m_backend;
    BackendFixture::MerchantUser m_owner;
    QString m_itemId;
    QTemporaryDir m_dir;
    int m_stores = 0;
    int m_tables = 0;

    // Each App gets its own numbered file in the temp dir (store-1.sqlite, store-2.sqlite, ...),
    // so no test sees another test's local rows. A failed open or sign-in only logs a warning and
    // still returns the App, so the test's later checks are what fail.
    std::unique_ptr<App> app(const BackendFixture::MerchantUser &user)
    {
        auto made
            = std::make_unique<App>(m_backend, user, m_dir.filePath(QStringLiteral("store-%1.sqlite").arg(++m_stores)));
        if (!made->storeOpened || !made->signedIn)
            qWarning("the application could not open its store or sign in");
        return made;
    }
    std::unique_ptr<App> app() { return app(m_owner); }

    // Inserts a table straight into the backend. With no number given it names tables T1, T2, ...
    // from a counter shared by the whole test case. The active flag is passed as the text "true"
    // or "false" and cast in SQL. Returns an empty id when the insert gives back no row.
    QString newTable(const QString &merchantId, QString number = {},
        const QString &status = QStringLiteral("AVAILABLE"), bool active = true)
    {
        if (number.isEmpty())
            number = QStringLiteral("T%1").arg(++m_tables);
        const QJsonArray rows = m_backend.sql(
            QStringLiteral("insert into public.tables(merchant_id, table_number, qr_code_token, status, is_active) "
                           "values ($1::uuid, $2, $3, $4, $5::boolean) returning id::text as id"),
            { merchantId, number, uuid::v4(), status, active ? QStringLiteral("true") : QStringLiteral("false") });
        return rows.isEmpty() ? QString() : rows.first().toObject().value("id").toString();
    }

    // Every item made here costs 6.5, so quantity 2 gives the subtotal 13.00 checked in the staff
    // order test.
    QString newItem(const QString &merchantId)
    {
        const QJsonArray rows = m_backend.sql(
            QStringLiteral(
                "insert into public.items(merchant_id, default_name, base_price) values ($1::uuid, 'Soup', 6.5) "
                "returning id::text as id"),
            { merchantId });
        return rows.isEmpty() ? QString() : rows.first().toObject().value("id").toString();
    }

    // A diner's order on a fresh table: PENDING, with `lines` lines of one item each.
    QString dinerOrder(const QString &merchantId, const QString &itemId, int lines = 1, QString tableId = {})
    {
        // With no table given each order gets a fresh table, so the orders do not share a session.
        if (tableId.isEmpty())
            tableId = newTable(merchantId);
        QJsonArray items;
        for (int i = 0; i < lines; ++i)
            items.append(QJsonObject { { "item_id", itemId }, { "quantity", i + 1 } });
        const QJsonArray rows = m_backend.sql(
            QStringLiteral("select kivo_private.place_order($1::uuid, $2::uuid, $3::jsonb, '', 'DINER')::text as r"),
            { merchantId, tableId, json::compactText(items) });
        // The function's jsonb result comes back cast to text and is parsed here. An empty result
        // set parses to an empty object, and the returned id is then empty.
        const QJsonObject placed = QJsonDocument::fromJson(
            rows.isEmpty() ? QByteArray() : rows.first().toObject().value("r").toString().toUtf8())
                                       .object();
        return placed.value("order_id").toString();
    }

    // Table and column are pasted into the SQL text and only the id is bound. Every value is cast
    // to text, so a boolean reads as "false" and a numeric as "13.00". "<no row>" is distinct from
    // an empty column value.
    QString backendField(const QString &table, const QString &column, const QString &id)
    {
        const QJsonArray rows = m_backend.sql(
            QStringLiteral("select %1::text as v from public.%2 where id = $1::uuid").arg(column, table), { id });
        return rows.isEmpty() ? QStringLiteral("<no row>") : rows.first().toObject().value("v").toString();
    }

    int ordersOfTable(const QString &tableId)
    {
        const QJsonArray rows = m_backend.sql(
            QStringLiteral("select count(*)::int as n from public.orders where table_id = $1::uuid"), { tableId });
        // -1 means the count query returned no rows, which is not the same as a table with zero
        // orders.
        return rows.isEmpty() ? -1 : rows.first().toObject().value("n").toInt();
    }

private slots:
    // Only the owner merchant and its one item are shared. Tests that need an isolated merchant
    // create their own user.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        const auto owner = m_backend.createMerchantUser(QStringLiteral("Trattoria Ops"), &error);
        QVERIFY2(owner, qPrintable(error));
        m_owner = *owner;
        m_itemId = newItem(m_owner.merchantId);
        QVERIFY(!m_itemId.isEmpty());
    }

    // Each row names an operation key looked up in the test's lambda table, together with the
    // exact error text that operation must return.
    void guardsFailWithoutACall_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("expected");
        QTest::newRow("status of an order the copy lacks") << "updateOrderStatus"
                                                           << "Order not found locally";
        QTest::newRow("status without an id") << "updateOrderStatus:no id"
                                              << "Missing orderId";
        QTest::newRow("cancel without an id") << "cancelOrder"
                                              << "Missing orderId";
        QTest::newRow("create without items") << "merchantCreateOrder:no items"
                                              << "No items";
        QTest::newRow("create without a table") << "merchantCreateOrder:no table"
                                                << "Missing tableId";
        QTest::newRow("negative printed round") << "updateOrderLastPrintedRound"
                                                << "Invalid params";
        QTest::newRow("line status without an id") << "updateOrderItemPreparationStatus"
                                                   << "Missing orderItemId";
    }
    // Every guard must reject its input before any backend traffic. The spy counts backend answers
    // and pendingCalls counts queued calls, and both must stay at zero. The status row uses a
    // random id, so it fails because the local copy lacks that order, not because the id is
    // missing.
    void guardsFailWithoutACall()
    {
        QFETCH(QString, operation);
        QFETCH(QString, expected);
        auto a = app();
        QSignalSpy calls(a->client.get(), &BackendClient::answered);
        const QJsonArray oneItem { QJsonObject { { "item_id", m_itemId }, { "quantity", 1 } } };
        const QHash<QString, std::function<QString()>> run {
            { "updateOrderStatus",
                [&] { return QCoro::waitFor(a->service->updateOrderStatus(uuid::v4(), "CONFIRMED")).error; } },
            { "updateOrderStatus:no id",
                [&] { return QCoro::waitFor(a->service->updateOrderStatus({}, "CONFIRMED")).error; } },
            { "cancelOrder", [&] { return QCoro::waitFor(a->service->cancelOrder({})).error; } },
            { "merchantCreateOrder:no items",
                [&] {
                    return QCoro::waitFor(a->service->merchantCreateOrder(
                                              QJsonObject { { "tableId", uuid::v4() }, { "items", QJsonArray() } }))
                        .error;
                } },
            { "merchantCreateOrder:no table",
                [&] {
                    return QCoro::waitFor(a->service->merchantCreateOrder(QJsonObject { { "items", oneItem } })).error;
                } },
            { "updateOrderLastPrintedRound",
                [&] { return QCoro::waitFor(a->service->updateOrderLastPrintedRound(uuid::v4(), -1)).error; } },
            { "updateOrderItemPreparationStatus",
                [&] {
                    // This operation returns a BackendResult rather than a ServiceResult, so its
                    // text comes from errorMessage().
                    return QCoro::waitFor(a->service->updateOrderItemPreparationStatus({}, "READY")).errorMessage();
                } },
        };
        QCOMPARE(run.value(operation)(), expected);
        QCOMPARE(calls.count(), 0);
        QCOMPARE(a->pendingCalls(), 0);
    }

    // The change is written locally first and sent to the backend later by the engine, with no
    // explicit trigger in this test.
    void statusChangeIsLocalFirstThenReplayed()
    {
        auto a = app();
        const QString orderId = dinerOrder(m_owner.merchantId, m_itemId);
        QVERIFY(a->syncDown());
        QCOMPARE(a->local(store::kOrders, orderId).value("status").toString(), QStringLiteral("PENDING"));

        // The status is passed in lower case; the returned and stored row carry "CONFIRMED", so
        // the service upper-cases it.
        const ServiceResult result
            = QCoro::waitFor(a->service->updateOrderStatus(orderId, QStringLiteral("confirmed")));
        QCOMPARE(result.error, QString());
        const QJsonObject returned = result.data.toObject();
        QCOMPARE(returned.value("status").toString(), QStringLiteral("CONFIRMED"));
        QCOMPARE(returned.value("sync_status").toString(), QStringLiteral("PENDING_UPDATE"));
        QVERIFY2(kIsoMillisUtc.match(returned.value("updated_at").toString()).hasMatch(),
            qPrintable(returned.value("updated_at").toString()));
        // The returned object must equal the stored row field for field, including sync_status and
        // updated_at.
        QCOMPARE(a->local(store::kOrders, orderId), returned);

        // QTRY retries until the engine's own replay has reached the backend and emptied the
        // queue.
        QTRY_COMPARE(backendField("orders", "status", orderId), QStringLiteral("CONFIRMED"));
        QTRY_COMPARE(a->pendingCalls(), 0);
    }

    void cancelIsQueuedWithItsReason()
    {
        auto a = app();
        const QString orderId = dinerOrder(m_owner.merchantId, m_itemId);
        QVERIFY(a->syncDown());
        // The result is only a queued acknowledgement. The local row changes at once, and the
        // reason text must arrive in the backend's cancel_reason column.
        const ServiceResult result = QCoro::waitFor(a->service->cancelOrder(orderId, QStringLiteral("Table left")));
        QCOMPARE(result.error, QString());
        QCOMPARE(result.data.toObject(), (QJsonObject { { "success", true }, { "queued", true } }));
        QCOMPARE(a->local(store::kOrders, orderId).value("status").toString(), QStringLiteral("CANCELLED"));
        QCOMPARE(a->local(store::kOrders, orderId).value("sync_status").toString(), QStringLiteral("PENDING_UPDATE"));
        QTRY_COMPARE(backendField("orders", "status", orderId), QStringLiteral("CANCELLED"));
        QCOMPARE(backendField("orders", "cancel_reason", orderId), QStringLiteral("Table left"));
    }

    // The service has a network but no attached local store or engine, and it is offline.
    void queuedChangeWithoutALocalStoreIsAnError()
    {
        // Without the offline side nothing could ever replay the call: it must not look done.
        BackendOptions options;
        options.url = m_backend.url();
        options.anonKey = m_backend.anonKey();
        kivo::test::MemoryLocalSettings settings;
        auto clock = std::make_shared<ManualClock>();
        BackendClient client(options, settings, clock);
        DataService service(client, settings, nullptr, clock);
        NetworkStatus offline;
        offline.setSystemReachable(false);
        service.setNetwork(&offline);
        QCOMPARE(QCoro::waitFor(service.cancelOrder(uuid::v4())).error, guard::kQueueUnavailable);
        const QJsonObject request { { "tableId", uuid::v4() },
            { "items", QJsonArray { QJsonObject { { "item_id", m_itemId }, { "quantity", 1 } } } } };
        QCOMPARE(QCoro::waitFor(service.merchantCreateOrder(request)).error, guard::kQueueUnavailable);
        QCOMPARE(QCoro::waitFor(service.updateOrderLastPrintedRound(uuid::v4(), 1)).error, guard::kQueueUnavailable);
    }

    // An online staff order goes straight to the backend: it is numbered there (prefix "KVO-"),
    // the subtotal is 2 × 6.5 = 13.00, and nothing is queued.
    void staffOrderOnlineReturnsItsNumber()
    {
        auto a = app();
        const QString tableId = newTable(m_owner.merchantId);
        const QJsonObject request { { "tableId", tableId },
            { "items",
                QJsonArray {
                    QJsonObject { { "item_id", m_itemId }, { "quantity", 2 }, { "modifiers", QJsonArray() } } } },
            { "kitchenNotes", "No onions" } };
        const ServiceResult result = QCoro::waitFor(a->service->merchantCreateOrder(request));
        QCOMPARE(result.error, QString());
        const QJsonObject data = result.data.toObject();
        QCOMPARE(data.value("success").toBool(), true);
        QVERIFY2(data.value("order_number").toString().startsWith("KVO-"), qPrintable(json::compactText(data)));
        const QString orderId = data.value("order_id").toString();
        QCOMPARE(backendField("orders", "kitchen_notes", orderId), QStringLiteral("No onions"));
        QCOMPARE(backendField("orders", "subtotal", orderId), QStringLiteral("13.00"));
        QCOMPARE(a->pendingCalls(), 0);
    }

    // While offline the order is only queued: no backend answer arrives and no order exists for
    // the table. After coming back online, one replayed call must produce exactly one order.
    void staffOrderOfflineIsQueuedAndCreatedOnceOnReturn()
    {
        auto a = app();
        const QString tableId = newTable(m_owner.merchantId);
        a->goOffline();
        QSignalSpy calls(a->client.get(), &BackendClient::answered);
        const QJsonObject request { { "tableId", tableId },
            { "items", QJsonArray { QJsonObject { { "item_id", m_itemId }, { "quantity", 1 } } } } };
        const ServiceResult result = QCoro::waitFor(a->service->merchantCreateOrder(request));
        QCOMPARE(result.error, QString());
        QCOMPARE(
            result.data.toObject(), (QJsonObject { { "success", true }, { "queued", true }, { "offline", true } }));
        QCOMPARE(calls.count(), 0);
        QCOMPARE(a->pendingCalls(), 1);
        QCOMPARE(ordersOfTable(tableId), 0);

        a->goOnline();
        const auto replay = QCoro::waitFor(a->engine->triggerUpSync());
        QCOMPARE(replay.succeeded, 1);
        QCOMPARE(ordersOfTable(tableId), 1);
        QCOMPARE(a->pendingCalls(), 0);
    }

    // Before paying, the local row is marked PENDING_UPDATE with updated_at an hour ahead, so a
    // merge rule that keeps the newer row would keep it.
    void paymentStoresTheBackendOrderAsSynced()
    {
        auto a = app();
        const QString orderId = dinerOrder(m_owner.merchantId, m_itemId);
        QVERIFY(a->syncDown());
        // A local change still waiting: the backend's answer replaces it all the same.
        QJsonObject waiting = a->local(store::kOrders, orderId);
        waiting.insert("sync_status", sync::kPendingUpdate);
        waiting.insert("updated_at", iso8601::format(a->clock->wallNow().addSecs(3600)));
        QVERIFY(a->store->put(store::kOrders, { waiting }).ok());

        const ServiceResult paid = QCoro::waitFor(a->service->processOrderPayment(orderId, QStringLiteral("CASH")));
        QCOMPARE(paid.error, QString());
        QCOMPARE(paid.data.toObject().value("paid").toBool(), true);
        // The stored row must be the backend's order, marked SYNCED and carrying its single order
        // line.
        const QJsonObject local = a->local(store::kOrders, orderId);
        QCOMPARE(local.value("paid").toBool(), true);
        QCOMPARE(local.value("payment_method").toString(), QStringLiteral("CASH"));
        QCOMPARE(local.value("sync_status").toString(), QStringLiteral("SYNCED"));
        QCOMPARE(local.value("order_items").toArray().size(), 1);

        // A second payment for the same order must be refused with the backend's message.
        const ServiceResult again = QCoro::waitFor(a->service->processOrderPayment(orderId, QStringLiteral("CASH")));
        QCOMPARE(again.error, QStringLiteral("Order is already paid"));
    }

    void lastPrintedRound_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::newRow("online: called directly") << false;
        QTest::newRow("offline: queued and replayed") << true;
    }
    // Online, the round is written to the backend at once. Offline, the local row is updated but
    // the backend keeps 0 until triggerUpSync replays the queued call.
    void lastPrintedRound()
    {
        QFETCH(bool, offline);
        auto a = app();
        const QString orderId = dinerOrder(m_owner.merchantId, m_itemId);
        QVERIFY(a->syncDown());
        if (offline)
            a->goOffline();
        const ServiceResult result = QCoro::waitFor(a->service->updateOrderLastPrintedRound(orderId, 2));
        QCOMPARE(result.error, QString());
        QCOMPARE(result.data.toObject().value("success").toBool(), true);
        QCOMPARE(result.data.toObject().value("queued").toBool(), offline);
        // Either way a print made now must not send rounds 1 and 2 again.
        QCOMPARE(a->local(store::kOrders, orderId).value("last_printed_round").toInt(), 2);
        QCOMPARE(
            backendField("orders", "last_printed_round", orderId), offline ? QStringLiteral("0") : QStringLiteral("2"));
        if (offline) {
            a->goOnline();
            QCOMPARE(QCoro::waitFor(a->engine->triggerUpSync()).succeeded, 1);
            QCOMPARE(backendField("orders", "last_printed_round", orderId), QStringLiteral("2"));
        }
    }

    // Cancelling one line of a two-line order must update that line inside the local order's
    // order_items array and leave the other line PENDING. An unknown line id must fail.
    void lineStatusPatchesTheLocalLine()
    {
        auto a = app();
        const QString orderId = dinerOrder(m_owner.merchantId, m_itemId, 2);
        QVERIFY(a->syncDown());
        const QJsonArray lines = a->local(store::kOrders, orderId).value("order_items").toArray();
        QCOMPARE(lines.size(), 2);
        const QString cancelled = lines.at(0).toObject().value("id").toString();
        const QString kept = lines.at(1).toObject().value("id").toString();

        const BackendResult result = QCoro::waitFor(a->service->cancelOrderItem(cancelled));
        QVERIFY2(result.ok(), qPrintable(result.errorMessage()));
        QCOMPARE(result.data.toObject().value("order_id").toString(), orderId);
        QCOMPARE(backendField("order_items", "preparation_status", cancelled), QStringLiteral("CANCELLED"));

        QHash<QString, QString> statuses;
        for (const QJsonValue &line : a->local(store::kOrders, orderId).value("order_items").toArray())
            statuses.insert(
                line.toObject().value("id").toString(), line.toObject().value("preparation_status").toString());
        QCOMPARE(statuses.value(cancelled), QStringLiteral("CANCELLED"));
        QCOMPARE(statuses.value(kept), QStringLiteral("PENDING"));

        const BackendResult missing = QCoro::waitFor(a->service->cancelOrderItem(uuid::v4()));
        QVERIFY(!missing.ok());
    }

    // Reads go to the backend without a down-sync. Once the first order is COMPLETED, a new order
    // on the same table reuses its session_id, so the latest order of that session is the second
    // one. An unknown session returns null data.
    void ordersAreReadFromTheBackend()
    {
        auto a = app();
        const QString tableId = newTable(m_owner.merchantId);
        const QString first = dinerOrder(m_owner.merchantId, m_itemId, 1, tableId);
        const BackendResult one = QCoro::waitFor(a->service->getOrder(first));
        QVERIFY2(one.ok(), qPrintable(one.errorMessage()));
        QCOMPARE(one.data.toObject().value("order_items").toArray().size(), 1);

        const QString session = backendField("orders", "session_id", first);
        m_backend.sql(QStringLiteral("update public.orders set status = 'COMPLETED' where id = $1::uuid"), { first });
        const QString second = dinerOrder(m_owner.merchantId, m_itemId, 1, tableId);
        QCOMPARE(backendField("orders", "session_id", second), session);
        const BackendResult latest = QCoro::waitFor(a->service->getLatestOrderOfSession(session));
        QCOMPARE(latest.data.toObject().value("id").toString(), second);
        QVERIFY(QCoro::waitFor(a->service->getLatestOrderOfSession(uuid::v4())).data.isNull());
    }

    // Uses its own merchant so the final list can be checked as empty. Each write goes to the
    // backend and then updates the local printers table. Deleting only sets is_active to false on
    // the backend, but removes the row locally.
    void printersAreWrittenThroughAndSoftDeleted()
    {
        const auto user = m_backend.createMerchantUser(QStringLiteral("Printers"));
        QVERIFY(user);
        auto a = app(*user);
        const BackendResult created
            = QCoro::waitFor(a->service->createPrinter(QJsonObject { { "merchant_id", user->merchantId },
                { "name", "Kitchen" }, { "location", "KITCHEN" }, { "ip_address", "127.0.0.1" } }));
        QVERIFY2(created.ok(), qPrintable(created.errorMessage()));
        const QString id = created.data.toObject().value("id").toString();
        QCOMPARE(a->local(store::kPrinters, id).value("name").toString(), QStringLiteral("Kitchen"));

        const BackendResult updated
            = QCoro::waitFor(a->service->updatePrinter(id, QJsonObject { { "name", "Grill" } }));
        QVERIFY2(updated.ok(), qPrintable(updated.errorMessage()));
        QCOMPARE(a->local(store::kPrinters, id).value("name").toString(), QStringLiteral("Grill"));

        const BackendResult deleted = QCoro::waitFor(a->service->deletePrinter(id));
        QVERIFY2(deleted.ok(), qPrintable(deleted.errorMessage()));
        QCOMPARE(backendField("printers", "is_active", id), QStringLiteral("false"));
        QVERIFY(a->local(store::kPrinters, id).isEmpty());
        QVERIFY(QCoro::waitFor(a->service->getPrinters(user->merchantId)).isEmpty());
    }

    // The local copy holds only an inactive printer, so getPrinters must load from the backend.
    // The result is ordered by created_at, and Bar was moved a day earlier.
    void printersReloadWhenOnlyInactiveRowsAreLocal()
    {
        const auto user = m_backend.createMerchantUser(QStringLiteral("Printer reload"));
        QVERIFY(user);
        auto a = app(*user);
        // Inserted front desk first; the creation times say the bar came first.
        m_backend.sql(QStringLiteral("insert into public.printers(merchant_id, name) values ($1::uuid, 'Front')"),
            { user->merchantId });
        m_backend.sql(QStringLiteral("insert into public.printers(merchant_id, name) values ($1::uuid, 'Bar')"),
            { user->merchantId });
        m_backend.sql(QStringLiteral("update public.printers set created_at = created_at - interval '1 day' "
                                     "where merchant_id = $1::uuid and name = 'Bar'"),
            { user->merchantId });
        const QJsonObject stale { { "id", uuid::v4() }, { "merchant_id", user->merchantId }, { "name", "Old" },
            { "is_active", false } };
        QVERIFY(a->store->put(store::kPrinters, { stale }).ok());

        QStringList names;
        for (const QJsonObject &printer : QCoro::waitFor(a->service->getPrinters(user->merchantId)))
            names.append(printer.value("name").toString());
        QCOMPARE(names, (QStringList { "Bar", "Front" }));

        // Now the local copy answers, oldest first and an undated row before every dated one.
        const QJsonObject undated { { "id", uuid::v4() }, { "merchant_id", user->merchantId }, { "name", "Undated" } };
        QVERIFY(a->store->put(store::kPrinters, { undated }).ok());
        m_backend.sql(QStringLiteral("update public.printers set name = 'Renamed' where merchant_id = $1::uuid"),
            { user->merchantId });
        names.clear();
        for (const QJsonObject &printer : QCoro::waitFor(a->service->getPrinters(user->merchantId)))
            names.append(printer.value("name").toString());
        QCOMPARE(names, (QStringList { "Undated", "Bar", "Front" }));
    }

    // Numbers sort as text, so "10" comes before "2". The seated table reads ACTIVE and carries a
    // session with a millisecond UTC start time. The RESERVED table keeps its status, and no other
    // table has a session.
    void tablesSortAsTextWithTheirSessions()
    {
        const auto user = m_backend.createMerchantUser(QStringLiteral("Floor"));
        QVERIFY(user);
        const QString item = newItem(user->merchantId);
        newTable(user->merchantId, "2");
        const QString seated = newTable(user->merchantId, "10");
        newTable(user->merchantId, "1", "RESERVED");
        QVERIFY(!dinerOrder(user->merchantId, item, 1, seated).isEmpty());
        auto a = app(*user);
        QVERIFY(a->syncDown());

        QStringList shown;
        for (const QJsonObject &table : QCoro::waitFor(a->service->getTables(user->merchantId))) {
            shown.append(table.value("table_number").toString() + u':' + table.value("detailedStatus").toString());
            if (table.value("id").toString() == seated) {
                const QString started = table.value("session").toObject().value("started_at").toString();
                QVERIFY2(kIsoMillisUtc.match(started).hasMatch(), qPrintable(json::compactText(table)));
            } else {
                QVERIFY(!table.contains("session"));
            }
        }
        QCOMPARE(shown, (QStringList { "1:RESERVED", "10:ACTIVE", "2:AVAILABLE" }));
        // The down-sync drops retired tables; one retired locally since is still left out unless asked for.
        QJsonObject retired = a->local(store::kPosTables, seated);
        retired.insert("is_active", false);
        QVERIFY(a->store->put(store::kPosTables, { retired }).ok());
        QCOMPARE(QCoro::waitFor(a->service->getTables(user->merchantId)).size(), 2);
        QCOMPARE(QCoro::waitFor(a->service->getTables(user->merchantId, true)).size(), 3);
        QVERIFY(QCoro::waitFor(a->service->getTables(QString())).isEmpty());
    }

    void homeStatsCountTheBusinessDay_data()
    {
        // 25 hours apart: at any instant at least one of them is on another day than UTC.
        QTest::addColumn<QString>("zone");
        QTest::newRow("UTC+14") << "Pacific/Kiritimati";
        QTest::newRow("UTC-11") << "Pacific/Pago_Pago";
    }
    // Four diner orders each make their own table. The expected figures are activeTables 4, which
    // does not include the inactive table X even though its status is ACTIVE;
    // todayIncompleteOrders 2 (the CONFIRMED order and one still PENDING); todayCompletedOrders 1;
    // and pendingServiceRequests 1. The order moved to the previous business date is in none of
    // the counts.
    void homeStatsCountTheBusinessDay()
    {
        QFETCH(QString, zone);
        const auto user = m_backend.createMerchantUser(QStringLiteral("Counters"));
        QVERIFY(user);
        m_backend.sql(QStringLiteral("update public.merchants set timezone = $2 where id = $1::uuid"),
            { user->merchantId, zone });
        const QString item = newItem(user->merchantId);
        const QString pending = dinerOrder(user->merchantId, item);
        dinerOrder(user->merchantId, item);
        const QString done = dinerOrder(user->merchantId, item);
        const QString yesterday = dinerOrder(user->merchantId, item);
        m_backend.sql(QStringLiteral("update public.orders set status = 'CONFIRMED' where id = $1::uuid"), { pending });
        m_backend.sql(QStringLiteral("update public.orders set status = 'COMPLETED' where id = $1::uuid"), { done });
        m_backend.sql(QStringLiteral("update public.orders set business_date = business_date - 1 where id = $1::uuid"),
            { yesterday });
        newTable(user->merchantId, "X", "ACTIVE", false);
        m_backend.sql(
            QStringLiteral("insert into public.service_requests(merchant_id, status) values ($1::uuid, 'PENDING'), "
                           "($1::uuid, 'COMPLETED')"),
            { user->merchantId });

        auto a = app(*user);
        // The stored merchant's timezone is padded with spaces on both sides, and the counts must
        // still follow that zone.
        a->settings.setValue(keys::kMerchant,
            json::compactText(QJsonObject { { "id", user->merchantId }, { "timezone", QString(u' ' + zone + u' ') } }));
        const QJsonObject stats = QCoro::waitFor(a->service->getHomeStats(user->merchantId));
        QCOMPARE(stats,
            (QJsonObject { { "activeTables", 4 }, { "todayIncompleteOrders", 2 }, { "todayCompletedOrders", 1 },
                { "pendingServiceRequests", 1 } }));
        // An empty merchant id gives an empty object.
        QVERIFY(QCoro::waitFor(a->service->getHomeStats(QString())).isEmpty());
    }
};

// Runs without a GUI application. The moc include is needed because the class with Q_OBJECT is
// defined in this .cpp file.
QTEST_GUILESS_MAIN(TestOrderOperations)
#include "tst_order_operations.moc"
