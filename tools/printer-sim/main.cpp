// kivo-printer-sim: a virtual ESC/POS network printer for demos and tests.

#include "PrinterSimulator.h"

#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>

// Exits with 2 for bad arguments and 1 when the listeners cannot start. Otherwise it prints the
// ports and then one line per recorded job until the event loop ends.
int main(int argc, char *argv[])
{
    // Renders pictures without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A QGuiApplication rather than a QCoreApplication is needed because rendering draws text with
    // fonts.
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kivo-printer-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A virtual ESC/POS network printer. Every connection is one job, written as .bin (raw bytes), "
        ".txt (transcript) and .png (picture of the paper) into the output folder."));
    parser.addHelpOption();
    // Each repeated --port adds one listener, in the order given.
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on (repeatable; 0 picks a free one)."), QStringLiteral("port"));
    // The loopback restriction is enforced by start, not here.
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("Loopback address to listen on."), QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder for the job files."), QStringLiteral("folder"), QStringLiteral("printer-sim-jobs"));
    const QCommandLineOption encodingOption(QStringLiteral("encoding"), QStringLiteral("Character set of the printer, for the transcript and picture."), QStringLiteral("label"), QStringLiteral("UTF-8"));
    const QCommandLineOption refuseOption(QStringLiteral("refuse"), QStringLiteral("Do not listen: connections are refused."));
    const QCommandLineOption stallOption(QStringLiteral("stall"), QStringLiteral("Accept connections and never read."));
    const QCommandLineOption dropOption(QStringLiteral("drop-after"), QStringLiteral("Close each connection after N bytes."), QStringLiteral("N"));
    parser.addOptions({portOption, hostOption, outOption, encodingOption, refuseOption, stallOption, dropOption});
    // Ends the process itself for --help and for unknown options.
    parser.process(app);

    PrinterSimulator::Options options;
    // An address that does not parse gives a null QHostAddress. It is not loopback, so start
    // rejects it.
    options.host = QHostAddress(parser.value(hostOption));
    options.outputDir = parser.value(outOption);
    options.encoding = parser.value(encodingOption);
    for (const QString &value : parser.values(portOption)) {
        bool ok = false;
        const uint port = value.toUInt(&ok);
        // The range is checked here because quint16 would otherwise wrap silently; for example,
        // 70000 would become 4464.
        if (!ok || port > 65535) {
            std::fprintf(stderr, "kivo-printer-sim: bad port %s\n", qPrintable(value));
            return 2;
        }
        options.ports.append(quint16(port));
    }
    if (options.ports.isEmpty())
        options.ports.append(9100);
    // Counts the mode flags, since the modes exclude each other; at most one may be set.
    const int modes = int(parser.isSet(refuseOption)) + int(parser.isSet(stallOption)) + int(parser.isSet(dropOption));
    if (modes > 1) {
        std::fprintf(stderr, "kivo-printer-sim: choose one of --refuse, --stall, --drop-after\n");
        return 2;
    }
    if (parser.isSet(refuseOption))
        options.mode = PrinterSimulator::Mode::Refuse;
    else if (parser.isSet(stallOption))
        options.mode = PrinterSimulator::Mode::Stall;
    else if (parser.isSet(dropOption)) {
        options.mode = PrinterSimulator::Mode::DropAfter;
        bool ok = false;
        // Zero is accepted. The first read then reaches the limit and the connection closes with
        // no bytes recorded.
        options.dropAfter = parser.value(dropOption).toLongLong(&ok);
        if (!ok || options.dropAfter < 0) {
            std::fprintf(stderr, "kivo-printer-sim: bad --drop-after value\n");
            return 2;
        }
    }

    // Lives on the stack until app.exec returns, so its sockets and listeners outlast every job.
    PrinterSimulator simulator(options);
    const QString error = simulator.start();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "kivo-printer-sim: %s\n", qPrintable(error));
        return 1;
    }
    const char *verb = options.mode == PrinterSimulator::Mode::Refuse ? "refusing" : "listening";
    // Printed after start, so a requested port 0 shows the port actually bound.
    for (const quint16 port : simulator.ports())
        std::printf("%s on %s:%u\n", verb, qPrintable(options.host.toString()), unsigned(port));
    // Flushed so that a script reading piped output sees the ports before any job arrives.
    std::fflush(stdout);

    // Uses the application as the connection context, so the printout stops with the application
    // object.
    QObject::connect(&simulator, &PrinterSimulator::jobRecorded, &app,
                     [](int number, quint16 port, qint64 bytes, const QString &base) {
                         std::printf("job %d on port %u: %lld bytes -> %s.png\n", number, unsigned(port),
                                     static_cast<long long>(bytes), qPrintable(base));
                         std::fflush(stdout);
                     });
    return app.exec();
}
