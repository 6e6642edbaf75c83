/*
 * Tests printToNetwork end to end against the simulator process. Each case starts a
 * PrinterSimProcess, sends text to its loopback port, and compares the bytes the simulator saved
 * with TextEncoder's encoding of the same text. Failure cases check exact error texts for
 * malformed addresses, refused and unanswered connections, and a connection dropped partway
 * through. FullBacklogListener provides a local port whose new connections are never completed, so
 * a connect timeout can be produced without any remote host.
 */
#include "NetworkPrinter.h"
#include "PrinterSimProcess.h"
#include "TextEncoder.h"

#include <QFile>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kivo::printers;
using namespace std::chrono_literals;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A loopback listener whose accept queue is full, so a new connection is never answered.
class FullBacklogListener
{
public:
    FullBacklogListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A backlog of 0 makes the accept queue as short as the system allows. On any setup
        // failure m_port stays 0 and m_full false, and the test then skips.
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_listener, 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        // getsockname has filled in the port the system picked for port 0.
        m_port = ntohs(address.sin_port);
        // Connect until one connection stays pending: from then on the queue is full.
        for (int attempt = 0; attempt < 16; ++attempt) {
            // Each client is non-blocking, so connect returns at once, and poll waits up to 200 ms
            // for the handshake to finish. A poll result of 0 means this connection was left
            // pending, so the queue is full. The loop gives up after 16 tries.
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            fcntl(client, F_SETFL, O_NONBLOCK);
            // Every client stays open until destruction, because closing one would free its place
            // in the queue.
            m_clients.push_back(client);
            ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
            pollfd pfd{client, POLLOUT, 0};
            if (::poll(&pfd, 1, 200) == 0) {
                m_full = true;
                return;
            }
        }
    }
    ~FullBacklogListener()
    {
        for (const int client : m_clients)
            ::close(client);
        ::close(m_listener);
    }
    [[nodiscard]] bool full() const { return m_full; }
    [[nodiscard]] quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    std::vector<int> m_clients;
    quint16 m_port = 0;
    bool m_full = false;
};

} // namespace

class NetworkPrinterTest : public QObject
{
    Q_OBJECT

private slots:
    void deliversEncodedBytes_data()
    {
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QStringList>("simArguments");
        const QString ticket = QStringLiteral("\x1b@\x1b" "a\x01\x1d!\x11TABLE # 7\n\x1d!") + QChar(0)
            + QStringLiteral("1 x 宫保鸡丁 €\n\n\n\n\x1dV") + QChar(0);
        QTest::newRow("GBK ticket") << "GBK" << ticket << QStringList();
        QTest::newRow("windows-1252 ticket") << "windows-1252" << ticket << QStringList();
        QTest::newRow("UTF-8 ticket") << "UTF-8" << ticket << QStringList();
        QTest::newRow("empty content sends nothing") << "UTF-8" << QString() << QStringList();
        // With --stall the simulator never reads; the row only checks that printToNetwork still
        // reports success.
        QTest::newRow("printer that never reads") << "UTF-8" << ticket << QStringList{QStringLiteral("--stall")};
    }

    void deliversEncodedBytes()
    {
        QFETCH(QString, encoding);
        QFETCH(QString, content);
        QFETCH(QStringList, simArguments);
        PrinterSimProcess sim(simArguments, encoding);
        QVERIFY2(!sim.port().isEmpty(), "printer simulator did not start");

        const PrintOutcome outcome = printToNetwork(QStringLiteral("127.0.0.1"), sim.port(), content, encoding);
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        // A stalled printer records no job, so nextJob would only sit out its 10 s timeout.
        if (simArguments.contains(QStringLiteral("--stall")))
            return;
        const QString job = sim.nextJob();
        QVERIFY2(!job.isEmpty(), "the simulator recorded no job");
        // The expected bytes come from TextEncoder itself, so this checks that the transport
        // leaves them unchanged, not the encoding tables.
        QCOMPARE(readFile(job + QStringLiteral(".bin")), TextEncoder::forLabel(encoding).encode(content));
    }

