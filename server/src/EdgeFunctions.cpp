/*
 * Serves the edge-function endpoints: a menu translator backed by a chat-completions API, and a
 * Square link covering OAuth authorisation, paired-device listing, catalog import and pushing an
 * order to a Square Terminal. handle checks the method, the name, the caller and the configuration
 * before dispatching. Each Square endpoint takes its store from the verified token claims and its
 * access token from squareLink. squareLink decrypts the stored tokens with a TokenCipher loaded on
 * first use and refreshes them when they near expiry. The OAuth round begins in squareConnect,
 * which stores a nonce row and hands out a signed state. It ends in squareCallback, which checks
 * that state, uses up the row once, stores the encrypted tokens and redirects back to the
 * application origin. The cipher is shared between requests behind a mutex, and all database work
 * runs on the connection the caller passes in.
 */
#include "EdgeFunctions.h"

#include "OutboundHttp.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>
#include <QRegularExpression>
#include <QUuid>

#include <sodium.h>

Q_LOGGING_CATEGORY(lcFunctions, "kivo.backend.functions")

namespace kivo::backend {
namespace {

const QString kSquare = QStringLiteral("SQUARE");
const QString kNotConfigured = QStringLiteral("Translation service is not configured");

QString str(const char *s) { return QString::fromUtf8(s); }

// Every failure answer has the shape {success:false, error:text}. The caller picks the status,
// which is 200 in some pushOrder cases.
HttpResponse errorReply(int status, const QString &text)
{
    return HttpResponse::json(status, QJsonObject{{str("success"), false}, {str("error"), text}});
}

QJsonObject claimsOf(const RequestContext &ctx)
{
    return QJsonDocument::fromJson(ctx.claimsJson).object();
}

// The store of a signed-in user, from the verified token; empty for keys and users without a store.
QString merchantOf(const RequestContext &ctx)
{
    // API keys and other roles get no store, even when their claims carry a merchant id.
    if (!ctx.hasUserToken || ctx.role != QStringLiteral("authenticated"))
        return {};
    const QString id = claimsOf(ctx).value(str("app_metadata")).toObject().value(str("merchant_id")).toString();
    // Anything that does not parse as a UUID counts as no store, so such a value never reaches a
    // ::uuid cast in SQL.
    return QUuid::fromString(id).isNull() ? QString() : id;
}

QByteArray base64Url(const QByteArray &raw)
{
    // URL-safe alphabet with no padding, so the value can sit in a query string and never contains
    // the '.' that separates the parts of a state.
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray randomBytes(int n)
{
    QByteArray raw(n, Qt::Uninitialized);
    // Uninitialized because randombytes_buf overwrites all n bytes anyway.
    randombytes_buf(raw.data(), static_cast<size_t>(n));
    return raw;
}

// Square reports failures as {"errors":[{"category","code","detail"}]}; older OAuth answers use
// {"message","type"}.
QString squareErrorText(const OutboundReply &reply)
{
    // Status 0 is taken to mean no HTTP answer at all, so the transport error is shown instead of
    // a body.
    if (reply.status == 0)
        return QStringLiteral("Square is unreachable: %1").arg(reply.transportError);
    const QJsonObject body = reply.object();
    // Fields are tried in this order: the first error's detail, then its code, then the top-level
    // message, then error_description. If none is present, only the status is reported.
    const QJsonObject first = body.value(str("errors")).toArray().first().toObject();
    QString detail = first.value(str("detail")).toString();
    if (detail.isEmpty())
        detail = first.value(str("code")).toString();
    if (detail.isEmpty())
        detail = body.value(str("message")).toString();
    if (detail.isEmpty())
        detail = body.value(str("error_description")).toString();
    if (detail.isEmpty())
        return QStringLiteral("Square answered with status %1").arg(reply.status);
    return QStringLiteral("Square: %1").arg(detail);
}

// Digits after the point in a currency's minor unit (the few zero-decimal currencies Square serves).
int minorDigits(const QString &currency)
{
    // Only these codes have no minor unit. For example, JPY 1500 is 1500 minor units, while USD
    // 15.00 is 1500.
    static const QSet<QString> zero{str("JPY"), str("KRW"), str("VND"), str("CLP"), str("ISK"), str("XAF"), str("XOF")};
    return zero.contains(currency.toUpper()) ? 0 : 2;
}

// Integer arithmetic only. For example, -1205 with two digits gives the sign "-", the whole part
// 12 and the part "05" padded to two places, so "-12.05". minorDigits only ever yields 0 or 2, the
// two cases handled here.
QString moneyText(qint64 minor, int digits)
{
    if (digits == 0)
        return QString::number(minor);
    const bool negative = minor < 0;
    const qint64 v = negative ? -minor : minor;
    return QStringLiteral("%1%2.%3").arg(negative ? str("-") : QString()).arg(v / 100).arg(v % 100, 2, 10, QLatin1Char('0'));
}

// Minor units of a decimal amount given as text ("23.45"), without going through floating point.
std::optional<qint64> minorUnits(const QString &decimal, int digits)
{
    // Text to minor units with two digits: "23.45" gives 2345, "23.4" is padded to "40" and gives
    // 2340, "23" gives 2300, "23.450" passes because the extra place is zero, and "23.456" is
    // rejected. With zero digits, "1500.00" gives 1500. More than one point also rejects the text.
    const QStringList parts = decimal.trimmed().split(u'.');
    if (parts.isEmpty() || parts.size() > 2)
        return std::nullopt;
    bool ok = false;
    const qint64 whole = parts.at(0).toLongLong(&ok);
    // The sign check also rejects "-0.50", whose whole part parses as 0 without complaint.
    if (!ok || parts.at(0).startsWith(u'-'))
        return std::nullopt;
    QString fraction = parts.size() == 2 ? parts.at(1) : QString();
    fraction = fraction.leftJustified(digits, u'0');
    // Places beyond `digits` are allowed only when they are all zeros, so an amount is never
    // rounded without notice.
    if (fraction.size() > digits && fraction.mid(digits).contains(QRegularExpression(str("[1-9]"))))
        return std::nullopt;
    fraction.truncate(digits);
    qint64 scale = 1;
    for (int i = 0; i < digits; ++i)
        scale *= 10;
    // A fraction with non-digits, such as "4a", fails to parse and rejects the whole amount.
    const qint64 part = digits ? fraction.toLongLong(&ok) : 0;
    if (digits && !ok)
        return std::nullopt;
    return whole * scale + part;
}

bool isLoopbackHost(const QString &host)
{
    // Matches these three exact host texts only; other loopback addresses or other spellings are
    // not recognised.
    return host == QStringLiteral("127.0.0.1") || host == QStringLiteral("::1") || host == QStringLiteral("localhost");
}

// scheme://host[:port], or empty when `text` is not a bare origin.
QString normalisedOrigin(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https"))
        || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()
        || (!url.path().isEmpty() && url.path() != QStringLiteral("/")))
        return {};
    return url.adjusted(QUrl::RemovePath).toString(QUrl::FullyEncoded);
}

QString redirectWith(const QString &origin, const QString &key, const QString &value)
{
    // Builds the application root, the origin plus "/", with a single query item such as
    // ?connected=1 or ?error=<text>.
    QUrl url(origin + u'/');
    QUrlQuery q;
    q.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    url.setQuery(q);
    return url.toString(QUrl::FullyEncoded);
}

HttpResponse redirectTo(const QString &location)
{
    // no-store keeps browsers and proxies from caching a redirect that carries a one-time result.
    HttpResponse r = HttpResponse::empty(302);
    r.setHeader("Location", location.toUtf8());
    r.setHeader("Cache-Control", "no-store");
    return r;
}

HttpResponse plainPage(int status, const QString &text)
{
    // Used for callback failures that the browser shows directly, before any application origin is
    // known; it is sent as plain text.
    HttpResponse r = HttpResponse::rawJson(status, text.toUtf8() + '\n', "text/plain; charset=utf-8");
    r.setHeader("Cache-Control", "no-store");
    return r;
}

// Scope guard for BEGIN and COMMIT. When BEGIN succeeded and commit() is never reached, the
// destructor calls rollback, so every early return in a caller undoes its writes and releases its
// row locks. commit() clears the flag first, so a failed COMMIT is not followed by a rollback.
class Transaction
{
public:
    explicit Transaction(PgConnection &conn)
        : m_conn(conn)
    {
        // A failed BEGIN leaves m_open false; squareLink checks isOpen() for this.
        m_open = conn.command("BEGIN", m_error);
    }
    ~Transaction()
    {
        if (m_open)
            rollback(m_conn);
    }
    bool commit()
    {
        m_open = false;
        return m_conn.command("COMMIT", m_error);
    }
    [[nodiscard]] bool isOpen() const { return m_open; }

private:
    PgConnection &m_conn;
    PgError m_error;
    bool m_open = false;
};

} // namespace

// Keeps its own copy of the configuration.
EdgeFunctions::EdgeFunctions(const ServerConfig &config)
    : m_config(config)
{
}

// The key is loaded on first use from square-token.key in the data folder, and the mutex stops
// concurrent requests from loading it twice. A failed load sets `error` and returns null, and the
// next call tries to load again.
const TokenCipher *EdgeFunctions::cipher(QString &error)
{
    QMutexLocker lock(&m_cipherMutex);
    if (!m_cipher.isReady())
        error = m_cipher.load(m_config.dataDir + QStringLiteral("/square-token.key"));
    return m_cipher.isReady() ? &m_cipher : nullptr;
}

// The authorize request and the code exchange both send this same value, as OAuth needs the two to
// match.
QString EdgeFunctions::redirectUri() const
{
    return m_config.publicUrl + QStringLiteral("/functions/v1/square-auth/callback");
}

bool EdgeFunctions::allowedOrigin(const QString &origin) const
{
    if (isLoopbackHost(QUrl(origin).host()))
        return true;
    for (const QString &allowed : m_config.edge.appOrigins)
        if (normalisedOrigin(allowed) == origin)
            return true;
    return !m_config.siteUrl.isEmpty() && QUrl(m_config.siteUrl).adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded) == origin;
}

