/*
 * Calls a server function over HTTP with a freshly refreshed access token and maps the reply into
 * an EdgeResult. The `DirectReply` mode decides how a success body becomes data and where an error
 * message is taken from.
 */
#include "data/DataService.h"

#include "client/AuthClient.h"

#include <kivo/Json.h>

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcEdge, "kivo.functions")

QString serverError(int status)
{
    // For example status 502 gives "Server error (502)".
    return QStringLiteral("Server error (") + QString::number(status) + QLatin1Char(')');
}
} // namespace

QCoro::Task<EdgeResult> DataService::invokeFunctionDirect(QString name, QString subPath, QJsonValue body, DirectReply reply)
{
    QPointer<DataService> self(this);
    const QString label = QStringLiteral("[%1%2]").arg(name, subPath);

    // A fresh token, so the function sees the user's current app_metadata.
    const AuthResult refreshed = co_await m_client.auth().refreshSession();
    if (!self)
        co_return EdgeResult{false, QJsonValue::Null, QStringLiteral("Data service closed"), 0, true};
    if (refreshed.error)
        qCWarning(lcEdge).noquote() << label << "Token refresh failed:" << refreshed.error->message;
    const QString token = refreshed.session.value(QStringLiteral("access_token")).toString();
    qCDebug(lcEdge).noquote() << label << "token present:" << !token.isEmpty() << "length:" << token.size();
    if (token.isEmpty()) {
        qCWarning(lcEdge).noquote() << label << "no access token; not calling";
        co_return EdgeResult{false, QJsonValue::Null, QStringLiteral("User not authenticated (missing token)"), 0, false};
    }

    HttpRequest request;
    request.method = "POST";
    // For example name "orders" with subPath "/refund" posts to "/functions/v1/orders/refund".
    request.url = m_client.endpoint(QStringLiteral("/functions/v1/") + name + subPath);
    request.setHeader("Content-Type", "application/json");
    request.setHeader("apikey", m_client.options().anonKey.toUtf8());
    request.setHeader("Authorization", "Bearer " + token.toUtf8());
    // An absent body is sent as an empty JSON object.
    request.body = json::compact(body.isUndefined() ? QJsonValue(QJsonObject()) : body);
    request.hasBody = true;
    const HttpResponse response = co_await m_client.send(std::move(request));

    EdgeResult result;
    result.status = response.status;
    // Status 0 means no HTTP answer arrived. The transport's message is used, with "Fetch failed"
    // when it gave none.
    if (response.status == 0) {
        result.transportFailed = true;
        result.error = response.transportError.isEmpty() ? QStringLiteral("Fetch failed") : response.transportError;
        qCWarning(lcEdge).noquote() << label << "request failed:" << result.error;
        co_return result;
    }
    const QString text = QString::fromUtf8(response.body);
    const auto parsed = json::parse(response.body);
    const QJsonObject object = parsed && parsed->isObject() ? parsed->toObject() : QJsonObject();
    if (response.isSuccess()) {
        result.success = true;
        // In Json mode a null or unparsable success body becomes an empty object. The other modes
        // turn a blank or unparsable body into null.
        if (reply == DirectReply::Json)
            result.data = parsed && !parsed->isNull() ? *parsed : QJsonValue(QJsonObject());
        else
            result.data = parsed && !text.trimmed().isEmpty() ? *parsed : QJsonValue(QJsonValue::Null);
        qCDebug(lcEdge).noquote() << label << "status" << response.status;
        co_return result;
    }
    // Only the first 500 characters of the body are logged.
    qCWarning(lcEdge).noquote() << label << "status" << response.status << "body:" << text.left(500);
    QString error = json::toText(object.value(QStringLiteral("error")));
    // Only TextThenJson falls back to `message` and then to the raw trimmed body. The other modes
    // use `error` or the generic status text.
    if (reply == DirectReply::TextThenJson) {
        if (error.isEmpty())
            error = json::toText(object.value(QStringLiteral("message")));
        if (error.isEmpty())
            error = text.trimmed();
    }
    result.error = error.isEmpty() ? serverError(response.status) : error;
    co_return result;
}

} // namespace kivo
