/*
 * Integration tests for the WebSocket gateway, run against a `BackendFixture` backend. A `Client`
 * wraps `QWebSocket`, keeps every text frame it receives, and polls those frames for typed JSON
 * messages. Each test opens a socket to `/gateway`, sends an `auth` message with a JWT and waits
 * for `CONNECTED`. Changes come from the external `kivo-diner` binary or from REST and RPC calls
 * made as the merchant. `initTestCase` starts one shared backend with a short auth timeout and
 * creates stores Alpha and Beta, which every later test uses; the restart test builds its own
 * cluster and backend.
 */
#include "BackendFixture.h"
#include "kivo/Jwt.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

using kivo::test::BackendFixture;

namespace {

// A gateway client as the application uses it: text frames in, every frame kept.
class Client : public QObject
{
public:
    QWebSocket socket;
    // Every text frame in arrival order, never cleared, so counts taken from `messages()` include
    // everything the socket has heard since it opened.
    QStringList frames;
    // Set by `disconnected`; `open()` stops waiting when it is set, and the refusal tests poll it.
    bool closed = false;

    Client()
    {
        connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString &t) { frames.append(t); });
        connect(&socket, &QWebSocket::disconnected, this, [this] { closed = true; });
    }

    bool open(const QString &httpUrl)
    {
        QUrl url(httpUrl);
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/gateway"));
        socket.open(url);
        QDeadlineTimer deadline(10000);
        while (socket.state() != QAbstractSocket::ConnectedState && !closed && !deadline.hasExpired())
            QTest::qWait(10);
        return socket.state() == QAbstractSocket::ConnectedState;
    }

    void sendJson(const QJsonObject &o) { socket.sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact))); }
    // Sends the gateway's auth message as compact JSON, `{"type":"auth","token":...}`.
    void auth(const QString &token) { sendJson({{QStringLiteral("type"), QStringLiteral("auth")}, {QStringLiteral("token"), token}}); }

    // Frames that are not JSON objects, such as the plain `pong` reply or invalid JSON, parse to
    // an empty object and are skipped. An empty `type` returns every object.
    [[nodiscard]] QList<QJsonObject> messages(const QString &type = {}) const
    {
        QList<QJsonObject> out;
        for (const auto &f : frames) {
            const QJsonObject o = QJsonDocument::fromJson(f.toUtf8()).object();
            if (!o.isEmpty() && (type.isEmpty() || o.value(QStringLiteral("type")).toString() == type))
                out.append(o);
        }
        return out;
    }

    // The first message of `type` whose record has `id`, once it arrives.
    QJsonObject waitFor(const QString &type, const QString &id = {}, int timeoutMs = 10000)
    {
        // The whole frame list is rescanned on each poll, so the first match in arrival order is
        // returned, even if it arrived before this call.
        QJsonObject found;
        auto look = [&] {
            for (const auto &m : messages(type))
                if (id.isEmpty() || m.value(QStringLiteral("record")).toObject().value(QStringLiteral("id")).toString() == id) {
                    found = m;
                    return true;
                }
            return false;
        };
        QDeadlineTimer deadline(timeoutMs);
        // `look()` runs before the deadline is checked, so `timeoutMs` 0 still checks the frames
        // once and then returns immediately.
        while (!look() && !deadline.hasExpired())
            QTest::qWait(10);
        // An empty object means nothing matched before the deadline.
        return found;
    }

    [[nodiscard]] int closeCode() const { return static_cast<int>(socket.closeCode()); }
};

// Produces two hex characters per byte, so 8 bytes give 16 characters. Used to keep the QR tokens
// of different stores distinct.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (auto &c : raw)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

// A merchant login plus the one table `makeStore` creates and the QR token that `kivo-diner`
// orders with.
struct Store
{
    BackendFixture::MerchantUser user;
    QString tableId;
    QString tableToken;
};

} // namespace

class TestGateway : public QObject
{
    Q_OBJECT

    BackendFixture m_backend;
    // Alpha and Beta, both filled in `initTestCase` before any test runs.
    Store m_a;
    Store m_b;

