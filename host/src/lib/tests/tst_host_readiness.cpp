/*
 * Tests the readiness handshake, which swaps the splash for the main window once both the frontend
 * and backend tasks have reported and the splash floor has passed. FakeSwitcher records the window
 * calls in order. A ManualClock lets the table-driven test place each report before or after the
 * floor without waiting. Other tests use the real clock, a second thread and the set_complete
 * command to check the timing, a single switch under concurrent reports and the registry wiring of
 * the same handshake.
 */
#include "BuiltinCommands.h"
#include "ReadinessHandshake.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace kivo;
using namespace kivo::host;
using namespace std::chrono_literals;

namespace {

// Records what the handshake did to the windows, in order.
class FakeSwitcher : public WindowSwitcher
{
public:
    // Each override appends a word, so a row's expected events read as "show hide close".
    void showAndFocusMain() override { events << QStringLiteral("show"); }
    [[nodiscard]] bool hasSplash() const override { return splashExists; }
    void hideSplash() override { events << QStringLiteral("hide"); }
    void closeSplash() override
    {
        events << QStringLiteral("close");
        // Clearing the flag makes later hasSplash calls see the splash as gone.
        splashExists = false;
    }

    QStringList events;
    // Starts true because the splash exists at startup; the "splash-gone" step clears it without
    // recording an event.
    bool splashExists = true;
};

// Turns an outcome into the reply text a table row lists, including the exact refusal messages.
QString outcomeText(ReadinessHandshake::Outcome outcome, const QString &task)
{
    switch (outcome) {
    case ReadinessHandshake::Outcome::Accepted:
        return QStringLiteral("ok");
    case ReadinessHandshake::Outcome::InvalidTask:
        return ReadinessHandshake::invalidTaskMessage(task);
    case ReadinessHandshake::Outcome::Poisoned:
        return ReadinessHandshake::poisonedMessage();
    }
    return {};
}

} // namespace

