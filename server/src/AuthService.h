#pragma once

#include "Config.h"
#include "Http.h"
#include "Pg.h"

#include <QJsonObject>

#include <optional>

namespace kivo::backend {

// E-mail and password accounts under /auth/v1, answered as the hosted auth service answers them.
class AuthService
{
public:
    explicit AuthService(const ServerConfig &config);

    [[nodiscard]] HttpResponse handle(PgConnection &conn, const HttpRequest &request, const QString &subPath) const;

    // Creates a confirmed account directly (demo seeding); returns the user id or an error text.
    [[nodiscard]] std::optional<QString> createConfirmedUser(PgConnection &conn, const QString &email,
                                                             const QString &password, const QJsonObject &userMeta,
                                                             QString &error) const;

private:
    const ServerConfig &m_config;
};

} // namespace kivo::backend
