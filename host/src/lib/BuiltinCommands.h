#pragma once

#include "HostCommandRegistry.h"

#include <QUrl>

#include <functional>

namespace kivo::host {

class ReadinessHandshake;

// `set_complete`, on the task runner.
void registerReadinessCommand(HostCommandRegistry &registry, ReadinessHandshake &handshake);

// `close_window`, `minimize_window`, `toggle_maximize_window`, acting on the calling window.
void registerWindowCommands(HostCommandRegistry &registry);

// "plugin:opener|open_url": hands a URL to the system's default handler. Returns an error text or empty.
using UrlOpener = std::function<QString(const QUrl &url)>;
void registerUrlOpener(HostCommandRegistry &registry, UrlOpener opener);
[[nodiscard]] UrlOpener systemUrlOpener();

inline const QString kOpenUrlCommand = QStringLiteral("plugin:opener|open_url");

} // namespace kivo::host
