/*
 * Forwards interface calls to the host dispatcher, tags each with the calling window, and converts
 * the command result into a HostReply.
 */
#include "AppHostBridge.h"

#include <QCoroFuture>

namespace kivo {

AppHostBridge::AppHostBridge(host::HostCommandDispatcher &dispatcher, QWindow *callingWindow)
    : m_dispatcher(dispatcher)
    , m_window(callingWindow)
{
}

QCoro::Task<HostReply> AppHostBridge::invoke(QString name, QJsonObject args)
{
    const host::CommandResult result = co_await m_dispatcher.dispatch(name, args, host::CommandContext{m_window});
    co_return result.ok ? HostReply::success(result.value) : HostReply::failure(result.error);
}

} // namespace kivo
