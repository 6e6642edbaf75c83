#pragma once

#include "client/BackendTypes.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

namespace kivo {

class BackendClient;
class Clock;
class LocalSettings;

// A session answer: the session (empty object when there is none), the user where one came back
// without a session, or the error.
struct AuthResult
{
    QJsonObject session;
    QJsonObject user;
    std::optional<BackendError> error;

    [[nodiscard]] bool ok() const { return !error.has_value(); }
    [[nodiscard]] bool hasSession() const { return !session.isEmpty(); }
};

// E-mail and password auth against /auth/v1. The session is persisted under the configured key and
// refreshed before it expires; refresh tokens rotate, so only one refresh runs at a time.
class AuthClient : public QObject
{
    Q_OBJECT

public:
    // A session expiring within this margin is refreshed before use.
    static constexpr std::chrono::seconds kExpiryMargin{90};
    static constexpr std::chrono::seconds kAutoRefreshTick{30};

    AuthClient(BackendClient *client, LocalSettings &store, std::shared_ptr<Clock> clock, QString storageKey,
               bool persist, bool autoRefresh);

    // The stored session, refreshed first when it is about to expire. A refused refresh removes it.
    [[nodiscard]] QCoro::Task<AuthResult> getSession();
    [[nodiscard]] QCoro::Task<AuthResult> refreshSession();
    [[nodiscard]] QCoro::Task<AuthResult> signInWithPassword(QString email, QString password);
    // `data` becomes the user's metadata; `redirectTo` is where the confirmation link leads.
    [[nodiscard]] QCoro::Task<AuthResult> signUp(QString email, QString password, QJsonObject data, QString redirectTo);
    [[nodiscard]] QCoro::Task<AuthResult> resetPasswordForEmail(QString email, QString redirectTo);
    [[nodiscard]] QCoro::Task<AuthResult> updateUser(QJsonObject attributes);
    // Ends the session on the server when it can; the local session is removed in every case.
    [[nodiscard]] QCoro::Task<AuthResult> signOut();

    // Takes a session handed over by a sign-in link (fragment "access_token=...&refresh_token=...").
    [[nodiscard]] QCoro::Task<AuthResult> setSessionFromFragment(QString fragment);

    // The session as currently held, without any network call.
    [[nodiscard]] const QJsonObject &currentSession() const { return m_session; }
    // The bearer for backend calls: the session's token (refreshed when due) or empty.
    [[nodiscard]] QCoro::Task<QString> accessToken();

    // One automatic-refresh check; the timer calls it every tick.
    [[nodiscard]] QCoro::Task<> autoRefreshTick();

signals:
    void sessionChanged(const QJsonObject &session);
    void refreshFinished();

private:
    [[nodiscard]] bool expiresSoon(const QJsonObject &session) const;
    void saveSession(QJsonObject session);
    void removeSession();
    [[nodiscard]] HttpRequest authRequest(const QByteArray &method, const QString &path, const QJsonObject &body) const;
    [[nodiscard]] QJsonObject withExpiry(QJsonObject session) const;
    [[nodiscard]] QCoro::Task<AuthResult> sessionCall(HttpRequest request);

    BackendClient *m_client;
    LocalSettings &m_store;
    std::shared_ptr<Clock> m_clock;
    QString m_storageKey;
    bool m_persist;
    QJsonObject m_session;
    bool m_refreshing = false;
    AuthResult m_lastRefresh;
    QTimer m_tick;
};

// The auth service's error body in any of its shapes (message from msg, message, error_description or
// error; code from the string code or error_code).
[[nodiscard]] BackendError authError(const HttpResponse &response);

// A body counts as a session when it carries access_token, refresh_token and expires_in.
[[nodiscard]] bool looksLikeSession(const QJsonObject &body);

} // namespace kivo