    // Returns the value of the first key of the first row as a string, or an empty string when no
    // row comes back. The queries that use it return a single column.
    static QString scalar(const BackendFixture &backend, const QString &sql, const QStringList &params = {})
    {
        const auto rows = backend.sql(sql, params);
        return rows.isEmpty() ? QString() : rows.first().toObject().begin().value().toVariant().toString();
    }

    // A store with one table and a burger (with a required, defaulted doneness) on its menu.
    static bool makeStore(BackendFixture &backend, const QString &name, Store &store)
    {
        QString error;
        auto user = backend.createMerchantUser(name, &error);
        if (!user) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        store.user = *user;
        const QString m = user->merchantId;
        // Each insert returns its new id. Later inserts depend on it, so a failed insert passes an
        // empty id down the chain.
        const QString category = scalar(backend, QStringLiteral("insert into categories(merchant_id, default_name) values ($1, 'Mains') returning id"), {m});
        const QString burger = scalar(backend, QStringLiteral("insert into items(merchant_id, category_id, default_name, base_price) "
                                                              "values ($1, $2, 'Burger', 12.50) returning id"), {m, category});
        // Fries have no modifier group and are the plain item most tests order.
        scalar(backend, QStringLiteral("insert into items(merchant_id, category_id, default_name, base_price) "
                                       "values ($1, $2, 'Fries', 4) returning id"), {m, category});
        // The group is required with a single choice. Medium, below, is the default option, and
        // the `burger:2` order names no doneness.
        const QString group = scalar(backend, QStringLiteral("insert into modifier_groups(merchant_id, name, selection_type, is_required) "
                                                             "values ($1, 'Doneness', 'SINGLE', true) returning id"), {m});
        scalar(backend, QStringLiteral("insert into modifier_options(group_id, name, is_default) values ($1, 'Medium', true) returning id"), {group});
        scalar(backend, QStringLiteral("insert into modifier_options(group_id, name, price_adjustment) values ($1, 'Well done', 1) returning id"), {group});
        // Only the burger is linked to the doneness group.
        scalar(backend, QStringLiteral("insert into item_modifier_groups(item_id, modifier_group_id) values ($1, $2) returning item_id"), {burger, group});
        store.tableToken = QStringLiteral("tok-") + randomHex(8);
        store.tableId = scalar(backend, QStringLiteral("insert into tables(merchant_id, table_number, qr_code_token) values ($1, 'T1', $2) returning id"),
                               {m, store.tableToken});
        // Only the table insert decides success; a failure in an earlier insert shows up as
        // missing menu data.
        return !store.tableId.isEmpty();
    }