class TestHostReadiness : public QObject
{
    Q_OBJECT

private slots:
    // Each script step: "host" runs the host's own task, "report:X" is set_complete from the interface,
    // "+N" advances the clock N ms, "splash-gone" closes the splash by other means, "poison" fails a
    // holder of the lock. The floor is 2000 ms on the injected clock; only the 50 ms close is real.
    void handshake_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("replies");
        QTest::addColumn<QString>("events");
        // The clock is at 5000 ms, past the 2000 ms floor, so the switch runs at once and the
        // splash closes after the 50 ms delay.
        QTest::newRow("frontend after the floor switches at once")
            << "host +5000 report:frontend" << "ok" << "show hide close";
        // The second report is still accepted, but it adds no second switch.
        QTest::newRow("reported twice switches once")
            << "host +3000 report:frontend report:frontend" << "ok ok" << "show hide close";
        // Backend is reported through markComplete before the host task runs; the later host task
        // must not switch again.
        QTest::newRow("backend from the interface first, host task later")
            << "+2500 report:backend report:frontend host" << "ok ok" << "show hide close";
        // Task names are case-sensitive: "Frontend" is refused and changes nothing.
        QTest::newRow("capitalised task refused without effect")
            << "host +3000 report:Frontend" << "Invalid task: Frontend" << "";
        // A refused report does not block a later valid one. The "|" separator is needed because
        // the refusal text contains spaces.
        QTest::newRow("unknown task refused")
            << "host +3000 report:x report:frontend" << "Invalid task: x|ok" << "show hide close";
        // With the splash already gone, only "show" is recorded; there is nothing to hide or
        // close.
        QTest::newRow("splash closed before the switch")
            << "host +3000 splash-gone report:frontend" << "ok" << "show";
        // The backend finishes but the frontend never reports, so no window call happens.
        QTest::newRow("interface never reports")
            << "host +9000" << "" << "";
        // Once the lock is poisoned, markComplete is refused and the host task causes no window
        // calls.
        QTest::newRow("poisoned lock refuses and host task stays silent")
            << "poison host +3000 report:frontend" << "poisoned lock: another task failed inside" << "";
    }
    void handshake()
    {
        QFETCH(QString, script);
        QFETCH(QString, replies);
        QFETCH(QString, events);

        auto clock = std::make_shared<ManualClock>();
        FakeSwitcher switcher;
        // The floor is 2000 ms on the manual clock; the close delay is 50 ms of real time.
        ReadinessHandshake handshake(clock, HandshakeTimings{2000ms, 50ms}, &switcher);
        QStringList got;
        for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
            if (step == QLatin1String("host")) {
                // Events are processed so anything the backend task delivers through the event
                // loop lands before the next step.
                handshake.startBackendTask();
                QCoreApplication::processEvents();
            } else if (step.startsWith(u'+')) {
                clock->advance(std::chrono::milliseconds(step.mid(1).toInt()));
            } else if (step == QLatin1String("splash-gone")) {
                switcher.splashExists = false;
            } else if (step == QLatin1String("poison")) {
                try {
                    // The throw inside withLock sets the poisoned flag and is rethrown; catching
                    // it here lets the script go on.
                    handshake.state().lock.withLock([] { throw std::runtime_error("holder failed"); });
                } catch (const std::runtime_error &) {
                }
            } else if (step.startsWith(QLatin1String("report:"))) {
                // mid(7) drops the seven characters of "report:".
                const QString task = step.mid(7);
                got << outcomeText(handshake.markComplete(task), task);
            }
        }
        const QString separator = replies.contains(u'|') ? QStringLiteral("|") : QStringLiteral(" ");
        QCOMPARE(got.join(separator), replies);
        // Waits up to 2000 ms for the expected events. The following 80 ms wait, longer than the
        // 50 ms close delay, shows that nothing further arrives.
        QTRY_COMPARE_WITH_TIMEOUT(switcher.events.join(u' '), events, 2000);
        QTest::qWait(80);
        QCOMPARE(switcher.events.join(u' '), events);
        // When no events are expected, no switch may be scheduled either, unless the lock is
        // poisoned.
        if (events.isEmpty())
            QVERIFY2(!handshake.state().switched || handshake.state().lock.isPoisoned(), "switch must not be scheduled");
    }

    void earlyReportWaitsForTheFloor()
    {
        // A real clock with a short floor: reported well before it, the switch waits for the rest.
        FakeSwitcher switcher;
        // Real clock, 300 ms floor and 10 ms close delay.
        ReadinessHandshake handshake(Clock::system(), HandshakeTimings{300ms, 10ms}, &switcher);
        QSignalSpy shown(&handshake, &ReadinessHandshake::mainWindowShown);
        handshake.startBackendTask();
        QCoreApplication::processEvents();
        QCOMPARE(handshake.markComplete(QStringLiteral("frontend")), ReadinessHandshake::Outcome::Accepted);
        // Right after an accepted report, the floor has not yet passed, so no window call has
        // happened.
        QVERIFY(switcher.events.isEmpty());
        QTRY_COMPARE(shown.size(), 1);
        // The signal carries the elapsed milliseconds, which must be at least the 300 ms floor.
        QVERIFY2(shown.first().first().toLongLong() >= 300, "main window shown before the splash floor");
        QTRY_COMPARE(switcher.events.join(u' '), QStringLiteral("show hide close"));
    }

    void concurrentReportsScheduleOneSwitch()
    {
        auto clock = std::make_shared<ManualClock>();
        // The clock is at 5 s with a 0 ms floor, so the switch is due as soon as both tasks are
        // done.
        clock->advance(5s);
        FakeSwitcher switcher;
        ReadinessHandshake handshake(clock, HandshakeTimings{0ms, 1ms}, &switcher);
        QThread other;
        other.start();
        auto *worker = new QObject;
        worker->moveToThread(&other);
        for (int i = 0; i < 50; ++i) {
            // Fifty frontend reports are queued to the other thread while this thread reports
            // backend fifty times, so the calls race on the handshake's lock.
            QMetaObject::invokeMethod(worker, [&handshake] { (void)handshake.markComplete(QStringLiteral("frontend")); });
            (void)handshake.markComplete(QStringLiteral("backend"));
        }
        QTRY_VERIFY(switcher.events.contains(QStringLiteral("close")));
        QTest::qWait(30);
        // Exactly one "show" must appear, despite a hundred reports from two threads.
        QCOMPARE(switcher.events.count(QStringLiteral("show")), 1);
        other.quit();
        // The thread is stopped before the worker and the handshake it references are destroyed.
        other.wait();
        delete worker;
    }

    void setCompleteCommand()
    {
        HostCommandRegistry registry;
        FakeSwitcher switcher;
        auto clock = std::make_shared<ManualClock>();
        // `{}` uses the default timings.
        ReadinessHandshake handshake(clock, {}, &switcher);
        registerReadinessCommand(registry, handshake);
        // The command refuses with the same text as markComplete and leaves frontend_done unset.
        const auto refused = registry.invokeHere(QStringLiteral("set_complete"), {{"task", "Frontend"}});
        QVERIFY(!refused.ok);
        QCOMPARE(refused.error, QStringLiteral("Invalid task: Frontend"));
        QVERIFY(!handshake.state().frontend_done);
        const auto accepted = registry.invokeHere(QStringLiteral("set_complete"), {{"task", "frontend"}});
        QVERIFY(accepted.ok);
        // An accepted set_complete returns a null value.
        QVERIFY(accepted.value.isNull());
        QVERIFY(handshake.state().frontend_done);
    }
};

// No GUI application is needed because only FakeSwitcher touches "windows".
QTEST_GUILESS_MAIN(TestHostReadiness)
#include "tst_host_readiness.moc"
