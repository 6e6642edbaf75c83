#pragma once

#include "Config.h"
#include "Http.h"
#include "Pg.h"
#include "RequestContext.h"
#include "TokenCipher.h"

#include <QMutex>
#include <QString>

#include <optional>

namespace kivo::backend {

// The server functions under /functions/v1: machine translation and the Square link (authorisation,
// devices, catalogue import, terminal checkout). They run on the request's worker thread and call the
// outside services synchronously.
class EdgeFunctions
{
public:
    explicit EdgeFunctions(const ServerConfig &config);

    // `name` is the path after /functions/v1/. The caller has checked the key and the token.
    [[nodiscard]] HttpResponse handle(PgConnection &conn, const RequestContext &ctx, const HttpRequest &request,
                                      const QString &name);
    // The browser's return from Square's authorisation page; it carries no key or token, only the signed state.
    [[nodiscard]] HttpResponse squareCallback(PgConnection &conn, const HttpRequest &request);
    [[nodiscard]] static bool isSquareCallback(const QString &path)
    {
        return path == QStringLiteral("/functions/v1/square-auth/callback");
    }

private:
    struct Failure
    {
        int status = 500;
        QString text;
    };
    struct SquareLink
    {
        QString accessToken;
        QString deviceId;
    };

    [[nodiscard]] HttpResponse aiTranslate(const RequestContext &ctx, const HttpRequest &request);
    [[nodiscard]] HttpResponse squareConnect(PgConnection &conn, const QString &merchantId, const HttpRequest &request);
    [[nodiscard]] HttpResponse squareDevices(PgConnection &conn, const QString &merchantId);
    [[nodiscard]] HttpResponse catalogSync(PgConnection &conn, const QString &merchantId);
    [[nodiscard]] HttpResponse pushOrder(PgConnection &conn, const QString &merchantId, const HttpRequest &request);

    // The merchant's Square access token, refreshed first when it is close to expiry.
    [[nodiscard]] std::optional<SquareLink> squareLink(PgConnection &conn, const QString &merchantId, Failure &failure);
    [[nodiscard]] bool allowedOrigin(const QString &origin) const;
    [[nodiscard]] QByteArray signState(const QByteArray &payload) const;
    [[nodiscard]] QString redirectUri() const;
    [[nodiscard]] const TokenCipher *cipher(QString &error);

    const ServerConfig &m_config;
    QMutex m_cipherMutex;
    TokenCipher m_cipher;
};

} // namespace kivo::backend
