/*
 * Exposes host commands to QML as promises. The request is forwarded to the installed HostBridge,
 * and every outcome, including a missing bridge, resolves to a map of ok, value and error that QML
 * reads in its then callback.
 */
#include "bridge/Host.h"

#include "bridge/HostBridge.h"

#include <QJsonObject>
#include <QLoggingCategory>

namespace kivo {
namespace {

Q_LOGGING_CATEGORY(lcHost, "kivo.host")

QCoro::Task<QVariant> invokeHost(QString name, QJsonObject args)
{
    HostBridge *bridge = HostBridge::instance();
    // With no bridge the reply is an immediate failure, so the QML promise still settles.
    HostReply reply = bridge ? co_await bridge->invoke(name, std::move(args))
                             : HostReply::failure(QStringLiteral("host bridge not available"));
    if (!reply.ok)
        qCWarning(lcHost).noquote() << "host command" << name << "failed:" << reply.error;
    // A failed reply still resolves rather than rejects; QML has to check ok.
    co_return QVariantMap{{QStringLiteral("ok"), reply.ok},
                          {QStringLiteral("value"), reply.value.toVariant()},
                          {QStringLiteral("error"), reply.error}};
}

} // namespace

QCoro::QmlTask Host::invoke(const QString &name, const QVariantMap &args)
{
    return invokeHost(name, QJsonObject::fromVariantMap(args));
}

} // namespace kivo
