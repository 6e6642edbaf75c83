/*
 * Makes blocking HTTP calls from worker threads by running a local event loop around a
 * thread-local QNetworkAccessManager until the reply finishes or the transfer timeout fires.
 */
#include "OutboundHttp.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

namespace kivo::backend {

QJsonObject OutboundReply::object() const
{
    return QJsonDocument::fromJson(body).object();
}

OutboundReply outboundRequest(const QByteArray &method, const QString &url, const QByteArray &body,
                              const QList<QPair<QByteArray, QByteArray>> &headers, int timeoutMs)
{
    // One manager per worker thread: it must live on the thread whose event loop drives it.
    thread_local std::unique_ptr<QNetworkAccessManager> manager;
    if (!manager)
        manager = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request{QUrl(url)};
    // Redirects are not followed, so a 3xx comes back as the status.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    for (const auto &[k, v] : headers)
        request.setRawHeader(k, v);
    QNetworkReply *reply = manager->sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished emitted finished before the connect, so the loop would
    // never quit.
    if (!reply->isFinished())
        loop.exec();
    OutboundReply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    // No HTTP status attribute means no answer arrived; the error text explains why.
    if (out.status == 0)
        out.transportError = reply->errorString();
    delete reply;
    return out;
}

} // namespace kivo::backend