QByteArray EdgeFunctions::signState(const QByteArray &payload) const
{
    // Keyed by the token secret, with a label so a state can never pass for anything else signed with it.
    const QByteArray message = "square-oauth-state:" + payload;
    // crypto_generichash turns the token secret of any length into a key of exactly the HMAC key
    // size. The key is wiped after use, and the result is the raw HMAC-SHA256 tag of the labelled
    // payload.
    unsigned char key[crypto_auth_hmacsha256_KEYBYTES];
    crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char *>(m_config.jwtSecret.constData()),
                       static_cast<size_t>(m_config.jwtSecret.size()), nullptr, 0);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char *>(message.constData()),
                           static_cast<unsigned long long>(message.size()), key);
    sodium_memzero(key, sizeof key);
    return QByteArray(reinterpret_cast<const char *>(mac), sizeof mac);
}

HttpResponse EdgeFunctions::handle(PgConnection &conn, const RequestContext &ctx, const HttpRequest &request,
                                   const QString &name)
{
    // Only POST is served. ai-translate is answered before the store checks because it needs no
    // store.
    if (request.method != "POST")
        return errorReply(405, QStringLiteral("Method not allowed"));
    if (name == QStringLiteral("ai-translate"))
        return aiTranslate(ctx, request);

    // Unknown names get a 404 with a {code, message} body, not the {success, error} shape.
    const bool known = name == QStringLiteral("square-auth/connect") || name == QStringLiteral("square-auth/devices")
        || name == QStringLiteral("square-catalog-sync") || name == QStringLiteral("push-order-to-square");
    if (!known)
        return HttpResponse::json(404, QJsonObject{{str("code"), str("NOT_FOUND")}, {str("message"), str("Requested function was not found")}});
    // The checks run in this order: token, store, database, Square configuration. So a caller
    // without a store gets 403 even when Square is not configured.
    if (!ctx.hasUserToken)
        return errorReply(401, QStringLiteral("Not authenticated"));
    const QString merchantId = merchantOf(ctx);
    if (merchantId.isEmpty())
        return errorReply(403, QStringLiteral("No store for this account"));
    if (!conn.isOk())
        return errorReply(503, QStringLiteral("Database unavailable"));
    if (!m_config.edge.squareConfigured())
        return errorReply(503, QStringLiteral("Square integration is not configured"));

    if (name == QStringLiteral("square-auth/connect"))
        return squareConnect(conn, merchantId, request);
    if (name == QStringLiteral("square-auth/devices"))
        return squareDevices(conn, merchantId);
    if (name == QStringLiteral("square-catalog-sync"))
        return catalogSync(conn, merchantId);
    // The only known name still left here is push-order-to-square.
    return pushOrder(conn, merchantId, request);
}

