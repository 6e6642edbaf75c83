/*
 * Sends HTTP requests to the backend and turns the answers into results for database rpc calls,
 * edge functions and storage buckets. endpoint joins the trimmed base URL with a percent-encoded
 * path. authorised adds the anon key and a bearer from the auth client's accessToken, which may
 * refresh the session first. send runs the request on Qt's network manager and returns status,
 * body and headers, with status 0 and a transport error when no HTTP answer came. Each service
 * maps a failure to a BackendError by its own rules and parses a success body into data.
 */
#include "client/BackendClient.h"

#include "client/AuthClient.h"

#include <kivo/Clock.h>
#include <kivo/Json.h>

#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>

namespace kivo {
namespace {

QString encodedPath(const QString &path)
{
    // Keeps '/' and encodes everything but letters, digits and -._~, e.g. "rpc/my fn" becomes
    // "rpc/my%20fn"; a '?' would become %3F, which is why authRequest splits queries off first.
    return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

// Storage keys: no leading or trailing "/", no doubled ones.
QString cleanObjectPath(QString path)
{
    // Static so the pattern is built once. "//a///b/" becomes "/a/b/", then "a/b/" after the
    // leading loop, then "a/b".
    static const QRegularExpression doubled(QStringLiteral("/{2,}"));
    path.replace(doubled, QStringLiteral("/"));
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

BackendError storageError(const HttpResponse &response)
{
    BackendError error;
    error.status = response.status;
    // Status 0 means no HTTP answer; the transport text becomes the message. A numeric statusCode
    // is not used as the code; the error field is taken instead.
    if (response.status == 0) {
        error.message = response.transportError;
        return error;
    }
    const QJsonObject body = QJsonDocument::fromJson(response.body).object();
    error.message = body.value(QStringLiteral("message")).toString();
    if (error.message.isEmpty())
        error.message = body.value(QStringLiteral("error")).toString();
    if (error.message.isEmpty())
        error.message = QString::fromUtf8(response.body);
    const QJsonValue code = body.value(QStringLiteral("statusCode"));
    error.code = code.isString() ? code.toString() : body.value(QStringLiteral("error")).toString();
    return error;
}

QCoro::Task<BackendResult> sendStorage(BackendClient *client, HttpRequest request)
{
    // Each storage call is authorised first, so it can trigger a session refresh. A success body
    // that isn't valid JSON gives null data, not an error.
    HttpRequest authorised = co_await client->authorised(std::move(request));
    const HttpResponse response = co_await client->send(std::move(authorised));
    BackendResult result;
    result.status = response.status;
    if (!response.isSuccess()) {
        result.error = storageError(response);
        co_return result;
    }
    const auto parsed = json::parse(response.body);
    result.data = parsed ? *parsed : QJsonValue(QJsonValue::Null);
    co_return result;
}

QCoro::Task<BackendResult> invokeFunction(BackendClient *client, QString name, QJsonValue body,
                                          QHash<QByteArray, QByteArray> headers)
{
    HttpRequest request;
    request.method = "POST";
    request.url = client->endpoint(QStringLiteral("/functions/v1/") + name);
    // A string goes as text/plain, any other defined non-null value as JSON, and undefined or null
    // as an empty body with no Content-Type.
    if (body.isString()) {
        request.setHeader("Content-Type", "text/plain");
        request.body = body.toString().toUtf8();
    } else if (!body.isUndefined() && !body.isNull()) {
        request.setHeader("Content-Type", "application/json");
        request.body = json::compact(body);
    }
    request.hasBody = true;
    request = co_await client->authorised(std::move(request));
    // Caller headers are applied after authorised, so they can override apikey or Authorization.
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        request.setHeader(it.key(), it.value());

    const HttpResponse response = co_await client->send(std::move(request));
    BackendResult result;
    result.status = response.status;
    if (response.status == 0) {
        result.error = BackendError{QStringLiteral("Failed to send a request to the Edge Function"), {}, 0,
                                    response.transportError, QJsonValue::Null};
        co_return result;
    }
    // Checked before the status, so an answer with x-relay-error set counts as a relay error even
    // with a 2xx status.
    if (response.header("x-relay-error") == "true") {
        result.error = BackendError{QStringLiteral("Relay Error invoking the Edge Function"), {}, response.status,
                                    QString::fromUtf8(response.body), QJsonValue::Null};
        co_return result;
    }
    if (!response.isSuccess()) {
        result.error = BackendError{QStringLiteral("Edge Function returned a non-2xx status code"), {}, response.status,
                                    QString::fromUtf8(response.body), QJsonValue::Null};
        co_return result;
    }
    // Only a JSON content type is parsed, with unparsable JSON giving null; other non-empty bodies
    // come back as text, and an empty body leaves data unset.
    if (response.header("Content-Type").startsWith("application/json")) {
        const auto parsed = json::parse(response.body);
        result.data = parsed ? *parsed : QJsonValue(QJsonValue::Null);
    } else if (!response.body.isEmpty()) {
        result.data = QString::fromUtf8(response.body);
    }
    co_return result;
}

} // namespace

// A JSON object body supplies message, code (through json::toText), details and hint, with absent
// details or hint set to null. Without a message, a blank body gives "Request failed with status
// N" and any other body, e.g. an HTML error page, is used verbatim.
BackendError restError(const HttpResponse &response)
{
    BackendError error;
    error.status = response.status;
    const auto parsed = json::parse(response.body);
    if (parsed && parsed->isObject()) {
        const QJsonObject body = parsed->toObject();
        error.message = body.value(QStringLiteral("message")).toString();
        error.code = json::toText(body.value(QStringLiteral("code")));
        error.details = body.value(QStringLiteral("details"));
        error.hint = body.value(QStringLiteral("hint"));
        if (error.details.isUndefined())
            error.details = QJsonValue::Null;
        if (error.hint.isUndefined())
            error.hint = QJsonValue::Null;
    }
    if (error.message.isEmpty())
        error.message = response.body.trimmed().isEmpty() ? QStringLiteral("Request failed with status %1").arg(response.status)
                                                          : QString::fromUtf8(response.body);
    return error;
}

BackendClient::BackendClient(BackendOptions options, LocalSettings &store, std::shared_ptr<Clock> clock, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_network(new QNetworkAccessManager(this))
{
    // Trailing slashes are stripped so endpoint can append paths that start with '/' without
    // doubling it.
    m_options.url = m_options.url.trimmed();
    while (m_options.url.endsWith(QLatin1Char('/')))
        m_options.url.chop(1);
    // Replies are not auto-deleted: send owns each one and schedules its deletion itself.
    m_network->setAutoDeleteReplies(false);
    // Built last, so the stored session is loaded once the options are final; it is parented to
    // this object.
    m_auth = new AuthClient(this, store, std::move(clock), m_options.sessionStorageKey, m_options.persistSession,
                            m_options.autoRefreshToken);
}

BackendClient::~BackendClient() = default;

QUrl BackendClient::endpoint(const QString &path) const
{
    return QUrl(m_options.url + encodedPath(path), QUrl::StrictMode);
}

QCoro::Task<HttpRequest> BackendClient::authorised(HttpRequest request)
{
    const QString token = co_await m_auth->accessToken();
    // The session's access token is the bearer when there is one, otherwise the anon key; apikey
    // is the anon key in both cases.
    const QByteArray bearer = token.isEmpty() ? m_options.anonKey.toUtf8() : token.toUtf8();
    request.setHeader("apikey", m_options.anonKey.toUtf8());
    request.setHeader("Authorization", "Bearer " + bearer);
    request.setHeader("X-Client-Info", "kivo-merchant/" + QByteArray(KIVO_CLIENT_VERSION));
    co_return request;
}

QCoro::Task<HttpResponse> BackendClient::send(HttpRequest request)
{
    HttpResponse response;
    // A missing base URL or an invalid or schemeless request URL fails without touching the
    // network, as status 0 with a transport error.
    if (m_options.url.isEmpty() || !request.url.isValid() || request.url.scheme().isEmpty()) {
        response.transportError = QStringLiteral("Invalid backend address: %1").arg(request.url.toString());
        co_return response;
    }
    QNetworkRequest networkRequest(request.url);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    networkRequest.setTransferTimeout(m_options.transferTimeoutMs);
    // Redirects are not followed: a 3xx answer comes back as the response itself.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // HEAD through its own call: as a custom verb, Qt would wait for a body the answer never has.
    QNetworkReply *raw = request.method == "HEAD" ? m_network->head(networkRequest)
                         : request.hasBody || request.method != "GET"
                             ? m_network->sendCustomRequest(networkRequest, request.method, request.body)
                             : m_network->get(networkRequest);
    // The reply is scheduled for deletion on every exit, including when the coroutine is destroyed
    // while waiting.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(raw, [](QNetworkReply *r) { r->deleteLater(); });
    // The client may be deleted while the request runs; the guard lets the answered signal be
    // skipped then.
    QPointer<BackendClient> self(this);
    co_await qCoro(reply.get()).waitForFinished();

    // Status 0 means no HTTP status arrived, e.g. a timeout or a failed connection; every caller
    // uses it to tell transport failures apart.
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.body = reply->readAll();
    for (const auto &pair : reply->rawHeaderPairs())
        response.headers.append(pair);
    if (response.status == 0)
        response.transportError = reply->errorString().isEmpty() ? QStringLiteral("Failed to fetch") : reply->errorString();
    // answered reports whether the server was reached, not whether the call succeeded: a 500 still
    // emits true.
    if (self)
        emit self->answered(response.status != 0);
    co_return response;
}

QCoro::Task<BackendResult> BackendClient::rpc(QString name, QJsonObject args)
{
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint(QStringLiteral("/rest/v1/rpc/") + name);
    request.setHeader("Content-Profile", "public");
    request.setHeader("Content-Type", "application/json");
    request.body = json::compact(args);
    request.hasBody = true;
    request = co_await authorised(std::move(request));
    const HttpResponse response = co_await send(std::move(request));
    BackendResult result;
    result.status = response.status;
    // A transport failure keeps its text as the message with status 0; an HTTP failure goes
    // through restError. A blank success body leaves data unset, and a non-JSON one comes back as
    // text.
    if (response.status == 0) {
        result.error = BackendError{response.transportError, {}, 0, QJsonValue::Null, QJsonValue::Null};
        co_return result;
    }
    if (!response.isSuccess()) {
        result.error = restError(response);
        co_return result;
    }
    if (!response.body.trimmed().isEmpty()) {
        const auto parsed = json::parse(response.body);
        result.data = parsed ? *parsed : QJsonValue(QString::fromUtf8(response.body));
    }
    co_return result;
}

QCoro::Task<BackendResult> FunctionsClient::invoke(QString name, QJsonValue body, QHash<QByteArray, QByteArray> headers) const
{
    return invokeFunction(m_client, std::move(name), std::move(body), std::move(headers));
}

// One page of entries under prefix, sorted by name ascending: at most limit entries starting at
// offset.
QCoro::Task<BackendResult> StorageBucket::list(QString prefix, int limit, int offset) const
{
    HttpRequest request;
    request.method = "POST";
    request.url = m_client->endpoint(QStringLiteral("/storage/v1/object/list/") + m_bucket);
    QJsonObject sortBy;
    sortBy.insert(QStringLiteral("column"), QStringLiteral("name"));
    sortBy.insert(QStringLiteral("order"), QStringLiteral("asc"));
    QJsonObject body;
    body.insert(QStringLiteral("prefix"), prefix);
    body.insert(QStringLiteral("limit"), limit);
    body.insert(QStringLiteral("offset"), offset);
    body.insert(QStringLiteral("sortBy"), sortBy);
    request.setHeader("Content-Type", "application/json");
    request.body = json::compact(body);
    request.hasBody = true;
    return sendStorage(m_client, std::move(request));
}

QCoro::Task<BackendResult> StorageBucket::upload(QString path, QByteArray bytes, QString contentType, bool upsert,
                                                 int cacheSeconds) const
{
    HttpRequest request;
    request.method = "POST";
    // The bucket name is used as is while the object path is normalised, so "a//b/" and "/a/b"
    // address the same object.
    request.url = m_client->endpoint(QStringLiteral("/storage/v1/object/") + m_bucket + QLatin1Char('/') + cleanObjectPath(path));
    request.setHeader("x-upsert", upsert ? "true" : "false");
    // cacheSeconds goes out as max-age, e.g. 3600 gives "max-age=3600".
    request.setHeader("cache-control", "max-age=" + QByteArray::number(cacheSeconds));
    request.setHeader("Content-Type", contentType.toUtf8());
    request.body = std::move(bytes);
    request.hasBody = true;
    return sendStorage(m_client, std::move(request));
}

QString StorageBucket::publicUrl(const QString &path) const
{
    // Built locally with no request or token; FullyEncoded keeps escapes such as %20 in the
    // returned text.
    return m_client->endpoint(QStringLiteral("/storage/v1/object/public/") + m_bucket + QLatin1Char('/') + cleanObjectPath(path))
        .toString(QUrl::FullyEncoded);
}

} // namespace kivo
