/*
 * Helpers for the shared request, response and error types: error serialisation, a one-line
 * failure builder, and case-insensitive header lookup and replacement over the ordered header
 * lists.
 */
#include "client/BackendTypes.h"

namespace kivo {

QJsonObject BackendError::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("message"), message);
    // An empty code and undefined details or hint become explicit JSON null, so all five keys are
    // always present.
    object.insert(QStringLiteral("code"), code.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(code));
    object.insert(QStringLiteral("status"), status);
    object.insert(QStringLiteral("details"), details.isUndefined() ? QJsonValue(QJsonValue::Null) : details);
    object.insert(QStringLiteral("hint"), hint.isUndefined() ? QJsonValue(QJsonValue::Null) : hint);
    return object;
}

BackendResult BackendResult::failure(QString message, int status, QString code)
{
    BackendResult result;
    result.status = status;
    result.error = BackendError{std::move(message), std::move(code), status, QJsonValue::Null, QJsonValue::Null};
    return result;
}

void HttpRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    // Names match case-insensitively; an existing header keeps its place and takes the new value,
    // so setting "content-type" after "Content-Type" leaves one entry.
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray HttpResponse::header(const QByteArray &name) const
{
    // Returns the first match, or an empty array when the header is absent.
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

} // namespace kivo
