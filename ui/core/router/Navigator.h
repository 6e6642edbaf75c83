#pragma once

#include <QString>

namespace kivo {

// What the data service needs of navigation: where the user is, and a way to send them elsewhere.
class Navigator
{
public:
    virtual ~Navigator() = default;
    [[nodiscard]] virtual QString currentRoute() const = 0;
    virtual void navigate(const QString &route, bool replace = false) = 0;
};

// "/", "/login", "/register", "/reset-password", "/initialize" and everything under "/t/".
[[nodiscard]] bool isPublicRoute(const QString &route);

} // namespace kivo
