#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

namespace kivo::backend {

// The answer of an outside service. `status` is 0 when no HTTP answer came (refused, timed out, TLS).
struct OutboundReply
{
    int status = 0;
    QByteArray body;
    QString transportError;

    [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
    [[nodiscard]] QJsonObject object() const;
};

// A blocking HTTP call for worker threads: runs its own event loop until the answer or the timeout.
OutboundReply outboundRequest(const QByteArray &method, const QString &url, const QByteArray &body,
                              const QList<QPair<QByteArray, QByteArray>> &headers, int timeoutMs);

} // namespace kivo::backend