// ---- ai-translate ----------------------------------------------------------------------------------

HttpResponse EdgeFunctions::aiTranslate(const RequestContext &ctx, const HttpRequest &request)
{
    // Any authenticated user may translate, with or without a store; keys are refused.
    if (!ctx.hasUserToken || ctx.role != QStringLiteral("authenticated"))
        return errorReply(401, QStringLiteral("Not authenticated"));
    const EdgeConfig &edge = m_config.edge;
    if (!edge.translateConfigured())
        return errorReply(503, kNotConfigured);

    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString sourceText = body.value(str("source_text")).toString();
    const QString sourceLang = body.value(str("source_lang")).toString();
    const QJsonArray targets = body.value(str("target_langs")).toArray();
    // Accepts tags such as "en-US" or "zh-Hant-TW". "english" fails because the first part is
    // limited to two or three letters.
    static const QRegularExpression langPattern(str("^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$"));
    if (sourceText.trimmed().isEmpty() || sourceText.size() > 8000)
        return errorReply(400, QStringLiteral("source_text is required (at most 8000 characters)"));
    if (targets.isEmpty() || targets.size() > 30)
        return errorReply(400, QStringLiteral("target_langs must list 1 to 30 languages"));
    QStringList languages;
    for (const auto &v : targets) {
        const QString code = v.toString();
        if (!langPattern.match(code).hasMatch())
            return errorReply(400, QStringLiteral("target_langs holds an invalid language code"));
        // Duplicate targets are dropped, and the first-seen order is kept.
        if (!languages.contains(code))
            languages.append(code);
    }
    if (!sourceLang.isEmpty() && !langPattern.match(sourceLang).hasMatch())
        return errorReply(400, QStringLiteral("source_lang is not a language code"));

    // "Burger | Beef patty" splits into the name "Burger" and the description "Beef patty".
    // Without " | ", the whole text is the name and the description is empty.
    const qsizetype bar = sourceText.indexOf(QStringLiteral(" | "));
    const QString name = bar < 0 ? sourceText : sourceText.left(bar);
    const QString description = bar < 0 ? QString() : sourceText.mid(bar + 3);
    const QString context = body.value(str("context")).toString(QStringLiteral("menu_item"));

    const QString system = QStringLiteral(
        "You translate restaurant menu texts. Polish the given name and description in the source language "
        "(fix spelling and style, keep the meaning, keep it short) and translate them into each requested "
        "language. Answer with one JSON object only, no prose: "
        "{\"translations\": {\"<language code>\": {\"name\": \"...\", \"description\": \"...\"}}} "
        "with exactly the requested language codes as keys. Use an empty description when the source has none.");
    // The model gets the request as compact JSON text in the user message. A missing source_lang
    // is sent as en-US.
    const QJsonObject userInput{{str("context"), context},
                                {str("source_lang"), sourceLang.isEmpty() ? str("en-US") : sourceLang},
                                {str("target_langs"), QJsonArray::fromStringList(languages)},
                                {str("name"), name},
                                {str("description"), description}};
    const QJsonObject chat{
        {str("model"), edge.translateModel},
        {str("temperature"), 0.2},
        {str("messages"), QJsonArray{QJsonObject{{str("role"), str("system")}, {str("content"), system}},
                                      QJsonObject{{str("role"), str("user")},
                                                  {str("content"), QString::fromUtf8(QJsonDocument(userInput).toJson(QJsonDocument::Compact))}}}}};
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    // The key is optional because translateConfigured needs only the address and the model.
    if (!edge.translateApiKey.isEmpty())
        headers.append({"Authorization", "Bearer " + edge.translateApiKey.toUtf8()});
    const OutboundReply reply = outboundRequest("POST", edge.translateBaseUrl + QStringLiteral("/chat/completions"),
                                                QJsonDocument(chat).toJson(QJsonDocument::Compact), headers,
                                                edge.outboundTimeoutMs);
    if (!reply.ok()) {
        qCWarning(lcFunctions).noquote() << "ai-translate: provider answered" << reply.status << reply.transportError;
        // Status 0 means the provider was not reached; any other failing status is reported by its
        // number.
        return errorReply(502, reply.status == 0 ? QStringLiteral("Translation service is unreachable")
                                                 : QStringLiteral("Translation service failed (status %1)").arg(reply.status));
    }
    // Only the first choice's message content is read. A missing field anywhere along the path
    // gives an empty string, which produces no translations below.
    QString content = reply.object().value(str("choices")).toArray().first().toObject().value(str("message")).toObject()
                          .value(str("content")).toString();
    // Models sometimes wrap the object in prose or a code fence; take the outermost braces.
    const qsizetype open = content.indexOf(u'{');
    const qsizetype close = content.lastIndexOf(u'}');
    // For example, "Sure: ```json {...} ```" is cut to the text from the first "{" to the last "}"
    // before parsing. Text with no braces gives an empty object.
    const QJsonObject parsed = open >= 0 && close > open
        ? QJsonDocument::fromJson(content.mid(open, close - open + 1).toUtf8()).object()
        : QJsonObject();
    const QJsonObject found = parsed.value(str("translations")).toObject();
    QJsonObject translations;
    // Only the requested languages are kept, and an entry with an empty name is dropped. So a
    // partial answer still succeeds, with fewer languages.
    for (const QString &lang : languages) {
        const QJsonObject entry = found.value(lang).toObject();
        const QString translatedName = entry.value(str("name")).toString().trimmed();
        if (translatedName.isEmpty())
            continue;
        translations.insert(lang, QJsonObject{{str("name"), translatedName},
                                              {str("description"), entry.value(str("description")).toString().trimmed()}});
    }
    // 502 is returned only when no requested language came back with a name.
    if (translations.isEmpty())
        return errorReply(502, QStringLiteral("Translation service gave no usable answer"));
    return HttpResponse::json(200, QJsonObject{{str("success"), true},
                                               {str("data"), QJsonObject{{str("translations"), translations}}}});
}

