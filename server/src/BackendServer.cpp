/*
 * Serves the HTTP requests that reach the server's missing-route handler: each one is copied into
 * a plain HttpRequest, run through process on a thread pool worker, and the answer is posted back
 * to the server object's thread and written only if the client socket still exists. process routes
 * by path prefix to storage, edge functions, auth or the REST layer. Before most routes,
 * authenticate turns the apikey and an optional bearer token into a RequestContext or a refusal.
 * Each worker keeps its own thread_local database connection, and the catalogue is an immutable
 * snapshot that reloadCatalog swaps whole under a mutex. start must run first: it migrates, loads
 * the catalogue, then listens and attaches the gateway.
 */
#include "BackendServer.h"

#include "Migrations.h"
#include "RestService.h"
#include "kivo/Jwt.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <sodium.h>

Q_LOGGING_CATEGORY(lcHttp, "kivo.backend.http")

namespace kivo::backend {
namespace {

// Gives the uppercase text that process compares against; any method not listed becomes "OTHER",
// which gets no special case and goes on to authentication and route matching.
QByteArray methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    default: return "OTHER";
    }
}

// Compares in constant time over the UTF-8 bytes; sizes are checked first because sodium_memcmp
// needs equal lengths, and an empty key never matches, so an unset configured key cannot be
// matched by an empty value.
bool sameKey(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    return x.size() == y.size() && !x.isEmpty() && sodium_memcmp(x.constData(), y.constData(), static_cast<size_t>(x.size())) == 0;
}

// Body with message and hint fields, used when the API key is missing or matches neither
// configured key.
HttpResponse gatewayError(int status, const QString &message, const QString &hint)
{
    return HttpResponse::json(status, QJsonObject{{QStringLiteral("message"), message}, {QStringLiteral("hint"), hint}});
}

// Content-Type is added only when the response set none and has a body. Content-Length is always
// the real body size, so a HEAD answer reports the length the GET would have while its body is
// written empty.
void writeResponse(QHttpServerResponder &responder, const HttpResponse &response)
{
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
    bool hasType = false;
    for (const auto &[k, v] : response.headers) {
        responder.writeHeader(k, v);
        hasType = hasType || k.compare("content-type", Qt::CaseInsensitive) == 0;
    }
    if (!hasType && !response.body.isEmpty())
        responder.writeHeader("Content-Type", "application/json; charset=utf-8");
    responder.writeHeader("Access-Control-Allow-Origin", "*");
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    responder.writeBody(response.omitBody ? QByteArray() : response.body);
}

} // namespace

