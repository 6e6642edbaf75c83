/*
 * Builds HTTP responses and the REST error format, and opens the one database transaction each
 * request runs in. beginRequestTransaction issues BEGIN, retrying once after a reconnect, then
 * sets the role, claims, method, path, filtered headers and a statement timeout as settings local
 * to that transaction; a failure after BEGIN rolls back before returning. restErrorFromPg passes a
 * PgError through httpStatusForSqlState into restError, so a database failure reaches the client
 * with its SQLSTATE as the error code.
 */
#include "RequestContext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kivo::backend {

HttpResponse HttpResponse::json(int status, const QJsonValue &value)
{
    QByteArray body;
    // A scalar cannot be a QJsonDocument root, so it is wrapped in a one-element array and the
    // brackets are cut off: the string "a" serialises as ["a"] and becomes "a".
    if (value.isObject())
        body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        body = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    return rawJson(status, body);
}

HttpResponse HttpResponse::rawJson(int status, const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse r;
    r.status = status;
    r.body = body;
    r.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return r;
}

// No body and no headers, for 204 answers and minimal write answers.
HttpResponse HttpResponse::empty(int status)
{
    HttpResponse r;
    r.status = status;
    return r;
}

bool beginRequestTransaction(PgConnection &conn, const RequestContext &ctx, const HttpRequest &request,
                             bool readOnly, PgError &error)
{
    const QByteArray begin = readOnly ? QByteArrayLiteral("BEGIN READ ONLY") : QByteArrayLiteral("BEGIN");
    if (!conn.command(begin, error)) {
        // A worker's connection dies silently when the database restarts; nothing has run yet, so
        // reconnecting and beginning again is safe.
        if (conn.isOk() || !conn.reconnect())
            return false;
        // Clears the first failure so that a successful retry does not leave a stale error for the
        // caller to see.
        error = {};
        if (!conn.command(begin, error))
            return false;
    }
    QJsonObject headers;
    // Credentials never reach request.headers, so SQL that reads that setting sees no tokens, keys
    // or cookies; the comparison is case-sensitive and matches only lower-case names.
    for (const auto &[k, v] : request.headers) {
        if (k == "authorization" || k == "apikey" || k == "cookie")
            continue;
        headers.insert(QString::fromLatin1(k), QString::fromUtf8(v));
    }
    // The role comes from a fixed set (anon, authenticated, service_role), never from raw input. A statement
    // timeout keeps one expensive request from holding a worker and its connection.
    conn.exec(QByteArrayLiteral("select set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
                                "set_config('request.method', $3, true), set_config('request.path', $4, true), "
                                "set_config('request.headers', $5, true), set_config('statement_timeout', '30s', true)"),
              {ctx.role.toUtf8(), ctx.claimsJson, request.method, request.path.toUtf8(),
               QJsonDocument(headers).toJson(QJsonDocument::Compact)},
              error);
    // exec reports failure only through `error`. Every set_config has is_local true, so the
    // settings end with this transaction and cannot leak into the next request on the same
    // connection.
    if (error.isSet()) {
        rollback(conn);
        return false;
    }
    return true;
}

void rollback(PgConnection &conn)
{
    PgError ignored;
    conn.command(QByteArrayLiteral("ROLLBACK"), ignored);
}

HttpResponse restError(int status, const QString &code, const QString &message, const QJsonValue &details,
                       const QJsonValue &hint)
{
    // details and hint default to undefined and are turned into JSON null, so the body always
    // carries all four keys.
    QJsonObject body{{QStringLiteral("code"), code},
                     {QStringLiteral("message"), message},
                     {QStringLiteral("details"), details.isUndefined() ? QJsonValue() : details},
                     {QStringLiteral("hint"), hint.isUndefined() ? QJsonValue() : hint}};
    auto r = HttpResponse::json(status, body);
    // Repeats the code in a header, e.g. "PostgREST; error=42501".
    r.setHeader(QByteArrayLiteral("Proxy-Status"), "PostgREST; error=" + code.toUtf8());
    if (status == 401)
        r.setHeader(QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer"));
    return r;
}

// Exact codes are tested before class prefixes, so P0001 gives 400 while any other P0 code gives
// 500. 42501 gives 403 when a user token was sent, 401 otherwise. PT codes let SQL pick the
// status: PT404 gives 404, while PT999 or PTabc fall through every later rule and end at 400.
int httpStatusForSqlState(const QString &s, bool hasUserToken)
{
    if (s == QStringLiteral("23505") || s == QStringLiteral("23503"))
        return 409;
    if (s == QStringLiteral("42501"))
        return hasUserToken ? 403 : 401;
    if (s == QStringLiteral("42P01") || s == QStringLiteral("42883"))
        return 404;
    if (s == QStringLiteral("25006"))
        return 405;
    if (s == QStringLiteral("P0001"))
        return 400;
    if (s.startsWith(QStringLiteral("PT")) && s.size() == 5) {
        bool ok = false;
        const int code = s.mid(2).toInt(&ok);
        if (ok && code >= 100 && code <= 599)
            return code;
    }
    if (s.startsWith(QStringLiteral("08")) || s.startsWith(QStringLiteral("53")))
        return 503;
    if (s.startsWith(QStringLiteral("40")) || s == QStringLiteral("42P17") || s.startsWith(QStringLiteral("P0"))
        || s.startsWith(QStringLiteral("XX")))
        return 500;
    return 400;
}

HttpResponse restErrorFromPg(const PgError &error, const RequestContext &ctx)
{
    // Empty detail or hint become JSON null rather than empty strings.
    return restError(httpStatusForSqlState(error.sqlState, ctx.hasUserToken), error.sqlState, error.message,
                     error.detail.isEmpty() ? QJsonValue() : QJsonValue(error.detail),
                     error.hint.isEmpty() ? QJsonValue() : QJsonValue(error.hint));
}

} // namespace kivo::backend