    // Runs kivo-diner against `backend`; its standard output, or a failure.
    static QString diner(const BackendFixture &backend, const QStringList &args, bool *ok = nullptr)
    {
        QProcess p;
        QStringList all = args;
        // The fixture's URL and anon key are always appended, so callers pass only the subcommand
        // and its options.
        all << QStringLiteral("--url") << backend.url() << QStringLiteral("--key") << backend.anonKey();
        p.setWorkingDirectory(QDir::tempPath());
        p.start(QStringLiteral(KIVO_DINER_BIN), all);
        // Waits up to 60 s. Success needs a normal exit with code 0; a timeout or crash counts as
        // failure.
        const bool finished = p.waitForFinished(60000);
        const bool success = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (ok)
            *ok = success;
        if (!success)
            qWarning("kivo-diner %s failed: %s", qPrintable(args.join(u' ')), p.readAllStandardError().constData());
        // Standard output is returned even on failure, so callers must check `ok` rather than rely
        // on an empty result.
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    static QString orderIdFrom(const QString &dinerJson)
    {
        // Reads the top-level `id` from `--json` output; it is empty if the output is not a JSON
        // object.
        return QJsonDocument::fromJson(dinerJson.toUtf8()).object().value(QStringLiteral("id")).toString();
    }

    // The row as REST returns it to the merchant.
    QJsonObject restRow(const Store &store, const QString &table, const QString &id)
    {
        // Fetched with the merchant's own access token, so the row is what that merchant may read.
        // `at(0)` gives an empty object when nothing comes back.
        const auto reply = m_backend.request("GET", QStringLiteral("/rest/v1/%1?select=*&id=eq.%2").arg(table, id), {},
                                             store.user.accessToken);
        return reply.array().at(0).toObject();
    }

    bool connected(Client &client, const QString &token)
    {
        // Always connects to the shared `m_backend`; a test with its own backend opens and
        // authenticates by hand.
        if (!client.open(m_backend.url()))
            return false;
        client.auth(token);
        return !client.waitFor(QStringLiteral("CONNECTED")).isEmpty();
    }

    // Signed with the backend's `jwtSecret()` the token verifies, so only the claims are wrong;
    // with any other secret the signature itself fails.
    QString forged(const QJsonObject &claims, const QByteArray &secret) { return kivo::jwt::sign(claims, secret); }

    QJsonObject claimsFor(const Store &store, qint64 expOffset)
    {
        // `iat` is set 10 s in the past and `exp` to now plus `expOffset`, so an offset of -60
        // gives a token that expired a minute ago. `merchant_id` sits in `app_metadata`, which one
        // refusal case removes.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return {{QStringLiteral("sub"), store.user.userId},
                {QStringLiteral("role"), QStringLiteral("authenticated")},
                {QStringLiteral("iat"), now - 10},
                {QStringLiteral("exp"), now + expOffset},
                {QStringLiteral("app_metadata"), QJsonObject{{QStringLiteral("merchant_id"), store.user.merchantId}}}};
    }

private slots:
    void initTestCase()
    {
        QString error;
        // Must be set before `start()`. 1500 ms lets the silent-client refusal case close well
        // inside the 10 s waits below.
        m_backend.setEnvironment({QStringLiteral("KIVO_GATEWAY_AUTH_TIMEOUT_MS=1500")});
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        QVERIFY(makeStore(m_backend, QStringLiteral("Alpha"), m_a));
        QVERIFY(makeStore(m_backend, QStringLiteral("Beta"), m_b));
    }

