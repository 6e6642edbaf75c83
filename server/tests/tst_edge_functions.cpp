/*
 * Runs the backend's edge functions against loopback fakes: FakeSquareServer stands in for
 * Square's OAuth, device, catalog and terminal APIs, and FakeChat stands in for a chat-completions
 * translation provider. initTestCase starts both fakes first, because the main backend's options
 * point at their URLs, and it also starts a bare backend with neither provider. Helpers drive the
 * OAuth round as a browser would: ask the backend for an authorise URL, follow the fake's
 * redirect, then follow the callback. Shared state matters here: m_a is reconnected by every
 * Square test, while m_b is never connected, which the refusal tests rely on.
 */
#include "BackendFixture.h"
#include "FakeSquareServer.h"
#include "TokenCipher.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

using kivo::test::BackendFixture;
using kivo::test::FakeSquareServer;
using kivo::test::HttpReply;

namespace {

// Used as app_origin for connect requests; successful callbacks redirect back to it with
// ?connected=1.
const QString kOrigin = QStringLiteral("http://127.0.0.1:5173");

// Wraps data under the per-type key Square uses: ITEM gets item_data, CATEGORY gets category_data,
// and any other type falls through to modifier_list_data.
QJsonObject catalogObject(const QString &type, const QString &id, const QJsonObject &data)
{
    const QString key = type == QStringLiteral("ITEM") ? QStringLiteral("item_data")
        : type == QStringLiteral("CATEGORY")          ? QStringLiteral("category_data")
                                                      : QStringLiteral("modifier_list_data");
    return QJsonObject{{"type", type}, {"id", id}, {"is_deleted", false}, {key, data}};
}

// amount is in minor units, so 1250 ends up as the price 12.50 after import.
QJsonObject money(qint64 amount)
{
    return QJsonObject{{"amount", amount}, {"currency", "USD"}};
}

// Two categories, one size modifier list (Large +150, Small 0), a burger linked to Mains through
// its categories array and to the size list, a cola linked to Drinks through category_id with an
// unnamed variation, and a deleted item. The import counts of 2 categories, 1 list and 2 items
// show that the deleted item is skipped; burgerName lets a second import rename the burger.
QJsonArray demoCatalog(const QString &burgerName)
{
    return QJsonArray{
        catalogObject("CATEGORY", "CAT-MAINS", {{"name", "Mains"}}),
        catalogObject("CATEGORY", "CAT-DRINKS", {{"name", "Drinks"}}),
        catalogObject("MODIFIER_LIST", "ML-SIZE",
                      {{"name", "Size"},
                       {"selection_type", "SINGLE"},
                       {"modifiers", QJsonArray{QJsonObject{{"type", "MODIFIER"}, {"id", "MOD-L"},
                                                            {"modifier_data", QJsonObject{{"name", "Large"}, {"price_money", money(150)}}}},
                                                QJsonObject{{"type", "MODIFIER"}, {"id", "MOD-S"},
                                                            {"modifier_data", QJsonObject{{"name", "Small"}, {"price_money", money(0)}}}}}}}),
        catalogObject("ITEM", "ITEM-BURGER",
                      {{"name", burgerName},
                       {"description", "Beef, cheddar"},
                       {"categories", QJsonArray{QJsonObject{{"id", "CAT-MAINS"}}}},
                       {"modifier_list_info", QJsonArray{QJsonObject{{"modifier_list_id", "ML-SIZE"}, {"enabled", true}}}},
                       {"variations", QJsonArray{QJsonObject{{"type", "ITEM_VARIATION"}, {"id", "VAR-1"},
                                                             {"item_variation_data", QJsonObject{{"name", "Regular"}, {"price_money", money(1250)}}}}}}}),
        catalogObject("ITEM", "ITEM-COLA",
                      {{"name", "Cola"},
                       {"category_id", "CAT-DRINKS"},
                       {"variations", QJsonArray{QJsonObject{{"type", "ITEM_VARIATION"}, {"id", "VAR-2"},
                                                             {"item_variation_data", QJsonObject{{"price_money", money(300)}}}}}}}),
        QJsonObject{{"type", "ITEM"}, {"id", "ITEM-GONE"}, {"is_deleted", true}, {"item_data", QJsonObject{{"name", "Old"}}}},
    };
}

// A loopback chat-completions endpoint that answers with a fixed model message and records requests.
class FakeChat
{
public:
    // The missing handler catches every path, so whatever route the backend calls is recorded and
    // answered. Each request overwrites path, authorization and request, so only the latest call
    // can be inspected.
    bool start()
    {
        m_http.setMissingHandler([this](const QHttpServerRequest &req, QHttpServerResponder &&responder) {
            path = req.url().path();
            for (const auto &[k, v] : req.headers())
                if (k.compare("authorization", Qt::CaseInsensitive) == 0)
                    authorization = v;
            // The reply wraps content as choices[0].message.content and is sent with whatever
            // status the test has set.
            request = QJsonDocument::fromJson(req.body()).object();
            const QByteArray body = QJsonDocument(QJsonObject{
                {"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"role", "assistant"}, {"content", content}}}}}}})
                                        .toJson(QJsonDocument::Compact);
            responder.write(body, {{"Content-Type", "application/json"}}, QHttpServerResponder::StatusCode(status));
        });
        // Port 0 lets the system choose a free port; listen returns 0 on failure, which makes
        // start() report false.
        m_port = m_http.listen(QHostAddress::LocalHost, 0);
        return m_port != 0;
    }
    // The /v1 base is handed to the backend, which is expected to append /chat/completions to it.
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/v1").arg(m_port); }

    // Set by a test before it calls ai-translate; this text becomes the model's whole reply.
    QString content;
    // Tests change this to simulate provider failures and reset it to 200 afterwards.
    int status = 200;
    QString path;
    QByteArray authorization;
    QJsonObject request;

private:
    QHttpServer m_http;
    quint16 m_port = 0;
};

} // namespace

class TestEdgeFunctions : public QObject
{
    Q_OBJECT

    FakeSquareServer m_square;
    FakeChat m_chat;
    // Built in initTestCase only after the fakes are listening, because its server options embed
    // their URLs.
    std::unique_ptr<BackendFixture> m_backend;
    std::unique_ptr<BackendFixture> m_bare; // no Square, no translation provider
    BackendFixture::MerchantUser m_a;
    BackendFixture::MerchantUser m_b;

    // POSTs the JSON body to /functions/v1/<name> with the token as the bearer; an empty token
    // gives a signed-out call.
    HttpReply call(const BackendFixture &backend, const QString &token, const QString &name, const QJsonObject &body = {})
    {
        return backend.requestJson("POST", QStringLiteral("/functions/v1/") + name, body, token);
    }

    // The browser's part of the round: open the authorisation address, follow Square's redirect back.
    HttpReply authoriseInBrowser(const QString &authoriseUrl, QString *callbackUrl = nullptr)
    {
        // The fake Square answers with a 302 back to the backend's callback; any other status is
        // returned at once so the caller sees where the round stopped.
        const HttpReply atSquare = kivo::test::httpRequest("GET", authoriseUrl);
        if (atSquare.status != 302)
            return atSquare;
        const QString back = QString::fromUtf8(atSquare.header("Location"));
        if (callbackUrl)
            *callbackUrl = back;
        // Following the callback yields the backend's own reply, normally a 302 to the app origin.
        return kivo::test::httpRequest("GET", back);
    }

    QString connectUrl(const BackendFixture::MerchantUser &who)
    {
        // Yields an empty string if the backend refused and sent no url field.
        const HttpReply r = call(*m_backend, who.accessToken, "square-auth/connect", {{"app_origin", kOrigin}});
        return r.object().value("url").toString();
    }

    // Each Square test calls this first, so it does not depend on which earlier slot left m_a
    // connected.
    void connectMerchant(const BackendFixture::MerchantUser &who)
    {
        const HttpReply done = authoriseInBrowser(connectUrl(who));
        QCOMPARE(done.status, 302);
        QCOMPARE(QString::fromUtf8(done.header("Location")), kOrigin + QStringLiteral("/?connected=1"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_square.start());
        QVERIFY(m_chat.start());
        m_backend = std::make_unique<BackendFixture>();
        // Arguments point the server at both fakes; the second list carries the Square application
        // secret and the translation key as named values rather than command-line arguments.
        m_backend->setServerOptions({QStringLiteral("--square-base-url"), m_square.url(), QStringLiteral("--square-application-id"),
                                     m_square.applicationId, QStringLiteral("--translate-base-url"), m_chat.url(),
                                     QStringLiteral("--translate-model"), QStringLiteral("menu-model-1")},
                                    {{QStringLiteral("KIVO_SQUARE_APPLICATION_SECRET"), m_square.applicationSecret},
                                     {QStringLiteral("KIVO_TRANSLATE_API_KEY"), QStringLiteral("sk-test-translate")}});
        QString error;
        QVERIFY2(m_backend->start(&error), qPrintable(error));
        auto a = m_backend->createMerchantUser(QStringLiteral("Square A"), &error);
        QVERIFY2(a, qPrintable(error));
        auto b = m_backend->createMerchantUser(QStringLiteral("Square B"), &error);
        QVERIFY2(b, qPrintable(error));
        m_a = *a;
        m_b = *b;
        // The bare backend gets no options, so both its Square and translation functions should
        // report that they are not configured.
        m_bare = std::make_unique<BackendFixture>();
        QVERIFY2(m_bare->start(&error), qPrintable(error));
    }

    void connectRoundTripStoresSealedTokens()
    {
        const QUrl authorise(connectUrl(m_a));
        // The authorise URL must target the fake's /oauth2/authorize and carry the application id
        // plus a non-empty state.
        QCOMPARE(authorise.adjusted(QUrl::RemoveQuery).toString(), m_square.url() + QStringLiteral("/oauth2/authorize"));
        const QUrlQuery q(authorise);
        QCOMPARE(q.queryItemValue("client_id"), m_square.applicationId);
        QVERIFY(!q.queryItemValue("state").isEmpty());

        QString callback;
        const HttpReply done = authoriseInBrowser(authorise.toString(), &callback);
        QCOMPARE(done.status, 302);
        QCOMPARE(QString::fromUtf8(done.header("Location")), kOrigin + QStringLiteral("/?connected=1"));
        // The callback must trigger exactly one authorization-code exchange that includes the
        // application secret.
        const auto exchange = m_square.callsTo("/oauth2/token");
        QCOMPARE(exchange.size(), 1);
        QCOMPARE(exchange.first().body.value("grant_type").toString(), QStringLiteral("authorization_code"));
        QCOMPARE(exchange.first().body.value("client_secret").toString(), m_square.applicationSecret);

        const QJsonObject row = m_backend->sql("select pos_merchant_id, access_token_encrypted, refresh_token_encrypted, is_connected "
                                               "from merchant_pos_integrations where merchant_id = $1::uuid and provider = 'SQUARE'",
                                               {m_a.merchantId}).first().toObject();
        QCOMPARE(row.value("pos_merchant_id").toString(), m_square.squareMerchantId);
        QVERIFY(row.value("is_connected").toBool());
        const QString sealedAccess = row.value("access_token_encrypted").toString();
        // The stored columns must not contain the plain tokens the fake issued.
        QVERIFY(!sealedAccess.contains(m_square.accessToken));
        QVERIFY(!row.value("refresh_token_encrypted").toString().contains(m_square.refreshToken));

        // Sealed with the key in the data folder, which only the owner may read.
        const QString keyPath = m_backend->dataDir() + QStringLiteral("/square-token.key");
        QVERIFY(QFile::exists(keyPath));
        // The key file must not be readable by group or others, nor writable by others.
        QVERIFY(!(QFile::permissions(keyPath) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther)));
        kivo::backend::TokenCipher cipher;
        // load returns an empty string on success, and open yields the plain bytes only if the
        // stored value was sealed with this key.
        QCOMPARE(cipher.load(keyPath), QString());
        QCOMPARE(cipher.open(sealedAccess).value_or(QByteArray()), m_square.accessToken.toUtf8());

        const HttpReply status = m_backend->requestJson("POST", "/rest/v1/rpc/get_my_pos_integration_status",
                                                        QJsonObject{{"p_provider", "SQUARE"}}, m_a.accessToken);
        QCOMPARE(status.object().value("connected").toBool(), true);

        // The state is single-use: replaying the same return is refused and changes nothing.
        const HttpReply replay = kivo::test::httpRequest("GET", callback);
        QCOMPARE(replay.status, 400);
        QVERIFY(replay.header("Location").isEmpty());
        QCOMPARE(m_square.callsTo("/oauth2/token").size(), 1);
    }

    // Rows cover a different host, an origin with a path and query, a non-http scheme, and an
    // empty origin.
    void refusedConnects_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::newRow("foreign origin") << "https://attacker.example";
        QTest::newRow("origin with a path") << "http://127.0.0.1:5173/square?x=1";
        QTest::newRow("not http") << "javascript://127.0.0.1/alert";
        QTest::newRow("missing") << "";
    }
    void refusedConnects()
    {
        QFETCH(QString, origin);
        // Uses m_b so that m_b never becomes connected in this suite.
        const HttpReply r = call(*m_backend, m_b.accessToken, "square-auth/connect", {{"app_origin", origin}});
        QCOMPARE(r.status, 400);
        QVERIFY(!r.object().value("error").toString().isEmpty());
        // No authorise address may be handed out for any of these origins.
        QVERIFY(r.object().value("url").isUndefined());
    }

    // Each row damages the state in one way before it reaches the callback.
    void forgedStatesAreRefused_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("tampered payload") << "payload";
        QTest::newRow("tampered signature") << "signature";
        QTest::newRow("no state") << "none";
        QTest::newRow("expired") << "expired";
    }
    void forgedStatesAreRefused()
    {
        QFETCH(QString, how);
        // The state is a base64url payload, a dot, and a signature; dot marks the split.
        const QUrlQuery q{QUrl(connectUrl(m_b))};
        QString state = q.queryItemValue("state");
        const qsizetype dot = state.indexOf(u'.');
        if (how == QStringLiteral("payload")) {
            // Claim another store with the same signature.
            QJsonObject claims = QJsonDocument::fromJson(QByteArray::fromBase64(state.left(dot).toLatin1(), QByteArray::Base64UrlEncoding)).object();
            claims.insert("m", m_a.merchantId);
            state = QString::fromLatin1(QJsonDocument(claims).toJson(QJsonDocument::Compact)
                                            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
                + state.mid(dot);
        } else if (how == QStringLiteral("signature")) {
            // Flips the second-to-last character between A and B so it always changes. In unpadded
            // base64 the last character can hold unused bits, so changing it alone might not
            // change the decoded signature.
            state[state.size() - 2] = state.at(state.size() - 2) == u'A' ? u'B' : u'A';
        } else if (how == QStringLiteral("expired")) {
            // Expires every stored state, not just this one, which is enough because m_b's state
            // was issued last.
            m_backend->sql("update kivo_private.square_oauth_states set expires_at = now() - interval '1 minute'");
        } else {
            state.clear();
        }
        // The callback carries no bearer token, so the state alone has to identify the store.
        const HttpReply r = kivo::test::httpRequest("GET", m_backend->url() + QStringLiteral("/functions/v1/square-auth/callback?code=sq0cgp-x&state=")
                                                            + QString::fromLatin1(QUrl::toPercentEncoding(state)));
        QCOMPARE(r.status, 400);
        QVERIFY(r.header("Location").isEmpty());
        // m_b must still have no connected integration after any forged callback.
        QCOMPARE(m_backend->sql("select 1 from merchant_pos_integrations where merchant_id = $1::uuid and is_connected", {m_b.merchantId}).size(),
                 0);
    }

    void deniedAuthorisationReturnsError()
    {
        // Reset straight after the round and before any comparison, so a failed check cannot leave
        // later tests with denial switched on.
        m_square.denyAuthorisation = true;
        const HttpReply r = authoriseInBrowser(connectUrl(m_b));
        m_square.denyAuthorisation = false;
        QCOMPARE(r.status, 302);
        const QUrl back(QString::fromUtf8(r.header("Location")));
        // A denial still redirects to the app origin, but with the fake's error text in the query
        // instead of connected=1.
        QCOMPARE(back.adjusted(QUrl::RemoveQuery).toString(), kOrigin + u'/');
        QCOMPARE(QUrlQuery(back).queryItemValue("error", QUrl::FullyDecoded), QStringLiteral("user denied access"));
    }

    void notConnectedIsAnError()
    {
        // m_b was never connected by any earlier slot, so the devices function has no tokens to
        // use.
        const HttpReply r = call(*m_backend, m_b.accessToken, "square-auth/devices");
        QCOMPARE(r.status, 400);
        QCOMPARE(r.object().value("error").toString(), QStringLiteral("Square is not connected"));
    }

    void devicesAfterRefreshingAnExpiringToken()
    {
        connectMerchant(m_a);
        // DC1 and DC2 share dev-111, and DC3 has no name. The reply keeps one entry per device_id
        // with the first name seen, and falls back to the device_id as the name, giving two
        // devices.
        m_square.deviceCodes = QJsonArray{
            QJsonObject{{"id", "DC1"}, {"name", "Counter"}, {"device_id", "dev-111"}, {"status", "PAIRED"}},
            QJsonObject{{"id", "DC2"}, {"name", "Counter again"}, {"device_id", "dev-111"}, {"status", "PAIRED"}},
            QJsonObject{{"id", "DC3"}, {"device_id", "dev-222"}, {"status", "PAIRED"}}};
        const QString before = m_square.accessToken;
        // Five minutes before expiry is treated as expiring, so the devices call must first
        // refresh the token.
        m_backend->sql("update merchant_pos_integrations set token_expires_at = now() + interval '5 minutes' where merchant_id = $1::uuid",
                       {m_a.merchantId});
        m_square.clearCalls();

        const HttpReply r = call(*m_backend, m_a.accessToken, "square-auth/devices");
        QCOMPARE(r.status, 200);
        const QJsonArray devices = r.object().value("devices").toArray();
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices.at(0).toObject().value("id").toString(), QStringLiteral("dev-111"));
        QCOMPARE(devices.at(0).toObject().value("name").toString(), QStringLiteral("Counter"));
        QCOMPARE(devices.at(1).toObject().value("name").toString(), QStringLiteral("dev-222"));

        const auto refresh = m_square.callsTo("/oauth2/token");
        QCOMPARE(refresh.size(), 1);
        QCOMPARE(refresh.first().body.value("grant_type").toString(), QStringLiteral("refresh_token"));
        QVERIFY(m_square.accessToken != before);
        // The devices request must use the newly issued token, not the one captured in before.
        QCOMPARE(m_square.callsTo("/v2/devices/codes").last().authorization, "Bearer " + m_square.accessToken.toUtf8());
        // The refreshed expiry stored is more than 20 days ahead, which is why the second call
        // below skips the refresh.
        const auto later = m_backend->sql("select 1 from merchant_pos_integrations where merchant_id = $1::uuid "
                                          "and token_expires_at > now() + interval '20 days'", {m_a.merchantId});
        QCOMPARE(later.size(), 1);

        // A token far from expiry is used as it is.
        m_square.clearCalls();
        QCOMPARE(call(*m_backend, m_a.accessToken, "square-auth/devices").status, 200);
        QCOMPARE(m_square.callsTo("/oauth2/token").size(), 0);
    }

