#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QWebSocket;

namespace kivo::backend {

class Gateway;

// One client socket of the gateway: its authentication state and the frames it sends.
class GatewaySession : public QObject
{
    Q_OBJECT

public:
    GatewaySession(std::unique_ptr<QWebSocket> socket, Gateway &gateway);
    ~GatewaySession() override;

    void send(const QString &text);

private:
    void onText(const QString &text);
    void authenticate(const QJsonValue &token);
    void refuse(const QString &message);
    void reply(const QJsonObject &message);

    std::unique_ptr<QWebSocket> m_socket;
    Gateway &m_gateway;
    QTimer m_authDeadline;
    QTimer m_tokenExpiry;
    QString m_merchantId;
    bool m_closing = false;
};

} // namespace kivo::backend
