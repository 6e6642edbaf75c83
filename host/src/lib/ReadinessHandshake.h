#pragma once

#include "SetupState.h"

#include <kivo/Clock.h>

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace kivo::host {

// What the handshake does to the windows; the real one drives the splash and main views.
class WindowSwitcher
{
public:
    virtual ~WindowSwitcher() = default;
    virtual void showAndFocusMain() = 0;
    [[nodiscard]] virtual bool hasSplash() const = 0;
    virtual void hideSplash() = 0;
    virtual void closeSplash() = 0;
};

struct HandshakeTimings
{
    std::chrono::milliseconds minimumSplash{2000};
    std::chrono::milliseconds splashCloseDelay{50};
};

// Keeps the splash up until both the host ("backend") and the interface ("frontend") reported,
// and at least `minimumSplash` after start. All timers run on the thread this object lives on.
class ReadinessHandshake : public QObject
{
    Q_OBJECT

public:
    enum class Outcome { Accepted, InvalidTask, Poisoned };

    ReadinessHandshake(std::shared_ptr<Clock> clock, HandshakeTimings timings, WindowSwitcher *switcher,
                       QObject *parent = nullptr);

    // Marks a task done; thread-safe. The switch itself always runs on this object's thread.
    [[nodiscard]] Outcome markComplete(const QString &task);

    // The host's own set-up: queued on the event loop, reports "backend" as soon as it runs.
    void startBackendTask();

    // The windows are created after the readiness record, so the switcher arrives later.
    void setSwitcher(WindowSwitcher *switcher) { m_switcher = switcher; }

    [[nodiscard]] SetupState &state() { return m_state; }
    [[nodiscard]] Clock::Monotonic startedAt() const { return m_state.started_at; }

    [[nodiscard]] static QString invalidTaskMessage(const QString &task);
    [[nodiscard]] static QString poisonedMessage();

signals:
    // Emitted on this object's thread once the main window was shown, with the time since start.
    void mainWindowShown(qint64 msSinceStart);
    // A task's first report, with the time since start; for diagnostics.
    void taskReported(const QString &task, qint64 msSinceStart);

private:
    void scheduleSwitch(Clock::Monotonic startedAt);
    void performSwitch();

    std::shared_ptr<Clock> m_clock;
    HandshakeTimings m_timings;
    WindowSwitcher *m_switcher;
    SetupState m_state;
};

} // namespace kivo::host
