#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

namespace kivo {

// A backend failure as every service reports it: a message, the service's code and the HTTP status
// (0 when the request never got an answer).
struct BackendError
{
    QString message;
    QString code;
    int status = 0;
    QJsonValue details;
    QJsonValue hint;

    [[nodiscard]] QJsonObject toJson() const;
};

// The client's answer: `data` and `error`, never a thrown exception; `count` only when one was asked for.
struct BackendResult
{
    QJsonValue data = QJsonValue::Null;
    std::optional<BackendError> error;
    std::optional<qint64> count;
    int status = 0;

    [[nodiscard]] bool ok() const { return !error.has_value(); }
    [[nodiscard]] QString errorMessage() const { return error ? error->message : QString(); }

    [[nodiscard]] static BackendResult failure(QString message, int status = 0, QString code = {});
};

struct HttpRequest
{
    QByteArray method = QByteArrayLiteral("GET");
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool hasBody = false;

    void setHeader(const QByteArray &name, const QByteArray &value);
};

struct HttpResponse
{
    int status = 0;               // 0: no HTTP answer at all
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QString transportError;       // set when status is 0

    [[nodiscard]] QByteArray header(const QByteArray &name) const;
    [[nodiscard]] bool isSuccess() const { return status >= 200 && status < 300; }
};

} // namespace kivo
