/*
 * Implements the data service's session check and logout on top of the auth client and navigator.
 * Routes are checked against a set of public pages to decide whether a missing or unusable session
 * must send the user to the login page.
 */
#include "data/DataService.h"

#include "client/AuthClient.h"
#include "settings/LocalSettings.h"
#include "router/Navigator.h"

#include <QLoggingCategory>
#include <QPointer>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcAuthOps, "kivo.auth")
}

bool isPublicRoute(const QString &route)
{
    static const QStringList exact = {QStringLiteral("/"), QStringLiteral("/login"), QStringLiteral("/register"),
                                      QStringLiteral("/reset-password"), QStringLiteral("/initialize")};
    // Besides the exact routes, any path under "/t/" (for example "/t/abc") is public.
    return exact.contains(route) || route.startsWith(QLatin1String("/t/"));
}

QCoro::Task<QJsonObject> DataService::checkAuth()
{
    QPointer<DataService> self(this);
    const AuthResult result = co_await m_client.auth().getSession();
    // The service may be destroyed while awaiting, so its members are touched only if the guard is
    // still set.
    if (!self)
        co_return QJsonObject();
    // The route is read after the await so the redirect decision uses the page shown when the
    // answer came back.
    const QString route = m_navigator ? m_navigator->currentRoute() : QStringLiteral("/");
    if (result.error) {
        // A session the auth service no longer honours is dropped; a network failure keeps it.
        const bool unusable = result.error->message.contains(QLatin1String("refresh_token")) || result.error->status == 400;
        if (unusable) {
            co_await m_client.auth().signOut();
            // The guard is checked again because `signOut` also suspends.
            if (self && m_navigator && !isPublicRoute(route))
                m_navigator->navigate(QStringLiteral("/login"));
        }
        co_return QJsonObject();
    }
    // Without a session, a public route gets an empty object but no redirect.
    if (!result.hasSession() && !isPublicRoute(route)) {
        if (m_navigator)
            m_navigator->navigate(QStringLiteral("/login"));
        co_return QJsonObject();
    }
    co_return result.session;
}

QCoro::Task<> DataService::logout()
{
    QPointer<DataService> self(this);
    const AuthResult signedOut = co_await m_client.auth().signOut();
    if (!self)
        co_return;
    if (signedOut.error)
        qCDebug(lcAuthOps).noquote() << "Sign-out on the server failed:" << signedOut.error->message;
    // Local data is cleared even when the server sign-out failed, so the next user never sees this
    // merchant's cache.
    m_store.remove(keys::kMerchant);
    m_store.remove(keys::kMerchantCachedAt);
    m_store.remove(keys::kSyncedAt);
    if (m_hooks.resetSyncMetadata)
        m_hooks.resetSyncMetadata();
    if (m_navigator)
        m_navigator->navigate(QStringLiteral("/login"));
}

} // namespace kivo
