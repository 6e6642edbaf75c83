/*
 * Keeps the auth session as a JSON object and drives it through the auth endpoints. Each public
 * call builds a request with authRequest and sends it through the backend client via sessionCall.
 * A session in the answer goes through saveSession, which stamps expires_at, persists it when
 * enabled and emits sessionChanged. getSession and accessToken serve the held session until it
 * nears expiry, then go through refreshSession, which lets one refresh run and has later callers
 * wait on refreshFinished for its result. A timer started in the constructor checks the session
 * every tick.
 */
#include "client/AuthClient.h"

#include "client/BackendClient.h"
#include "settings/LocalSettings.h"

#include <kivo/Clock.h>
#include <kivo/Json.h>

#include <QCoroSignal>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QUrlQuery>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcAuth, "kivo.auth")

BackendError sessionMissing()
{
    // Status 400 with code session_missing and null extras; returned wherever a session or its
    // refresh token is absent, or the client died while a caller waited.
    return BackendError{QStringLiteral("Auth session missing!"), QStringLiteral("session_missing"), 400,
                        QJsonValue::Null, QJsonValue::Null};
}

bool isRetryable(const BackendError &error)
{
    // Status 0 marks a transport failure and 5xx a server fault; refreshSession keeps the stored
    // session on these and drops it only on other failures, e.g. 400 or 401.
    return error.status == 0 || error.status >= 500;
}

// Encodes every character but letters, digits and -._~, so '&', '=' and '/' inside a value cannot
// split it into extra items; e.g. {redirect_to, "a b"} gives redirect_to=a%20b.
QString encodedQuery(const QList<QPair<QString, QString>> &items)
{
    QStringList parts;
    for (const auto &[key, value] : items)
        parts.append(QString::fromLatin1(QUrl::toPercentEncoding(key)) + QLatin1Char('=')
                     + QString::fromLatin1(QUrl::toPercentEncoding(value)));
    return parts.join(QLatin1Char('&'));
}
} // namespace

BackendError authError(const HttpResponse &response)
{
    BackendError error;
    error.status = response.status;
    // Status 0 means no HTTP answer arrived, so the transport text is the message and no code is
    // set.
    if (response.status == 0) {
        error.message = response.transportError;
        return error;
    }
    const QJsonObject body = QJsonDocument::fromJson(response.body).object();
    // The first non-empty string among these fields wins, in this order.
    for (const char *field : {"msg", "message", "error_description", "error"}) {
        const QJsonValue value = body.value(QLatin1String(field));
        if (value.isString() && !value.toString().isEmpty()) {
            error.message = value.toString();
            break;
        }
    }
    // With no message field, a body that gives no JSON fields but isn't blank is used verbatim;
    // otherwise a generic text, e.g. "Auth request failed with status 422" for an empty 422
    // answer.
    if (error.message.isEmpty())
        error.message = body.isEmpty() && !response.body.trimmed().isEmpty()
                            ? QString::fromUtf8(response.body)
                            : QStringLiteral("Auth request failed with status %1").arg(response.status);
    const QJsonValue code = body.value(QStringLiteral("code"));
    // A string code wins; otherwise error_code, and when both are empty, the x-sb-error-code
    // response header.
    error.code = code.isString() ? code.toString() : body.value(QStringLiteral("error_code")).toString();
    if (error.code.isEmpty())
        error.code = QString::fromUtf8(response.header("x-sb-error-code"));
    return error;
}

bool looksLikeSession(const QJsonObject &body)
{
    return body.contains(QStringLiteral("access_token")) && body.contains(QStringLiteral("refresh_token"))
           && body.contains(QStringLiteral("expires_in"));
}

// Parented to the backend client, so it is deleted with it. A stored session is loaded only if it
// passes looksLikeSession; corrupt or partial text leaves m_session empty, and withExpiry fills a
// missing expires_at counting from now.
AuthClient::AuthClient(BackendClient *client, LocalSettings &store, std::shared_ptr<Clock> clock, QString storageKey,
                       bool persist, bool autoRefresh)
    : QObject(client)
    , m_client(client)
    , m_store(store)
    , m_clock(std::move(clock))
    , m_storageKey(std::move(storageKey))
    , m_persist(persist)
{
    if (m_persist) {
        const QString stored = m_store.value(m_storageKey).value_or(QString());
        const QJsonObject session = QJsonDocument::fromJson(stored.toUtf8()).object();
        if (looksLikeSession(session))
            m_session = withExpiry(session);
    }
    if (autoRefresh) {
        m_tick.setInterval(kAutoRefreshTick);
        // Each tick starts a detached check; autoRefreshTick returns at once unless a session is
        // held, no refresh is running and expiry is inside the margin.
        connect(&m_tick, &QTimer::timeout, this, [this] { QCoro::connect(autoRefreshTick(), this, [] {}); });
        m_tick.start();
    }
}