// ---- square-auth -----------------------------------------------------------------------------------

HttpResponse EdgeFunctions::squareConnect(PgConnection &conn, const QString &merchantId, const HttpRequest &request)
{
    // The origin is normalised first and then checked against the allowed list. The stored,
    // normalised form is what the callback later redirects to.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString origin = normalisedOrigin(body.value(str("app_origin")).toString());
    if (origin.isEmpty())
        return errorReply(400, QStringLiteral("app_origin must be an origin such as http://127.0.0.1:5173"));
    if (!allowedOrigin(origin))
        return errorReply(400, QStringLiteral("app_origin is not an allowed application origin"));

    // 24 random bytes encode to a 32-character nonce.
    const QByteArray nonce = base64Url(randomBytes(24));
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + m_config.edge.squareStateSeconds;
    PgError e;
    // Expired states are swept on each new round. The sweep's error is cleared so that it never
    // blocks the insert.
    conn.exec("delete from kivo_private.square_oauth_states where expires_at < now()", {}, e);
    e = {};
    // The row ties the nonce to the store and the origin. The callback redirects to the origin
    // from this row, never to a value from the returning request.
    conn.exec("insert into kivo_private.square_oauth_states (nonce, merchant_id, app_origin, expires_at) "
              "values ($1, $2::uuid, $3, to_timestamp($4::bigint))",
              {nonce, merchantId.toUtf8(), origin.toUtf8(), QByteArray::number(expires)}, e);
    if (e.isSet()) {
        qCWarning(lcFunctions).noquote() << "square-auth/connect: database error:" << e.message;
        return errorReply(500, QStringLiteral("Could not start the Square authorisation"));
    }
    // The state is a base64url JSON payload {m: store, n: nonce, e: expiry in epoch seconds}, then
    // ".", then its base64url signature. The expiry is now + squareStateSeconds, 600 by default.
    const QByteArray payload = base64Url(QJsonDocument(QJsonObject{{str("m"), merchantId},
                                                                   {str("n"), QString::fromLatin1(nonce)},
                                                                   {str("e"), expires}})
                                             .toJson(QJsonDocument::Compact));
    const QByteArray state = payload + '.' + base64Url(signState(payload));

    QUrl url(m_config.edge.squareBaseUrl + QStringLiteral("/oauth2/authorize"));
    QUrlQuery q;
    // The scopes are space-separated in the configuration and are percent-encoded as one value.
    q.addQueryItem(str("client_id"), QString::fromUtf8(QUrl::toPercentEncoding(m_config.edge.squareApplicationId)));
    q.addQueryItem(str("scope"), QString::fromUtf8(QUrl::toPercentEncoding(m_config.edge.squareScopes)));
    q.addQueryItem(str("session"), str("false"));
    q.addQueryItem(str("state"), QString::fromLatin1(state));
    q.addQueryItem(str("redirect_uri"), QString::fromUtf8(QUrl::toPercentEncoding(redirectUri())));
    url.setQuery(q);
    // The client opens this Square authorisation URL itself; nothing is redirected here.
    return HttpResponse::json(200, QJsonObject{{str("success"), true}, {str("url"), url.toString(QUrl::FullyEncoded)}});
}

