/*
 * Tests `BackendClient` against a scripted local HTTP server: how query builders, RPC, edge
 * functions, storage and auth calls become HTTP requests, and how replies become `BackendResult`
 * or `AuthResult` values. Each test builds a fresh `ScriptedBackend`, registers handlers by method
 * and path, runs one coroutine to completion with `QCoro::waitFor`, and then inspects both the
 * result and the requests the server recorded. Auth tests also read the token stored under
 * `keys::kAuthToken` in the backend's store, and move its fake clock to test expiry. Errors are
 * always checked as fields of the returned value, never as exceptions.
 */
#include "ScriptedBackend.h"
#include "settings/FileLocalSettings.h"

#include <QTemporaryDir>

#include <kivo/Json.h>

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace kivo;
using kivo::testing::ScriptedBackend;
using Request = kivo::testing::ScriptedHttpServer::Request;
using Response = kivo::testing::ScriptedHttpServer::Response;

namespace {
// Turns a literal JSON text into a value for scripted response bodies; the result of `json::parse`
// is dereferenced without a check.
QJsonValue parse(const char *text)
{
    return *json::parse(QByteArray(text));
}

// Creates both `getSession` tasks before awaiting either, so the two calls overlap;
// `expiringSessionIsRefreshedOnce` relies on this to show that they share one refresh.
QCoro::Task<QList<AuthResult>> twoSessionsAtOnce(AuthClient *auth)
{
    QCoro::Task<AuthResult> first = auth->getSession();
    QCoro::Task<AuthResult> second = auth->getSession();
    QList<AuthResult> results;
    results.append(co_await std::move(first));
    results.append(co_await std::move(second));
    co_return results;
}
} // namespace

class TestCoreClient : public QObject
{
    Q_OBJECT

private slots:
    // Example of encoding: spaces in the select list are dropped ("*, order_items(*)" becomes
    // "*,order_items(*)"), the duplicate PENDING in the `in` list is sent once, and "a,b" is
    // quoted because it contains a comma. `order(..., false)` gives desc, the default gives asc,
    // and repeated order calls are joined with commas in call order.
    void selectSpeaksTheRestGrammar()
    {
        ScriptedBackend b;
        b.server.on("GET", "/rest/v1/orders", [](const Request &) { return Response::json(200, parse("[{\"id\":\"o1\"}]")); });
        QJsonArray statuses{QStringLiteral("PENDING"), QStringLiteral("a,b"), QStringLiteral("PENDING")};
        const BackendResult result = QCoro::waitFor(b.client->from(QStringLiteral("orders"))
                                                        .select(QStringLiteral("*, order_items(*)"))
                                                        .eq(QStringLiteral("merchant_id"), QStringLiteral("m 1"))
                                                        .in(QStringLiteral("status"), statuses)
                                                        .gt(QStringLiteral("updated_at"), QStringLiteral("2026-01-01T00:00:00.000Z"))
                                                        .order(QStringLiteral("created_at"), false)
                                                        .order(QStringLiteral("id"))
                                                        .limit(5)
                                                        .execute());
        QVERIFY2(result.ok(), qPrintable(result.errorMessage()));
        QCOMPARE(result.data.toArray().first().toObject().value("id").toString(), QStringLiteral("o1"));
        QCOMPARE(b.server.requests().size(), 1);
        const Request &r = b.server.requests().first();
        // Values are compared after decoding; the raw-query check below makes sure that
        // parentheses and commas were percent-encoded on the wire.
        QCOMPARE(r.queryValue("select"), QStringLiteral("*,order_items(*)"));
        QCOMPARE(r.queryValue("merchant_id"), QStringLiteral("eq.m 1"));
        QCOMPARE(r.queryValue("status"), QStringLiteral("in.(PENDING,\"a,b\")"));
        QCOMPARE(r.queryValue("updated_at"), QStringLiteral("gt.2026-01-01T00:00:00.000Z"));
        QCOMPARE(r.queryValue("order"), QStringLiteral("created_at.desc,id.asc"));
        QCOMPARE(r.queryValue("limit"), QStringLiteral("5"));
        QVERIFY2(r.rawQuery.contains("%28") && r.rawQuery.contains("%2C"), "reserved characters travel percent-encoded");
        // With no session, the API key is sent both as `apikey` and as the bearer token.
        QCOMPARE(r.header("apikey"), QByteArray(ScriptedBackend::kKey));
        QCOMPARE(r.header("authorization"), "Bearer " + QByteArray(ScriptedBackend::kKey));
        QCOMPARE(r.header("accept-profile"), QByteArray("public"));
    }

