/*
 * Runs the order gateway, in which a change feed on its own thread emits batches of merchant
 * messages that are queued back to this object's thread and sent to the sessions subscribed to
 * each merchant. WebSocket upgrades from the HTTP server become sessions only on /gateway, and
 * sockets on any other path are closed. Two hashes mirror each other: m_byMerchant finds a
 * merchant's sessions, and m_merchantOf finds a session's single merchant. The feed thread starts
 * only in attach, and the destructor stops the feed before the thread quits.
 */
#include "Gateway.h"

#include "GatewaySession.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

namespace kivo::backend {

GatewayOptions GatewayOptions::fromEnvironment()
{
    GatewayOptions options;
    bool ok = false;
    // A missing, non-numeric, zero or negative value leaves the default deadline of 10000 ms.
    const int timeout = qEnvironmentVariableIntValue("KIVO_GATEWAY_AUTH_TIMEOUT_MS", &ok);
    if (ok && timeout > 0)
        options.authTimeoutMs = timeout;
    return options;
}

Gateway::Gateway(QByteArray jwtSecret, QString databaseUrl, GatewayFeed::CatalogSource catalog, GatewayOptions options,
                 QObject *parent)
    : QObject(parent)
    , m_jwtSecret(std::move(jwtSecret))
    , m_options(options)
{
    m_feedThread.setObjectName(QStringLiteral("gateway-feed"));
    m_feed = new GatewayFeed(std::move(databaseUrl), std::move(catalog));
    m_feed->moveToThread(&m_feedThread);
    // The feed is deleted on its own thread once that thread's loop ends; if the thread never
    // started, the destructor deletes the feed directly.
    connect(&m_feedThread, &QThread::finished, m_feed, &QObject::deleteLater);
    connect(m_feed, &GatewayFeed::messages, this, &Gateway::deliver, Qt::QueuedConnection);
}

Gateway::~Gateway()
{
    if (m_feedThread.isRunning()) {
        // Blocks until stop has run on the feed thread, so it must not be called from that thread.
        QMetaObject::invokeMethod(m_feed, &GatewayFeed::stop, Qt::BlockingQueuedConnection);
        m_feedThread.quit();
        m_feedThread.wait();
    } else {
        delete m_feed;
    }
    // Sessions unsubscribe in their destructors, so they go while the maps still exist.
    qDeleteAll(findChildren<GatewaySession *>(Qt::FindDirectChildrenOnly));
}

void Gateway::attach(QHttpServer &http)
{
    // The HTTP server hands a WebSocket upgrade over only when a route claims the request; the route itself
    // must then write nothing. A plain request to the gateway is told to upgrade.
    http.route(QStringLiteral("/gateway"), [](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        // A matching Upgrade header, such as "WebSocket", returns without writing, which leaves
        // the request to the upgrade path.
        if (request.value(QByteArrayLiteral("upgrade")).compare(QByteArrayLiteral("websocket"), Qt::CaseInsensitive) == 0)
            return;
        responder.write(QJsonDocument(QJsonObject{{QStringLiteral("message"), QStringLiteral("Upgrade Required")}}),
                        QHttpServerResponder::StatusCode::UpgradeRequired);
    });
    connect(&http, &QAbstractHttpServer::newWebSocketConnection, this, [this, server = &http] { acceptPending(server); });
    m_feedThread.start();
    QMetaObject::invokeMethod(m_feed, &GatewayFeed::start, Qt::QueuedConnection);
}

void Gateway::acceptPending(QAbstractHttpServer *http)
{
    while (http->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = http->nextPendingWebSocketConnection();
        // A null socket ends the loop rather than spinning while the pending flag stays set.
        if (!socket)
            break;
        const QString path = socket->requestUrl().path();
        if (path != QStringLiteral("/gateway") && path != QStringLiteral("/gateway/")) {
            // The HTTP server hands over every upgrade; only the gateway path speaks WebSocket.
            QWebSocket *raw = socket.release();
            connect(raw, &QWebSocket::disconnected, raw, &QObject::deleteLater);
            raw->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Not found"));
            continue;
        }
        new GatewaySession(std::move(socket), *this);
    }
}

void Gateway::subscribe(GatewaySession *session, const QString &merchantId)
{
    // Resubscribing moves the session, so it is never in two merchants' sets at once.
    unsubscribe(session);
    m_byMerchant[merchantId].insert(session);
    m_merchantOf.insert(session, merchantId);
}

void Gateway::unsubscribe(GatewaySession *session)
{
    const auto it = m_merchantOf.constFind(session);
    if (it == m_merchantOf.constEnd())
        return;
    auto sessions = m_byMerchant.find(*it);
    if (sessions != m_byMerchant.end()) {
        sessions->remove(session);
        // Empty sets are dropped, so m_byMerchant holds only merchants that have listeners.
        if (sessions->isEmpty())
            m_byMerchant.erase(sessions);
    }
    m_merchantOf.erase(it);
}

void Gateway::deliver(const QList<GatewayMessage> &batch)
{
    for (const auto &message : batch) {
        const auto it = m_byMerchant.constFind(message.merchantId);
        if (it == m_byMerchant.constEnd())
            continue;
        // Copy: a failed send may close a socket and change the set while we walk it.
        const QSet<GatewaySession *> sessions = *it;
        const QString text = QString::fromUtf8(message.text);
        for (GatewaySession *session : sessions)
            if (m_merchantOf.contains(session))
                session->send(text);
    }
}

} // namespace kivo::backend