    void pushesEachChangeOnlyToItsMerchant()
    {
        Client a1, a2, b;
        QVERIFY(connected(a1, m_a.user.accessToken));
        QVERIFY(connected(a2, m_a.user.accessToken));
        QVERIFY(connected(b, m_b.user.accessToken));
        // `CONNECTED` names the merchant taken from the token.
        QCOMPARE(a1.messages(QStringLiteral("CONNECTED")).first().value(QStringLiteral("merchant_id")).toString(), m_a.user.merchantId);

        bool ok = false;
        const QString first = orderIdFrom(diner(m_backend, {QStringLiteral("order"), QStringLiteral("--token"), m_a.tableToken,
                                                           QStringLiteral("--item"), QStringLiteral("burger:2"), QStringLiteral("--json")}, &ok));
        QVERIFY(ok && !first.isEmpty());
        // Both of Alpha's sockets must get the same `ORDER_NEW`. Its record must equal the REST
        // row, so the gateway pushes the row as the merchant would read it, and a new order must
        // be `PENDING`.
        for (Client *c : {&a1, &a2}) {
            const QJsonObject msg = c->waitFor(QStringLiteral("ORDER_NEW"), first);
            QVERIFY2(!msg.isEmpty(), "ORDER_NEW for the diner's order missing on a socket of its merchant");
            QCOMPARE(msg.value(QStringLiteral("record")).toObject(), restRow(m_a, QStringLiteral("orders"), first));
            QCOMPARE(msg.value(QStringLiteral("record")).toObject().value(QStringLiteral("status")).toString(), QStringLiteral("PENDING"));
        }
        // Placing the order also seats the table; the table message is matched by table id.
        const QJsonObject seated = a1.waitFor(QStringLiteral("TABLE_STATUS_CHANGED"), m_a.tableId);
        QCOMPARE(seated.value(QStringLiteral("record")).toObject().value(QStringLiteral("status")).toString(), QStringLiteral("ACTIVE"));

        // A second order on the same table token returns the same order id, so it is a new round
        // on the open order. It must arrive as `ORDER_UPDATED`, and the socket must still have
        // only one `ORDER_NEW`.
        const QString second = orderIdFrom(diner(m_backend, {QStringLiteral("order"), QStringLiteral("--token"), m_a.tableToken,
                                                            QStringLiteral("--item"), QStringLiteral("Fries"), QStringLiteral("--json")}, &ok));
        QCOMPARE(second, first);
        const QJsonObject updated = a1.waitFor(QStringLiteral("ORDER_UPDATED"), first);
        QVERIFY2(!updated.isEmpty(), "second round did not arrive as ORDER_UPDATED");
        QCOMPARE(a1.messages(QStringLiteral("ORDER_NEW")).size(), 1);

        // The diner asks for `water`; the record is expected to carry code `REFILL_WATER`.
        diner(m_backend, {QStringLiteral("call"), QStringLiteral("--token"), m_a.tableToken, QStringLiteral("--type"), QStringLiteral("water")}, &ok);
        QVERIFY(ok);
        QJsonObject call;
        // `waitFor` with timeout 0 checks once; `QTRY` repeats it for up to 10 s and stores each
        // result in `call`.
        QTRY_VERIFY_WITH_TIMEOUT(!(call = a1.waitFor(QStringLiteral("SERVICE_REQUEST"), {}, 0)).isEmpty(), 10000);
        QCOMPARE(call.value(QStringLiteral("event_type")).toString(), QStringLiteral("INSERT"));
        QCOMPARE(call.value(QStringLiteral("record")).toObject().value(QStringLiteral("request_type_code")).toString(), QStringLiteral("REFILL_WATER"));

        // Completing the request as the merchant must return 204 and produce a second
        // `SERVICE_REQUEST`, this one with event type `UPDATE`.
        const auto done = m_backend.requestJson("PATCH", QStringLiteral("/rest/v1/service_requests?id=eq.")
                                                    + call.value(QStringLiteral("record")).toObject().value(QStringLiteral("id")).toString(),
                                                QJsonObject{{QStringLiteral("status"), QStringLiteral("COMPLETED")}}, m_a.user.accessToken);
        QCOMPARE(done.status, 204);
        QTRY_VERIFY_WITH_TIMEOUT(a1.messages(QStringLiteral("SERVICE_REQUEST")).size() == 2, 10000);
        QCOMPARE(a1.messages(QStringLiteral("SERVICE_REQUEST")).last().value(QStringLiteral("event_type")).toString(), QStringLiteral("UPDATE"));

        // Counted before the reset so that only table messages caused by the reset satisfy the
        // wait.
        const qsizetype tableMessages = a1.messages(QStringLiteral("TABLE_STATUS_CHANGED")).size();
        const auto reset = m_backend.requestJson("POST", QStringLiteral("/rest/v1/rpc/reset_table_full"),
                                                 QJsonObject{{QStringLiteral("p_table_id"), m_a.tableId}}, m_a.user.accessToken);
        QCOMPARE(reset.status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(a1.messages(QStringLiteral("TABLE_STATUS_CHANGED")).size() > tableMessages, 10000);
        const QJsonObject freed = a1.messages(QStringLiteral("TABLE_STATUS_CHANGED")).last().value(QStringLiteral("record")).toObject();
        // After a full reset the table is `AVAILABLE`, has no session, and the pushed record
        // matches the REST row.
        QCOMPARE(freed.value(QStringLiteral("status")).toString(), QStringLiteral("AVAILABLE"));
        QVERIFY(freed.value(QStringLiteral("current_session_id")).isNull());
        QCOMPARE(freed, restRow(m_a, QStringLiteral("tables"), m_a.tableId));

        // Beta's own order arrives on Beta's socket; by then nothing of Alpha's has.
        const QString betaOrder = orderIdFrom(diner(m_backend, {QStringLiteral("order"), QStringLiteral("--token"), m_b.tableToken,
                                                               QStringLiteral("--item"), QStringLiteral("Fries"), QStringLiteral("--json")}, &ok));
        QVERIFY(!b.waitFor(QStringLiteral("ORDER_NEW"), betaOrder).isEmpty());
        // Every message on Beta's socket must carry Beta's merchant id. For `CONNECTED` it is a
        // top-level field; for the others it is inside `record`.
        for (const auto &m : b.messages()) {
            const QString merchant = m.value(QStringLiteral("type")) == QStringLiteral("CONNECTED")
                ? m.value(QStringLiteral("merchant_id")).toString()
                : m.value(QStringLiteral("record")).toObject().value(QStringLiteral("merchant_id")).toString();
            QVERIFY2(merchant == m_b.user.merchantId, qPrintable(QStringLiteral("Beta's socket heard: ") + QString::fromUtf8(QJsonDocument(m).toJson())));
        }
        // Timeout 0 is enough, because Alpha's sockets had the whole wait on Beta's socket to
        // receive a leaked message.
        QVERIFY(a1.waitFor(QStringLiteral("ORDER_NEW"), betaOrder, 0).isEmpty());
    }

    void refusesBadTokens_data()
    {
        // Kinds 0 to 4 send a bad auth message. Kind 5 sends nothing and relies on the 1500 ms
        // auth timeout set in `initTestCase`.
        QTest::addColumn<int>("kind");
        QTest::newRow("forged signature") << 0;
        QTest::newRow("expired") << 1;
        QTest::newRow("not a token") << 2;
        QTest::newRow("token of the wrong type") << 3;
        QTest::newRow("no store in the token") << 4;
        QTest::newRow("no auth within the deadline") << 5;
    }

    void refusesBadTokens()
    {
        QFETCH(int, kind);
        Client c;
        QVERIFY(c.open(m_backend.url()));
        switch (kind) {
        // A 48-byte secret of `x` characters that differs from the backend's, so the signature
        // fails while the claims are valid.
        case 0: c.auth(forged(claimsFor(m_a, 3600), QByteArray(48, 'x'))); break;
        // Correctly signed, but `exp` is 60 s in the past.
        case 1: c.auth(forged(claimsFor(m_a, -60), m_backend.jwtSecret())); break;
        case 2: c.auth(QStringLiteral("garbage")); break;
        // The token is the number 42 rather than a string.
        case 3: c.sendJson({{QStringLiteral("type"), QStringLiteral("auth")}, {QStringLiteral("token"), 42}}); break;
        case 4: {
            QJsonObject claims = claimsFor(m_a, 3600);
            claims.remove(QStringLiteral("app_metadata"));
            c.auth(forged(claims, m_backend.jwtSecret()));
            break;
        }
        // Kind 5: send nothing and wait for the server's deadline.
        default: break;
        }
        // Every kind must end the same way: close code 4001, exactly one `AUTH_ERROR` with a
        // non-empty message, and no `CONNECTED`.
        QTRY_VERIFY_WITH_TIMEOUT(c.closed, 10000);
        QCOMPARE(c.closeCode(), 4001);
        QCOMPARE(c.messages(QStringLiteral("AUTH_ERROR")).size(), 1);
        QVERIFY(!c.messages(QStringLiteral("AUTH_ERROR")).first().value(QStringLiteral("message")).toString().isEmpty());
        QVERIFY(c.messages(QStringLiteral("CONNECTED")).isEmpty());
    }

    void answersPingAndAcceptsReauth()
    {
        Client c;
        QVERIFY(connected(c, m_a.user.accessToken));
        // `ping` and `pong` are plain text, not JSON. `messages()` skips them, so the raw frames
        // are checked.
        c.socket.sendTextMessage(QStringLiteral("ping"));
        QTRY_VERIFY_WITH_TIMEOUT(c.frames.contains(QStringLiteral("pong")), 10000);

        // A new token on the open socket: accepted, and now it hears Beta.
        c.auth(m_b.user.accessToken);
        // Re-auth on the same socket yields a second `CONNECTED`, and the last one names Beta.
        QTRY_VERIFY_WITH_TIMEOUT(c.messages(QStringLiteral("CONNECTED")).size() == 2, 10000);
        QCOMPARE(c.messages(QStringLiteral("CONNECTED")).last().value(QStringLiteral("merchant_id")).toString(), m_b.user.merchantId);
        bool ok = false;
        // A Beta service request must now reach this socket, and the socket must stay open.
        diner(m_backend, {QStringLiteral("call"), QStringLiteral("--token"), m_b.tableToken, QStringLiteral("--type"), QStringLiteral("BILL")}, &ok);
        QVERIFY(ok);
        QTRY_VERIFY_WITH_TIMEOUT(!c.messages(QStringLiteral("SERVICE_REQUEST")).isEmpty(), 10000);
        QCOMPARE(c.messages(QStringLiteral("SERVICE_REQUEST")).first().value(QStringLiteral("record")).toObject()
                     .value(QStringLiteral("merchant_id")).toString(), m_b.user.merchantId);
        QVERIFY(!c.closed);
    }

    void malformedFramesHarmNoOne_data()
    {
        // `closes` marks frames that should end the rude socket. Only the 300 KiB frame (307,200
        // bytes of `a`) does; every other row expects an `ERROR` reply on a socket that stays
        // open.
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<bool>("closes");
        QTest::newRow("not json") << QByteArray("hello{") << false << false;
        QTest::newRow("json array") << QByteArray("[1,2]") << false << false;
        QTest::newRow("type is a number") << QByteArray("{\"type\":5}") << false << false;
        QTest::newRow("unknown type") << QByteArray("{\"type\":\"subscribe\"}") << false << false;
        QTest::newRow("binary") << QByteArray("\x00\x01\x02", 3) << true << false;
        QTest::newRow("huge") << QByteArray(300 * 1024, 'a') << false << true;
    }

    void malformedFramesHarmNoOne()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, binary);
        QFETCH(bool, closes);
        Client bystander, rude;
        QVERIFY(connected(bystander, m_a.user.accessToken));
        QVERIFY(connected(rude, m_a.user.accessToken));
        if (binary)
            rude.socket.sendBinaryMessage(frame);
        else
            rude.socket.sendTextMessage(QString::fromLatin1(frame));
        if (closes) {
            QTRY_VERIFY_WITH_TIMEOUT(rude.closed, 10000);
        } else {
            // The socket must keep working after the `ERROR`: a `ping` still gets a `pong`.
            QTRY_VERIFY_WITH_TIMEOUT(!rude.messages(QStringLiteral("ERROR")).isEmpty(), 10000);
            rude.socket.sendTextMessage(QStringLiteral("ping"));
            QTRY_VERIFY_WITH_TIMEOUT(rude.frames.contains(QStringLiteral("pong")), 10000);
        }
        bool ok = false;
        // Whatever happened to the rude socket, the bystander on the same merchant must still hear
        // orders.
        const QString order = orderIdFrom(diner(m_backend, {QStringLiteral("order"), QStringLiteral("--token"), m_a.tableToken,
                                                           QStringLiteral("--item"), QStringLiteral("Fries"), QStringLiteral("--json")}, &ok));
        QVERIFY(ok);
        // Alpha's table may already hold an open order from earlier rows or tests, so an update
        // counts as well. The `ORDER_NEW` wait uses its full 10 s before `ORDER_UPDATED` is
        // checked.
        const bool heard = !bystander.waitFor(QStringLiteral("ORDER_NEW"), order).isEmpty()
            || !bystander.waitFor(QStringLiteral("ORDER_UPDATED"), order).isEmpty();
        QVERIFY2(heard, "another socket stopped hearing orders after a malformed frame");
    }

    void keepsDeliveringAfterDatabaseRestart()
    {
        // A cluster of its own, so restarting it disturbs no other test.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString cluster = dir.filePath(QStringLiteral("pg"));
        QProcess start;
        // The script prints lines on standard output; the last one is taken as the cluster's
        // connection URL.
        start.start(QStringLiteral(KIVO_PG_CLUSTER_SCRIPT), {QStringLiteral("start"), cluster, QStringLiteral("--fast")});
        QVERIFY(start.waitForFinished(120000) && start.exitCode() == 0);
        const QString clusterUrl = QString::fromUtf8(start.readAllStandardOutput()).trimmed().split(u'\n').last();
        // Destroys the cluster when the test returns, including an early return from a failed
        // `QVERIFY`. It is declared before `backend`, so it runs after the backend is destroyed.
        auto destroy = qScopeGuard([&] { QProcess::execute(QStringLiteral(KIVO_PG_CLUSTER_SCRIPT), {QStringLiteral("destroy"), cluster}); });

        BackendFixture backend;
        // Must be set before `start()` so this backend uses the private cluster.
        backend.setClusterUrl(clusterUrl);
        QString error;
        QVERIFY2(backend.start(&error), qPrintable(error));
        Store store;
        QVERIFY(makeStore(backend, QStringLiteral("Gamma"), store));
        Client c;
        // Opened by hand because `connected()` always targets the shared backend.
        QVERIFY(c.open(backend.url()));
        c.auth(store.user.accessToken);
        QVERIFY(!c.waitFor(QStringLiteral("CONNECTED")).isEmpty());

        bool ok = false;
        const QString order = orderIdFrom(diner(backend, {QStringLiteral("order"), QStringLiteral("--token"), store.tableToken,
                                                         QStringLiteral("--item"), QStringLiteral("Fries"), QStringLiteral("--json")}, &ok));
        QVERIFY(!c.waitFor(QStringLiteral("ORDER_NEW"), order).isEmpty());
        // Only updates that arrive after the restart should satisfy the check below.
        const qsizetype updatesBefore = c.messages(QStringLiteral("ORDER_UPDATED")).size();

        // Stop and start reuse the same directory, so the data and the open order survive the
        // restart.
        QCOMPARE(QProcess::execute(QStringLiteral(KIVO_PG_CLUSTER_SCRIPT), {QStringLiteral("stop"), cluster}), 0);
        QProcess restart;
        restart.start(QStringLiteral(KIVO_PG_CLUSTER_SCRIPT), {QStringLiteral("start"), cluster, QStringLiteral("--fast")});
        QVERIFY(restart.waitForFinished(120000) && restart.exitCode() == 0);

        // A round placed at once, most likely before the gateway's listener is back: it must still arrive.
        const auto placed = backend.sql(QStringLiteral("select public.diner_submit_order($1, jsonb_build_array(jsonb_build_object("
                                                       "'item_id', (select id from items where default_name = 'Fries'), 'quantity', 1))) ->> 'id' as id"),
                                        {store.tableToken});
        QCOMPARE(placed.at(0).toObject().value(QStringLiteral("id")).toString(), order);
        // Allows 20 s, twice the usual wait, for the gateway to notice the restart and resume
        // delivery.
        QTRY_VERIFY2_WITH_TIMEOUT(c.messages(QStringLiteral("ORDER_UPDATED")).size() > updatesBefore,
                                  "no gateway message after the database restarted", 20000);
        QVERIFY(!c.closed);
        // The workers' connections died with the restart too; requests must still be answered.
        for (int i = 0; i < 6; ++i) {
            // Six requests in a row; each must return 200.
            const auto reply = backend.request("GET", QStringLiteral("/rest/v1/tables?select=id"), {}, store.user.accessToken);
            QVERIFY2(reply.status == 200, qPrintable(QStringLiteral("REST after a database restart answered %1: %2")
                                                         .arg(reply.status).arg(QString::fromUtf8(reply.body))));
        }
        // Stopped explicitly before the scope guard destroys the cluster.
        backend.stop();
    }
};

// Runs the tests without a GUI application. The `.moc` include is needed because `Q_OBJECT` is
// declared in this `.cpp` file.
QTEST_GUILESS_MAIN(TestGateway)
#include "tst_gateway.moc"