HttpResponse EdgeFunctions::squareCallback(PgConnection &conn, const HttpRequest &request)
{
    static const QString invalid = QStringLiteral("This Square authorisation link is invalid or has expired. "
                                                  "Start the connection again from the application.");
    // The browser arrives from Square with no user token, so trust rests on the state signature
    // and the stored row. Until the origin is known, every failure is a plain page.
    const QByteArray state = request.query.queryItemValue(str("state"), QUrl::FullyDecoded).toLatin1();
    const qsizetype dot = state.indexOf('.');
    // A dot at index 0, or no dot at all, means there is no payload.
    if (dot <= 0 || !conn.isOk())
        return plainPage(400, invalid);
    const QByteArray payload = state.left(dot);
    const QByteArray mac = QByteArray::fromBase64(state.mid(dot + 1), QByteArray::Base64UrlEncoding);
    const QByteArray expected = signState(payload);
    // The lengths are compared first because sodium_memcmp compares a fixed length. The tags are
    // then compared in constant time.
    if (mac.size() != expected.size() || sodium_memcmp(mac.constData(), expected.constData(), static_cast<size_t>(mac.size())) != 0)
        return plainPage(400, invalid);
    const QJsonObject claims = QJsonDocument::fromJson(QByteArray::fromBase64(payload, QByteArray::Base64UrlEncoding)).object();
    const QString merchantId = claims.value(str("m")).toString();
    // A missing "e" reads as 0 and so counts as expired.
    if (claims.value(str("e")).toInteger() < QDateTime::currentSecsSinceEpoch())
        return plainPage(400, invalid);

    // Single use: the first return consumes the state.
    PgError e;
    // Delete with returning uses up the state, so a replayed link finds no row. The row must also
    // match the signed store and still be unexpired in the database.
    const PgResult row = conn.exec("delete from kivo_private.square_oauth_states where nonce = $1 and merchant_id = $2::uuid "
                                   "and expires_at >= now() returning app_origin",
                                   {claims.value(str("n")).toString().toUtf8(), merchantId.toUtf8()}, e);
    if (e.isSet() || row.rows() != 1)
        return plainPage(400, invalid);
    const QString origin = row.text(0, 0);

    // Square sends the user's refusal as an error parameter. error_description is preferred as the
    // text passed back to the application.
    const QString denied = request.query.queryItemValue(str("error"), QUrl::FullyDecoded);
    if (!denied.isEmpty()) {
        const QString why = request.query.queryItemValue(str("error_description"), QUrl::FullyDecoded);
        return redirectTo(redirectWith(origin, str("error"), why.isEmpty() ? denied : why));
    }
    const QString code = request.query.queryItemValue(str("code"), QUrl::FullyDecoded);
    if (code.isEmpty())
        return redirectTo(redirectWith(origin, str("error"), QStringLiteral("Square did not return an authorisation code")));

    const EdgeConfig &edge = m_config.edge;
    // Exchanges the one-time code for tokens, using the same redirect_uri that the authorize URL
    // carried.
    const QJsonObject exchange{{str("client_id"), edge.squareApplicationId},
                               {str("client_secret"), edge.squareApplicationSecret},
                               {str("code"), code},
                               {str("grant_type"), str("authorization_code")},
                               {str("redirect_uri"), redirectUri()}};
    const OutboundReply reply = outboundRequest("POST", edge.squareBaseUrl + QStringLiteral("/oauth2/token"),
                                                QJsonDocument(exchange).toJson(QJsonDocument::Compact),
                                                {{"Content-Type", "application/json"}, {"Square-Version", edge.squareVersion.toUtf8()}},
                                                edge.outboundTimeoutMs);
    const QJsonObject tokens = reply.object();
    const QString access = tokens.value(str("access_token")).toString();
    // A 2xx answer without an access_token is still treated as a failure.
    if (!reply.ok() || access.isEmpty()) {
        qCWarning(lcFunctions).noquote() << "square-auth/callback: token exchange answered" << reply.status;
        return redirectTo(redirectWith(origin, str("error"), squareErrorText(reply)));
    }
    QString error;
    // The tokens are never stored unencrypted; without the cipher the link fails.
    const TokenCipher *box = cipher(error);
    if (!box) {
        qCWarning(lcFunctions).noquote() << "square-auth/callback:" << error;
        return redirectTo(redirectWith(origin, str("error"), QStringLiteral("The server cannot store Square tokens")));
    }
    const QString refresh = tokens.value(str("refresh_token")).toString();
    e = {};
    // There is one row per store and provider, so reconnecting overwrites the earlier link and
    // marks it connected again. The refresh token and the expiry go in as NULL when Square omits
    // them.
    conn.exec("insert into public.merchant_pos_integrations (merchant_id, provider, pos_merchant_id, access_token_encrypted, "
              "refresh_token_encrypted, token_expires_at, is_connected) values ($1::uuid, $2, $3, $4, $5, $6::timestamptz, true) "
              "on conflict (merchant_id, provider) do update set pos_merchant_id = excluded.pos_merchant_id, "
              "access_token_encrypted = excluded.access_token_encrypted, refresh_token_encrypted = excluded.refresh_token_encrypted, "
              "token_expires_at = excluded.token_expires_at, is_connected = true",
              {merchantId.toUtf8(), kSquare.toUtf8(), tokens.value(str("merchant_id")).toString().toUtf8(),
               box->seal(access.toUtf8()).toUtf8(),
               refresh.isEmpty() ? PgParam() : PgParam(box->seal(refresh.toUtf8()).toUtf8()),
               tokens.value(str("expires_at")).toString().isEmpty() ? PgParam()
                                                                    : PgParam(tokens.value(str("expires_at")).toString().toUtf8())},
              e);
    if (e.isSet()) {
        qCWarning(lcFunctions).noquote() << "square-auth/callback: database error:" << e.message;
        return redirectTo(redirectWith(origin, str("error"), QStringLiteral("Could not save the Square link")));
    }
    qCInfo(lcFunctions).noquote() << "square linked for merchant" << merchantId;
    // On success the application root receives ?connected=1.
    return redirectTo(redirectWith(origin, str("connected"), str("1")));
}

