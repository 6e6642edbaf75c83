/*
 * Starts the desktop host in one of two ways: it runs a single host command given on the command
 * line and prints the reply, or it boots the full windowed application. In the windowed path, a
 * link argument is first handed to an instance that is already running; if none answers, this
 * process listens for later links itself. The command registry and readiness handshake are built
 * before the application object. The handshake then gets the windows as its switcher, and the main
 * window is wired to the bridge, the quit filter, the resync watcher and the readiness reporter
 * before the root page loads and the backend task starts. Links that arrive later, and the start
 * link, all go through one open routine.
 */
#include "AppHostBridge.h"
#include "BuiltinCommands.h"
#include "HostCommandDispatcher.h"
#include "HostCommandRegistry.h"
#include "HostWindows.h"
#include "PrinterCommands.h"
#include "ReadinessHandshake.h"
#include "SingleInstance.h"

#include <auth/AppLinks.h>
#include <boot/Boot.h>
#include <boot/ResyncTriggers.h>
#include <data/DataService.h>
#include <router/Router.h>
#include <bridge/HostWindow.h>
#include <bridge/ReadinessReporter.h>
#include <kivo/Json.h>

#include <QCoroQml>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickView>
#include <QScreen>
#include <QTimer>

#include <cstdio>

// Links the statically built plugin's QML types into the binary so the pages under qrc:/qt/qml can
// import them.
Q_IMPORT_QML_PLUGIN(Kivo_CorePlugin)

namespace {

using namespace kivo;

// The splash page is shown first by HostWindows, and the app root is loaded into the main window
// later.
const QUrl kSplashPage(QStringLiteral("qrc:/qt/qml/Kivo/Core/qml/SplashPage.qml"));
const QUrl kAppRoot(QStringLiteral("qrc:/qt/qml/Kivo/Core/qml/AppRoot.qml"));

// Closing the main window ends the process; the splash closing does not.
class QuitOnClose : public QObject
{
public:
    // The quit is queued so the close event finishes first. The event is still passed to the base
    // filter, which does not swallow it, so the window closes normally.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        return QObject::eventFilter(watched, event);
    }
};

// Both the command-line path and the windowed path call this, so `--host-command` can reach every
// command the windowed app registers.
void registerCommands(host::HostCommandRegistry &registry, host::ReadinessHandshake &handshake)
{
    host::registerReadinessCommand(registry, handshake);
    host::registerWindowCommands(registry);
    host::registerUrlOpener(registry, host::systemUrlOpener());
    host::registerPrinterCommands(registry);
}

// Flushes after every line so output stays in order when stdout or stderr is piped to another
// program.
void printLine(FILE *stream, const QString &text)
{
    std::fputs(text.toUtf8().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// `kivo-merchant --host-command NAME 'JSON'`: runs one command here and prints its reply.
int runHostCommand(int argc, char **argv)
{
    // With no display variables and no explicit platform, falls back to the offscreen platform so
    // the command can run on a headless machine; an explicit QT_QPA_PLATFORM always wins.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // argv[1] is "--host-command" and argv[2] is the name; argv[3] is optional, and without it
    // args stays an empty object.
    if (argc < 3) {
        printLine(stderr, QStringLiteral("usage: kivo-merchant --host-command NAME ['JSON arguments']"));
        return 1;
    }
    const QString name = QString::fromLocal8Bit(argv[2]);
    QJsonObject args;
    if (argc >= 4) {
        QString error;
        const auto parsed = json::parse(QByteArray(argv[3]), &error);
        if (!parsed || !parsed->isObject()) {
            // When the parser gave no message, the text falls back to "not an object".
            printLine(stderr, QStringLiteral("arguments must be a JSON object: ") + (error.isEmpty() ? QStringLiteral("not an object") : error));
            return 1;
        }
        args = parsed->toObject();
    }

    host::HostCommandRegistry registry;
    // The switcher is null because this path never opens windows.
    host::ReadinessHandshake handshake(Clock::system(), {}, nullptr);
    registerCommands(registry, handshake);
    // Runs the command synchronously on this thread; no dispatcher is created here.
    const host::CommandResult result = registry.invokeHere(name, args);
    if (!result.ok) {
        printLine(stderr, result.error);
        return 1;
    }
    // The reply goes to stdout as compact JSON on a single line, so a script can read it back.
    printLine(stdout, json::compactText(result.value));
    return 0;
}

// A "kivo-merchant:" link among the arguments: the desktop opened one from a mail.
QString linkArgument(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i).startsWith(applinks::kScheme + QLatin1Char(':')))
            return arguments.at(i);
    }
    return {};
}

} // namespace