    // The third argument of `select` makes a bodyless request here, since the only handler is
    // registered for HEAD. The total comes from the part of Content-Range after the slash:
    // "0-9/42" gives 42, not the 10 rows in the range.
    void exactCountReadsContentRange()
    {
        ScriptedBackend b;
        b.server.on("HEAD", "/rest/v1/orders", [](const Request &) {
            Response response = Response::empty(200);
            response.headers.append(qMakePair(QByteArray("Content-Range"), QByteArray("0-9/42")));
            return response;
        });
        const BackendResult result = QCoro::waitFor(
            b.client->from(QStringLiteral("orders")).select(QStringLiteral("id"), QueryBuilder::Count::Exact, true).eq("status", "PENDING").execute());
        QVERIFY(result.ok());
        QCOMPARE(result.count.value_or(-1), 42);
        QCOMPARE(b.server.requests().first().header("prefer"), QByteArray("count=exact"));
    }

    // `single()` asks for the object media type and turns the server's 406 PGRST116 reply into an
    // error with null data. `maybeSingle()` asks for a plain array and unwraps it itself: zero
    // rows give null with no error, one row gives the object, and two rows give a PGRST116 error
    // built on the client side.
    void singleRowForms_data()
    {
        QTest::addColumn<bool>("exactlyOne");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QByteArray>("expectedData");
        QTest::newRow("single found") << true << 200 << QByteArray("{\"id\":\"m1\"}") << QString() << QByteArray("{\"id\":\"m1\"}");
        QTest::newRow("single missing") << true << 406
                                        << QByteArray("{\"code\":\"PGRST116\",\"message\":\"Cannot coerce the result to a single JSON object\",\"details\":\"The result contains 0 rows\",\"hint\":null}")
                                        << QStringLiteral("PGRST116") << QByteArray("null");
        QTest::newRow("at most one, none") << false << 200 << QByteArray("[]") << QString() << QByteArray("null");
        QTest::newRow("at most one, one") << false << 200 << QByteArray("[{\"id\":\"m1\"}]") << QString() << QByteArray("{\"id\":\"m1\"}");
        QTest::newRow("at most one, two") << false << 200 << QByteArray("[{\"id\":\"a\"},{\"id\":\"b\"}]") << QStringLiteral("PGRST116") << QByteArray("null");
    }
    void singleRowForms()
    {
        QFETCH(bool, exactlyOne);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, errorCode);
        QFETCH(QByteArray, expectedData);
        ScriptedBackend b;
        // The handler captures `status` and `body` by reference, which is fine only because
        // `waitFor` finishes before this test method returns.
        b.server.on("GET", "/rest/v1/merchants", [&](const Request &) {
            Response response = Response::json(status, *json::parse(body));
            return response;
        });
        QueryBuilder query = b.client->from(QStringLiteral("merchants")).select().eq("id", "m1");
        if (exactlyOne)
            query.single();
        else
            query.maybeSingle();
        const BackendResult result = QCoro::waitFor(query.execute());
        // A result with no error compares as an empty code, matching the empty column in the
        // success rows.
        QCOMPARE(result.error ? result.error->code : QString(), errorCode);
        QCOMPARE(json::compact(result.data), expectedData);
        QCOMPARE(b.server.requests().first().header("accept"),
                 exactlyOne ? QByteArray("application/vnd.pgrst.object+json") : QByteArray("application/json"));
    }

    // Covers the four write forms against separate paths, so each recorded request can be looked
    // up by path.
    void writesAskForTheRowBack()
    {
        ScriptedBackend b;
        b.server.on("PATCH", "/rest/v1/merchants", [](const Request &) { return Response::json(200, parse("{\"id\":\"m1\",\"name\":\"New\"}")); });
        b.server.on("POST", "/rest/v1/printers", [](const Request &) { return Response::json(201, parse("[{\"id\":\"p1\"},{\"id\":\"p2\"}]")); });
        b.server.on("POST", "/rest/v1/item_translations", [](const Request &) { return Response::empty(201); });
        b.server.on("DELETE", "/rest/v1/item_modifier_groups", [](const Request &) { return Response::empty(204); });

        QJsonObject patch{{"name", "New"}};
        const BackendResult updated = QCoro::waitFor(
            b.client->from("merchants").update(patch).eq("id", "m1").select("*").single().execute());
        QCOMPARE(updated.data.toObject().value("name").toString(), QStringLiteral("New"));
        const Request patchRequest = b.server.requestsTo("/rest/v1/merchants").first();
        QCOMPARE(patchRequest.method, QByteArray("PATCH"));
        // Adding `select` to a write makes it ask for `return=representation`, and the body is
        // sent unchanged as JSON.
        QCOMPARE(patchRequest.header("prefer"), QByteArray("return=representation"));
        QCOMPARE(patchRequest.header("content-profile"), QByteArray("public"));
        QCOMPARE(patchRequest.header("content-type"), QByteArray("application/json"));
        QCOMPARE(patchRequest.json(), patch);
        QCOMPARE(patchRequest.queryValue("id"), QStringLiteral("eq.m1"));

        const QJsonArray rows{QJsonObject{{"name", "A"}}, QJsonObject{{"name", "B"}, {"port", 9100}}};
        const BackendResult inserted = QCoro::waitFor(b.client->from("printers").insert(rows).select().execute());
        QCOMPARE(inserted.data.toArray().size(), 2);
        // For a multi-row insert, `columns` is the union of the keys of all rows, each quoted: row
        // A has only name, row B adds port, which gives "name","port".
        QCOMPARE(b.server.requestsTo("/rest/v1/printers").first().queryValue("columns"), QStringLiteral("\"name\",\"port\""));

        const BackendResult upserted = QCoro::waitFor(
            b.client->from("item_translations").upsert(QJsonObject{{"item_id", "i1"}}, "item_id, language_code").execute());
        QVERIFY(upserted.ok());
        const Request upsert = b.server.requestsTo("/rest/v1/item_translations").first();
        // An upsert asks to merge duplicates, and its conflict columns lose their spaces the same
        // way select lists do.
        QCOMPARE(upsert.header("prefer"), QByteArray("resolution=merge-duplicates"));
        QCOMPARE(upsert.queryValue("on_conflict"), QStringLiteral("item_id,language_code"));

        const BackendResult removed = QCoro::waitFor(
            b.client->from("item_modifier_groups").remove().eq("item_id", "i1").eq("modifier_group_id", "g1").execute());
        QVERIFY(removed.ok());
        // A 204 reply has no body, so `data` is JSON null rather than undefined or an empty array.
        QCOMPARE(removed.data, QJsonValue(QJsonValue::Null));
    }

    // An RPC is a POST of the argument object to `/rest/v1/rpc/<name>`. A 204 reply gives null
    // data, and a PostgREST error body gives the message, code and HTTP status of the error.
    void rpcPostsItsArguments()
    {
        ScriptedBackend b;
        b.server.on("POST", "/rest/v1/rpc/update_order_status_safe", [](const Request &) { return Response::json(200, parse("{\"success\":true}")); });
        b.server.on("POST", "/rest/v1/rpc/reset_table_full", [](const Request &) { return Response::empty(204); });
        b.server.on("POST", "/rest/v1/rpc/cancel_order", [](const Request &) {
            return Response::json(400, parse("{\"code\":\"P0001\",\"message\":\"Order already completed\",\"details\":null,\"hint\":null}"));
        });
        QJsonObject args{{"p_order_id", "o1"}, {"p_status", "CONFIRMED"}};
        const BackendResult ok = QCoro::waitFor(b.client->rpc("update_order_status_safe", args));
        QVERIFY(ok.data.toObject().value("success").toBool());
        QCOMPARE(b.server.requests().first().json(), args);
        const BackendResult voidResult = QCoro::waitFor(b.client->rpc("reset_table_full", QJsonObject{{"p_table_id", "t"}}));
        QVERIFY(voidResult.ok());
        QCOMPARE(voidResult.data, QJsonValue(QJsonValue::Null));
        const BackendResult failed = QCoro::waitFor(b.client->rpc("cancel_order", QJsonObject{{"p_order_id", "o1"}}));
        QVERIFY(failed.error);
        QCOMPARE(failed.error->message, QStringLiteral("Order already completed"));
        QCOMPARE(failed.error->code, QStringLiteral("P0001"));
        QCOMPARE(failed.error->status, 400);
    }

    // A non-JSON error body becomes the error message as plain text, with the HTTP status kept.
    void failuresComeBackAsValues()
    {
        ScriptedBackend b;
        b.server.on("GET", "/rest/v1/tables", [](const Request &) {
            Response response;
            response.status = 502;
            response.body = "upstream unavailable";
            return response;
        });
        const BackendResult plain = QCoro::waitFor(b.client->from("tables").select().execute());
        QCOMPARE(plain.error->message, QStringLiteral("upstream unavailable"));
        QCOMPARE(plain.error->status, 502);

        // After the server is closed, a client pointed at loopback port 1 cannot connect at all. A
        // transport failure is reported with status 0 and a non-empty message, still as a value.
        b.server.close();
        BackendOptions options = b.client->options();
        options.url = QStringLiteral("http://127.0.0.1:1");
        BackendClient unreachable(options, b.store, b.clock);
        const BackendResult down = QCoro::waitFor(unreachable.from("tables").select().execute());
        QVERIFY(down.error);
        QCOMPARE(down.error->status, 0);
        QVERIFY(!down.error->message.isEmpty());
    }

    // Headers given to `invoke` are sent as they are: here they replace the bearer token with a
    // user token, and content type is JSON.
    void functionsInvoke()
    {
        ScriptedBackend b;
        b.server.on("POST", "/functions/v1/ai-translate", [](const Request &) { return Response::json(200, parse("{\"translations\":{}}")); });
        b.server.on("POST", "/functions/v1/broken", [](const Request &) { return Response::json(500, parse("{\"error\":\"boom\"}")); });
        b.server.on("POST", "/functions/v1/relay", [](const Request &) {
            Response response = Response::json(502, parse("{}"));
            response.headers.append(qMakePair(QByteArray("x-relay-error"), QByteArray("true")));
            return response;
        });
        const QJsonObject body{{"source_text", "Pizza"}};
        QHash<QByteArray, QByteArray> headers;
        headers.insert("Authorization", "Bearer user-token");
        const BackendResult ok = QCoro::waitFor(b.client->functions().invoke("ai-translate", body, headers));
        QVERIFY(ok.data.toObject().contains("translations"));
        const Request r = b.server.requests().first();
        QCOMPARE(r.header("content-type"), QByteArray("application/json"));
        QCOMPARE(r.header("authorization"), QByteArray("Bearer user-token"));
        QCOMPARE(r.json(), body);
        const BackendResult broken = QCoro::waitFor(b.client->functions().invoke("broken", body));
        // Any non-2xx reply from a function gives a fixed message, with the raw response body kept
        // as a string in `details`.
        QCOMPARE(broken.error->message, QStringLiteral("Edge Function returned a non-2xx status code"));
        QCOMPARE(broken.error->status, 500);
        QCOMPARE(broken.error->details.toString(), QStringLiteral("{\"error\":\"boom\"}"));
        const BackendResult relay = QCoro::waitFor(b.client->functions().invoke("relay", body));
        // The `x-relay-error` header picks the relay message even though the status would
        // otherwise lead to the non-2xx message.
        QCOMPARE(relay.error->message, QStringLiteral("Relay Error invoking the Edge Function"));
    }

    // The handler path shows how the object path is normalised: "/m1//items/a.jpg/" is uploaded as
    // "m1/items/a.jpg", with leading and trailing slashes dropped and the double slash collapsed.
    void storageBucket()
    {
        ScriptedBackend b;
        b.server.on("POST", "/storage/v1/object/merchant-images/m1/items/a.jpg",
                    [](const Request &) { return Response::json(200, parse("{\"Key\":\"merchant-images/m1/items/a.jpg\",\"Id\":\"x\"}")); });
        b.server.on("POST", "/storage/v1/object/list/merchant-images", [](const Request &) { return Response::json(200, parse("[]")); });
        b.server.on("POST", "/storage/v1/object/merchant-images/dup.jpg", [](const Request &) {
            return Response::json(400, parse("{\"statusCode\":\"409\",\"error\":\"Duplicate\",\"message\":\"The resource already exists\"}"));
        });
        const StorageBucket bucket = b.client->storage("merchant-images");
        const BackendResult up = QCoro::waitFor(bucket.upload("/m1//items/a.jpg/", QByteArray("JPEG"), "image/jpeg", true));
        QVERIFY2(up.ok(), qPrintable(up.errorMessage()));
        const Request upload = b.server.requests().first();
        // The last `upload` argument being true becomes the `x-upsert: true` header, and the given
        // MIME type is the content type of the raw bytes.
        QCOMPARE(upload.header("x-upsert"), QByteArray("true"));
        QCOMPARE(upload.header("content-type"), QByteArray("image/jpeg"));
        QCOMPARE(upload.body, QByteArray("JPEG"));
        QVERIFY(QCoro::waitFor(bucket.list("m1/items", 10)).ok());
        QCOMPARE(b.server.requests().last().json().value("limit").toInt(), 10);
        QCOMPARE(b.server.requests().last().json().value("prefix").toString(), QStringLiteral("m1/items"));
        // The storage service answers a duplicate with HTTP 400, but its body carries "409" as
        // `statusCode`, and that value becomes the error code.
        const BackendResult dup = QCoro::waitFor(bucket.upload("dup.jpg", QByteArray("x"), "image/jpeg", false));
        QCOMPARE(dup.error->message, QStringLiteral("The resource already exists"));
        QCOMPARE(dup.error->code, QStringLiteral("409"));
        // A public URL is built locally without a request, and the space in the object name is
        // percent-encoded as %20.
        QCOMPARE(bucket.publicUrl("m1/a b.jpg"), b.server.baseUrl() + "/storage/v1/object/public/merchant-images/m1/a%20b.jpg");
    }

    // A successful sign-in emits `sessionChanged` once, stores the session JSON, and from then on
    // sends its access token instead of the API key as the bearer.
    void signInStoresTheSessionAndUsesItsToken()
    {
        ScriptedBackend b;
        const QJsonObject session = b.session();
        b.server.on("POST", "/auth/v1/token", [&](const Request &) { return Response::json(200, session); });
        b.server.on("GET", "/rest/v1/orders", [](const Request &) { return Response::json(200, parse("[]")); });
        QSignalSpy changed(&b.client->auth(), &AuthClient::sessionChanged);
        const AuthResult result = QCoro::waitFor(b.client->auth().signInWithPassword("owner@example.com", " pass word "));
        QVERIFY(result.ok());
        QCOMPARE(changed.size(), 1);
        const Request r = b.server.requests().first();
        QCOMPARE(r.queryValue("grant_type"), QStringLiteral("password"));
        // The password is sent exactly as typed, with no trimming of the leading, trailing or
        // inner spaces.
        QCOMPARE(r.json().value("password").toString(), QStringLiteral(" pass word "));
        QCOMPARE(r.header("x-supabase-api-version"), QByteArray("2024-01-01"));
        QCOMPARE(r.header("apikey"), QByteArray(ScriptedBackend::kKey));
        const QJsonObject stored = QJsonDocument::fromJson(b.store.value(keys::kAuthToken).value_or(QString()).toUtf8()).object();
        QCOMPARE(stored.value("refresh_token").toString(), QStringLiteral("refresh-1"));

        QCoro::waitFor(b.client->from("orders").select().execute());
        QCOMPARE(b.server.requests().last().header("authorization"), "Bearer " + session.value("access_token").toString().toUtf8());
    }

    // The first client is destroyed at the end of the inner block after writing its session to the
    // settings file. A new client reading the same file gets that session back without a network
    // call, so the server still has only the one sign-in request.
    void restartResumesTheSession()
    {
        ScriptedBackend b;
        b.server.on("POST", "/auth/v1/token", [&](const Request &) { return Response::json(200, b.session()); });
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("local-state.json"));
        {
            FileLocalSettings settings(path);
            BackendClient first(b.client->options(), settings, b.clock);
            QVERIFY(QCoro::waitFor(first.auth().signInWithPassword("owner@example.com", "pw")).ok());
        }
        FileLocalSettings settings(path);
        BackendClient second(b.client->options(), settings, b.clock);
        const AuthResult resumed = QCoro::waitFor(second.auth().getSession());
        QVERIFY(resumed.hasSession());
        QCOMPARE(resumed.user.value("id").toString(), QString::fromLatin1(ScriptedBackend::kUserId));
        QCOMPARE(b.server.requests().size(), 1);
    }

    // The auth service's error bodies come in three shapes: `message` with `code`, `msg` with
    // `error_code`, and OAuth's `error_description`. All three give the same message, and the
    // OAuth shape has no code.
    void wrongPasswordGivesTheServiceMessage_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::newRow("versioned") << QByteArray("{\"code\":\"invalid_credentials\",\"message\":\"Invalid login credentials\"}")
                                   << "Invalid login credentials" << "invalid_credentials";
        QTest::newRow("legacy") << QByteArray("{\"code\":400,\"error_code\":\"invalid_credentials\",\"msg\":\"Invalid login credentials\"}")
                                << "Invalid login credentials" << "invalid_credentials";
        QTest::newRow("oauth") << QByteArray("{\"error\":\"invalid_grant\",\"error_description\":\"Invalid login credentials\"}")
                               << "Invalid login credentials" << "";
    }
    void wrongPasswordGivesTheServiceMessage()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QString, code);
        ScriptedBackend b;
        b.server.on("POST", "/auth/v1/token", [&](const Request &) { return Response::json(400, *json::parse(body)); });
        const AuthResult result = QCoro::waitFor(b.client->auth().signInWithPassword("a@b.c", "nope"));
        QVERIFY(result.error);
        QCOMPARE(result.error->message, message);
        QCOMPARE(result.error->code, code);
        QCOMPARE(result.error->status, 400);
        // A failed sign-in leaves nothing stored.
        QVERIFY(!b.store.value(keys::kAuthToken));
    }

    // Two overlapping `getSession` calls on a session that expires in 60 seconds lead to one
    // refresh-token request, sent with the old refresh token; both callers get the renewed
    // session, which is also saved.
    void expiringSessionIsRefreshedOnce()
    {
        ScriptedBackend b;
        b.restoreSession(b.session({}, {}, 60)); // inside the refresh margin
        const QJsonObject renewed = b.session({}, {}, 3600, QStringLiteral("refresh-2"));
        b.server.on("POST", "/auth/v1/token", [&](const Request &) { return Response::json(200, renewed); });
        const QList<AuthResult> results = QCoro::waitFor(twoSessionsAtOnce(&b.client->auth()));
        QCOMPARE(b.server.requests().size(), 1);
        QCOMPARE(b.server.requests().first().queryValue("grant_type"), QStringLiteral("refresh_token"));
        QCOMPARE(b.server.requests().first().json().value("refresh_token").toString(), QStringLiteral("refresh-1"));
        for (const AuthResult &result : results)
            QCOMPARE(result.session.value("refresh_token").toString(), QStringLiteral("refresh-2"));
        QVERIFY(b.store.value(keys::kAuthToken).value_or(QString()).contains("refresh-2"));
    }

    // A refused refresh (400) drops both the stored and the in-memory session, while a server
    // failure (503) keeps both so that a later attempt can retry.
    void refusedRefreshDropsTheSession_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("kept");
        QTest::newRow("refresh token refused") << 400 << false;
        QTest::newRow("server down keeps it") << 503 << true;
    }
    void refusedRefreshDropsTheSession()
    {
        QFETCH(int, status);
        QFETCH(bool, kept);
        ScriptedBackend b;
        b.restoreSession(b.session({}, {}, 10));
        b.server.on("POST", "/auth/v1/token", [&](const Request &) {
            return ScriptedBackend::authFailure(status, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        });
        // Either way this call returns the error and no session.
        const AuthResult result = QCoro::waitFor(b.client->auth().getSession());
        QVERIFY(result.error);
        QCOMPARE(result.error->status, status);
        QVERIFY(!result.hasSession());
        QCOMPARE(b.store.value(keys::kAuthToken).has_value(), kept);
        QCOMPARE(b.client->auth().currentSession().isEmpty(), !kept);
    }

    // With 3600 seconds left, a tick does not refresh. After the clock moves 3540 seconds ahead,
    // 60 seconds are left, which is inside the margin, so the next tick sends one refresh and
    // replaces the current session.
    void autoRefreshRenewsBeforeExpiry()
    {
        ScriptedBackend b;
        b.restoreSession(b.session({}, {}, 3600));
        b.server.on("POST", "/auth/v1/token", [&](const Request &) { return Response::json(200, b.session({}, {}, 3600, "refresh-2")); });
        QCoro::waitFor(b.client->auth().autoRefreshTick());
        QCOMPARE(b.server.requests().size(), 0);
        b.clock->advance(std::chrono::seconds(3600 - 60));
        QCoro::waitFor(b.client->auth().autoRefreshTick());
        QCOMPARE(b.server.requests().size(), 1);
        QCOMPARE(b.client->auth().currentSession().value("refresh_token").toString(), QStringLiteral("refresh-2"));
    }

    // Sign-up with confirmation pending returns a user but no session. The redirect goes in the
    // `redirect_to` query value and the metadata goes under `data` in the body.
    void signUpRecoverUpdateAndSignOut()
    {
        ScriptedBackend b;
        b.server.on("POST", "/auth/v1/signup", [](const Request &) {
            return Response::json(200, parse("{\"id\":\"u2\",\"email\":\"new@example.com\",\"confirmation_sent_at\":\"2026-01-01T00:00:00Z\"}"));
        });
        b.server.on("POST", "/auth/v1/recover", [](const Request &) { return Response::json(200, QJsonObject()); });
        b.server.on("PUT", "/auth/v1/user", [](const Request &) { return Response::json(200, parse("{\"id\":\"u1\",\"email\":\"owner@example.com\"}")); });
        b.server.on("POST", "/auth/v1/logout", [](const Request &) { return ScriptedBackend::authFailure(403, "session_not_found", "Session not found"); });

        const QJsonObject metadata{{"restaurant_name", "Luigi's"}, {"region", "eu"}};
        const AuthResult signedUp = QCoro::waitFor(
            b.client->auth().signUp("new@example.com", "pw", metadata, "http://127.0.0.1:1420/#/login"));
        QVERIFY(signedUp.ok());
        QVERIFY(!signedUp.hasSession());
        QCOMPARE(signedUp.user.value("id").toString(), QStringLiteral("u2"));
        Request r = b.server.requests().last();
        QCOMPARE(r.queryValue("redirect_to"), QStringLiteral("http://127.0.0.1:1420/#/login"));
        QCOMPARE(r.json().value("data").toObject(), metadata);

        QVERIFY(QCoro::waitFor(b.client->auth().resetPasswordForEmail("owner@example.com", "https://m.example.com/#/reset-password")).ok());
        r = b.server.requests().last();
        QCOMPARE(r.queryValue("redirect_to"), QStringLiteral("https://m.example.com/#/reset-password"));
        QCOMPARE(r.json().value("email").toString(), QStringLiteral("owner@example.com"));

        // Without a session, `updateUser` fails with this fixed message.
        const AuthResult noSession = QCoro::waitFor(b.client->auth().updateUser(QJsonObject{{"password", "x"}}));
        QCOMPARE(noSession.error->message, QStringLiteral("Auth session missing!"));

        const QJsonObject session = b.session();
        b.restoreSession(session);
        QVERIFY(QCoro::waitFor(b.client->auth().updateUser(QJsonObject{{"password", "n3w"}})).ok());
        r = b.server.requests().last();
        QCOMPARE(r.method, QByteArray("PUT"));
        QCOMPARE(r.json().value("password").toString(), QStringLiteral("n3w"));
        QCOMPARE(r.header("authorization"), "Bearer " + session.value("access_token").toString().toUtf8());

        // Sign-out asks for global scope and treats the server's 403 session_not_found as success,
        // clearing both the stored and the in-memory session.
        const AuthResult out = QCoro::waitFor(b.client->auth().signOut());
        QVERIFY2(out.ok(), "an already ended session counts as signed out");
        QCOMPARE(b.server.requests().last().queryValue("scope"), QStringLiteral("global"));
        QVERIFY(!b.store.value(keys::kAuthToken));
        QVERIFY(b.client->auth().currentSession().isEmpty());
    }

    // The URL fragment is parsed into a session. Its access token is used at once as the bearer to
    // fetch the user, which is then stored in the session, and expires_at is computed as now plus
    // expires_in, so 3600 gives nowSeconds() + 3600.
    void recoveryLinkEstablishesASession()
    {
        ScriptedBackend b;
        b.server.on("GET", "/auth/v1/user", [](const Request &) { return Response::json(200, parse("{\"id\":\"u1\"}")); });
        const AuthResult result = QCoro::waitFor(b.client->auth().setSessionFromFragment(
            "#access_token=tok&expires_in=3600&refresh_token=r1&token_type=bearer&type=recovery"));
        QVERIFY(result.hasSession());
        QCOMPARE(b.server.requests().first().header("authorization"), QByteArray("Bearer tok"));
        QCOMPARE(b.client->auth().currentSession().value("user").toObject().value("id").toString(), QStringLiteral("u1"));
        QCOMPARE(qint64(b.client->auth().currentSession().value("expires_at").toDouble()), b.nowSeconds() + 3600);
    }
};

QTEST_GUILESS_MAIN(TestCoreClient)
#include "tst_core_client.moc"