    void importTwiceUpdatesInsteadOfDuplicating()
    {
        connectMerchant(m_a);
        m_square.catalog = demoCatalog(QStringLiteral("Burger"));
        const HttpReply first = call(*m_backend, m_a.accessToken, "square-catalog-sync");
        QCOMPARE(first.status, 200);
        QCOMPARE(first.object().value("categoriesSynced").toInt(), 2);
        QCOMPARE(first.object().value("modifiersSynced").toInt(), 1);
        QCOMPARE(first.object().value("itemsSynced").toInt(), 2);
        // The fake pages its catalog, so three or more list calls show the import followed the
        // cursor to the end.
        QVERIFY(m_square.callsTo("/v2/catalog/list").size() >= 3); // followed the cursor

        // The same ids with a renamed burger; the counts below stay the same, showing rows are
        // matched by square_id and updated.
        m_square.catalog = demoCatalog(QStringLiteral("Cheeseburger"));
        QCOMPARE(call(*m_backend, m_a.accessToken, "square-catalog-sync").status, 200);

        const QStringList who{m_a.merchantId};
        QCOMPARE(m_backend->sql("select 1 from categories where merchant_id = $1::uuid and square_id is not null", who).size(), 2);
        QCOMPARE(m_backend->sql("select 1 from modifier_groups where merchant_id = $1::uuid and square_id is not null", who).size(), 1);
        QCOMPARE(m_backend->sql("select 1 from modifier_options o join modifier_groups g on g.id = o.group_id "
                                "where g.merchant_id = $1::uuid and o.square_id is not null", who).size(), 2);
        // links counts item-to-modifier-group rows; the burger's single modifier_list_info entry
        // should give exactly 1.
        const QJsonArray items = m_backend->sql("select i.default_name, i.base_price::text as price, c.default_name as category, "
                                                "(select count(*) from item_modifier_groups l where l.item_id = i.id) as links "
                                                "from items i left join categories c on c.id = i.category_id "
                                                "where i.merchant_id = $1::uuid and i.square_id is not null order by i.default_name", who);
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.at(0).toObject().value("default_name").toString(), QStringLiteral("Cheeseburger"));
        // 1250 minor units become 12.50, and Large's 150 becomes 1.50.
        QCOMPARE(items.at(0).toObject().value("price").toString(), QStringLiteral("12.50"));
        QCOMPARE(items.at(0).toObject().value("category").toString(), QStringLiteral("Mains"));
        QCOMPARE(items.at(0).toObject().value("links").toInt(), 1);
        QCOMPARE(items.at(1).toObject().value("category").toString(), QStringLiteral("Drinks"));
        QCOMPARE(m_backend->sql("select price_adjustment::text as p from modifier_options where square_id = 'MOD-L'")
                     .first().toObject().value("p").toString(), QStringLiteral("1.50"));
        // The other store is untouched.
        QCOMPARE(m_backend->sql("select 1 from items where merchant_id = $1::uuid and square_id is not null", {m_b.merchantId}).size(), 0);
    }

