/*
 * Decides whether a clicked link stays inside the interface or goes to the system opener through
 * the host bridge. Links turns that decision into either a navigateRequested signal or an
 * asynchronous host command.
 */
#include "bridge/LinkPolicy.h"

#include "bridge/HostBridge.h"

#include <QLoggingCategory>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcLinks, "kivo.links")

QCoro::Task<> openWithSystem(HostBridge *host, QString address)
{
    // Built before the await: GCC 12 cannot keep an initializer list alive across a suspension.
    QJsonObject args;
    args.insert(QStringLiteral("url"), address);
    const HostReply reply = co_await host->invoke(QStringLiteral("plugin:opener|open_url"), args);
    if (!reply.ok)
        qCWarning(lcLinks).noquote() << "Failed to open link:" << reply.error;
}

} // namespace

LinkDisposition decideLink(const LinkClick &click)
{
    // Checks run in order: an already-handled or non-left click, Meta or Alt held, and an empty or
    // invalid URL all stay inside.
    if (click.alreadyHandled || click.button != Qt::LeftButton)
        return LinkDisposition::Inside;
    if (click.modifiers & (Qt::MetaModifier | Qt::AltModifier))
        return LinkDisposition::Inside;
    if (click.url.isEmpty() || !click.url.isValid())
        return LinkDisposition::Inside;
    const bool newWindow = click.target == QLatin1String("_blank")
                        || (click.modifiers & (Qt::ControlModifier | Qt::ShiftModifier));
    if (!newWindow)
        return LinkDisposition::Inside;
    const QString scheme = click.url.scheme().toLower();
    const bool systemScheme = scheme == QLatin1String("http") || scheme == QLatin1String("https")
                           || scheme == QLatin1String("mailto") || scheme == QLatin1String("tel");
    return systemScheme ? LinkDisposition::System : LinkDisposition::Inside;
}

bool Links::activate(const QString &url, const QString &target, int modifiers)
{
    // A QML activation always counts as an unhandled left click.
    const LinkClick click{QUrl(url), target, Qt::LeftButton, Qt::KeyboardModifiers(modifiers), false};
    if (decideLink(click) == LinkDisposition::Inside) {
        emit navigateRequested(url);
        return false;
    }
    // The method returns true even when no bridge is installed; in that case the link simply does
    // not open.
    if (HostBridge *bridge = HostBridge::instance())
        QCoro::connect(openWithSystem(bridge, url), this, [] {});
    return true;
}

} // namespace kivo
