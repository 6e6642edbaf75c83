/*
 * Validates a command against the registry, then queues its handler either onto a worker object
 * living on the host-commands thread or onto the dispatcher itself. The result reaches the caller
 * through a QFuture backed by a shared promise.
 */
#include "HostCommandDispatcher.h"

#include <QMetaObject>
#include <QPromise>

#include <memory>

namespace kivo::host {

HostCommandDispatcher::HostCommandDispatcher(const HostCommandRegistry &registry, QObject *parent)
    : QObject(parent)
    , m_registry(registry)
    , m_thread(new QThread(this))
    , m_worker(new QObject)
{
    m_thread->setObjectName(QStringLiteral("host-commands"));
    m_worker->moveToThread(m_thread);
    // finished schedules the worker's deletion, so quitting the thread in the destructor also
    // disposes of the worker.
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

HostCommandDispatcher::~HostCommandDispatcher()
{
    m_thread->quit();
    m_thread->wait();
}

QFuture<CommandResult> HostCommandDispatcher::dispatch(const QString &name, const QJsonObject &args,
                                                       const CommandContext &context)
{
    // Shared so that this call and the queued lambda can both hold the promise; QPromise itself
    // cannot be copied.
    auto promise = std::make_shared<QPromise<CommandResult>>();
    QFuture<CommandResult> future = promise->future();
    promise->start();

    const auto checked = m_registry.check(name, args);
    if (!checked.args) {
        promise->addResult(CommandResult::failure(checked.error));
        promise->finish();
        return future;
    }
    const CommandSpec *command = m_registry.find(name);
    // TaskRunner commands go to this object, so they run on the event loop of the dispatcher's own
    // thread.
    QObject *runner = command->thread == CommandThread::HostCommand ? m_worker : this;
    const CommandHandler handler = command->handler;
    const QJsonObject accepted = *checked.args;
    QMetaObject::invokeMethod(
        runner,
        [promise, handler, accepted, context] {
            CommandResult result;
            try {
                result = handler(accepted, context);
            } catch (const std::exception &error) {
                result = CommandResult::failure(QString::fromUtf8(error.what()));
            }
            promise->addResult(result);
            promise->finish();
        },
        Qt::QueuedConnection);
    return future;
}

void runOnThreadOf(QObject *target, const std::function<void()> &fn)
{
    if (!target)
        return;
    // A blocking queued call to the current thread would wait on itself, so same-thread work runs
    // directly.
    if (target->thread() == QThread::currentThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(target, fn, Qt::BlockingQueuedConnection);
}

} // namespace kivo::host
