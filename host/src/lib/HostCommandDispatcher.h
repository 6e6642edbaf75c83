#pragma once

#include "HostCommandRegistry.h"

#include <QFuture>
#include <QObject>
#include <QThread>

namespace kivo::host {

// Runs commands off the interface's thread: every command but the task-runner ones goes, one at a
// time, to a single host command thread, so a slow printer never freezes a window.
class HostCommandDispatcher : public QObject
{
    Q_OBJECT

public:
    explicit HostCommandDispatcher(const HostCommandRegistry &registry, QObject *parent = nullptr);
    ~HostCommandDispatcher() override;

    // Validation happens before anything is queued; a failure resolves the future at once.
    [[nodiscard]] QFuture<CommandResult> dispatch(const QString &name, const QJsonObject &args,
                                                  const CommandContext &context);

    [[nodiscard]] QThread *commandThread() const { return m_thread; }

private:
    const HostCommandRegistry &m_registry;
    QThread *m_thread;
    QObject *m_worker;
};

// Runs `fn` on the thread of `target` and waits for it; direct when already there.
void runOnThreadOf(QObject *target, const std::function<void()> &fn);

} // namespace kivo::host
