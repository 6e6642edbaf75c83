/*
 * Starts the printer simulator named by KIVO_PRINTER_SIM on a free port and points its output at a
 * temporary folder, then reads the lines it prints on standard output. The constructor blocks
 * until the first line arrives, or 10 s pass, and takes the port from that line. Each nextJob call
 * then reads one further line. All of these reads share one stdout stream and consume it in order,
 * so a test must read jobs in the order the simulator reports them.
 */
#pragma once

// Runs kivo-printer-sim for a test and reads what it reports.

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

class PrinterSimProcess
{
public:
    // Port 0 lets the simulator pick a free port and report it in its "listening" or "refusing"
    // line. If that line never comes, m_port stays empty, and tests check for that.
    explicit PrinterSimProcess(const QStringList &extraArguments = {}, const QString &encoding = QStringLiteral("UTF-8"))
    {
        m_process.setProgram(QStringLiteral(KIVO_PRINTER_SIM));
        m_process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--out"),
                                           m_dir.path(), QStringLiteral("--encoding"), encoding}
                               + extraArguments);
        // Only stdout is parsed; stderr passes straight to the test's own error output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        const QRegularExpression ready(QStringLiteral("^(listening|refusing) on [^ ]+:(\\d+)$"));
        const QString line = nextLine();
        const auto match = ready.match(line);
        if (match.hasMatch())
            m_port = match.captured(2);
    }

    // Asks the simulator to stop, kills it if it has not exited after 5 s, then waits so it has
    // ended before the object goes away.
    ~PrinterSimProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }

    [[nodiscard]] QString port() const { return m_port; }
    [[nodiscard]] QString folder() const { return m_dir.path(); }

    // The file path (without extension) of the next recorded job, or empty after 10 s.
    [[nodiscard]] QString nextJob()
    {
        // Capture 1 is the recorded path minus ".png"; callers append ".bin" to read the raw
        // bytes, e.g. "... -> /tmp/a/job-1.png" gives "/tmp/a/job-1".
        const QRegularExpression job(QStringLiteral("^job \\d+ on port \\d+: \\d+ bytes -> (.*)\\.png$"));
        const auto match = job.match(nextLine());
        return match.hasMatch() ? match.captured(1) : QString();
    }

private:
    QString nextLine()
    {
        // Waits in slices until a whole line is buffered or 10 s pass. On timeout readLine returns
        // only what is buffered, often nothing, so the result can be empty.
        QDeadlineTimer deadline(10000);
        while (!m_process.canReadLine() && !deadline.hasExpired())
            m_process.waitForReadyRead(int(deadline.remainingTime()));
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

    // The simulator writes its job files here; the folder and its contents are removed when the
    // object is destroyed.
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_port;
};
