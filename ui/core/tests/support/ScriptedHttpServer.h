#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

namespace kivo::testing {

// A real HTTP/1.1 server on 127.0.0.1 that answers from a script and records every request, so
// tests can check exactly what a client put on the wire.
class ScriptedHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QString path;       // decoded
        QString rawQuery;   // as sent
        QUrlQuery query;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;

        [[nodiscard]] QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
        [[nodiscard]] QString queryValue(const QString &key) const { return query.queryItemValue(key, QUrl::FullyDecoded); }
        [[nodiscard]] QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;

        static Response json(int status, const QJsonValue &value);
        static Response empty(int status);
    };

    using Handler = std::function<Response(const Request &)>;

    explicit ScriptedHttpServer(QObject *parent = nullptr);

    [[nodiscard]] QString baseUrl() const;
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

    // The first route whose method and path match answers; unmatched requests get 404.
    void on(const QByteArray &method, const QString &path, Handler handler);
    void clearRoutes() { m_routes.clear(); }

    [[nodiscard]] const QList<Request> &requests() const { return m_requests; }
    [[nodiscard]] QList<Request> requestsTo(const QString &path) const;
    void clearRequests() { m_requests.clear(); }

    // Stops answering: later connections are refused.
    void close() { m_server.close(); }

signals:
    void requestReceived();

private:
    void serve(QTcpSocket *socket);

    QTcpServer m_server;
    QList<QPair<QPair<QByteArray, QString>, Handler>> m_routes;
    QList<Request> m_requests;
};

} // namespace kivo::testing
