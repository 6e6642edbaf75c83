/*
 * Drives one gateway WebSocket from connect to close. The client must send
 * {"type":"auth","token":…} within the gateway's auth timeout. The token is verified with the
 * gateway's JWT secret, and an authenticated user with a UUID merchant_id is subscribed to that
 * merchant until the token expires. refuse() is the single exit for auth failures: it sends
 * AUTH_ERROR, unsubscribes and closes the socket, after which m_closing blocks all further sends
 * and handling. The session deletes itself once the socket disconnects.
 */
#include "GatewaySession.h"

#include "Gateway.h"
#include "kivo/Jwt.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QWebSocket>

namespace kivo::backend {
namespace {

// Close code sent with every refusal; the WebSocket protocol leaves codes from 4000 up to
// applications.
constexpr auto kAuthRejected = static_cast<QWebSocketProtocol::CloseCode>(4001);

} // namespace

GatewaySession::GatewaySession(std::unique_ptr<QWebSocket> socket, Gateway &gateway)
    : QObject(&gateway)
    , m_socket(std::move(socket))
    , m_gateway(gateway)
{
    // The unique_ptr owns the socket, so it must have no Qt parent that would delete it a second
    // time.
    m_socket->setParent(nullptr);
    // Messages and frames above maxMessageBytes are refused by QWebSocket before onText sees them.
    m_socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(gateway.options().maxMessageBytes));
    m_socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(gateway.options().maxMessageBytes));
    connect(m_socket.get(), &QWebSocket::textMessageReceived, this, &GatewaySession::onText);
    // Binary frames get an error reply but leave the connection open.
    connect(m_socket.get(), &QWebSocket::binaryMessageReceived, this, [this] {
        reply({{QStringLiteral("type"), QStringLiteral("ERROR")},
               {QStringLiteral("message"), QStringLiteral("Binary frames are not supported")}});
    });
    // Unsubscribes before the deferred delete, so no message is routed to a closed socket in the
    // meantime.
    connect(m_socket.get(), &QWebSocket::disconnected, this, [this] {
        m_gateway.unsubscribe(this);
        deleteLater();
    });

    m_authDeadline.setSingleShot(true);
    connect(&m_authDeadline, &QTimer::timeout, this, [this] {
        // Refuses only a session that has not authenticated by the deadline.
        if (m_merchantId.isEmpty())
            refuse(QStringLiteral("Authentication timeout"));
    });
    m_authDeadline.start(gateway.options().authTimeoutMs);

    m_tokenExpiry.setSingleShot(true);
    connect(&m_tokenExpiry, &QTimer::timeout, this, [this] { refuse(QStringLiteral("Token expired")); });
}

GatewaySession::~GatewaySession()
{
    // Unsubscribes on every destruction path. Signals from the socket to this session are cut, so
    // any the socket emits while its member is destroyed after this body cannot reach a
    // half-destroyed session.
    m_gateway.unsubscribe(this);
    if (m_socket)
        m_socket->disconnect(this);
}

void GatewaySession::send(const QString &text)
{
    // Text is dropped silently once closing or when the socket is not connected.
    if (!m_closing && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->sendTextMessage(text);
}

void GatewaySession::reply(const QJsonObject &message)
{
    send(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void GatewaySession::refuse(const QString &message)
{
    if (m_closing)
        return;
    // The reply goes out before m_closing is set, because send drops everything afterwards; the
    // guard above makes repeated refusals do nothing.
    reply({{QStringLiteral("type"), QStringLiteral("AUTH_ERROR")}, {QStringLiteral("message"), message}});
    m_closing = true;
    m_gateway.unsubscribe(this);
    m_merchantId.clear();
    m_authDeadline.stop();
    m_tokenExpiry.stop();
    m_socket->close(kAuthRejected, message);
}

void GatewaySession::onText(const QString &text)
{
    if (m_closing)
        return;
    if (text == QStringLiteral("ping")) {
        // A bare "ping" is answered directly, before or after auth, without JSON parsing.
        m_socket->sendTextMessage(QStringLiteral("pong"));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        reply({{QStringLiteral("type"), QStringLiteral("ERROR")}, {QStringLiteral("message"), QStringLiteral("Invalid message")}});
        return;
    }
    const QJsonObject message = doc.object();
    // Only auth messages are handled; any other type gets an error, even on an authenticated
    // session.
    if (message.value(QStringLiteral("type")) == QStringLiteral("auth")) {
        authenticate(message.value(QStringLiteral("token")));
        return;
    }
    reply({{QStringLiteral("type"), QStringLiteral("ERROR")}, {QStringLiteral("message"), QStringLiteral("Unknown message type")}});
}

void GatewaySession::authenticate(const QJsonValue &token)
{
    if (!token.isString() || token.toString().isEmpty()) {
        refuse(QStringLiteral("Missing token"));
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto verified = kivo::jwt::verify(token.toString(), m_gateway.jwtSecret(), now);
    if (!verified.ok()) {
        refuse(verified.error == kivo::jwt::VerifyError::Expired ? QStringLiteral("Token expired")
                                                                 : QStringLiteral("Invalid token"));
        return;
    }
    const QJsonObject &claims = verified.claims;
    const QString merchantId = claims.value(QStringLiteral("app_metadata")).toObject().value(QStringLiteral("merchant_id")).toString();
    // Requires the authenticated role and a 36-character merchant_id that parses as a UUID.
    if (claims.value(QStringLiteral("role")).toString() != QStringLiteral("authenticated") || merchantId.size() != 36
        || QUuid::fromString(merchantId).isNull()) {
        refuse(QStringLiteral("No store for this account"));
        return;
    }
    m_authDeadline.stop();
    // Lower-cased so the same merchant always subscribes under one spelling.
    m_merchantId = merchantId.toLower();
    m_gateway.subscribe(this, m_merchantId);
    // The socket hears its merchant only while the token it showed is valid; a re-auth extends that.
    const QJsonValue exp = claims.value(QStringLiteral("exp"));
    if (exp.isDouble()) {
        const qint64 left = static_cast<qint64>(exp.toDouble()) - now;
        // The timer gets exp − now seconds, clamped to 0..86400, in ms: a token valid for 90 more
        // seconds gives 90000 ms, and one valid for two days is cut to 86400000 ms, which still
        // fits an int.
        m_tokenExpiry.start(static_cast<int>(std::clamp<qint64>(left, 0, 24 * 3600) * 1000));
    } else {
        m_tokenExpiry.stop();
    }
    reply({{QStringLiteral("type"), QStringLiteral("CONNECTED")}, {QStringLiteral("merchant_id"), m_merchantId}});
}

} // namespace kivo::backend
