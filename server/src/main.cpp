/*
 * Entry point of the backend binary, which has three commands: "migrate" applies database
 * migrations, "seed-demo" creates a demo account, and "serve" runs the HTTP server. Options come
 * from the command line, with the database URL falling back to KIVO_DB_URL, and are collected into
 * a ServerConfig. Migrate runs before loadSecrets, so it needs only the database; the other two
 * commands load secrets first. Serve prints a "listening on" line, which the test fixture reads to
 * find the address, then waits in the event loop until SIGTERM or SIGINT.
 */
#include "BackendServer.h"
#include "Config.h"
#include "DemoSeeder.h"
#include "Migrations.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

using namespace kivo::backend;

namespace {

void addCommonOptions(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("db"), QStringLiteral("PostgreSQL connection URL (or KIVO_DB_URL)."), QStringLiteral("url")});
    parser.addOption({QStringLiteral("data-dir"), QStringLiteral("Folder for keys, storage and the mail outbox."), QStringLiteral("dir")});
    // Port 0 lets the system choose a free port; the line printed at startup shows the real one.
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port to listen on (0 picks a free one)."), QStringLiteral("port"), QStringLiteral("54321")});
    parser.addOption({QStringLiteral("host"), QStringLiteral("Address to listen on."), QStringLiteral("address"), QStringLiteral("127.0.0.1")});
    parser.addOption({QStringLiteral("public-url"), QStringLiteral("Address clients use to reach this server."), QStringLiteral("url")});
    parser.addOption({QStringLiteral("site-url"), QStringLiteral("Where e-mail links land by default."), QStringLiteral("url")});
    parser.addOption({QStringLiteral("confirm-email"), QStringLiteral("Require e-mail confirmation after sign-up.")});
    // The default of 1048576 bytes is 1 MiB.
    parser.addOption({QStringLiteral("max-upload-bytes"), QStringLiteral("Largest storage upload."), QStringLiteral("bytes"), QStringLiteral("1048576")});
}

int g_signalPipe[2] = {-1, -1};

// SIGTERM and SIGINT end the event loop through a pipe; a signal handler may only write().
bool installQuitOnSignals()
{
    // Both ends of a socket pair can be written and read: the handler writes to one end and the
    // notifier watches the other.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return false;
    auto *notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    // Any readable byte ends the event loop. The byte is never read back, and quitting needs no
    // more than the first one.
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = [](int) {
        // The handler only calls write(), which may be called from a signal handler, unlike Qt
        // calls.
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(g_signalPipe[0], &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that the signal interrupted instead of failing them.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

int fail(const QString &message)
{
    QTextStream(stderr) << "kivo-backend: " << message << Qt::endl;
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kivo-backend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Kivo local backend: REST, auth and storage on PostgreSQL."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("serve | migrate | seed-demo"));
    addCommonOptions(parser);
    addEdgeOptions(parser);
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0);

    ServerConfig config;
    config.databaseUrl = parser.isSet(QStringLiteral("db")) ? parser.value(QStringLiteral("db"))
                                                           : QString::fromUtf8(qgetenv("KIVO_DB_URL"));
    config.dataDir = parser.isSet(QStringLiteral("data-dir")) ? parser.value(QStringLiteral("data-dir"))
                                                             : QDir::currentPath() + QStringLiteral("/.kivo-backend");
    // A relative --data-dir is resolved against the current folder once, before anything else uses
    // it.
    config.dataDir = QDir(config.dataDir).absolutePath();
    config.host = parser.value(QStringLiteral("host"));
    bool ok = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
    // The port must parse as an unsigned number no greater than 65535; "abc" or "70000" fails.
    if (!ok || port > 65535)
        return fail(QStringLiteral("invalid --port"));
    config.port = static_cast<quint16>(port);
    config.publicUrl = parser.value(QStringLiteral("public-url"));
    config.siteUrl = parser.value(QStringLiteral("site-url"));
    config.confirmEmail = parser.isSet(QStringLiteral("confirm-email"));
    // A value that does not parse becomes 0.
    config.maxUploadBytes = parser.value(QStringLiteral("max-upload-bytes")).toLongLong();
    if (config.databaseUrl.isEmpty())
        return fail(QStringLiteral("--db is required"));
    if (const QString error = readEdgeOptions(parser, config.edge); !error.isEmpty())
        return fail(error);

    if (command == QStringLiteral("migrate")) {
        PgConnection conn(config.databaseUrl);
        if (!conn.isOk())
            return fail(conn.errorText());
        int applied = 0;
        if (const QString error = applyMigrations(conn, &applied); !error.isEmpty())
            return fail(error);
        QTextStream(stdout) << "applied " << applied << " migrations" << Qt::endl;
        return 0;
    }

    if (const QString error = loadSecrets(config); !error.isEmpty())
        return fail(error);

    if (command == QStringLiteral("seed-demo")) {
        DemoAccount account;
        if (const QString error = seedDemo(config, account); !error.isEmpty())
            return fail(error);
        QTextStream(stdout) << "demo account: " << account.email << "\npassword: " << account.password
                            << "\nmerchant: " << account.merchantId << Qt::endl;
        return 0;
    }

    // For an unknown command or no command at all, showHelp prints the usage and exits with code
    // 2.
    if (command != QStringLiteral("serve"))
        parser.showHelp(2);

    BackendServer server(config);
    if (const QString error = server.start(); !error.isEmpty())
        return fail(error);
    // Signal handlers are installed only after the server has started; from then on, SIGTERM or
    // SIGINT makes exec() return.
    if (!installQuitOnSignals())
        return fail(QStringLiteral("cannot install signal handlers"));
    // BackendFixture::launch reads the address from this line, so its "listening on " wording must
    // stay as it is.
    QTextStream(stdout) << "kivo-backend listening on http://" << config.host << ':' << server.port() << Qt::endl;
    return QCoreApplication::exec();
}
