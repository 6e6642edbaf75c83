/*
 * Qt Test suite that runs the data service, the remote source and the boot sequence against a
 * scripted HTTP backend. Most tests build a ScriptedBackend, register canned replies per method
 * and path, drive one coroutine to completion with QCoro::waitFor, then check the recorded
 * requests, the key-value store, the navigator log and any hook calls. Time-dependent caching is
 * steered through the fixture's manual clock rather than real time. The two boot tests instead
 * write a config file and a store database from a "previous run" into a temporary directory, build
 * a Boot from them and watch the offline-ready gate's signal.
 */
#include "ScriptedBackend.h"
#include "boot/Boot.h"
#include "boot/OfflineReadyGate.h"
#include "data/BackendRemoteSource.h"
#include "router/Router.h"
#include "store/LocalStore.h"

#include <kivo/Json.h>

#include <QCoroSignal>
#include <QCoroTask>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;
using kivo::testing::ScriptedBackend;
using Request = kivo::testing::ScriptedHttpServer::Request;
using Response = kivo::testing::ScriptedHttpServer::Response;

namespace {
// Merchant row with fixed EUR currency and Paris timezone, so a later check can prove that fields
// absent from a patch survive in the cache.
QJsonObject merchantRow(const QString &id, const QString &name)
{
    QJsonObject row;
    row.insert(QStringLiteral("id"), id);
    row.insert(QStringLiteral("name"), name);
    row.insert(QStringLiteral("currency_code"), QStringLiteral("EUR"));
    row.insert(QStringLiteral("timezone"), QStringLiteral("Europe/Paris"));
    return row;
}

// Metadata object holding only merchant_id; tests pass it into either of the first two slots of
// the fixture's session builder.
QJsonObject withMerchant(const QString &id)
{
    QJsonObject metadata;
    metadata.insert(QStringLiteral("merchant_id"), id);
    return metadata;
}

// A sync that never finishes by itself: it waits for `release`.
class SlowSync : public QObject
{
    Q_OBJECT
signals:
    // Emitting this resumes every waitForRelease coroutine currently awaiting this object.
    void release();
};

// Task that completes at once, for hooks that only need to record that they ran.
QCoro::Task<> nothingMore()
{
    co_return;
}

// Suspends until the signal fires, so a hook returning this outlasts any short boot timeout.
QCoro::Task<> waitForRelease(SlowSync *sync)
{
    co_await qCoro(sync, &SlowSync::release);
}
} // namespace

