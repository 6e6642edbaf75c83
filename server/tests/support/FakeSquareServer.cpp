/*
 * Serves Square-shaped HTTP answers on a loopback port for backend tests. No routes are
 * registered, so every request reaches one catch-all handler, which records it as a Call and hands
 * it to dispatch to pick a Reply by path and method. dispatch checks registered failures first,
 * then the OAuth authorise redirect and token exchange, which need no bearer token, and only then
 * requires the current access token for the catalogue, device-code and checkout routes.
 * Authorisation codes, tokens and checkout ids all draw on one counter, m_issued, so no two issued
 * values repeat while a server lives. List routes go through paged, which treats the cursor as a
 * plain offset into the filtered array.
 */
#include "FakeSquareServer.h"

#include <QDateTime>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QUrl>

namespace kivo::test {
namespace {

// Builds the compact JSON body of every error reply: an "errors" array holding a single object
// with category, code and detail.
QByteArray squareError(const QString &category, const QString &code, const QString &detail)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("errors"),
                                      QJsonArray{QJsonObject{{QStringLiteral("category"), category},
                                                             {QStringLiteral("code"), code},
                                                             {QStringLiteral("detail"), detail}}}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

FakeSquareServer::FakeSquareServer(QObject *parent)
    : QObject(parent)
{
}

bool FakeSquareServer::start()
{
    // With no routes on m_http, this handler receives every request, so recording and dispatch
    // happen in one place for all paths.
    m_http.setMissingHandler([this](const QHttpServerRequest &req, QHttpServerResponder &&responder) {
        Call call;
        // Only GET and POST are told apart. Any other method is recorded as "OTHER", which matches
        // no route in dispatch.
        switch (req.method()) {
        case QHttpServerRequest::Method::Get: call.method = "GET"; break;
        case QHttpServerRequest::Method::Post: call.method = "POST"; break;
        default: call.method = "OTHER"; break;
        }
        call.path = req.url().path();
        call.query = req.query();
        // Header names compare case-insensitively, so "Authorization" and "authorization" both
        // fill the field. If a header repeats, the last value wins.
        for (const auto &[k, v] : req.headers()) {
            if (k.compare("authorization", Qt::CaseInsensitive) == 0)
                call.authorization = v;
            if (k.compare("square-version", Qt::CaseInsensitive) == 0)
                call.squareVersion = v;
        }
        // A body that is not a JSON object, including the empty body of a GET, becomes an empty
        // object. Missing fields in dispatch and token are then treated the same as absent keys.
        call.body = QJsonDocument::fromJson(req.body()).object();
        // The call is stored before dispatch, so callsTo also lists requests that were answered
        // with an error.
        m_calls.append(call);
        const Reply reply = dispatch(call);
        // Location is only non-empty for the authorise redirect. The JSON content type and an
        // explicit length are sent even for the empty 302 body.
        responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
        if (!reply.location.isEmpty())
            responder.writeHeader("Location", reply.location);
        responder.writeHeader("Content-Type", "application/json");
        responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
        responder.writeBody(reply.body);
    });
    // Port 0 lets the system choose a free port. listen returns 0 on failure, which start reports
    // as false.
    m_port = m_http.listen(QHostAddress::LocalHost, 0);
    return m_port != 0;
}

QString FakeSquareServer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

// Matches on the exact path only. The query is not part of it, so a call to
// "/v2/catalog/list?types=ITEM" is listed under "/v2/catalog/list".
QList<FakeSquareServer::Call> FakeSquareServer::callsTo(const QString &path) const
{
    QList<Call> out;
    for (const auto &c : m_calls)
        if (c.path == path)
            out.append(c);
    return out;
}

void FakeSquareServer::failPath(const QString &path, int status, const QString &code, const QString &detail)
{
    // Failures are keyed by path alone, whatever the method. A second failPath for the same path
    // replaces the first. The category is INVALID_REQUEST_ERROR whatever the status.
    m_failures.insert(path, Reply{status, squareError(QStringLiteral("INVALID_REQUEST_ERROR"), code, detail), {}});
}

bool FakeSquareServer::authorised(const Call &call) const
{
    // An empty accessToken rejects every call, so protected routes answer 401 until a token
    // exchange has run or a test sets the field. Only the exact "Bearer <token>" form passes.
    return !accessToken.isEmpty() && call.authorization == "Bearer " + accessToken.toUtf8();
}

FakeSquareServer::Reply FakeSquareServer::dispatch(const Call &call)
{
    // Registered failures come before routing and before the bearer check, so they override the
    // OAuth endpoints too.
    if (m_failures.contains(call.path))
        return m_failures.value(call.path);
    // Answers with a 302 back to redirect_uri, replacing any query it had with either the error
    // pair or a fresh code, and echoes state in both cases. With m_issued at 0, the first code is
    // "sq0cgp-code-1". It stays in m_codes until token redeems it.
    if (call.path == QStringLiteral("/oauth2/authorize") && call.method == "GET") {
        if (call.query.queryItemValue(QStringLiteral("client_id")) != applicationId)
            return {400, squareError(QStringLiteral("INVALID_REQUEST_ERROR"), QStringLiteral("BAD_REQUEST"), QStringLiteral("Unknown client")), {}};
        QUrl back(call.query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QUrlQuery q;
        if (denyAuthorisation) {
            q.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
            q.addQueryItem(QStringLiteral("error_description"), QStringLiteral("user%20denied%20access"));
        } else {
            const QString code = QStringLiteral("sq0cgp-code-%1").arg(++m_issued);
            m_codes.insert(code);
            q.addQueryItem(QStringLiteral("code"), code);
            q.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        }
        q.addQueryItem(QStringLiteral("state"), call.query.queryItemValue(QStringLiteral("state"), QUrl::FullyEncoded));
        back.setQuery(q);
        return {302, {}, back.toString(QUrl::FullyEncoded).toUtf8()};
    }
    // The token exchange is reached without a bearer header. It checks the client credentials in
    // the JSON body instead.
    if (call.path == QStringLiteral("/oauth2/token") && call.method == "POST")
        return token(call.body);
    if (!authorised(call))
        return {401, squareError(QStringLiteral("AUTHENTICATION_ERROR"), QStringLiteral("UNAUTHORIZED"),
                                 QStringLiteral("This request could not be authorized.")), {}};
    // For the catalogue, a types value such as "ITEM,CATEGORY" keeps only objects whose "type" is
    // listed. Without types, every object is listed. Device codes are never filtered.
    if (call.path == QStringLiteral("/v2/catalog/list") && call.method == "GET")
        return paged(catalog, QStringLiteral("objects"), call.query,
                     call.query.queryItemValue(QStringLiteral("types")).split(u',', Qt::SkipEmptyParts));
    if (call.path == QStringLiteral("/v2/devices/codes") && call.method == "GET")
        return paged(deviceCodes, QStringLiteral("device_codes"), call.query);
    if (call.path == QStringLiteral("/v2/terminals/checkouts") && call.method == "POST") {
        const QJsonObject checkout = call.body.value(QStringLiteral("checkout")).toObject();
        // A checkout needs a non-empty idempotency key, a device id and a numeric amount; any one
        // missing gives the same 400. The key is not remembered, so sending it again creates a
        // second checkout.
        if (call.body.value(QStringLiteral("idempotency_key")).toString().isEmpty()
            || checkout.value(QStringLiteral("device_options")).toObject().value(QStringLiteral("device_id")).toString().isEmpty()
            || !checkout.value(QStringLiteral("amount_money")).toObject().value(QStringLiteral("amount")).isDouble())
            return {400, squareError(QStringLiteral("INVALID_REQUEST_ERROR"), QStringLiteral("MISSING_REQUIRED_PARAMETER"),
                                     QStringLiteral("Missing required parameter.")), {}};
        // The reply echoes the requested checkout, plus an id from the shared counter and status
        // PENDING.
        QJsonObject made = checkout;
        made.insert(QStringLiteral("id"), QStringLiteral("chk-%1").arg(++m_issued));
        made.insert(QStringLiteral("status"), QStringLiteral("PENDING"));
        return {200, QJsonDocument(QJsonObject{{QStringLiteral("checkout"), made}}).toJson(QJsonDocument::Compact), {}};
    }
    return {404, squareError(QStringLiteral("INVALID_REQUEST_ERROR"), QStringLiteral("NOT_FOUND"), QStringLiteral("Unknown endpoint")), {}};
}

FakeSquareServer::Reply FakeSquareServer::token(const QJsonObject &body)
{
    // Both the client id and the secret must match the public fields, for either grant type.
    if (body.value(QStringLiteral("client_id")).toString() != applicationId
        || body.value(QStringLiteral("client_secret")).toString() != applicationSecret)
        return {401, squareError(QStringLiteral("AUTHENTICATION_ERROR"), QStringLiteral("UNAUTHORIZED"),
                                 QStringLiteral("Invalid client credentials")), {}};
    const QString grant = body.value(QStringLiteral("grant_type")).toString();
    // A code works once: remove returns false for an unknown or already used code. Each successful
    // code exchange issues a new refresh token, replacing the previous one.
    if (grant == QStringLiteral("authorization_code")) {
        if (!m_codes.remove(body.value(QStringLiteral("code")).toString()))
            return {401, squareError(QStringLiteral("AUTHENTICATION_ERROR"), QStringLiteral("UNAUTHORIZED"),
                                     QStringLiteral("Authorization code is already used or invalid")), {}};
        refreshToken = QStringLiteral("EQAAfake-refresh-%1").arg(++m_issued);
    } else if (grant == QStringLiteral("refresh_token")) {
        // The refresh grant keeps the current refresh token, so only the access token changes.
        if (refreshToken.isEmpty() || body.value(QStringLiteral("refresh_token")).toString() != refreshToken)
            return {401, squareError(QStringLiteral("AUTHENTICATION_ERROR"), QStringLiteral("UNAUTHORIZED"),
                                     QStringLiteral("Invalid refresh token")), {}};
    } else {
        return {400, squareError(QStringLiteral("INVALID_REQUEST_ERROR"), QStringLiteral("BAD_REQUEST"),
                                 QStringLiteral("Unsupported grant type")), {}};
    }
    // Every successful grant replaces accessToken, so the earlier access token stops passing
    // authorised. After one authorise call (code-1), the code exchange yields refresh-2 and
    // access-3.
    accessToken = QStringLiteral("EAAAfake-access-%1").arg(++m_issued);
    // Thirty days from now in UTC, ISO form. Nothing in this server checks it later.
    const QString expires = QDateTime::currentDateTimeUtc().addDays(30).toString(Qt::ISODate);
    return {200,
            QJsonDocument(QJsonObject{{QStringLiteral("access_token"), accessToken},
                                      {QStringLiteral("token_type"), QStringLiteral("bearer")},
                                      {QStringLiteral("expires_at"), expires},
                                      {QStringLiteral("merchant_id"), squareMerchantId},
                                      {QStringLiteral("refresh_token"), refreshToken},
                                      {QStringLiteral("short_lived"), false}})
                .toJson(QJsonDocument::Compact),
            {}};
}

FakeSquareServer::Reply FakeSquareServer::paged(const QJsonArray &all, const QString &key, const QUrlQuery &query,
                                                const QStringList &types)
{
    QJsonArray matching;
    for (const auto &v : all)
        if (types.isEmpty() || types.contains(v.toObject().value(QStringLiteral("type")).toString()))
            matching.append(v);
    // The cursor is an index into the filtered list; a missing or non-numeric cursor reads as 0.
    // With pageSize 2 and five matches: no cursor returns items 0–1 and cursor "2"; cursor "2"
    // returns items 2–3 and cursor "4"; cursor "4" returns item 4 alone and no cursor.
    const int from = query.queryItemValue(QStringLiteral("cursor")).toInt();
    QJsonArray page;
    for (int i = from; i < matching.size() && page.size() < pageSize; ++i)
        page.append(matching.at(i));
    QJsonObject body{{key, page}};
    if (from + pageSize < matching.size())
        body.insert(QStringLiteral("cursor"), QString::number(from + pageSize));
    return {200, QJsonDocument(body).toJson(QJsonDocument::Compact), {}};
}

} // namespace kivo::test
