#pragma once

#include "Http.h"
#include "Pg.h"

#include <QByteArray>
#include <QString>

namespace kivo::backend {

// Who is calling: the database role, the verified claims, and whether a user token came with the request.
struct RequestContext
{
    QString role = QStringLiteral("anon");
    QByteArray claimsJson = QByteArrayLiteral("{}");
    bool hasUserToken = false;
};

// Opens the request's one transaction as the caller's role with its claims.
bool beginRequestTransaction(PgConnection &conn, const RequestContext &ctx, const HttpRequest &request,
                             bool readOnly, PgError &error);
void rollback(PgConnection &conn);

// Error body and status as the REST interface answers a database error.
HttpResponse restError(int status, const QString &code, const QString &message, const QJsonValue &details = {},
                       const QJsonValue &hint = {});
HttpResponse restErrorFromPg(const PgError &error, const RequestContext &ctx);
[[nodiscard]] int httpStatusForSqlState(const QString &sqlState, bool hasUserToken);

} // namespace kivo::backend