// A numeric expires_at is kept; otherwise it is derived in seconds from the wall clock plus
// expires_in, e.g. now 1000000 s and expires_in 3600 give 1003600. A missing expires_in counts as
// 0, making the session due for refresh at once.
QJsonObject AuthClient::withExpiry(QJsonObject session) const
{
    if (!session.value(QStringLiteral("expires_at")).isDouble()) {
        const qint64 now = m_clock->wallNowMs() / 1000;
        session.insert(QStringLiteral("expires_at"),
                       double(now + qint64(session.value(QStringLiteral("expires_in")).toDouble())));
    }
    return session;
}

bool AuthClient::expiresSoon(const QJsonObject &session) const
{
    const double expiresAt = session.value(QStringLiteral("expires_at")).toDouble();
    const qint64 nowMs = m_clock->wallNowMs();
    // Compared in milliseconds: expires_at 1003600 s and now 1003520000 ms leave 80000 ms, under
    // the 90 s margin, so this is true. A missing expires_at reads as 0 and always counts as
    // expiring.
    return qint64(expiresAt * 1000.0) - nowMs < std::chrono::milliseconds(kExpiryMargin).count();
}

void AuthClient::saveSession(QJsonObject session)
{
    // Expiry is stamped before storing; the signal fires even when the new session equals the old.
    m_session = withExpiry(std::move(session));
    if (m_persist)
        m_store.setValue(m_storageKey, json::compactText(m_session));
    emit sessionChanged(m_session);
}

void AuthClient::removeSession()
{
    // Emits only when a session was actually dropped, so repeated sign-outs stay quiet; the stored
    // copy is removed either way.
    const bool had = !m_session.isEmpty();
    m_session = {};
    if (m_persist)
        m_store.remove(m_storageKey);
    if (had)
        emit sessionChanged(m_session);
}

HttpRequest AuthClient::authRequest(const QByteArray &method, const QString &path, const QJsonObject &body) const
{
    HttpRequest request;
    request.method = method;
    // A query is split off so endpoint percent-encodes only the path; the query part, e.g.
    // "grant_type=password", is set as given in strict mode.
    const int question = path.indexOf(QLatin1Char('?'));
    QUrl url = m_client->endpoint(question < 0 ? path : path.left(question));
    if (question >= 0)
        url.setQuery(path.mid(question + 1), QUrl::StrictMode);
    request.url = url;
    // The anon key is the bearer here; calls acting for a signed-in user overwrite Authorization
    // with the access token afterwards.
    request.setHeader("apikey", m_client->options().anonKey.toUtf8());
    request.setHeader("Authorization", "Bearer " + m_client->options().anonKey.toUtf8());
    request.setHeader("X-Supabase-Api-Version", "2024-01-01");
    request.setHeader("X-Client-Info", "kivo-merchant/" + QByteArray(KIVO_CLIENT_VERSION));
    // Every method but GET carries a JSON body, even an empty object, as logout does.
    if (method != "GET") {
        request.setHeader("Content-Type", "application/json;charset=UTF-8");
        request.body = json::compact(body);
        request.hasBody = true;
    }
    return request;
}

// A non-2xx or transport failure becomes an authError. A success body holding a session fills
// session and its nested user; a bare user object, one with id, fills only user; any other body
// gives an ok result with both empty.
QCoro::Task<AuthResult> AuthClient::sessionCall(HttpRequest request)
{
    const HttpResponse response = co_await m_client->send(std::move(request));
    AuthResult result;
    if (!response.isSuccess()) {
        result.error = authError(response);
        co_return result;
    }
    const QJsonObject body = QJsonDocument::fromJson(response.body).object();
    if (looksLikeSession(body)) {
        result.session = body;
        result.user = body.value(QStringLiteral("user")).toObject();
    } else if (body.contains(QStringLiteral("id"))) {
        result.user = body;
    }
    co_return result;
}

QCoro::Task<AuthResult> AuthClient::getSession()
{
    // No session is not an error: the result is ok and empty. A session outside the margin is
    // returned as held, with no request.
    if (m_session.isEmpty())
        co_return AuthResult{};
    if (!expiresSoon(m_session)) {
        AuthResult result;
        result.session = m_session;
        result.user = m_session.value(QStringLiteral("user")).toObject();
        co_return result;
    }
    co_return co_await refreshSession();
}