class TestCoreData : public QObject
{
    Q_OBJECT

private slots:
    // Only the protected route is expected to redirect a signed-out user to /login; the public and
    // table-link routes expect no navigation at all.
    void checkAuthSendsSignedOutUsersToLogin_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QStringList>("navigation");
        QTest::newRow("protected") << "/orders" << QStringList{"/login"};
        QTest::newRow("public") << "/register" << QStringList{};
        QTest::newRow("table link") << "/t/abc" << QStringList{};
    }
    void checkAuthSendsSignedOutUsersToLogin()
    {
        QFETCH(QString, route);
        QFETCH(QStringList, navigation);
        ScriptedBackend b;
        b.navigator.setRoute(route);
        const QJsonObject session = QCoro::waitFor(b.service->checkAuth());
        QVERIFY(session.isEmpty());
        QCOMPARE(b.navigator.log(), navigation);
        // With no stored session the check must decide locally and send zero HTTP requests.
        QCOMPARE(b.server.requests().size(), 0);
    }

    void refusedStoredSessionSignsOutAndLandsOnLogin()
    {
        ScriptedBackend b;
        b.restoreSession(b.session({}, {}, 10));
        b.navigator.setRoute(QStringLiteral("/orders"));
        // The token endpoint rejects the stored refresh token, so the service must drop the
        // session, delete the stored token and redirect to /login.
        b.server.on("POST", "/auth/v1/token", [](const Request &) {
            return ScriptedBackend::authFailure(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        });
        b.server.on("POST", "/auth/v1/logout", [](const Request &) { return Response::empty(204); });
        QVERIFY(QCoro::waitFor(b.service->checkAuth()).isEmpty());
        QVERIFY(!b.store.value(keys::kAuthToken));
        QCOMPARE(b.navigator.log(), QStringList{"/login"});
    }

    void merchantIsReadOnceWithinThirtyMinutes()
    {
        ScriptedBackend b;
        b.restoreSession(b.session(withMerchant("m1")));
        b.navigator.setRoute(QStringLiteral("/home"));
        int reads = 0;
        // Each read bumps the counter and embeds it in the name ("Luigi 1", "Luigi 2"), so a
        // served-from-cache answer is told apart from a fresh fetch; mid(3) strips the "eq."
        // filter prefix, turning "eq.m1" into "m1".
        b.server.on("GET", "/rest/v1/merchants", [&](const Request &r) {
            ++reads;
            return Response::json(200, QJsonArray{merchantRow(r.queryValue("id").mid(3), QStringLiteral("Luigi %1").arg(reads))});
        });
        QCOMPARE(QCoro::waitFor(b.service->ensureMerchantProfile()).value("name").toString(), QStringLiteral("Luigi 1"));
        // At 29 minutes the cached row is still used and no second request is made.
        b.clock->advance(std::chrono::minutes(29));
        QCOMPARE(QCoro::waitFor(b.service->ensureMerchantProfile()).value("name").toString(), QStringLiteral("Luigi 1"));
        QCOMPARE(reads, 1);
        // 29 + 2 = 31 minutes is past the window, so the next call must fetch again.
        b.clock->advance(std::chrono::minutes(2));
        b.restoreSession(b.session(withMerchant("m1"))); // the old token has expired on the manual clock
        QCOMPARE(QCoro::waitFor(b.service->ensureMerchantProfile()).value("name").toString(), QStringLiteral("Luigi 2"));
        QCOMPARE(reads, 2);
        QCOMPARE(b.server.requestsTo("/rest/v1/merchants").first().queryValue("id"), QStringLiteral("eq.m1"));
        // After the refetch the cached-at key holds the current wall-clock milliseconds.
        QCOMPARE(b.store.value(keys::kMerchantCachedAt).value_or(QString()), QString::number(b.clock->wallNowMs()));
    }

    void merchantIdFromTheTokenPayload()
    {
        ScriptedBackend b;
        // Merchant id is given only in the second session slot, yet the fetched row must carry it.
        b.restoreSession(b.session({}, withMerchant("m-from-token")));
        b.server.on("GET", "/rest/v1/merchants", [](const Request &r) {
            return Response::json(200, QJsonArray{merchantRow(r.queryValue("id").mid(3), QStringLiteral("Token Cafe"))});
        });
        const QJsonObject merchant = QCoro::waitFor(b.service->ensureMerchantProfile());
        QCOMPARE(merchant.value("id").toString(), QStringLiteral("m-from-token"));
    }

    void unknownMerchantReturnsNone()
    {
        ScriptedBackend b;
        QJsonObject session = b.session();
        session.insert(QStringLiteral("access_token"), QStringLiteral("not-a-jwt"));
        b.restoreSession(session);
        // ignoreMessage also makes the test fail if this warning is never logged, so it asserts
        // the decode failure is reported; no request may follow.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to decode access token for merchant_id:")));
        QVERIFY(QCoro::waitFor(b.service->ensureMerchantProfile()).isEmpty());
        QCOMPARE(b.server.requests().size(), 0);
    }

    void staleRecordWhenTheBackendIsDown()
    {
        ScriptedBackend b;
        b.restoreSession(b.session(withMerchant("m1")));
        b.store.setValue(keys::kMerchant, json::compactText(merchantRow("m1", "Old Name")));
        // 2 * 3600 * 1000 = 7,200,000 ms, i.e. two hours old and past the 30-minute window, so a
        // fetch is attempted; with the server closed the stale row must be returned instead of
        // nothing.
        b.store.setValue(keys::kMerchantCachedAt, QString::number(b.clock->wallNowMs() - 2 * 3600 * 1000));
        b.server.close();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Merchant read failed:")));
        const QJsonObject merchant = QCoro::waitFor(b.service->ensureMerchantProfile());
        QCOMPARE(merchant.value("name").toString(), QStringLiteral("Old Name"));
    }

    void updateKeepsCachedFields()
    {
        ScriptedBackend b;
        b.restoreSession(b.session(withMerchant("m1")));
        b.store.setValue(keys::kMerchant, json::compactText(merchantRow("m1", "Old")));
        // The handler echoes the patch body plus an id, so the response holds only "name" and
        // "id"; the cache must merge it over the old row to keep currency_code.
        b.server.on("PATCH", "/rest/v1/merchants", [](const Request &r) {
            QJsonObject row = r.json();
            row.insert(QStringLiteral("id"), QStringLiteral("m1"));
            return Response::json(200, row);
        });
        const QJsonObject patch{{"name", "New"}};
        const BackendResult result = QCoro::waitFor(b.service->updateMerchantProfile("m1", patch));
        QVERIFY2(result.ok(), qPrintable(result.errorMessage()));
        const QJsonObject cached = b.service->cachedMerchant();
        QCOMPARE(cached.value("name").toString(), QStringLiteral("New"));
        QCOMPARE(cached.value("currency_code").toString(), QStringLiteral("EUR"));
        // The update must ask for a single object rather than an array.
        QCOMPARE(b.server.requests().first().header("accept"), QByteArray("application/vnd.pgrst.object+json"));

        // An empty merchant id fails before any request, so the count stays at the one PATCH.
        const BackendResult missing = QCoro::waitFor(b.service->updateMerchantProfile(QString(), patch));
        QCOMPARE(missing.errorMessage(), QStringLiteral("Missing merchantId"));
        QCOMPARE(b.server.requests().size(), 1);
    }

    // Rows cover a stored merchant, a refusal with and without error text ("Unknown error" is the
    // fallback) and a failing call whose message field becomes the error.
    void syncMerchantData_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("error");
        QTest::newRow("stored") << 200 << QByteArray("{\"success\":true,\"merchant\":{\"id\":\"m1\",\"name\":\"Luigi\"}}") << true << QString();
        QTest::newRow("refused") << 200 << QByteArray("{\"success\":false,\"error\":\"No merchant\"}") << false << "No merchant";
        QTest::newRow("refused without text") << 200 << QByteArray("{\"success\":false}") << false << "Unknown error";
        QTest::newRow("call failed") << 404 << QByteArray("{\"code\":\"PGRST202\",\"message\":\"Could not find the function\"}") << false
                                     << "Could not find the function";
    }
    void syncMerchantData()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(bool, success);
        QFETCH(QString, error);
        ScriptedBackend b;
        // The handler captures status and reply by reference from this row's data and parses the
        // reply text into JSON.
        b.server.on("POST", "/rest/v1/rpc/get_merchant_init_data", [&](const Request &) { return Response::json(status, *json::parse(reply)); });
        QStringList calls;
        DataServiceHooks hooks;
        // Hooks record each call into one list, so their order is checked as well as their
        // arguments.
        hooks.syncPrinters = [&calls](QString id) -> QCoro::Task<> {
            calls.append(QStringLiteral("printers:") + id);
            return nothingMore();
        };
        b.service->setHooks(hooks);
        // fetchRemoteChanges is left empty and notify is replaced through the mutable hooks()
        // reference after setHooks.
        b.service->hooks().fetchRemoteChanges = nullptr;
        b.service->hooks().notify = [&calls](QString message, QString type, QString sound) {
            calls.append(message + QLatin1Char('|') + type + QLatin1Char('|') + sound);
        };
        const StatusResult result = QCoro::waitFor(b.service->syncMerchantData(QString::fromLatin1(ScriptedBackend::kUserId)));
        QCOMPARE(result.success, success);
        QCOMPARE(result.error, error);
        // The RPC must send the auth user id as p_auth_user_id in every row.
        QCOMPARE(b.server.requests().first().json().value("p_auth_user_id").toString(), QString::fromLatin1(ScriptedBackend::kUserId));
        // On success the merchant is cached, synced-at is stamped with the clock, and printers
        // sync runs before the success notification with its sound.
        if (success) {
            QCOMPARE(b.service->cachedMerchant().value("name").toString(), QStringLiteral("Luigi"));
            QCOMPARE(b.store.value(keys::kSyncedAt).value_or(QString()), QString::number(b.clock->wallNowMs()));
            QCOMPARE(calls, (QStringList{"printers:m1", "Data synchronized for offline use|success|sync.mp3"}));
        } else {
            // On any failure nothing is cached and no hook runs.
            QVERIFY(!b.store.value(keys::kMerchant));
            QVERIFY(calls.isEmpty());
        }
    }

    void syncWithoutUserIdMakesNoCall()
    {
        ScriptedBackend b;
        // An empty user id is rejected with an error and no request.
        const StatusResult result = QCoro::waitFor(b.service->syncMerchantData(QString()));
        QCOMPARE(result.error, QStringLiteral("Missing authUserId"));
        QCOMPARE(b.server.requests().size(), 0);
    }

    void logoutClearsMerchantStateButNotTheRegion()
    {
        ScriptedBackend b;
        b.restoreSession(b.session(withMerchant("m1")));
        b.server.on("POST", "/auth/v1/logout", [](const Request &) { return Response::empty(204); });
        b.store.setValue(keys::kMerchant, QStringLiteral("{}"));
        b.store.setValue(keys::kMerchantCachedAt, QStringLiteral("1"));
        b.store.setValue(keys::kSyncedAt, QStringLiteral("1"));
        // auth_region is written to prove sign-out leaves it while clearing the merchant,
        // cache-time, sync-time and token keys.
        b.store.setValue(QStringLiteral("auth_region"), QStringLiteral("eu"));
        bool watermarksCleared = false;
        // Sign-out must also call the resetSyncMetadata hook.
        b.service->hooks().resetSyncMetadata = [&] { watermarksCleared = true; };
        QCoro::waitFor(b.service->logout());
        for (const QString &key : {keys::kMerchant, keys::kMerchantCachedAt, keys::kSyncedAt, keys::kAuthToken})
            QVERIFY2(!b.store.value(key), qPrintable(key + QStringLiteral(" survived sign-out")));
        QVERIFY(b.store.value(QStringLiteral("auth_region")));
        QVERIFY(watermarksCleared);
        QCOMPARE(b.navigator.log(), QStringList{"/login"});
        QCOMPARE(b.server.requestsTo("/auth/v1/logout").size(), 1);
    }

    void directCallWithoutSessionSendsNothing()
    {
        ScriptedBackend b;
        // Both warnings must be logged: the token refresh fails and the call then finds no access
        // token, so nothing reaches the server.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Token refresh failed:")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no access token")));
        const EdgeResult result = QCoro::waitFor(
            b.service->invokeFunctionDirect("square-auth", "/connect", QJsonObject(), DataService::DirectReply::TextThenJson));
        QCOMPARE(result.error, QStringLiteral("User not authenticated (missing token)"));
        QVERIFY(!result.success);
        QCOMPARE(b.server.requests().size(), 0);
    }

    // Style is stored as an int column. TextThenJson rows read a "message" field or fall back to
    // the raw body, and an empty body gives "Server error (status)"; Json-style rows read only an
    // "error" field, so a "message" field still yields "Server error (400)".
    void directCallReplies_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("error");
        const int text = int(DataService::DirectReply::TextThenJson);
        const int json = int(DataService::DirectReply::Json);
        QTest::newRow("empty 502") << text << 502 << QByteArray() << false << "Server error (502)";
        QTest::newRow("message field") << text << 400 << QByteArray("{\"message\":\"Not linked\"}") << false << "Not linked";
        QTest::newRow("raw text") << text << 500 << QByteArray("gateway exploded") << false << "gateway exploded";
        QTest::newRow("json style ignores message") << json << 400 << QByteArray("{\"message\":\"Not linked\"}") << false << "Server error (400)";
        QTest::newRow("json error field") << json << 409 << QByteArray("{\"error\":\"Already pushed\"}") << false << "Already pushed";
        QTest::newRow("success") << json << 200 << QByteArray("{\"ok\":true}") << true << "";
    }
    void directCallReplies()
    {
        QFETCH(int, style);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, success);
        QFETCH(QString, error);
        ScriptedBackend b;
        b.restoreSession(b.session(withMerchant("m1")));
        // A renewed session served by the token endpoint; the call must carry this renewed access
        // token, showing the token was refreshed before the function call.
        const QJsonObject renewed = b.session(withMerchant("m1"), {}, 3600, QStringLiteral("refresh-2"));
        b.server.on("POST", "/auth/v1/token", [&](const Request &) { return Response::json(200, renewed); });
        b.server.on("POST", "/functions/v1/square-auth/devices", [&](const Request &) {
            Response response;
            response.status = status;
            response.body = body;
            return response;
        });
        const EdgeResult result = QCoro::waitFor(b.service->invokeFunctionDirect(
            "square-auth", "/devices", QJsonObject{{"x", 1}}, DataService::DirectReply(style)));
        QCOMPARE(result.success, success);
        QCOMPARE(result.error, error);
        // The HTTP status is passed through on success and failure alike.
        QCOMPARE(result.status, status);
        const Request call = b.server.requestsTo("/functions/v1/square-auth/devices").first();
        QCOMPARE(call.header("authorization"), "Bearer " + renewed.value("access_token").toString().toUtf8());
        // Besides the bearer token, the fixture's anon key goes in the apikey header and the JSON
        // body is forwarded unchanged.
        QCOMPARE(call.header("apikey"), QByteArray(ScriptedBackend::kKey));
        QCOMPARE(call.json().value("x").toInt(), 1);
    }

    void syncReadsGoThroughTheBackendClient()
    {
        ScriptedBackend b;
        b.server.on("GET", "/rest/v1/modifier_options", [](const Request &) {
            return Response::json(200, QJsonArray{QJsonObject{{"id", "o1"}}});
        });
        b.server.on("POST", "/rest/v1/rpc/cancel_order", [](const Request &) {
            return Response::json(400, QJsonObject{{"code", "P0001"}, {"message", "Order already completed"}});
        });
        // The remote source turns a RemoteQuery into a REST query string through the backend
        // client.
        BackendRemoteSource remote(*b.client);
        sync::RemoteQuery query;
        query.table = QStringLiteral("modifier_options");
        query.select = QStringLiteral("*, modifier_groups(merchant_id)");
        query.updatedAfter = QStringLiteral("2026-01-01T00:00:00.000Z");
        query.inColumn = QStringLiteral("group_id");
        query.inValues = QStringList{"g1", "g2"};
        const sync::RemoteRows rows = QCoro::waitFor(remote.fetch(query));
        QCOMPARE(rows.rows.size(), 1);
        const Request r = b.server.requests().first();
        // Spaces are stripped from select; updatedAfter becomes updated_at=gt.<stamp>;
        // inColumn/inValues become group_id=in.(g1,g2); no merchant_id filter is added.
        QCOMPARE(r.queryValue("select"), QStringLiteral("*,modifier_groups(merchant_id)"));
        QCOMPARE(r.queryValue("updated_at"), QStringLiteral("gt.2026-01-01T00:00:00.000Z"));
        QCOMPARE(r.queryValue("group_id"), QStringLiteral("in.(g1,g2)"));
        QVERIFY(!r.query.hasQueryItem("merchant_id"));

        // A 400 RPC reply is reported through the error field, keeping its HTTP status and the
        // body's code.
        const sync::RemoteCallResult refused = QCoro::waitFor(remote.rpc("cancel_order", QJsonObject{{"p_order_id", "o1"}}));
        QVERIFY(refused.error);
        QCOMPARE(refused.error->status, 400);
        QCOMPARE(refused.error->code, QStringLiteral("P0001"));
    }

    void bootGateOpensAfterTheSessionCheckWithoutAMerchant()
    {
        QTemporaryDir dir;
        QFile config(dir.filePath("c.json"));
        config.open(QIODevice::WriteOnly);
        // Points at a port where nothing listens, so the session check ends without a reachable
        // backend.
        config.write("{\"url\":\"http://127.0.0.1:1\",\"anonKey\":\"k\"}");
        config.close();
        {
            LocalStore previousRun(dir.filePath("KivoOfflineDB.sqlite"));
            QVERIFY(previousRun.open().ok);
            previousRun.setValue("m_kivo_orders", "[]");
            previousRun.setValue("auth_region", "eu");
        }
        // 60-second gate timeout, long enough that only the finished sync can open the gate.
        Boot boot(Boot::Options{{config.fileName()}, dir.path(), std::chrono::milliseconds(60000), nullptr});
        QVERIFY(boot.localStore());
        // Boot construction removes the legacy m_kivo_orders key but keeps auth_region.
        QVERIFY2(!boot.store().value("m_kivo_orders"), "legacy keys are removed at start");
        QVERIFY(boot.store().value("auth_region"));
        QSignalSpy opened(&boot.gate(), &OfflineReadyGate::offlineReady);
        // With no signed-in merchant, the gate opens exactly once after the session check, not by
        // timeout, and its timer is stopped.
        QCoro::waitFor(boot.initialSync());
        QCOMPARE(opened.size(), 1);
        QVERIFY(!boot.gate().timedOut());
        QVERIFY(!boot.gate().timerActive());
        QCOMPARE(boot.router().currentRoute(), QStringLiteral("/"));
    }

    void bootGateTimesOutOnASlowSync()
    {
        QTemporaryDir dir;
        // Used only to build a signed-in session with merchant m1 and to provide a server URL for
        // the config.
        ScriptedBackend fixture; // for a signed-in session with a merchant
        {
            LocalStore previousRun(dir.filePath("KivoOfflineDB.sqlite"));
            QVERIFY(previousRun.open().ok);
            previousRun.setValue(keys::kAuthToken, json::compactText(fixture.session(withMerchant("m1"), {}, 1000000000)));
        }
        QFile config(dir.filePath("c.json"));
        config.open(QIODevice::WriteOnly);
        config.write("{\"url\":\"" + fixture.server.baseUrl().toUtf8() + "\",\"anonKey\":\"k\"}");
        config.close();

        // 30 ms gate timeout, so the never-finishing sync hook is outlasted quickly.
        Boot boot(Boot::Options{{config.fileName()}, dir.path(), std::chrono::milliseconds(30), nullptr});
        SlowSync slow;
        QStringList syncs;
        // The hook records merchant id and force flag, then blocks until release is emitted.
        boot.service().hooks().fetchRemoteChanges = [&](QString merchantId, bool force) {
            syncs.append(merchantId + (force ? QStringLiteral(":forced") : QString()));
            return waitForRelease(&slow);
        };
        QSignalSpy opened(&boot.gate(), &OfflineReadyGate::offlineReady);
        boot.startInitialSync();
        // QTRY_COMPARE keeps spinning the event loop until the timer opens the gate.
        QTRY_COMPARE(opened.size(), 1);
        QVERIFY(boot.gate().timedOut());
        // The initial sync asks for one forced fetch for m1.
        QCOMPARE(syncs, QStringList{"m1:forced"});
        // Letting the sync finish afterwards must not emit the signal again or clear the timed-out
        // state.
        emit slow.release();
        QCoreApplication::processEvents();
        QCOMPARE(opened.size(), 1);
        QVERIFY2(boot.gate().timedOut(), "a late sync leaves the gate as the timer opened it");
    }
};

// Runs the suite with a non-GUI application object; the moc include is needed because Q_OBJECT
// classes live in this .cpp file.
QTEST_GUILESS_MAIN(TestCoreData)
#include "tst_core_data.moc"
