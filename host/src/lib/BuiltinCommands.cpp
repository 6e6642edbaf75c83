/*
 * Registers the host's built-in commands: the readiness report, window controls for the calling
 * window, and URL opening through a replaceable opener. Each handler receives arguments the
 * registry has already checked and returns a CommandResult. Window and URL work is pushed onto the
 * thread that owns the window or the application, and the handler waits for it, because these
 * commands run on the host command thread.
 */
#include "BuiltinCommands.h"

#include "HostCommandDispatcher.h"
#include "ReadinessHandshake.h"

#include <QCoreApplication>
#include <QDesktopServices>

namespace kivo::host {

void registerReadinessCommand(HostCommandRegistry &registry, ReadinessHandshake &handshake)
{
    registry.add({QStringLiteral("set_complete"),
                  {{QStringLiteral("task"), ArgType::Text, true}},
                  CommandThread::TaskRunner,
                  [&handshake](const QJsonObject &args, const CommandContext &) {
                      const QString task = args.value(QStringLiteral("task")).toString();
                      // The outcome maps to a result: Accepted succeeds, InvalidTask names the
                      // task, and Poisoned falls out of the switch to the poisoned message.
                      switch (handshake.markComplete(task)) {
                      case ReadinessHandshake::Outcome::Accepted:
                          return CommandResult::success();
                      case ReadinessHandshake::Outcome::InvalidTask:
                          return CommandResult::failure(ReadinessHandshake::invalidTaskMessage(task));
                      case ReadinessHandshake::Outcome::Poisoned:
                          break;
                      }
                      return CommandResult::failure(ReadinessHandshake::poisonedMessage());
                  }});
}

void registerWindowCommands(HostCommandRegistry &registry)
{
    registry.add({QStringLiteral("close_window"), {}, CommandThread::HostCommand,
                  [](const QJsonObject &, const CommandContext &context) {
                      // runOnThreadOf ignores a null target, so if the window is gone this returns
                      // success without doing anything.
                      QWindow *window = context.window;
                      runOnThreadOf(window, [window] { window->close(); });
                      return CommandResult::success();
                  }});
    registry.add({QStringLiteral("minimize_window"), {}, CommandThread::HostCommand,
                  [](const QJsonObject &, const CommandContext &context) {
                      QWindow *window = context.window;
                      runOnThreadOf(window, [window] { window->showMinimized(); });
                      return CommandResult::success();
                  }});
    registry.add({QStringLiteral("toggle_maximize_window"), {}, CommandThread::HostCommand,
                  [](const QJsonObject &, const CommandContext &context) {
                      QWindow *window = context.window;
                      // Unlike close and minimize, this reports an error when the calling window
                      // no longer exists.
                      if (!window)
                          return CommandResult::failure(QStringLiteral("window not found"));
                      runOnThreadOf(window, [window] {
                          // The state is read on the window's thread inside the call, so the
                          // toggle acts on the current maximized flag.
                          if (window->windowStates().testFlag(Qt::WindowMaximized))
                              window->showNormal();
                          else
                              window->showMaximized();
                      });
                      return CommandResult::success();
                  }});
}

void registerUrlOpener(HostCommandRegistry &registry, UrlOpener opener)
{
    registry.add({kOpenUrlCommand,
                  {{QStringLiteral("url"), ArgType::Text, true}},
                  CommandThread::HostCommand,
                  [opener = std::move(opener)](const QJsonObject &args, const CommandContext &) {
                      const QString text = args.value(QStringLiteral("url")).toString();
                      // StrictMode rejects malformed text, and the empty-scheme check rejects
                      // relative text such as a bare path.
                      const QUrl url(text, QUrl::StrictMode);
                      if (!url.isValid() || url.scheme().isEmpty())
                          return CommandResult::failure(QStringLiteral("invalid URL: ") + text);
                      QString error;
                      // Capturing `error` by reference works because runOnThreadOf blocks until
                      // the opener has run on the application thread.
                      runOnThreadOf(QCoreApplication::instance(), [&] { error = opener(url); });
                      return error.isEmpty() ? CommandResult::success() : CommandResult::failure(error);
                  }});
}

UrlOpener systemUrlOpener()
{
    return [](const QUrl &url) {
        // An empty string signals success, matching the UrlOpener contract the handler checks.
        if (QDesktopServices::openUrl(url))
            return QString();
        return QStringLiteral("Failed to open %1 with the system's default handler").arg(url.toString());
    };
}

} // namespace kivo::host