QCoro::Task<AuthResult> AuthClient::refreshSession()
{
    QPointer<AuthClient> self(this);
    // A caller arriving while a refresh runs waits for refreshFinished and takes m_lastRefresh,
    // the running refresh's result; if this object died meanwhile it gets session_missing.
    if (m_refreshing) {
        co_await qCoro(this, &AuthClient::refreshFinished);
        if (!self)
            co_return AuthResult{{}, {}, sessionMissing()};
        co_return m_lastRefresh;
    }
    const QString refreshToken = m_session.value(QStringLiteral("refresh_token")).toString();
    if (refreshToken.isEmpty())
        co_return AuthResult{{}, {}, sessionMissing()};

    m_refreshing = true;
    const QJsonObject startedWith = m_session;
    QJsonObject body;
    body.insert(QStringLiteral("refresh_token"), refreshToken);
    HttpRequest request = authRequest("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), body);
    AuthResult result = co_await sessionCall(std::move(request));
    // The client was destroyed during the call, so no member is touched and the raw result goes
    // back.
    if (!self)
        co_return result;
    // A sign-out or sign-in that happened meanwhile wins over this refresh.
    const bool unchanged = m_session == startedWith;
    // Only a non-retryable failure, e.g. a 400 for a spent token, drops the session, and only if
    // nothing replaced it meanwhile; a network or 5xx failure keeps it for the next tick.
    if (result.error) {
        qCWarning(lcAuth).noquote() << "Session refresh failed:" << result.error->status << result.error->message;
        if (!isRetryable(*result.error) && unchanged)
            removeSession();
        result.session = {};
    } else if (result.session.isEmpty()) {
        result.error = BackendError{QStringLiteral("Refresh answered without a session"), {}, 500, {}, {}};
    } else if (unchanged) {
        saveSession(result.session);
        result.session = m_session;
    }
    // Reached on every path past the destroyed-object check, so waiters blocked on refreshFinished
    // are always released with this result.
    m_refreshing = false;
    m_lastRefresh = result;
    emit refreshFinished();
    co_return result;
}

// A successful answer must carry a session; one without becomes an error. The caller gets back the
// saved session with expires_at stamped.
QCoro::Task<AuthResult> AuthClient::signInWithPassword(QString email, QString password)
{
    QPointer<AuthClient> self(this);
    QJsonObject body;
    body.insert(QStringLiteral("email"), email);
    body.insert(QStringLiteral("password"), password);
    body.insert(QStringLiteral("gotrue_meta_security"), QJsonObject());
    HttpRequest request = authRequest("POST", QStringLiteral("/auth/v1/token?grant_type=password"), body);
    AuthResult result = co_await sessionCall(std::move(request));
    if (self && result.ok()) {
        if (result.session.isEmpty()) {
            result.error = BackendError{QStringLiteral("Sign-in answered without a session"), {}, 500, {}, {}};
        } else {
            saveSession(result.session);
            result.session = m_session;
        }
    }
    co_return result;
}

// Unlike sign-in, an ok answer carrying only the user is returned as is, with nothing stored.
QCoro::Task<AuthResult> AuthClient::signUp(QString email, QString password, QJsonObject data, QString redirectTo)
{
    QPointer<AuthClient> self(this);
    QJsonObject body;
    body.insert(QStringLiteral("email"), email);
    body.insert(QStringLiteral("password"), password);
    body.insert(QStringLiteral("data"), data);
    body.insert(QStringLiteral("gotrue_meta_security"), QJsonObject());
    body.insert(QStringLiteral("code_challenge"), QJsonValue::Null);
    body.insert(QStringLiteral("code_challenge_method"), QJsonValue::Null);
    QString path = QStringLiteral("/auth/v1/signup");
    // The redirect address is encoded here; authRequest then splits the query off the path again.
    if (!redirectTo.isEmpty())
        path += QLatin1Char('?') + encodedQuery({{QStringLiteral("redirect_to"), redirectTo}});
    HttpRequest request = authRequest("POST", path, body);
    AuthResult result = co_await sessionCall(std::move(request));
    if (self && result.ok() && result.hasSession()) {
        saveSession(result.session);
        result.session = m_session;
    }
    co_return result;
}

// Sends no user token and changes no session state; the result is whatever sessionCall makes of
// the answer.
QCoro::Task<AuthResult> AuthClient::resetPasswordForEmail(QString email, QString redirectTo)
{
    QJsonObject body;
    body.insert(QStringLiteral("email"), email);
    body.insert(QStringLiteral("gotrue_meta_security"), QJsonObject());
    body.insert(QStringLiteral("code_challenge"), QJsonValue::Null);
    body.insert(QStringLiteral("code_challenge_method"), QJsonValue::Null);
    QString path = QStringLiteral("/auth/v1/recover");
    if (!redirectTo.isEmpty())
        path += QLatin1Char('?') + encodedQuery({{QStringLiteral("redirect_to"), redirectTo}});
    HttpRequest request = authRequest("POST", path, body);
    co_return co_await sessionCall(std::move(request));
}

QCoro::Task<AuthResult> AuthClient::updateUser(QJsonObject attributes)
{
    QPointer<AuthClient> self(this);
    // Going through getSession refreshes a token about to expire; a refresh error is returned
    // unchanged, and no session yields session_missing.
    AuthResult current = co_await getSession();
    if (!self)
        co_return current;
    if (current.error)
        co_return current;
    if (!current.hasSession())
        co_return AuthResult{{}, {}, sessionMissing()};
    HttpRequest request = authRequest("PUT", QStringLiteral("/auth/v1/user"), attributes);
    // The user's access token replaces the anon bearer set by authRequest.
    request.setHeader("Authorization", "Bearer " + current.session.value(QStringLiteral("access_token")).toString().toUtf8());
    AuthResult result = co_await sessionCall(std::move(request));
    // The returned user is merged into the held session and saved only if a session is still held;
    // after a sign-out during the call nothing is stored.
    if (self && result.ok() && !result.user.isEmpty() && !m_session.isEmpty()) {
        QJsonObject session = m_session;
        session.insert(QStringLiteral("user"), result.user);
        saveSession(session);
        result.session = m_session;
    }
    co_return result;
}

QCoro::Task<AuthResult> AuthClient::signOut()
{
    QPointer<AuthClient> self(this);
    const QString token = m_session.value(QStringLiteral("access_token")).toString();
    // The local session is dropped before the request, so it is gone even if the server call
    // fails.
    removeSession();
    // With no access token there is nothing to end on the server, so the result is ok.
    if (token.isEmpty())
        co_return AuthResult{};
    HttpRequest request = authRequest("POST", QStringLiteral("/auth/v1/logout?scope=global"), QJsonObject());
    request.setHeader("Authorization", "Bearer " + token.toUtf8());
    const HttpResponse response = co_await m_client->send(std::move(request));
    AuthResult result;
    // An already ended session is as good as a signed-out one.
    if (!response.isSuccess() && response.status != 401 && response.status != 403 && response.status != 404)
        result.error = authError(response);
    co_return result;
}

QCoro::Task<AuthResult> AuthClient::setSessionFromFragment(QString fragment)
{
    QPointer<AuthClient> self(this);
    // Accepts the fragment with or without its leading '#'. Token fields are fully decoded and
    // missing ones become empty strings; a missing expires_in becomes 0.
    const QUrlQuery items(fragment.startsWith(QLatin1Char('#')) ? fragment.mid(1) : fragment);
    QJsonObject session;
    for (const char *field : {"access_token", "refresh_token", "token_type", "type"})
        session.insert(QLatin1String(field), items.queryItemValue(QLatin1String(field), QUrl::FullyDecoded));
    session.insert(QStringLiteral("expires_in"), items.queryItemValue(QStringLiteral("expires_in")).toDouble());
    if (items.hasQueryItem(QStringLiteral("expires_at")))
        session.insert(QStringLiteral("expires_at"), items.queryItemValue(QStringLiteral("expires_at")).toDouble());
    // An error in the fragment wins over any tokens in it: error_description becomes the message
    // and error_code the code, with status 400.
    if (items.hasQueryItem(QStringLiteral("error_description")))
        co_return AuthResult{{}, {}, BackendError{items.queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded),
                                                  items.queryItemValue(QStringLiteral("error_code")), 400, {}, {}}};
    if (session.value(QStringLiteral("access_token")).toString().isEmpty()
        || session.value(QStringLiteral("refresh_token")).toString().isEmpty())
        co_return AuthResult{{}, {}, sessionMissing()};

    // The access token is checked by fetching its user before anything is saved; a rejected token
    // returns that error and stores nothing.
    HttpRequest request = authRequest("GET", QStringLiteral("/auth/v1/user"), {});
    request.setHeader("Authorization", "Bearer " + session.value(QStringLiteral("access_token")).toString().toUtf8());
    AuthResult user = co_await sessionCall(std::move(request));
    if (!self || user.error)
        co_return user;
    // The fetched user is embedded so getSession can return it later without a request.
    session.insert(QStringLiteral("user"), user.user);
    saveSession(session);
    co_return AuthResult{m_session, user.user, std::nullopt};
}

QCoro::Task<QString> AuthClient::accessToken()
{
    // Empty when there is no session or a refresh failed, since a failed refresh carries an empty
    // session; authorised then falls back to the anon key.
    const AuthResult current = co_await getSession();
    co_return current.session.value(QStringLiteral("access_token")).toString();
}

QCoro::Task<> AuthClient::autoRefreshTick()
{
    if (m_session.isEmpty() || m_refreshing || !expiresSoon(m_session))
        co_return;
    co_await refreshSession();
}

} // namespace kivo
