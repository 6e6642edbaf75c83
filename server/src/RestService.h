#pragma once

#include "Catalog.h"
#include "Http.h"
#include "RequestContext.h"

namespace kivo::backend {

// Tables and database functions under /rest/v1, answered as the REST interface answers them.
class RestService
{
public:
    [[nodiscard]] static HttpResponse handle(PgConnection &conn, const Catalog &catalog, const RequestContext &ctx,
                                             const HttpRequest &request, const QString &subPath);
};

// Turns a JSON value into the text form PostgreSQL reads for a column or argument of `type`.
[[nodiscard]] PgParam pgTextFor(const QJsonValue &value, bool isJson, bool isArray);

} // namespace kivo::backend