    void terminalPushSendsTheOrderTotal()
    {
        connectMerchant(m_a);
        m_backend->sql("update merchant_pos_integrations set device_id = 'dev-111' where merchant_id = $1::uuid", {m_a.merchantId});
        // Subtotal 21.32 and total 23.45 differ, so the amount check below shows the total is the
        // one sent.
        const QString orderId = m_backend->sql("insert into orders (merchant_id, order_number, subtotal, total_amount) "
                                               "values ($1::uuid, 'A-17', 21.32, 23.45) returning id::text as id", {m_a.merchantId})
                                    .first().toObject().value("id").toString();
        m_square.clearCalls();
        const HttpReply r = call(*m_backend, m_a.accessToken, "push-order-to-square", {{"order_id", orderId}});
        QCOMPARE(r.status, 200);
        QCOMPARE(r.object().value("success").toBool(), true);
        const auto sent = m_square.callsTo("/v2/terminals/checkouts");
        QCOMPARE(sent.size(), 1);
        const QJsonObject checkout = sent.first().body.value("checkout").toObject();
        // 23.45 is sent as 2345 minor units.
        QCOMPARE(checkout.value("amount_money").toObject().value("amount").toInteger(), 2345);
        QCOMPARE(checkout.value("amount_money").toObject().value("currency").toString(), QStringLiteral("USD"));
        QCOMPARE(checkout.value("device_options").toObject().value("device_id").toString(), QStringLiteral("dev-111"));
        QCOMPARE(checkout.value("reference_id").toString(), orderId);

        // Another store's order is not found, and nothing reaches Square.
        m_square.clearCalls();
        // m_b asks for m_a's order: the function answers 404 before contacting Square.
        const HttpReply foreign = call(*m_backend, m_b.accessToken, "push-order-to-square", {{"order_id", orderId}});
        QCOMPARE(foreign.status, 404);
        QCOMPARE(m_square.callsTo("/v2/terminals/checkouts").size(), 0);
    }

