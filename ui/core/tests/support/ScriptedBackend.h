/*
 * Test fixture that wires a BackendClient, a DataService, in-memory settings and a recording
 * navigator to a scripted loopback HTTP server. All of them share one ManualClock, so token expiry
 * follows whatever time the test sets. It also builds session JSON and signed access tokens whose
 * times are relative to that clock. restoreSession replays a stored session by rebuilding the
 * client and the service on it.
 */
#pragma once

#include "ScriptedHttpServer.h"
#include "client/AuthClient.h"
#include "client/BackendClient.h"
#include "data/DataService.h"
#include "MemoryLocalSettings.h"
#include "settings/LocalSettings.h"
#include "router/Navigator.h"

#include <kivo/Clock.h>
#include <kivo/Jwt.h>

#include <QJsonArray>
#include <QStringList>

#include <memory>

namespace kivo::testing {

// Records navigation instead of showing screens.
class RecordingNavigator : public Navigator
{
public:
    [[nodiscard]] QString currentRoute() const override { return m_route; }
    void navigate(const QString &route, bool replace) override
    {
        // The route starts as "/". A navigate with replace is logged with a "replace:" prefix, so
        // tests can tell a replace from a push.
        m_route = route;
        m_log.append(replace ? QStringLiteral("replace:") + route : route);
    }
    // Moves the current route without logging anything, which lets a test set a starting state.
    void setRoute(const QString &route) { m_route = route; }
    [[nodiscard]] const QStringList &log() const { return m_log; }

private:
    QString m_route = QStringLiteral("/");
    QStringList m_log;
};

// A backend client, data service and navigator wired to a scripted loopback server, on a manual clock.
struct ScriptedBackend
{
    static constexpr const char *kKey = "test-anon-key";
    static constexpr const char *kUserId = "6f1c2d4e-0000-4000-8000-000000000001";

    ScriptedHttpServer server;
    // The same clock object goes to both the client and the service, so advancing it moves time
    // for both.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    kivo::test::MemoryLocalSettings store;
    RecordingNavigator navigator;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<DataService> service;

    ScriptedBackend()
    {
        BackendOptions options;
        options.url = server.baseUrl();
        options.anonKey = QString::fromLatin1(kKey);
        options.autoRefreshToken = false;
        options.transferTimeoutMs = 10000;
        client = std::make_unique<BackendClient>(options, store, clock);
        // The service is built after the client because it takes the client by reference. Both
        // share the same settings store.
        service = std::make_unique<DataService>(*client, store, &navigator, clock);
    }

    // Wall time in whole seconds, from milliseconds by integer division.
    [[nodiscard]] qint64 nowSeconds() const { return clock->wallNowMs() / 1000; }

    // An access token whose payload carries `appMetadata`, signed with a key the client never checks.
    [[nodiscard]] QString accessToken(const QJsonObject &appMetadata = {}, qint64 expiresIn = 3600) const
    {
        QJsonObject claims;
        claims.insert(QStringLiteral("sub"), QString::fromLatin1(kUserId));
        claims.insert(QStringLiteral("role"), QStringLiteral("authenticated"));
        // The expiry is the clock time plus expiresIn. For example, a clock at 1000 s with the
        // default 3600 gives an `exp` of 4600.
        claims.insert(QStringLiteral("exp"), double(nowSeconds() + expiresIn));
        claims.insert(QStringLiteral("app_metadata"), appMetadata);
        return jwt::sign(claims, QByteArrayLiteral("test-secret"));
    }

    // The user's app metadata and the token's app metadata are set separately, so a test can make
    // them disagree. `expires_at` uses the same clock as the token's `exp`.
    [[nodiscard]] QJsonObject session(const QJsonObject &userAppMetadata = {}, const QJsonObject &tokenAppMetadata = {},
                                      qint64 expiresIn = 3600, const QString &refreshToken = QStringLiteral("refresh-1")) const
    {
        QJsonObject user;
        user.insert(QStringLiteral("id"), QString::fromLatin1(kUserId));
        user.insert(QStringLiteral("email"), QStringLiteral("owner@example.com"));
        user.insert(QStringLiteral("app_metadata"), userAppMetadata);
        QJsonObject session;
        session.insert(QStringLiteral("access_token"), accessToken(tokenAppMetadata, expiresIn));
        session.insert(QStringLiteral("token_type"), QStringLiteral("bearer"));
        session.insert(QStringLiteral("expires_in"), double(expiresIn));
        session.insert(QStringLiteral("expires_at"), double(nowSeconds() + expiresIn));
        session.insert(QStringLiteral("refresh_token"), refreshToken);
        session.insert(QStringLiteral("user"), user);
        return session;
    }

    // Puts a session in storage as a previous run would have left it, and rebuilds the client on it.
    void restoreSession(const QJsonObject &stored)
    {
        // This write goes through the settings store, so it counts toward MemoryLocalSettings
        // writes.
        store.setValue(keys::kAuthToken, QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact)));
        // The options are copied from the old client, so the server URL and key carry over to the
        // new one.
        BackendOptions options = client->options();
        // The service is destroyed first because it was built on the old client, which is about to
        // be replaced.
        service.reset();
        client = std::make_unique<BackendClient>(options, store, clock);
        service = std::make_unique<DataService>(*client, store, &navigator, clock);
    }

    static ScriptedHttpServer::Response authFailure(int status, const QString &code, const QString &message)
    {
        QJsonObject body;
        body.insert(QStringLiteral("code"), code);
        body.insert(QStringLiteral("message"), message);
        return ScriptedHttpServer::Response::json(status, body);
    }
};

} // namespace kivo::testing
