#include "SingleInstance.h"

#include <QLocalSocket>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace kivo::host {
namespace {
// One message is one line of UTF-8; links are short, so anything longer is not ours.
constexpr qint64 kMaxMessage = 8192;
} // namespace

QString SingleInstance::defaultName()
{
#ifdef Q_OS_UNIX
    return QStringLiteral("kivo-merchant-%1").arg(::getuid());
#else
    return QStringLiteral("kivo-merchant-%1").arg(qEnvironmentVariable("USERNAME"));
#endif
}

SingleInstance::SingleInstance(QString name, QObject *parent)
    : QObject(parent)
    , m_name(std::move(name))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

bool SingleInstance::forward(const QString &name, const QString &message, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(message.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen()
{
    // Ask first: a listen with access options replaces the socket file even while another instance
    // serves it. Someone answers: that instance receives the links. Nobody: any socket left is stale.
    QLocalSocket probe;
    probe.connectToServer(m_name);
    if (probe.waitForConnected(500)) {
        probe.abort();
        return false;
    }
    QLocalServer::removeServer(m_name);
    return m_server.listen(m_name);
}

void SingleInstance::accept()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                const QByteArray line = socket->readLine(kMaxMessage).trimmed();
                if (!line.isEmpty())
                    emit received(QString::fromUtf8(line));
            }
            if (socket->bytesAvailable() > kMaxMessage)
                socket->abort();
        });
    }
}

} // namespace kivo::host
