// Printing figures: encoding a ticket in each printer character set, building a kitchen ticket,
// and sending one to the printer simulator over loopback (connect + send + close).

#include "NetworkPrinter.h"
#include "TextEncoder.h"
#include "TicketLayouts.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace kivo;

namespace {

// Times three steps of ticket printing and prints the figures: encoding a 2 KB ticket in each of
// eleven character sets, building a forty-line kitchen ticket from an order object, and sending
// that ticket to a printer simulator over loopback. microsecondsPerRun gives the mean cost of one
// call over a loop of calls. fortyLineOrder supplies the order that the encoding and building
// steps start from. The simulator runs as a child process on a port the system picks, and the send
// loop waits for the simulator's output after each job, so jobs do not overlap.
template <typename F>
double microsecondsPerRun(int runs, F &&work)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < runs; ++i)
        work();
    // Mean per run: total nanoseconds / 1000 / runs, so 2000 runs that take 40 ms in all give 20
    // µs.
    return double(timer.nsecsElapsed()) / 1000.0 / runs;
}

QJsonObject fortyLineOrder()
{
    QJsonArray lines;
    // Each line mixes Latin and non-Latin text so multi-byte sets do real work. Quantity cycles 1
    // to 3, round cycles 1 to 4, and every fifth line carries an instruction.
    for (int i = 0; i < 40; ++i)
        lines.append(QJsonObject{{QStringLiteral("item_name"), QStringLiteral("Braised pork belly %1 红烧肉").arg(i)},
                                 {QStringLiteral("quantity"), 1 + i % 3},
                                 {QStringLiteral("submission_round"), 1 + i % 4},
                                 {QStringLiteral("selected_modifiers"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Extra rice")}}}},
                                 {QStringLiteral("special_instructions"), i % 5 == 0 ? QStringLiteral("no chili") : QString()}});
    return QJsonObject{{QStringLiteral("table_number"), QStringLiteral("12")},
                       {QStringLiteral("order_number"), QStringLiteral("ORD-20260101-0042")},
                       {QStringLiteral("order_items"), lines}};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    const QString ticket = printing::buildKitchenTicket(fortyLineOrder(), {}, QStringLiteral("Kitchen"), QStringLiteral("now")).value();
    // A ticket shorter than 2048 characters is taken whole, since left returns the full string in
    // that case.
    const QString twoKb = ticket.left(2048);
    std::printf("encode a 2 KB ticket (%lld characters):\n", static_cast<long long>(twoKb.size()));
    const char *labels[] = {"UTF-8", "windows-1252", "GBK", "gb18030", "Big5", "EUC-KR", "Shift_JIS", "ISO-2022-JP",
                            "windows-874", "windows-1258", "ISO-8859-7"};
    for (const char *label : labels) {
        const auto encoder = printers::TextEncoder::forLabel(QString::fromLatin1(label));
        const double us = microsecondsPerRun(2000, [&] { (void)encoder.encode(twoKb); });
        std::printf("  %-14s %8.1f us\n", label, us);
    }

    const QJsonObject order = fortyLineOrder();
    const double buildUs = microsecondsPerRun(2000, [&] {
        (void)printing::buildKitchenTicket(order, {}, QStringLiteral("Kitchen"), QStringLiteral("now"));
    });
    std::printf("build a 40-line kitchen ticket: %.1f us (%lld characters)\n", buildUs, static_cast<long long>(ticket.size()));

    QTemporaryDir dir;
    QProcess sim;
    // Port 0 lets the simulator take a free port, which it reports on its first output line; the
    // regular expression below reads it from there.
    sim.start(QStringLiteral(KIVO_PRINTER_SIM), {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--out"), dir.path()});
    sim.waitForReadyRead(10000);
    const auto match = QRegularExpression(QStringLiteral("listening on [^ ]+:(\\d+)")).match(QString::fromUtf8(sim.readLine()));
    if (!match.hasMatch()) {
        std::fprintf(stderr, "printer simulator did not start\n");
        return 1;
    }
    const QString port = match.captured(1);
    // Keep the diagnostic lines of the transport out of the figures.
    std::fflush(stdout);
    // stdout is flushed first so buffered figures are written before fd 1 points at /dev/null; the
    // saved duplicate restores fd 1 after the loop.
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    std::vector<double> sends;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer timer;
        timer.start();
        (void)printers::printToNetwork(QStringLiteral("127.0.0.1"), port, ticket, QStringLiteral("GBK"));
        sends.push_back(double(timer.nsecsElapsed()) / 1e6);
        sim.waitForReadyRead(2000); // let the simulator record the job before the next
        sim.readAll();
    }
    std::fflush(stdout);
    ::dup2(savedStdout, 1);
    ::close(devNull);
    ::close(savedStdout);
    std::sort(sends.begin(), sends.end());
    // With 50 sorted runs, the median is element 25 and the maximum is the last element.
    std::printf("send the ticket to the simulator (connect + send + close), 50 runs: median %.3f ms, max %.3f ms\n",
                 sends[sends.size() / 2], sends.back());
    sim.terminate();
    sim.waitForFinished();
    return 0;
}
