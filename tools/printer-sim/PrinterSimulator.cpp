/*
 * Turns every TCP connection on the configured loopback ports into a recorded print job. start
 * opens one DescriptorServer per requested port, or in Refuse mode only picks port numbers. Each
 * server passes raw socket descriptors to accept. accept either parks the descriptor unread
 * (Stall) or wraps it in a QTcpSocket whose dynamic properties "port", "received" and "done" hold
 * the per-job state. finishJob, reached on disconnect or at the DropAfter limit, writes the .bin,
 * .txt and .png files and then emits jobRecorded.
 */
#include "PrinterSimulator.h"

#include "EscPosPaper.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

#ifdef _WIN32
#  include <winsock2.h>
#else
#  include <unistd.h>
#endif

namespace {

// Hands each accepted descriptor to the simulator before Qt reads anything from it, so the stall
// mode can keep a connection that is never read.
class DescriptorServer : public QTcpServer
{
public:
    explicit DescriptorServer(std::function<void(quint16, qintptr)> onIncoming) : m_onIncoming(std::move(onIncoming)) {}

protected:
    // The listening port is passed along with the descriptor so the job's file name can record
    // which listener took the connection.
    void incomingConnection(qintptr descriptor) override { m_onIncoming(serverPort(), descriptor); }

private:
    std::function<void(quint16, qintptr)> m_onIncoming;
};

// Used for descriptors that no QTcpSocket owns: stalled ones, and those a socket failed to adopt.
void closeDescriptor(qintptr descriptor)
{
#ifdef _WIN32
    closesocket(SOCKET(descriptor));
#else
    ::close(int(descriptor));
#endif
}

} // namespace

PrinterSimulator::PrinterSimulator(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
}

PrinterSimulator::~PrinterSimulator()
{
    // Stalled connections stay open until the simulator is destroyed.
    for (const qintptr descriptor : std::as_const(m_stalled))
        closeDescriptor(descriptor);
}

QString PrinterSimulator::start()
{
    // Checked before the output folder is created or any port is bound.
    if (!m_options.host.isLoopback())
        return QStringLiteral("only loopback addresses are allowed");
    if (!QDir().mkpath(m_options.outputDir))
        return QStringLiteral("cannot create %1").arg(m_options.outputDir);
    for (const quint16 requested : std::as_const(m_options.ports)) {
        if (m_options.mode == Mode::Refuse) {
            // Reserve nothing: find a free port when asked for any, then leave it unbound.
            quint16 port = requested;
            if (port == 0) {
                // The probe listens on an OS-chosen free port and closes when it goes out of
                // scope. The reported port then has nothing listening on it, so connections are
                // refused.
                QTcpServer probe;
                if (!probe.listen(m_options.host, 0))
                    return probe.errorString();
                port = probe.serverPort();
            }
            m_ports.append(port);
            continue;
        }
        auto server = std::make_unique<DescriptorServer>([this](quint16 port, qintptr descriptor) { accept(port, descriptor); });
        if (!server->listen(m_options.host, requested))
            return QStringLiteral("cannot listen on port %1: %2").arg(requested).arg(server->errorString());
        // Records the actual port, which differs from the requested one when 0 was asked for.
        m_ports.append(server->serverPort());
        m_servers.push_back(std::move(server));
    }
    return {};
}

void PrinterSimulator::accept(quint16 port, qintptr descriptor)
{
    if (m_options.mode == Mode::Stall) {
        // The descriptor is never read, so a sender's data backs up in the socket buffers.
        m_stalled.append(descriptor);
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        closeDescriptor(descriptor);
        socket->deleteLater();
        return;
    }
    // Per-connection state lives in socket properties rather than in a separate map keyed by
    // socket.
    socket->setProperty("port", port);
    socket->setProperty("received", QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        QByteArray received = socket->property("received").toByteArray() + socket->readAll();
        // Once the total reaches the limit, exactly dropAfter bytes are kept. With a limit of 10,
        // reads of 6 and then 8 bytes give 14, truncated to 10. finishJob runs before abort, so if
        // the abort produces a disconnected signal, its call finds "done" set and returns.
        if (m_options.mode == Mode::DropAfter && received.size() >= m_options.dropAfter) {
            received.truncate(m_options.dropAfter);
            socket->setProperty("received", received);
            finishJob(socket);
            socket->abort();
            return;
        }
        socket->setProperty("received", received);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { finishJob(socket); });
}

void PrinterSimulator::finishJob(QTcpSocket *socket)
{
    // finishJob can be reached twice for one socket (drop, then disconnect); the flag makes the
    // job record only once.
    if (socket->property("done").toBool())
        return;
    socket->setProperty("done", true);
    // deleteLater leaves the socket usable for the rest of this call.
    socket->deleteLater();
    const QByteArray bytes = socket->property("received").toByteArray() + socket->readAll();
    const int number = ++m_jobs;
    const quint16 port = quint16(socket->property("port").toUInt());
    // Job numbers count from 1 across all ports. Job 7 on port 9100, for example, is stored as
    // "job-0007-port9100".
    const QString base = QDir(m_options.outputDir).filePath(QStringLiteral("job-%1-port%2").arg(number, 4, 10, QLatin1Char('0')).arg(port));

    const EscPosPaper paper = EscPosPaper::parse(bytes, m_options.encoding);
    const auto writeFile = [](const QString &path, const QByteArray &data) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(data);
    };
    // Every file is complete before the job is announced.
    writeFile(base + QStringLiteral(".bin"), bytes);
    writeFile(base + QStringLiteral(".txt"), paper.transcript().toUtf8());
    paper.render().save(base + QStringLiteral(".png"));
    emit jobRecorded(number, port, bytes.size(), base);
}