std::optional<EdgeFunctions::SquareLink> EdgeFunctions::squareLink(PgConnection &conn, const QString &merchantId, Failure &failure)
{
    QString error;
    // The cipher is needed both to open the stored tokens and to seal refreshed ones.
    const TokenCipher *box = cipher(error);
    if (!box) {
        qCWarning(lcFunctions).noquote() << "square:" << error;
        failure = {500, QStringLiteral("The server cannot read Square tokens")};
        return std::nullopt;
    }
    // The row stays locked while a refresh runs, so two requests never spend the same refresh token.
    Transaction tx(conn);
    // FOR UPDATE only locks inside the transaction opened just above, so its BEGIN has to succeed,
    // which is checked next.
    PgError e;
    const PgResult row = conn.exec("select access_token_encrypted, refresh_token_encrypted, "
                                   "extract(epoch from token_expires_at)::bigint, device_id "
                                   "from public.merchant_pos_integrations where merchant_id = $1::uuid and provider = $2 "
                                   "and is_connected and access_token_encrypted is not null for update",
                                   {merchantId.toUtf8(), kSquare.toUtf8()}, e);
    if (e.isSet() || !tx.isOpen()) {
        failure = {500, QStringLiteral("Could not read the Square link")};
        return std::nullopt;
    }
    // No connected row with an access token, which the caller may show as a business failure.
    if (row.rows() != 1) {
        failure = {400, QStringLiteral("Square is not connected")};
        return std::nullopt;
    }
    const auto access = box->open(row.text(0, 0));
    if (!access) {
        failure = {500, QStringLiteral("The stored Square token cannot be read; connect Square again")};
        return std::nullopt;
    }
    // device_id may be NULL, which reads as empty text; pushOrder checks this.
    SquareLink link{QString::fromUtf8(*access), row.text(0, 3)};
    const bool hasExpiry = !row.isNull(0, 2);
    const qint64 expiresAt = row.text(0, 2).toLongLong();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The stored token is returned unchanged when there is no expiry, when it expires more than
    // the margin away, or when no refresh token is stored. With the default margin of 86400, a
    // token expiring in two days is kept and one expiring in twelve hours is refreshed. An early
    // return here leaves the transaction to the destructor, which releases the lock.
    if (!hasExpiry || expiresAt - now > m_config.edge.squareRefreshMarginSeconds || row.isNull(0, 1))
        return link;

    const auto refresh = box->open(row.text(0, 1));
    const EdgeConfig &edge = m_config.edge;
    OutboundReply reply;
    // If the refresh token cannot be decrypted, no request is sent; the failure branch below words
    // its message for that case.
    if (refresh) {
        const QJsonObject body{{str("client_id"), edge.squareApplicationId},
                               {str("client_secret"), edge.squareApplicationSecret},
                               {str("grant_type"), str("refresh_token")},
                               {str("refresh_token"), QString::fromUtf8(*refresh)}};
        reply = outboundRequest("POST", edge.squareBaseUrl + QStringLiteral("/oauth2/token"),
                                QJsonDocument(body).toJson(QJsonDocument::Compact),
                                {{"Content-Type", "application/json"}, {"Square-Version", edge.squareVersion.toUtf8()}},
                                edge.outboundTimeoutMs);
    }
    const QJsonObject tokens = reply.object();
    const QString fresh = tokens.value(str("access_token")).toString();
    // A failed refresh still returns the old token while it is unexpired. Only an expired token
    // with a failed refresh ends in 502.
    if (!reply.ok() || fresh.isEmpty()) {
        qCWarning(lcFunctions).noquote() << "square: token refresh answered" << reply.status;
        if (expiresAt > now)
            return link; // still valid; the next call tries again
        failure = {502, refresh ? squareErrorText(reply) : QStringLiteral("The Square link has expired; connect Square again")};
        return std::nullopt;
    }
    // Square may leave out a new refresh token; the coalesce in the update then keeps the stored
    // one.
    const QString newRefresh = tokens.value(str("refresh_token")).toString();
    e = {};
    conn.exec("update public.merchant_pos_integrations set access_token_encrypted = $3, "
              "refresh_token_encrypted = coalesce($4, refresh_token_encrypted), token_expires_at = $5::timestamptz "
              "where merchant_id = $1::uuid and provider = $2",
              {merchantId.toUtf8(), kSquare.toUtf8(), box->seal(fresh.toUtf8()).toUtf8(),
               newRefresh.isEmpty() ? PgParam() : PgParam(box->seal(newRefresh.toUtf8()).toUtf8()),
               tokens.value(str("expires_at")).toString().isEmpty() ? PgParam()
                                                                    : PgParam(tokens.value(str("expires_at")).toString().toUtf8())},
              e);
    // A failure to store the new token is only logged and the fresh token is still used. A skipped
    // or failed commit leaves the old row in place.
    if (e.isSet() || !tx.commit())
        qCWarning(lcFunctions).noquote() << "square: could not store the refreshed token:" << e.message;
    link.accessToken = fresh;
    return link;
}

namespace {

// The body is sent only when it is non-empty, so GET calls carry none. Every call sends the
// configured Square-Version.
OutboundReply squareCall(const EdgeConfig &edge, const QByteArray &method, const QString &pathAndQuery,
                         const QString &token, const QJsonObject &body = {})
{
    return outboundRequest(method, edge.squareBaseUrl + pathAndQuery,
                           body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact),
                           {{"Authorization", "Bearer " + token.toUtf8()},
                            {"Square-Version", edge.squareVersion.toUtf8()},
                            {"Content-Type", "application/json"},
                            {"Accept", "application/json"}},
                           edge.outboundTimeoutMs);
}

// Caps each paginated listing, so a cursor that never runs out cannot loop forever.
constexpr int kMaxPages = 100;

} // namespace

// Lists the paired Terminal API device codes page by page. Devices are deduplicated by device_id,
// and a missing name shows the id instead.
HttpResponse EdgeFunctions::squareDevices(PgConnection &conn, const QString &merchantId)
{
    Failure failure;
    const auto link = squareLink(conn, merchantId, failure);
    if (!link)
        return errorReply(failure.status, failure.text);
    QJsonArray devices;
    QSet<QString> seen;
    QString cursor;
    for (int page = 0; page < kMaxPages; ++page) {
        QUrlQuery q;
        q.addQueryItem(str("product_type"), str("TERMINAL_API"));
        q.addQueryItem(str("status"), str("PAIRED"));
        if (!cursor.isEmpty())
            q.addQueryItem(str("cursor"), QString::fromUtf8(QUrl::toPercentEncoding(cursor)));
        const OutboundReply reply = squareCall(m_config.edge, "GET", QStringLiteral("/v2/devices/codes?") + q.toString(QUrl::FullyEncoded),
                                               link->accessToken);
        // Any failing page fails the whole listing; devices already gathered are thrown away.
        if (!reply.ok())
            return errorReply(502, squareErrorText(reply));
        const QJsonObject body = reply.object();
        for (const auto &v : body.value(str("device_codes")).toArray()) {
            const QJsonObject code = v.toObject();
            const QString id = code.value(str("device_id")).toString();
            if (id.isEmpty() || seen.contains(id))
                continue;
            seen.insert(id);
            const QString name = code.value(str("name")).toString();
            devices.append(QJsonObject{{str("id"), id}, {str("name"), name.isEmpty() ? id : name}});
        }
        // An empty cursor means Square has no further pages.
        cursor = body.value(str("cursor")).toString();
        if (cursor.isEmpty())
            break;
    }
    return HttpResponse::json(200, QJsonObject{{str("success"), true}, {str("devices"), devices}});
}

// ---- square-catalog-sync ---------------------------------------------------------------------------