    void absentEncodingIsUtf8()
    {
        PrinterSimProcess sim;
        const QString content = QStringLiteral("café");
        QVERIFY(printToNetwork(QStringLiteral("127.0.0.1"), sim.port(), content, std::nullopt).ok);
        QCOMPARE(readFile(sim.nextJob() + QStringLiteral(".bin")), content.toUtf8());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("expected"); // whole text, or prefix when it ends in ": "

        QTest::newRow("leading zeros") << "192.168.001.010" << "9100" << "Invalid address: 192.168.001.010:9100";
        QTest::newRow("empty port") << "127.0.0.1" << "" << "Invalid address: 127.0.0.1:";
        QTest::newRow("empty ip") << "" << "9100" << "Invalid address: :9100";
        QTest::newRow("host name") << "localhost" << "9100" << "Invalid address: localhost:9100";
        QTest::newRow("letters in port") << "127.0.0.1" << "91a0" << "Invalid address: 127.0.0.1:91a0";
        QTest::newRow("port too large") << "127.0.0.1" << "65536" << "Invalid address: 127.0.0.1:65536";
        QTest::newRow("part above 255") << "127.0.0.256" << "9100" << "Invalid address: 127.0.0.256:9100";
        QTest::newRow("three parts") << "127.0.1" << "9100" << "Invalid address: 127.0.1:9100";
        QTest::newRow("IPv6 without brackets") << "::1" << "9100" << "Invalid address: ::1:9100";
        QTest::newRow("refused") << "127.0.0.1" << "refused" << "Connection failed: Connection refused";
        QTest::newRow("bracketed IPv6 parses") << "[::1]" << "refused" << "Connection failed: ";
    }

    void failures()
    {
        QFETCH(QString, ip);
        QFETCH(QString, port);
        QFETCH(QString, expected);
        // An optional, so a simulator runs only for rows that need a live port; it lives until the
        // end of the function.
        std::optional<PrinterSimProcess> sim;
        if (port == QStringLiteral("refused")) {
            sim.emplace(QStringList{QStringLiteral("--refuse")});
            port = sim->port();
        }
        const PrintOutcome outcome = printToNetwork(ip, port, QStringLiteral("x"), QStringLiteral("UTF-8"));
        QVERIFY(!outcome.ok);
        // The bracketed IPv6 row checks only the "Connection failed: " prefix, so any error detail
        // after it passes.
        if (expected.endsWith(QStringLiteral(": ")))
            QVERIFY2(outcome.error.startsWith(expected), qPrintable(outcome.error));
        else
            QCOMPARE(outcome.error, expected);
    }

    void unansweredConnectionTimesOut()
    {
        const FullBacklogListener listener;
        if (!listener.full())
            QSKIP("this system answers every loopback connection; cannot build an unanswered one");
        const PrintOutcome outcome = printToNetwork(QStringLiteral("127.0.0.1"), QString::number(listener.port()),
                                                    QStringLiteral("x"), std::nullopt, NetworkPrintTimings{300ms});
        QCOMPARE(outcome.error, QStringLiteral("Connection failed: connection timed out"));
    }

    void connectionDroppedMidTicketIsAWriteFailure()
    {
        // The simulator is told to drop the connection after 10 bytes; the final check expects
        // exactly those 10 bytes to be recorded.
        PrinterSimProcess sim({QStringLiteral("--drop-after"), QStringLiteral("10")});
        // Far more than the socket buffers hold, so the reset reaches the sender.
        const QString content(32 * 1024 * 1024, QLatin1Char('x'));
        const PrintOutcome outcome = printToNetwork(QStringLiteral("127.0.0.1"), sim.port(), content, std::nullopt);
        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.error.startsWith(QStringLiteral("Write failed: ")), qPrintable(outcome.error));
        // The job is still recorded, holding only the bytes read before the drop.
        QCOMPARE(readFile(sim.nextJob() + QStringLiteral(".bin")), QByteArray(10, 'x'));
    }
};

QTEST_GUILESS_MAIN(NetworkPrinterTest)
#include "tst_network_printer.moc"
