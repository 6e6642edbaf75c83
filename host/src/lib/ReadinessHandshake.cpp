/*
 * Tracks the backend and frontend readiness flags under a poisonable lock. Once both are set, it
 * switches from the splash to the main window once, no sooner than minimumSplash after start. The
 * switch moves onto the handshake's thread and waits out any remaining minimum time with a timer.
 * It then hides the splash and closes it after splashCloseDelay.
 */
#include "ReadinessHandshake.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace kivo::host {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

ReadinessHandshake::ReadinessHandshake(std::shared_ptr<Clock> clock, HandshakeTimings timings,
                                       WindowSwitcher *switcher, QObject *parent)
    : QObject(parent)
    , m_clock(std::move(clock))
    , m_timings(timings)
    , m_switcher(switcher)
    , m_state(m_clock->monotonicNow())
{
}

QString ReadinessHandshake::invalidTaskMessage(const QString &task)
{
    return QStringLiteral("Invalid task: ") + task;
}

QString ReadinessHandshake::poisonedMessage()
{
    return QStringLiteral("poisoned lock: another task failed inside");
}

ReadinessHandshake::Outcome ReadinessHandshake::markComplete(const QString &task)
{
    const bool frontend = task == QLatin1String("frontend");
    if (!frontend && task != QLatin1String("backend"))
        return Outcome::InvalidTask;

    bool schedule = false;
    bool first = false;
    Clock::Monotonic startedAt;
    const bool locked = m_state.lock.withLock([&] {
        bool &done = frontend ? m_state.frontend_done : m_state.backend_done;
        // first is true only on a task's first report, so repeated reports are accepted but stay
        // silent.
        first = !done;
        done = true;
        // switched ensures the switch is scheduled only once, by whichever task completes last.
        if (!m_state.switched && m_state.frontend_done && m_state.backend_done) {
            m_state.switched = true;
            startedAt = m_state.started_at;
            schedule = true;
        }
    });
    if (!locked)
        return Outcome::Poisoned;

    if (first) {
        // started_at is read outside the lock, and the signal is emitted on the caller's thread.
        const auto since = duration_cast<milliseconds>(m_clock->monotonicNow() - m_state.started_at).count();
        emit taskReported(task, since);
    }

    // Scheduled after the lock is released so no sleep ever runs under it.
    if (schedule) {
        if (QThread::currentThread() == thread()) {
            scheduleSwitch(startedAt);
        } else {
            QMetaObject::invokeMethod(this, [this, startedAt] { scheduleSwitch(startedAt); }, Qt::QueuedConnection);
        }
    }
    return Outcome::Accepted;
}

void ReadinessHandshake::startBackendTask()
{
    // Failures here (a poisoned lock) leave the state as it is, silently.
    QMetaObject::invokeMethod(this, [this] { (void)markComplete(QStringLiteral("backend")); }, Qt::QueuedConnection);
}

void ReadinessHandshake::scheduleSwitch(Clock::Monotonic startedAt)
{
    const auto now = m_clock->monotonicNow();
    // Elapsed is clamped to zero if the clock did not move forward. Example: with minimumSplash at
    // 2000 ms and 1500 ms elapsed, a 500 ms timer is armed.
    const auto elapsed = now > startedAt ? duration_cast<milliseconds>(now - startedAt) : milliseconds(0);
    if (elapsed >= m_timings.minimumSplash) {
        performSwitch();
        return;
    }
    QTimer::singleShot(m_timings.minimumSplash - elapsed, Qt::PreciseTimer, this, [this] { performSwitch(); });
}

void ReadinessHandshake::performSwitch()
{
    if (m_switcher)
        m_switcher->showAndFocusMain();
    const auto sinceStart = duration_cast<milliseconds>(m_clock->monotonicNow() - m_state.started_at).count();
    emit mainWindowShown(sinceStart);

    if (!m_switcher || !m_switcher->hasSplash())
        return;
    m_switcher->hideSplash();
    QTimer::singleShot(m_timings.splashCloseDelay, Qt::PreciseTimer, this, [this] {
        // Rechecked because the splash may have been closed during the delay.
        if (m_switcher && m_switcher->hasSplash())
            m_switcher->closeSplash();
    });
}

} // namespace kivo::host