int main(int argc, char **argv)
{
    // Checked before the single-instance socket is touched, so a command run never takes over link
    // handling or forwards a link.
    if (argc >= 2 && qstrcmp(argv[1], "--host-command") == 0)
        return runHostCommand(argc, argv);

    QGuiApplication::setApplicationName(QStringLiteral("Kivo Merchant"));
    QGuiApplication::setOrganizationName(QStringLiteral("Kivo"));
    QGuiApplication::setApplicationVersion(QStringLiteral(KIVO_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("app.kivo.merchant"));

    // The readiness record exists before anything else, so its start instant is the process's.
    host::HostCommandRegistry registry;
    host::ReadinessHandshake handshake(Clock::system(), {}, nullptr);

    QGuiApplication app(argc, argv);
    // A link for a running instance goes to it; this launch ends there.
    const QString startLink = linkArgument(QCoreApplication::arguments());
    // If forwarding fails (nobody listens, or the default 2000 ms timeout runs out), the launch
    // continues and the link is opened locally once Boot is up.
    if (!startLink.isEmpty() && host::SingleInstance::forward(host::SingleInstance::defaultName(), startLink))
        return 0;
    host::SingleInstance instance;
    // The result is ignored: if another instance already answers on the name, this process still
    // starts but receives no links.
    instance.listen();
    // Bails out before any window is created.
    if (!QGuiApplication::primaryScreen()) {
        printLine(stderr, QStringLiteral("Kivo Merchant cannot start: no screen is available to show its windows."));
        return 1;
    }
    // The main window, not the splash, decides when the process ends.
    app.setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QCoro::Qml::registerTypes();

    // The dispatcher is declared after the registry, so it is destroyed first at the end of main.
    registerCommands(registry, handshake);
    host::HostCommandDispatcher dispatcher(registry);

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));

    HostWindow hostWindow(nullptr);
    // The global HostWindow instance is set before the windows exist; setWindow points it at the
    // main window once HostWindows has made it.
    HostWindow::setInstance(&hostWindow);

    host::HostWindows windows(&engine, kSplashPage);
    // The handshake was created without a switcher because the windows did not exist yet; it gets
    // them here.
    handshake.setSwitcher(&windows);
    hostWindow.setWindow(windows.main());
    AppHostBridge bridge(dispatcher, windows.main());
    // Uninstalled again after the event loop returns, before `bridge` goes out of scope.
    HostBridge::install(&bridge);

    QObject::connect(&handshake, &host::ReadinessHandshake::taskReported, [](const QString &task, qint64 ms) {
        printLine(stdout, QStringLiteral("[host] %1 ready after %2 ms").arg(task).arg(ms));
    });
    QObject::connect(&handshake, &host::ReadinessHandshake::mainWindowShown, [](qint64 ms) {
        printLine(stdout, QStringLiteral("[host] main window shown after %1 ms").arg(ms));
    });
    QuitOnClose quitOnClose;
    windows.main()->installEventFilter(&quitOnClose);
    // A quit requested from QML also ends the process.
    QObject::connect(&engine, &QQmlEngine::quit, &app, &QCoreApplication::quit);

    Boot *booted = boot::install(engine);
    // resync() may return null, in which case no window is watched.
    if (ResyncTriggers *resync = booted->resync())
        resync->watchWindow(windows.main());
    // Only an already visible main window is raised and activated, so a link arriving during the
    // splash does not pull the main window up early. The open's bool result is discarded, and
    // `booted` is the context for the continuation.
    const auto openLink = [booted, main = windows.main()](const QString &link) {
        if (main->isVisible()) {
            main->raise();
            main->requestActivate();
        }
        QCoro::connect(applinks::open(booted->service(), booted->router(), link), booted, [](bool) {});
    };
    QObject::connect(&instance, &host::SingleInstance::received, booted, openLink);
    if (!startLink.isEmpty())
        QTimer::singleShot(0, booted, [openLink, startLink] { openLink(startLink); });

    ReadinessReporter reporter;
    // Attached before the root page loads.
    reporter.attach(windows.main());
    windows.loadMain(kAppRoot);
    handshake.startBackendTask();

    const int status = app.exec();
    // A negative status from exec is treated as the event loop never running.
    if (status < 0) {
        printLine(stderr, QStringLiteral("Kivo Merchant cannot start: the window event loop did not run."));
        return 1;
    }
    // Cleared before `bridge` is destroyed at the end of main, so the installed pointer never
    // outlives it.
    HostBridge::install(nullptr);
    return status;
}