HttpResponse EdgeFunctions::catalogSync(PgConnection &conn, const QString &merchantId)
{
    // All pages are fetched before anything is written, and the writes then run in one
    // transaction. Any write failure returns early, so the Transaction destructor rolls the whole
    // import back.
    Failure failure;
    const auto link = squareLink(conn, merchantId, failure);
    if (!link)
        return errorReply(failure.status, failure.text);

    QList<QJsonObject> categories, modifierLists, items;
    QString cursor;
    for (int page = 0; page < kMaxPages; ++page) {
        QUrlQuery q;
        q.addQueryItem(str("types"), str("CATEGORY,MODIFIER_LIST,ITEM"));
        if (!cursor.isEmpty())
            q.addQueryItem(str("cursor"), QString::fromUtf8(QUrl::toPercentEncoding(cursor)));
        const OutboundReply reply = squareCall(m_config.edge, "GET", QStringLiteral("/v2/catalog/list?") + q.toString(QUrl::FullyEncoded),
                                               link->accessToken);
        if (!reply.ok())
            return errorReply(502, squareErrorText(reply));
        const QJsonObject body = reply.object();
        for (const auto &v : body.value(str("objects")).toArray()) {
            const QJsonObject o = v.toObject();
            // Deleted objects, and objects without an id, are skipped before sorting by type.
            if (o.value(str("is_deleted")).toBool() || o.value(str("id")).toString().isEmpty())
                continue;
            const QString type = o.value(str("type")).toString();
            if (type == QStringLiteral("CATEGORY"))
                categories.append(o);
            else if (type == QStringLiteral("MODIFIER_LIST"))
                modifierLists.append(o);
            else if (type == QStringLiteral("ITEM"))
                items.append(o);
        }
        cursor = body.value(str("cursor")).toString();
        if (cursor.isEmpty())
            break;
    }

    Transaction tx(conn);
    PgError e;
    const QByteArray merchant = merchantId.toUtf8();
    const PgResult currencyRow = conn.exec("select currency_code from public.merchants where id = $1::uuid", {merchant}, e);
    // Without a merchant row, prices are formatted as USD with two digits. For example, 1250 minor
    // units are stored as "12.50", or as "1250" for JPY.
    const int digits = minorDigits(currencyRow.rows() == 1 ? currencyRow.text(0, 0) : str("USD"));
    auto price = [digits](const QJsonObject &money) { return moneyText(money.value(str("amount")).toInteger(), digits); };
    auto failed = [&](const char *what) {
        qCWarning(lcFunctions).noquote() << "square-catalog-sync:" << what << e.message;
        return errorReply(500, QStringLiteral("Could not save the imported menu"));
    };

    // These map Square ids to the local row ids, so that items can be linked to categories and
    // modifier groups written earlier in the same import.
    QHash<QString, QString> categoryIds, groupIds;
    int sort = 0;
    for (const QJsonObject &o : categories) {
        const QJsonObject data = o.value(str("category_data")).toObject();
        // Upserts by Square id and revives soft-deleted rows. sort_order is only set when a row is
        // inserted, so existing categories keep their order.
        const PgResult r = conn.exec(
            "insert into public.categories (merchant_id, square_id, default_name, sort_order) values ($1::uuid, $2, $3, $4::int) "
            "on conflict (merchant_id, square_id) do update set default_name = excluded.default_name, is_active = true, "
            "deleted_at = null returning id",
            {merchant, o.value(str("id")).toString().toUtf8(), data.value(str("name")).toString().toUtf8(), QByteArray::number(sort++)}, e);
        if (e.isSet())
            return failed("category");
        categoryIds.insert(o.value(str("id")).toString(), r.text(0, 0));
    }
    sort = 0;
    for (const QJsonObject &o : modifierLists) {
        const QJsonObject data = o.value(str("modifier_list_data")).toObject();
        // MULTIPLE becomes "multiple" with no maximum; any other selection type becomes "single"
        // with a maximum of 1.
        const bool multiple = data.value(str("selection_type")).toString() == QStringLiteral("MULTIPLE");
        const PgResult r = conn.exec(
            "insert into public.modifier_groups (merchant_id, square_id, name, selection_type, max_selections, sort_order) "
            "values ($1::uuid, $2, $3, $4, $5::int, $6::int) on conflict (merchant_id, square_id) do update set "
            "name = excluded.name, selection_type = excluded.selection_type, max_selections = excluded.max_selections, "
            "is_active = true, deleted_at = null returning id",
            {merchant, o.value(str("id")).toString().toUtf8(), data.value(str("name")).toString().toUtf8(),
             multiple ? QByteArray("multiple") : QByteArray("single"), multiple ? PgParam() : PgParam(QByteArray("1")),
             QByteArray::number(sort++)},
            e);
        if (e.isSet())
            return failed("modifier list");
        const QString groupId = r.text(0, 0);
        groupIds.insert(o.value(str("id")).toString(), groupId);
        int optionSort = 0;
        for (const auto &mv : data.value(str("modifiers")).toArray()) {
            const QJsonObject m = mv.toObject();
            const QJsonObject md = m.value(str("modifier_data")).toObject();
            if (m.value(str("is_deleted")).toBool() || m.value(str("id")).toString().isEmpty())
                continue;
            // Unlike the groups, an existing option's sort_order is updated to the new position.
            conn.exec("insert into public.modifier_options (group_id, square_id, name, price_adjustment, sort_order) "
                      "values ($1::uuid, $2, $3, $4::numeric, $5::int) on conflict (group_id, square_id) do update set "
                      "name = excluded.name, price_adjustment = excluded.price_adjustment, sort_order = excluded.sort_order, "
                      "is_active = true, deleted_at = null",
                      {groupId.toUtf8(), m.value(str("id")).toString().toUtf8(), md.value(str("name")).toString().toUtf8(),
                       price(md.value(str("price_money")).toObject()).toUtf8(), QByteArray::number(optionSort++)},
                      e);
            if (e.isSet())
                return failed("modifier");
        }
    }
    sort = 0;
    for (const QJsonObject &o : items) {
        const QJsonObject data = o.value(str("item_data")).toObject();
        // The category comes from categories[0].id, or else from category_id. An id that was not
        // imported in this run maps to NULL.
        QString squareCategory = data.value(str("categories")).toArray().first().toObject().value(str("id")).toString();
        if (squareCategory.isEmpty())
            squareCategory = data.value(str("category_id")).toString();
        const QString categoryId = categoryIds.value(squareCategory);
        // The base price is taken from the first variation only, and greatest(…, 0) turns a
        // negative price into 0.
        const QJsonObject firstVariation = data.value(str("variations")).toArray().first().toObject()
                                               .value(str("item_variation_data")).toObject();
        // The plaintext description is preferred over the description field.
        QString description = data.value(str("description_plaintext")).toString();
        if (description.isEmpty())
            description = data.value(str("description")).toString();
        const PgResult r = conn.exec(
            "insert into public.items (merchant_id, square_id, category_id, default_name, default_description, base_price, sort_order) "
            "values ($1::uuid, $2, $3::uuid, $4, $5, greatest($6::numeric, 0), $7::int) on conflict (merchant_id, square_id) do update set "
            "category_id = excluded.category_id, default_name = excluded.default_name, "
            "default_description = excluded.default_description, base_price = excluded.base_price, is_active = true, "
            "deleted_at = null returning id",
            {merchant, o.value(str("id")).toString().toUtf8(), categoryId.isEmpty() ? PgParam() : PgParam(categoryId.toUtf8()),
             data.value(str("name")).toString().toUtf8(), description.toUtf8(),
             price(firstVariation.value(str("price_money")).toObject()).toUtf8(), QByteArray::number(sort++)},
            e);
        if (e.isSet())
            return failed("item");
        const QString itemId = r.text(0, 0);
        int linkSort = 0;
        for (const auto &lv : data.value(str("modifier_list_info")).toArray()) {
            const QJsonObject info = lv.toObject();
            const QString groupId = groupIds.value(info.value(str("modifier_list_id")).toString());
            // A missing "enabled" counts as enabled; links to lists that were not imported are
            // skipped.
            if (groupId.isEmpty() || info.value(str("enabled")).toBool(true) == false)
                continue;
            // An existing link is left as it was, including its sort order.
            conn.exec("insert into public.item_modifier_groups (item_id, modifier_group_id, sort_order) "
                      "values ($1::uuid, $2::uuid, $3::int) on conflict (item_id, modifier_group_id) do nothing",
                      {itemId.toUtf8(), groupId.toUtf8(), QByteArray::number(linkSort++)}, e);
            if (e.isSet())
                return failed("item modifier link");
        }
    }
    if (!tx.commit())
        return failed("commit");
    // The counts are of the Square objects fetched, not of the rows that changed.
    return HttpResponse::json(200, QJsonObject{{str("success"), true},
                                               {str("categoriesSynced"), static_cast<int>(categories.size())},
                                               {str("modifiersSynced"), static_cast<int>(modifierLists.size())},
                                               {str("itemsSynced"), static_cast<int>(items.size())}});
}

