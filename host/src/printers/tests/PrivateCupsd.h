/*
 * Builds a self-contained CUPS scheduler inside a temporary folder. It writes cupsd.conf and
 * cups-files.conf, which put state, spool, log and program paths in that folder, and links the
 * system filters and backends into a private program folder. A shell usb backend copies each job
 * to usb-job.bin. It then starts cupsd in the foreground and polls its port until it accepts
 * connections. Setup failures are reported through problem() instead of thrown, so callers must
 * check it before using server() or lpadmin(). lpadmin() runs the system lpadmin with CUPS_SERVER
 * aimed at this instance, and the destructor stops cupsd.
 */
#pragma once

// A throwaway CUPS scheduler for tests: its own configuration and spool folders, listening on a
// free loopback port, running as an unprivileged user. Queues are added with lpadmin.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

class PrivateCupsd
{
public:
    PrivateCupsd()
    {
        const QString cupsd = QStandardPaths::findExecutable(QStringLiteral("cupsd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
        m_lpadmin = QStandardPaths::findExecutable(QStringLiteral("lpadmin"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        // Without either program nothing else is set up, so only m_problem is set and m_port stays
        // 0.
        if (cupsd.isEmpty() || m_lpadmin.isEmpty()) {
            m_problem = QStringLiteral("cupsd or lpadmin is not installed (./kivo setup installs cups)");
            return;
        }
        {
            // Binding port 0 makes the system choose a free loopback port. The probe closes at the
            // end of the block so cupsd can listen on that port.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            m_port = probe.serverPort();
        }
        const QString root = m_dir.path();
        // mkpath also creates missing parents. "bin/backend" must exist before the backend link
        // and script are written into it.
        for (const char *sub : {"state", "cache", "spool", "spool/tmp", "log", "ppd", "bin/backend"})
            QDir(root).mkpath(QString::fromLatin1(sub));
        // The stock programs, except a stand-in "usb" backend that writes jobs into the folder.
        for (const char *sub : {"filter", "cgi-bin", "daemon", "monitor", "notifier", "driver"})
            QFile::link(QStringLiteral("/usr/lib/cups/") + QString::fromLatin1(sub), root + QStringLiteral("/bin/") + QString::fromLatin1(sub));
        QFile::link(QStringLiteral("/usr/lib/cups/backend/socket"), root + QStringLiteral("/bin/backend/socket"));
        // Run with no arguments, CUPS asks a backend to list its devices, so the script prints one
        // usb device line. Otherwise it copies the job to usb-job.bin two folders above the
        // script, which is the temporary root. The job comes from the file in argument 6, or from
        // standard input when that argument is absent.
        writeFile(QStringLiteral("bin/backend/usb"),
                  "#!/bin/sh\n"
                  "[ $# -eq 0 ] && { echo 'direct usb \"Unknown\" \"Test USB printer\"'; exit 0; }\n"
                  "cat ${6:-} > \"$(dirname \"$0\")/../../usb-job.bin\"\n");
        // The script must be executable by the scheduler's user, which can be nobody rather than
        // the file's owner.
        QFile::setPermissions(root + QStringLiteral("/bin/backend/usb"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);

        // cupsd refuses to run jobs as root, so a root test runs it as nobody.
        const bool asRoot = ::getuid() == 0;
        QString user = QStringLiteral("nobody");
        QString group = QStringLiteral("nogroup");
        // A non-root run keeps the current user and primary group, so cupsd can write into the
        // folder the test created.
        if (!asRoot) {
            user = QString::fromLocal8Bit(getpwuid(::getuid())->pw_name);
            group = QString::fromLocal8Bit(getgrgid(::getgid())->gr_name);
        }
        writeFile(QStringLiteral("cupsd.conf"),
                  QStringLiteral("Listen 127.0.0.1:%1\nLogLevel info\nBrowsing Off\nWebInterface No\n"
                                 "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
                                 "<Location /admin>\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
                                 "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n")
                      .arg(m_port)
                      .toUtf8());
        // ServerBin points at the private bin folder, so cupsd runs the linked programs and the
        // usb script from there. DataDir stays on the system copy.
        writeFile(QStringLiteral("cups-files.conf"),
                  QStringLiteral("ServerRoot %1\nStateDir %1/state\nCacheDir %1/cache\nRequestRoot %1/spool\n"
                                 "TempDir %1/spool/tmp\nErrorLog %1/log/error_log\nAccessLog %1/log/access_log\n"
                                 "PageLog %1/log/page_log\nPrintcap %1/printcap\nServerBin %1/bin\n"
                                 "DataDir /usr/share/cups\nUser %2\nGroup %3\nSystemGroup %3\nSandboxing Relaxed\n")
                      .arg(root, user, group)
                      .toUtf8());
        // Other users must be able to enter the root, because cupsd's children may run as a
        // different user than the test.
        QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        // -f keeps cupsd in the foreground so this QProcess owns it and the destructor can stop
        // it. -c and -s select the two files written above.
        QStringList command{cupsd, QStringLiteral("-f"), QStringLiteral("-c"), root + QStringLiteral("/cupsd.conf"),
                            QStringLiteral("-s"), root + QStringLiteral("/cups-files.conf")};
        if (asRoot) {
            // Hands the whole folder to nobody so the scheduler can still write state, spool and
            // log files after giving up root.
            QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), user + QLatin1Char(':') + group, root});
            // setpriv changes user and group and drops supplementary groups before running cupsd.
            // The result is "setpriv --reuid=nobody --regid=nogroup --clear-groups <cupsd> -f -c
            // ... -s ...".
            command = QStringList{QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + group,
                                  QStringLiteral("--clear-groups")}
                + command;
            command.prepend(QStringLiteral("setpriv"));
        }
        // The first entry becomes the program and the rest become its arguments.
        m_process.setProgram(command.takeFirst());
        m_process.setArguments(command);
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start();

        // Tries to connect about every 100 ms for up to 15 s. A connection means cupsd is ready,
        // and the constructor returns with no problem set; if cupsd exits first, the loop stops
        // early.
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(500))
                return;
            if (m_process.state() == QProcess::NotRunning)
                break;
            QThread::msleep(100);
        }
        // Reached on timeout or early exit. The log lives in the temporary folder, so it can be
        // read only while this object exists.
        m_problem = QStringLiteral("cupsd did not start; see ") + root + QStringLiteral("/log/error_log");
    }

    // Same stop sequence as the simulator's: terminate, a 5 s grace period, then kill.
    ~PrivateCupsd()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }

    [[nodiscard]] QString problem() const { return m_problem; }
    // The same text is passed to lpadmin as CUPS_SERVER and is used by tests for libcups.
    [[nodiscard]] QString server() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    [[nodiscard]] QString folder() const { return m_dir.path(); }

    // lpadmin against this scheduler; returns its error output when it fails.
    QString lpadmin(const QStringList &arguments) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CUPS_SERVER"), server());
        process.setProcessEnvironment(environment);
        process.start(m_lpadmin, arguments);
        process.waitForFinished(15000);
        return process.exitCode() == 0 ? QString() : QString::fromLocal8Bit(process.readAllStandardError());
    }

private:
    void writeFile(const QString &name, const QByteArray &data) const
    {
        QFile file(m_dir.path() + QLatin1Char('/') + name);
        if (file.open(QIODevice::WriteOnly))
            file.write(data);
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_lpadmin;
    QString m_problem;
    // Stays 0 when the programs are missing.
    quint16 m_port = 0;
};
