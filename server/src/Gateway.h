#pragma once

#include "GatewayFeed.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

class QAbstractHttpServer;
class QHttpServer;
class QWebSocket;

namespace kivo::backend {

struct GatewayOptions
{
    int authTimeoutMs = 10000;          // a socket that has not authenticated by then is closed
    qint64 maxMessageBytes = 64 * 1024; // larger client frames close the socket (1009)

    // KIVO_GATEWAY_AUTH_TIMEOUT_MS overrides the authentication deadline (tests shorten it).
    [[nodiscard]] static GatewayOptions fromEnvironment();
};

class GatewaySession;

// The order gateway at /gateway: WebSocket upgrades arrive through the HTTP server on the same port.
// Sockets authenticate with an access token and then hear the changes of their merchant only.
class Gateway : public QObject
{
    Q_OBJECT

public:
    Gateway(QByteArray jwtSecret, QString databaseUrl, GatewayFeed::CatalogSource catalog, GatewayOptions options,
            QObject *parent = nullptr);
    ~Gateway() override;

    // Takes the WebSocket upgrades of `http` at /gateway and starts the change feed.
    void attach(QHttpServer &http);

    [[nodiscard]] const GatewayOptions &options() const { return m_options; }
    [[nodiscard]] const QByteArray &jwtSecret() const { return m_jwtSecret; }

    void subscribe(GatewaySession *session, const QString &merchantId);
    void unsubscribe(GatewaySession *session);

private:
    void acceptPending(QAbstractHttpServer *http);
    void deliver(const QList<kivo::backend::GatewayMessage> &batch);

    QByteArray m_jwtSecret;
    GatewayOptions m_options;
    QThread m_feedThread;
    GatewayFeed *m_feed = nullptr;
    QHash<QString, QSet<GatewaySession *>> m_byMerchant;
    QHash<GatewaySession *, QString> m_merchantOf;
};

} // namespace kivo::backend