// m_auth keeps a reference to m_config, which is declared earlier in the class and so is already
// constructed here.
BackendServer::BackendServer(ServerConfig config, QObject *parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_auth(m_config)
    , m_storage(m_config)
    , m_functions(m_config)
{
    // An expiry of -1 keeps idle workers alive, so their thread_local database connections are
    // reused instead of being dropped with expired threads.
    m_pool.setMaxThreadCount(m_config.workerThreads);
    m_pool.setExpiryTimeout(-1);
}

BackendServer::~BackendServer()
{
    // Workers call process on this object, so queued and running requests must finish before
    // members are destroyed.
    m_pool.waitForDone();
}

QString BackendServer::start()
{
    {
        // This connection lives only inside the braces and is closed before the server starts
        // listening.
        PgConnection conn(m_config.databaseUrl);
        if (!conn.isOk())
            return QStringLiteral("cannot connect to the database: %1").arg(conn.errorText());
        if (const QString error = applyMigrations(conn); !error.isEmpty())
            return error;
    }
    // Read after migrations so the catalogue includes the tables and functions they create.
    if (const QString error = reloadCatalog(); !error.isEmpty())
        return error;

    // The worker runs after this callback returns, so everything it needs is copied out of req by
    // value. Header names are lowercased so lookups by lowercase name match whatever case the
    // client sent.
    m_http.setMissingHandler([this](const QHttpServerRequest &req, QHttpServerResponder &&responder) {
        HttpRequest request;
        request.method = methodName(req.method());
        request.path = req.url().path(QUrl::FullyDecoded);
        // Browsers and the client library write spaces in query strings as "+"; a literal plus arrives as %2B.
        request.query = QUrlQuery(req.url().query(QUrl::FullyEncoded).replace(u'+', QStringLiteral("%20")));
        for (const auto &[k, v] : req.headers())
            request.headers.append({k.toLower(), v});
        request.body = req.body();
        // The responder is move-only; holding it in a shared_ptr lets the copyable lambdas given
        // to the pool and to invokeMethod both carry it.
        auto shared = std::make_shared<QHttpServerResponder>(std::move(responder));
        QPointer<QTcpSocket> socket = shared->socket();
        QPointer<BackendServer> self = this;
        m_pool.start([this, request, shared, socket, self] {
            const HttpResponse response = process(request);
            // Queued onto this object's thread; the socket guard skips the write when the client
            // disconnected while the worker was busy.
            QMetaObject::invokeMethod(
                self, [shared, socket, response] {
                    if (socket)
                        writeResponse(*shared, response);
                },
                Qt::QueuedConnection);
        });
    });
    // listen returns the bound port, or 0 when binding failed.
    m_port = m_http.listen(QHostAddress(m_config.host), m_config.port);
    if (m_port == 0)
        return QStringLiteral("cannot listen on %1:%2").arg(m_config.host).arg(m_config.port);
    // The gateway gets a callable rather than a snapshot, so it sees whatever catalogue a later
    // reload installs.
    m_gateway = std::make_unique<Gateway>(m_config.jwtSecret, m_config.databaseUrl, [this] { return catalog(); },
                                          GatewayOptions::fromEnvironment());
    m_gateway->attach(m_http);
    // Built from m_port, the port actually bound, rather than the configured one.
    if (m_config.publicUrl.isEmpty())
        m_config.publicUrl = QStringLiteral("http://%1:%2").arg(m_config.host).arg(m_port);
    return {};
}

// Loads into a new snapshot with a fresh connection; on failure the current catalogue stays in
// place.
QString BackendServer::reloadCatalog()
{
    PgConnection conn(m_config.databaseUrl);
    PgError error;
    auto loaded = Catalog::load(conn, error);
    if (!loaded)
        return QStringLiteral("cannot read the catalogue: %1").arg(error.message);
    QMutexLocker lock(&m_catalogMutex);
    m_catalog = std::move(loaded);
    return {};
}

// Callers hold their own shared_ptr copy, so a reload in the middle of a request does not change
// the catalogue that request is using.
std::shared_ptr<const Catalog> BackendServer::catalog() const
{
    QMutexLocker lock(&m_catalogMutex);
    return m_catalog;
}

// One connection per worker thread, replaced when it is missing, broken, or was opened for a
// different database URL; thread_local state is shared by every server object on that thread,
// hence the URL check.
PgConnection &BackendServer::connection()
{
    thread_local std::unique_ptr<PgConnection> conn;
    thread_local QString url;
    if (!conn || !conn->isOk() || url != m_config.databaseUrl) {
        conn = std::make_unique<PgConnection>(m_config.databaseUrl);
        url = m_config.databaseUrl;
    }
    return *conn;
}

// The secret key yields service_role and the publishable key anon. A bearer that is empty or equal
// to either key keeps that role; otherwise it must be a token signed with jwtSecret, unexpired
// now, with role anon, authenticated or service_role. Refusals differ by route: an expired token
// on /rest/v1/ gives 401 with PGRST303, on /storage/v1/ a 400 whose body carries statusCode "403"
// and "jwt expired".
std::variant<RequestContext, HttpResponse> BackendServer::authenticate(const HttpRequest &request, bool forRest) const
{
    QString apikey = QString::fromUtf8(request.header("apikey"));
    if (apikey.isEmpty())
        apikey = request.query.queryItemValue(QStringLiteral("apikey"));
    if (apikey.isEmpty())
        return gatewayError(401, QStringLiteral("No API key found in request"),
                            QStringLiteral("No `apikey` request header or url param was found."));
    const bool isSecret = sameKey(apikey, m_config.secretKey);
    if (!isSecret && !sameKey(apikey, m_config.publishableKey))
        return gatewayError(401, QStringLiteral("Invalid API key"),
                            QStringLiteral("Double check your `anon` or `service_role` API key."));

    RequestContext ctx;
    ctx.role = isSecret ? QStringLiteral("service_role") : QStringLiteral("anon");
    ctx.claimsJson = QJsonDocument(QJsonObject{{QStringLiteral("role"), ctx.role}}).toJson(QJsonDocument::Compact);
    const QByteArray auth = request.header("authorization");
    QString bearer;
    // The scheme match ignores case, and the size check requires at least one character after
    // "bearer ".
    if (auth.size() > 7 && auth.left(7).toLower() == "bearer ")
        bearer = QString::fromUtf8(auth.mid(7).trimmed());
    if (bearer.isEmpty() || sameKey(bearer, m_config.publishableKey) || sameKey(bearer, m_config.secretKey))
        return ctx;

    const auto verified = kivo::jwt::verify(bearer, m_config.jwtSecret, QDateTime::currentSecsSinceEpoch());
    const QString role = verified.claims.value(QStringLiteral("role")).toString();
    const bool knownRole = role == QStringLiteral("anon") || role == QStringLiteral("authenticated")
        || role == QStringLiteral("service_role");
    if (!verified.ok() || !knownRole) {
        const bool expired = verified.error == kivo::jwt::VerifyError::Expired;
        if (!forRest)
            return HttpResponse::json(400, QJsonObject{{QStringLiteral("statusCode"), QStringLiteral("403")},
                                                       {QStringLiteral("error"), QStringLiteral("Unauthorized")},
                                                       {QStringLiteral("message"), expired ? QStringLiteral("jwt expired")
                                                                                            : QStringLiteral("invalid signature")}});
        if (expired)
            return restError(401, QStringLiteral("PGRST303"), QStringLiteral("JWT expired"));
        if (!verified.ok())
            return restError(401, QStringLiteral("PGRST301"), QStringLiteral("JWSError JWSInvalidSignature"));
        return restError(401, QStringLiteral("PGRST301"), QStringLiteral("JWT role is not allowed"));
    }
    // The token's role and full claims replace the key-derived ones for the handlers.
    ctx.role = role;
    ctx.claimsJson = QJsonDocument(verified.claims).toJson(QJsonDocument::Compact);
    ctx.hasUserToken = true;
    return ctx;
}

// OPTIONS preflight, /health, public storage objects, the square callback and GET /auth/v1/verify
// are answered without any API key. The mid offsets strip each prefix: 9 for "/rest/v1/" and
// "/auth/v1/", 12 for "/storage/v1/", 14 for "/functions/v1/", so public storage receives
// "object/public/...".
HttpResponse BackendServer::process(const HttpRequest &request)
{
    HttpResponse response;
    const QString &path = request.path;
    if (request.method == "OPTIONS") {
        response = HttpResponse::empty(204);
        response.setHeader("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
        response.setHeader("Access-Control-Allow-Headers",
                           "authorization, apikey, content-type, prefer, accept-profile, content-profile, range, "
                           "x-client-info, x-upsert, x-supabase-api-version, cache-control");
    } else if (path == QStringLiteral("/health")) {
        response = HttpResponse::json(200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
    } else if (path.startsWith(QStringLiteral("/storage/v1/object/public/"))) {
        response = m_storage.handle(RequestContext{}, request, path.mid(12));
    } else if (EdgeFunctions::isSquareCallback(path)) {
        response = m_functions.squareCallback(connection(), request);
    } else if (path == QStringLiteral("/auth/v1/verify") && request.method == "GET") {
        response = m_auth.handle(connection(), request, QStringLiteral("verify"));
    } else {
        const bool rest = path.startsWith(QStringLiteral("/rest/v1/"));
        auto gate = authenticate(request, rest);
        if (auto *refusal = std::get_if<HttpResponse>(&gate)) {
            response = *refusal;
        } else {
            const auto &ctx = std::get<RequestContext>(gate);
            if (rest) {
                PgConnection &conn = connection();
                // Only the REST branch checks the connection first and answers 503 with PGRST000;
                // the other handlers receive the connection as it is.
                if (!conn.isOk())
                    response = restError(503, QStringLiteral("PGRST000"), QStringLiteral("Database connection error"));
                else
                    response = RestService::handle(conn, *catalog(), ctx, request, path.mid(9));
            } else if (path.startsWith(QStringLiteral("/auth/v1/"))) {
                response = m_auth.handle(connection(), request, path.mid(9));
            } else if (path.startsWith(QStringLiteral("/storage/v1/"))) {
                response = m_storage.handle(ctx, request, path.mid(12));
            } else if (path.startsWith(QStringLiteral("/functions/v1/"))) {
                response = m_functions.handle(connection(), ctx, request, path.mid(14));
            } else {
                response = HttpResponse::json(404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no Route matched with those values")}});
            }
        }
    }
    // HEAD keeps the routed status and headers; writeResponse drops the body.
    if (request.method == "HEAD")
        response.omitBody = true;
    qCInfo(lcHttp).noquote() << request.method << path << response.status;
    return response;
}

} // namespace kivo::backend
