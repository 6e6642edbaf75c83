#pragma once

#include <QJsonValue>
#include <QString>

namespace kivo {

// `data` with an error text; a guard failure has null data and a fixed text.
struct ServiceResult
{
    QJsonValue data = QJsonValue::Null;
    QString error;
    [[nodiscard]] bool ok() const { return error.isEmpty(); }
};

// `success` with an error text, sometimes with data.
struct StatusResult
{
    bool success = false;
    QString error;
    QJsonValue data = QJsonValue::Null;
};

// A direct-style server function answer: the parsed body on success, else the error and the status.
// `transportFailed` marks a request that never got an answer.
struct EdgeResult
{
    bool success = false;
    QJsonValue data = QJsonValue::Null;
    QString error;
    int status = 0;
    bool transportFailed = false;
};

namespace guard {
inline const QString kMissingAuthUserId = QStringLiteral("Missing authUserId");
inline const QString kMissingMerchantId = QStringLiteral("Missing merchantId");
inline const QString kMissingTemplateId = QStringLiteral("Missing templateId");
inline const QString kMissingRequestId = QStringLiteral("Missing requestId");
inline const QString kMissingOrderId = QStringLiteral("Missing orderId");
inline const QString kMissingTableId = QStringLiteral("Missing tableId");
inline const QString kNoItems = QStringLiteral("No items");
inline const QString kMissingOrderItemId = QStringLiteral("Missing orderItemId");
inline const QString kInvalidParams = QStringLiteral("Invalid params");
inline const QString kOrderNotFoundLocally = QStringLiteral("Order not found locally");
// A change that must go through the outgoing queue while the application runs without a local store.
inline const QString kQueueUnavailable = QStringLiteral("Offline queue not available");
} // namespace guard

} // namespace kivo
