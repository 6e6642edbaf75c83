#pragma once

#include "HostCommandDispatcher.h"

#include <bridge/HostBridge.h>

#include <QPointer>
#include <QWindow>

namespace kivo {

// The real bridge: validates and posts each call to the host's dispatcher, resuming with its reply.
// Calls come from the main window's interface, so window commands act on that window.
class AppHostBridge final : public HostBridge
{
public:
    AppHostBridge(host::HostCommandDispatcher &dispatcher, QWindow *callingWindow);

    QCoro::Task<HostReply> invoke(QString name, QJsonObject args) override;

private:
    host::HostCommandDispatcher &m_dispatcher;
    QPointer<QWindow> m_window;
};

} // namespace kivo
