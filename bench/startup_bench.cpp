// Start-up figures of the desktop application: process start to "frontend" reported, to the main
// window shown, and resident memory once the main window has idled for a second.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

// Each figure starts at -1 and stays there when its step is never reached: the start failed, the
// log line never came, or the status file could not be read.
struct Run
{
    qint64 frontendMs = -1;
    qint64 shownMs = -1;
    qint64 rssKb = -1;
};

// Reads the Linux /proc status file of the process and returns its VmRSS figure in kB, or -1 when
// the file cannot be opened or has no such line.
qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    const auto match = rss.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// Launches the binary once and polls its standard output in steps of at most 200 ms, for up to 20
// s in total. The loop stops when the "main window shown" line is seen, the deadline passes, or
// the process stops running.
Run runOnce()
{
    Run run;
    QProcess app;
    app.setProcessChannelMode(QProcess::SeparateChannels);
    app.start(QStringLiteral(KIVO_MERCHANT_BINARY), {});
    if (!app.waitForStarted(10000))
        return run;
    static const QRegularExpression frontend(QStringLiteral("\\[host\\] frontend ready after (\\d+) ms"));
    static const QRegularExpression shown(QStringLiteral("\\[host\\] main window shown after (\\d+) ms"));
    QByteArray output;
    QElapsedTimer deadline;
    deadline.start();
    while (run.shownMs < 0 && deadline.elapsed() < 20000 && app.state() == QProcess::Running) {
        app.waitForReadyRead(200);
        output += app.readAllStandardOutput();
        // The whole collected output is matched again on each pass, so a line split across two
        // reads is still found once its rest arrives.
        const QString text = QString::fromUtf8(output);
        if (auto m = frontend.match(text); m.hasMatch())
            run.frontendMs = m.captured(1).toLongLong();
        if (auto m = shown.match(text); m.hasMatch())
            run.shownMs = m.captured(1).toLongLong();
    }
    // Waits one more second before sampling, so the memory figure is taken after the window has
    // idled rather than at the moment it appears.
    QThread::msleep(1000);
    run.rssKb = residentKb(app.processId());
    // Asks the process to terminate first and kills it only if it has not finished within 5 s.
    app.terminate();
    if (!app.waitForFinished(5000))
        app.kill();
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Defaults to the offscreen platform so runs need no display. The variable is set before any
    // run starts, and a QProcess child inherits the parent environment by default.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    constexpr int runs = 5;
    QList<Run> results;
    for (int i = 0; i < runs; ++i)
        results << runOnce();
    // Takes a pointer to a Run field and returns the element at index size/2 after sorting. With 5
    // runs that is index 2. Failed runs sort to the front as -1, so {-1,-1,300,320,350} gives 300,
    // and three failures give -1.
    auto median = [&](auto field) {
        QList<qint64> values;
        for (const Run &r : results)
            values << r.*field;
        std::sort(values.begin(), values.end());
        return values.at(values.size() / 2);
    };
    std::printf("startup (%d runs, QPA %s, median)\n", runs, qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("  frontend reported : %lld ms after start (aim < 400)\n", static_cast<long long>(median(&Run::frontendMs)));
    std::printf("  main window shown : %lld ms after start (floor 2000)\n", static_cast<long long>(median(&Run::shownMs)));
    // Converts kB to MB, e.g. 122880 kB / 1024 = 120.0.
    std::printf("  idle resident     : %.1f MB (aim < 120)\n", median(&Run::rssKb) / 1024.0);
    return 0;
}
