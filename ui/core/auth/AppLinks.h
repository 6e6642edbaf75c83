#pragma once

#include <QCoroTask>
#include <QString>

namespace kivo {
class DataService;
class Navigator;
} // namespace kivo

namespace kivo::applinks {

// Links the backend mails (password reset, sign-up confirmation) come back to the desktop
// application through its own address scheme.
inline const QString kScheme = QStringLiteral("kivo-merchant");
inline const QString kOrigin = QStringLiteral("kivo-merchant://app");

// A link split at its "#" marks: "kivo-merchant://app/#/reset-password#access_token=...".
struct AppLink
{
    bool valid = false; // our scheme and a route we open from outside
    QString route; // "/reset-password" or "/login"
    QString tokens; // what the backend appended: a session or an error, possibly empty
};

[[nodiscard]] AppLink parse(const QString &url);

// Takes the session a link carries, then opens its route. A link of another scheme, or to any other
// screen, is refused: links arrive from outside and may only lead to the screens the mails name.
// Returns whether the link was opened.
[[nodiscard]] QCoro::Task<bool> open(DataService &service, Navigator &navigator, QString url);

} // namespace kivo::applinks
