/*
 * A small HTTP/1.1 server for tests, listening on a loopback port that the system picks. Bytes
 * from each connection gather in a property on the socket until a whole request has arrived. Each
 * request is parsed into a Request and matched against the routes registered with on(), by exact
 * method and decoded path. The server answers with keep-alive responses, records every complete
 * request for requestsTo, and announces it through requestReceived.
 */
#include "ScriptedHttpServer.h"

#include <kivo/Json.h>

#include <QTcpSocket>

namespace kivo::testing {

namespace {
QByteArray reason(int status)
{
    // Unknown codes get the word "Status", so the status line stays well formed.
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
    }
}
} // namespace

ScriptedHttpServer::Response ScriptedHttpServer::Response::json(int status, const QJsonValue &value)
{
    Response response;
    response.status = status;
    // Content-Length is not set here; serve adds it to every response.
    response.body = kivo::json::compact(value);
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    return response;
}

ScriptedHttpServer::Response ScriptedHttpServer::Response::empty(int status)
{
    Response response;
    response.status = status;
    return response;
}

ScriptedHttpServer::ScriptedHttpServer(QObject *parent)
    : QObject(parent)
{
    // Port 0 makes the system choose a free port, which baseUrl reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            // Sockets are parented to the server, so they are destroyed with it even when a client
            // never disconnects.
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString ScriptedHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

void ScriptedHttpServer::on(const QByteArray &method, const QString &path, Handler handler)
{
    // Routes are appended, and serve stops at the first match, so registering the same route again
    // does not replace the earlier handler.
    m_routes.append({{method, path}, std::move(handler)});
}

QList<ScriptedHttpServer::Request> ScriptedHttpServer::requestsTo(const QString &path) const
{
    QList<Request> matching;
    for (const Request &request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

void ScriptedHttpServer::serve(QTcpSocket *socket)
{
    // Requests are buffered on the socket until headers and the whole body are in.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    // Loops so that several requests that arrive together are each answered. It breaks to wait for
    // more data whenever a request is incomplete.
    for (;;) {
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            break;
        // Lines are split on the newline and trimmed later, which removes the trailing carriage
        // return.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const int question = target.indexOf('?');
        // The path is percent-decoded for route matching, while the query is kept raw and also
        // parsed.
        request.path = QUrl::fromPercentEncoding(question < 0 ? target : target.left(question));
        request.rawQuery = question < 0 ? QString() : QString::fromLatin1(target.mid(question + 1));
        request.query = QUrlQuery(request.rawQuery);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            // Header names are lowercased, and lines without a name before the colon are skipped.
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // A missing Content-Length means no body. For example, with headerEnd at 100 and a length
        // of 20, the request is complete only once 124 bytes are buffered.
        const int length = request.headers.value("content-length", "0").toInt();
        if (buffer.size() < headerEnd + 4 + length)
            break;
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);

        // A request that matches no route gets a 404 with a JSON message.
        Response response = Response::json(404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no route")}});
        for (const auto &route : m_routes) {
            if (route.first.first == request.method && route.first.second == request.path) {
                response = route.second(request);
                break;
            }
        }
        // A request is recorded only after its handler has run, so a handler sees the earlier
        // requests but not its own.
        m_requests.append(request);

        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
        for (const auto &[name, value] : response.headers)
            out += name + ": " + value + "\r\n";
        // The length always comes from the body, including for HEAD, where the body itself is left
        // out.
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        out += "Connection: keep-alive\r\n\r\n";
        if (request.method != "HEAD")
            out += response.body;
        socket->write(out);
        emit requestReceived();
    }
    socket->setProperty("buffer", buffer);
}

} // namespace kivo::testing
