/*
 * Tests the host command registry and dispatcher. The cases cover argument checking against a
 * command's declared keys, dispatching onto the dispatcher's own thread, the built-in window
 * commands and the URL opener command. A probe command backed by a Recorder lets each test see
 * which arguments reached the handler, how many times it ran and on which thread. Every test
 * builds its own registry, so nothing carries over between table rows or tests.
 */
#include "BuiltinCommands.h"
#include "HostCommandDispatcher.h"
#include "HostCommandRegistry.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QGuiApplication>
#include <QTest>
#include <QWindow>

using namespace kivo::host;

namespace {

// A command shaped like the network print, recording what reached its handler and on which thread.
struct Recorder
{
    // Holds the arguments as the handler received them after validation, so tests can check that
    // dropped keys and nulls never arrive.
    QJsonObject lastArgs;
    QThread *thread = nullptr;
    int runs = 0;
};

void addProbe(HostCommandRegistry &registry, Recorder &recorder)
{
    // Declares two required text keys and one optional one, with HostCommand threading so the
    // dispatcher runs it on its command thread. The handler captures the recorder by reference, so
    // the recorder must stay alive while the command can run.
    registry.add({QStringLiteral("probe_print"),
                  {{QStringLiteral("ip"), ArgType::Text, true},
                   {QStringLiteral("port"), ArgType::Text, true},
                   {QStringLiteral("encoding"), ArgType::Text, false}},
                  CommandThread::HostCommand,
                  [&recorder](const QJsonObject &args, const CommandContext &) {
                      recorder.lastArgs = args;
                      recorder.thread = QThread::currentThread();
                      ++recorder.runs;
                      return CommandResult::success();
                  }});
}

} // namespace

class TestHostCommands : public QObject
{
    Q_OBJECT

private slots:
    void validation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("args");
        // Error strings are compared exactly, so any change to the registry's wording fails these
        // rows.
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::newRow("all given") << "probe_print" << QByteArray(R"({"ip":"127.0.0.1","port":"9100","encoding":"GBK"})") << "";
        QTest::newRow("missing required key")
            << "probe_print" << QByteArray(R"({"ip":"127.0.0.1"})")
            << "invalid args `port` for command `probe_print`: missing required key port";
        QTest::newRow("port as a number")
            << "probe_print" << QByteArray(R"({"ip":"127.0.0.1","port":9100})")
            << "invalid args `port` for command `probe_print`: expected a string, got number";
        // A null value for an optional text key is accepted; the validation body checks that it
        // never reaches the handler as null.
        QTest::newRow("null optional text is absent") << "probe_print" << QByteArray(R"({"ip":"1","port":"2","encoding":null})") << "";
        // Unknown keys do not fail the call; the validation body checks that they are stripped
        // before the handler.
        QTest::newRow("unknown keys ignored") << "probe_print" << QByteArray(R"({"ip":"1","port":"2","extra":[1]})") << "";
        QTest::newRow("unknown command") << "print_to_fax" << QByteArray("{}") << "command print_to_fax not found";
    }
    void validation()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, args);
        QFETCH(QString, error);
        HostCommandRegistry registry;
        Recorder recorder;
        addProbe(registry, recorder);
        // invokeHere validates and runs the handler synchronously, so the recorder is already
        // updated when it returns.
        const auto result = registry.invokeHere(name, QJsonDocument::fromJson(args).object());
        QCOMPARE(result.error, error);
        QCOMPARE(result.ok, error.isEmpty());
        // Any error means the handler never ran: validation stops the call before it.
        QCOMPARE(recorder.runs, error.isEmpty() ? 1 : 0);
        if (result.ok) {
            // "encoding" must be either absent or a string; a JSON null must not get through.
            QVERIFY2(!recorder.lastArgs.contains(QStringLiteral("encoding"))
                         || recorder.lastArgs.value(QStringLiteral("encoding")).isString(),
                     "a null optional text must reach the command as absent");
            QVERIFY(!recorder.lastArgs.contains(QStringLiteral("extra")));
        }
    }

    void commandsRunOneAtATimeOffTheCallingThread()
    {
        HostCommandRegistry registry;
        Recorder recorder;
        addProbe(registry, recorder);
        HostCommandDispatcher dispatcher(registry);
        // All five are dispatched before any wait. Each must succeed, and the recorded thread must
        // be the dispatcher's command thread.
        QList<QFuture<CommandResult>> futures;
        for (int i = 0; i < 5; ++i)
            futures << dispatcher.dispatch(QStringLiteral("probe_print"), {{"ip", "a"}, {"port", "1"}}, {});
        for (auto &future : futures) {
            future.waitForFinished();
            QVERIFY(future.result().ok);
        }
        QCOMPARE(recorder.runs, 5);
        QCOMPARE(recorder.thread, dispatcher.commandThread());

        // A numeric port fails validation. The returned future is already finished, so the check
        // happens inside dispatch and the handler count stays at 5.
        auto refused = dispatcher.dispatch(QStringLiteral("probe_print"), {{"ip", "a"}, {"port", 1}}, {});
        QVERIFY(refused.isFinished());
        QVERIFY(!refused.result().ok);
        QCOMPARE(recorder.runs, 5);
    }

    void toggleMaximizeTwiceRestores()
    {
        HostCommandRegistry registry;
        registerWindowCommands(registry);
        HostCommandDispatcher dispatcher(registry);
        QWindow window;
        window.resize(400, 300);
        window.show();
        // Window state changes are only meaningful once the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto first = window.windowStates();
        const CommandContext context{&window};
        // Polls with processEvents rather than waitForFinished, keeping this thread's event loop
        // turning while the command completes.
        auto toggle = [&] {
            auto future = dispatcher.dispatch(QStringLiteral("toggle_maximize_window"), {}, context);
            while (!future.isFinished())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return future.result();
        };
        QVERIFY(toggle().ok);
        QVERIFY(window.windowStates().testFlag(Qt::WindowMaximized));
        QVERIFY(toggle().ok);
        // Two toggles must restore the exact starting states, not merely clear the maximized flag.
        QCOMPARE(window.windowStates(), first);

        // Without a window in the context, toggle fails, while minimize still reports success.
        const auto noWindow = registry.invokeHere(QStringLiteral("toggle_maximize_window"), {}, {});
        QVERIFY(!noWindow.ok);
        QVERIFY(registry.invokeHere(QStringLiteral("minimize_window"), {}, {}).ok);
    }

    void openUrlUsesTheOpener()
    {
        HostCommandRegistry registry;
        QList<QUrl> opened;
        // The fake opener returns an error text only for the fail.example host; an empty string
        // means success.
        registerUrlOpener(registry, [&opened](const QUrl &url) {
            opened << url;
            return url.host() == QLatin1String("fail.example") ? QStringLiteral("no handler") : QString();
        });
        QVERIFY(registry.invokeHere(kOpenUrlCommand, {{"url", "https://example.com/x"}}).ok);
        const auto failed = registry.invokeHere(kOpenUrlCommand, {{"url", "https://fail.example/"}});
        QCOMPARE(failed.error, QStringLiteral("no handler"));
        // A call with no url is rejected before the opener is reached, which is why only two URLs
        // are recorded.
        QVERIFY(!registry.invokeHere(kOpenUrlCommand, {}).ok);
        QCOMPARE(opened.size(), 2);
    }
};

// QTEST_MAIN builds a GUI application here, which the QWindow test needs.
QTEST_MAIN(TestHostCommands)
#include "tst_host_commands.moc"
