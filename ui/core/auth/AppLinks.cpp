/*
 * Turns an address of the application's own scheme into a route and the token text that follows a
 * second "#", then opens it. parse accepts only the configured scheme and host and one of two
 * routes. open first hands any tokens to the auth client as a session, then navigates to the
 * route. Text after a single "#" that contains "=" is treated as tokens for "/login".
 */
#include "auth/AppLinks.h"

#include "client/AuthClient.h"
#include "data/DataService.h"
#include "router/Navigator.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>

namespace kivo::applinks {
namespace {
Q_LOGGING_CATEGORY(lcLinks, "kivo.auth")

const QStringList kOpenable = { QStringLiteral("/reset-password"), QStringLiteral("/login") };
} // namespace

AppLink parse(const QString &url)
{
    AppLink link;
    const QString text = url.trimmed();
    // Scheme and host are checked only on the part before the first "#", so fragment text never
    // affects this check.
    const QUrl address(text.section(QLatin1Char('#'), 0, 0));
    if (!address.isValid() || address.scheme() != kScheme || address.host() != QUrl(kOrigin).host())
        return link;
    const int first = text.indexOf(QLatin1Char('#'));
    if (first < 0)
        return link;
    const int second = text.indexOf(QLatin1Char('#'), first + 1);
    link.route = second < 0 ? text.mid(first + 1) : text.mid(first + 1, second - first - 1);
    link.tokens = second < 0 ? QString() : text.mid(second + 1);
    // A route without tokens may still carry them directly (no route in the redirect address).
    if (link.route.contains(QLatin1Char('=')) && link.tokens.isEmpty()) {
        link.tokens = link.route;
        link.route = QStringLiteral("/login");
    }
    // Any other route, including an empty one, leaves valid false, so open refuses the link.
    link.valid = kOpenable.contains(link.route);
    return link;
}

QCoro::Task<bool> open(DataService &service, Navigator &navigator, QString url)
{
    const AppLink link = parse(url);
    if (!link.valid) {
        // Never the link itself: it may hold a session.
        qCWarning(lcLinks).noquote() << "Ignored a link the application does not open";
        co_return false;
    }
    // The service may be destroyed while the session call is awaited; the guard stops the
    // coroutine from using it afterwards.
    QPointer<DataService> alive(&service);
    if (!link.tokens.isEmpty()) {
        const AuthResult result = co_await service.getClient().auth().setSessionFromFragment(link.tokens);
        if (!alive)
            co_return false;
        if (result.error)
            qCWarning(lcLinks).noquote() << "The link's session was not accepted:" << result.error->message;
        else
            qCInfo(lcLinks).noquote() << "Session taken from a mailed link for" << link.route;
    }
    // Navigation happens even when the session was rejected, so the target screen has to handle a
    // missing session.
    navigator.navigate(link.route, true);
    co_return true;
}

} // namespace kivo::applinks