    void squareErrorsComeBackAsText_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("squarePath");
        QTest::addColumn<int>("status");
        QTest::newRow("import") << "square-catalog-sync" << "/v2/catalog/list" << 502;
        QTest::newRow("devices") << "square-auth/devices" << "/v2/devices/codes" << 502;
        // Terminal push still answers HTTP 200 on a Square error; the failure shows only in
        // success and error.
        QTest::newRow("terminal") << "push-order-to-square" << "/v2/terminals/checkouts" << 200;
    }
    void squareErrorsComeBackAsText()
    {
        QFETCH(QString, function);
        QFETCH(QString, squarePath);
        QFETCH(int, status);
        // Each row connects m_a, sets a device and inserts a fresh order, so every function gets
        // as far as its Square call; all three functions receive the same body.
        connectMerchant(m_a);
        m_backend->sql("update merchant_pos_integrations set device_id = 'dev-111' where merchant_id = $1::uuid", {m_a.merchantId});
        const QString orderId = m_backend->sql("insert into orders (merchant_id, total_amount) values ($1::uuid, 5) returning id::text as id",
                                               {m_a.merchantId}).first().toObject().value("id").toString();
        m_square.failPath(squarePath, 400, "INVALID_VALUE", "Device dev-111 is offline");
        const HttpReply r = call(*m_backend, m_a.accessToken, function, {{"order_id", orderId}});
        // Cleared before the comparisons so a failed check does not leave the fake failing for
        // later slots.
        m_square.clearFailures();
        QCOMPARE(r.status, status);
        // The default of true makes a missing success field fail the comparison.
        QCOMPARE(r.object().value("success").toBool(true), false);
        // Square's error detail is passed through with a "Square: " prefix.
        QCOMPARE(r.object().value("error").toString(), QStringLiteral("Square: Device dev-111 is offline"));
    }

    void translateThroughTheProvider()
    {
        // The model reply wraps the JSON in prose and a fenced block, and adds de-DE, which was
        // not requested.
        m_chat.content = QStringLiteral("Here you go:\n```json\n{\"translations\": {\"en-US\": {\"name\": \"Cheeseburger\", "
                                        "\"description\": \"Beef and cheddar\"}, \"fr-FR\": {\"name\": \"Cheeseburger\", "
                                        "\"description\": \"Boeuf et cheddar\"}, \"de-DE\": {\"name\": \"x\"}}}\n```");
        const QJsonObject body{{"source_text", "chesseburger | beef and chedar"},
                               {"source_lang", "en-US"},
                               {"target_langs", QJsonArray{"en-US", "fr-FR"}},
                               {"context", "menu_item"}};
        const HttpReply r = call(*m_backend, m_a.accessToken, "ai-translate", body);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.object().value("success").toBool(), true);
        const QJsonObject translations = r.object().value("data").toObject().value("translations").toObject();
        // Only the requested target languages come back; the extra de-DE entry is dropped.
        QCOMPARE(translations.keys(), (QStringList{"en-US", "fr-FR"}));
        QCOMPARE(translations.value("fr-FR").toObject().value("description").toString(), QStringLiteral("Boeuf et cheddar"));
        QCOMPARE(m_chat.path, QStringLiteral("/v1/chat/completions"));
        // The key given to the backend as a named value is sent as the bearer token, and the
        // configured model name is used.
        QCOMPARE(m_chat.authorization, QByteArray("Bearer sk-test-translate"));
        QCOMPARE(m_chat.request.value("model").toString(), QStringLiteral("menu-model-1"));
        // The source text, typos included, must reach the provider in the last message.
        QVERIFY(m_chat.request.value("messages").toArray().last().toObject().value("content").toString().contains("chesseburger"));
    }

    void translateFailures_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<int>("providerStatus");
        QTest::addColumn<int>("status");
        // No token gives 401; a provider failure with status 500 is reported as 502.
        QTest::newRow("signed out") << false << 200 << 401;
        QTest::newRow("provider fails") << true << 500 << 502;
    }
    void translateFailures()
    {
        QFETCH(bool, signedIn);
        QFETCH(int, providerStatus);
        QFETCH(int, status);
        m_chat.status = providerStatus;
        const HttpReply r = call(*m_backend, signedIn ? m_a.accessToken : QString(), "ai-translate",
                                 {{"source_text", "Soup | "}, {"source_lang", "en-US"}, {"target_langs", QJsonArray{"fr-FR"}}});
        // Reset before the comparisons so a failed row cannot leave the fake failing for later
        // slots.
        m_chat.status = 200;
        QCOMPARE(r.status, status);
        QCOMPARE(r.object().value("success").toBool(true), false);
        QVERIFY(!r.object().value("error").toString().isEmpty());
    }

    void withoutProvidersTheFunctionsSaySo()
    {
        QString error;
        const auto user = m_bare->createMerchantUser(QStringLiteral("Bare"), &error);
        QVERIFY2(user, qPrintable(error));
        // No source_lang is sent, yet the answer is still the not-configured error with status
        // 503.
        const HttpReply translate = call(*m_bare, user->accessToken, "ai-translate",
                                         {{"source_text", "Soup | "}, {"target_langs", QJsonArray{"fr-FR"}}});
        QCOMPARE(translate.status, 503);
        QCOMPARE(translate.object().value("error").toString(), QStringLiteral("Translation service is not configured"));
        const HttpReply square = call(*m_bare, user->accessToken, "square-auth/connect", {{"app_origin", kOrigin}});
        QCOMPARE(square.status, 503);
        QVERIFY(!square.object().value("error").toString().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestEdgeFunctions)
#include "tst_edge_functions.moc"