// ---- push-order-to-square --------------------------------------------------------------------------

HttpResponse EdgeFunctions::pushOrder(PgConnection &conn, const QString &merchantId, const HttpRequest &request)
{
    // Anything that is not a UUID is rejected before the database is queried.
    const QString orderId = QJsonDocument::fromJson(request.body).object().value(str("order_id")).toString();
    if (QUuid::fromString(orderId).isNull())
        return errorReply(400, QStringLiteral("Missing orderId"));
    PgError e;
    // Scoped to the caller's store, so another store's order reads as not found.
    const PgResult order = conn.exec("select o.total_amount::text, coalesce(o.order_number, ''), o.paid, o.status, m.currency_code "
                                     "from public.orders o join public.merchants m on m.id = o.merchant_id "
                                     "where o.id = $1::uuid and o.merchant_id = $2::uuid",
                                     {orderId.toUtf8(), merchantId.toUtf8()}, e);
    if (e.isSet() || order.rows() != 1)
        return errorReply(404, QStringLiteral("Order not found"));
    // Business failures answer 200 with success false, so both calling styles show the text.
    if (order.text(0, 2) == QStringLiteral("t"))
        return errorReply(200, QStringLiteral("Order is already paid"));
    // Postgres sends booleans as "t" or "f" in text form, which is why the paid check above
    // compares with "t".
    if (order.text(0, 3) == QStringLiteral("CANCELLED"))
        return errorReply(200, QStringLiteral("Order is cancelled"));
    const QString currency = order.text(0, 4).toUpper();
    // For example, a total of "23.45" in USD gives 2345 and "1500" in JPY gives 1500. A total of
    // "0.00", or text that does not parse, ends here.
    const auto amount = minorUnits(order.text(0, 0), minorDigits(currency));
    if (!amount || *amount <= 0)
        return errorReply(200, QStringLiteral("Order total must be above zero"));

    Failure failure;
    const auto link = squareLink(conn, merchantId, failure);
    // A missing link (400) is turned into a 200 business failure, while server-side failures
    // (500/502) keep their status.
    if (!link)
        return errorReply(failure.status == 400 ? 200 : failure.status, failure.text);
    if (link->deviceId.trimmed().isEmpty())
        return errorReply(200, QStringLiteral("No Square Terminal device is saved"));

    const QString number = order.text(0, 1);
    // The amount is sent in minor units, with the order id as reference and the order number, when
    // present, in the note.
    const QJsonObject checkout{
        {str("amount_money"), QJsonObject{{str("amount"), *amount}, {str("currency"), currency}}},
        {str("device_options"), QJsonObject{{str("device_id"), link->deviceId.trimmed()}}},
        {str("reference_id"), orderId},
        {str("note"), number.isEmpty() ? QStringLiteral("Kivo order") : QStringLiteral("Order #%1").arg(number)}};
    // A fresh idempotency key is made on each call, so pushing the same order twice creates two
    // checkouts.
    const OutboundReply reply = squareCall(m_config.edge, "POST", QStringLiteral("/v2/terminals/checkouts"), link->accessToken,
                                           QJsonObject{{str("idempotency_key"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                                       {str("checkout"), checkout}});
    if (!reply.ok()) {
        qCWarning(lcFunctions).noquote() << "push-order-to-square: Square answered" << reply.status;
        return errorReply(200, squareErrorText(reply));
    }
    // Only the checkout's id and status are passed back to the caller.
    const QJsonObject made = reply.object().value(str("checkout")).toObject();
    return HttpResponse::json(200, QJsonObject{{str("success"), true},
                                               {str("checkout_id"), made.value(str("id")).toString()},
                                               {str("status"), made.value(str("status")).toString()}});
}

} // namespace kivo::backend
