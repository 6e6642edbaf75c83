#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kivo::sync {

// One read of a backend table for the down-sync.
struct RemoteQuery
{
    QString table; // backend table, e.g. "modifier_options"
    QString select = QStringLiteral("*"); // with embedded relations, e.g. "*, order_items(*)"
    QString merchantId; // `merchant_id` equal, when set
    std::optional<QString> updatedAfter; // `updated_at` greater than, when set
    QString inColumn; // `inColumn` in `inValues`, when set
    QStringList inValues;
};

struct RemoteError
{
    QString message;
    QString code; // the service's code, e.g. "PGRST202"
    int status = 0; // HTTP status; 0 when no answer came (offline, time-out)
};

struct RemoteRows
{
    QList<QJsonObject> rows;
    std::optional<RemoteError> error;
};

struct RemoteCallResult
{
    QJsonValue data;
    std::optional<RemoteError> error;
};

// What the synchronisation needs of the backend. The application implements it over the backend
// client; tests over a scripted fake.
class RemoteSource
{
public:
    virtual ~RemoteSource() = default;
    [[nodiscard]] virtual bool isOnline() const = 0;
    [[nodiscard]] virtual QCoro::Task<RemoteRows> fetch(RemoteQuery query) = 0;
    [[nodiscard]] virtual QCoro::Task<RemoteCallResult> rpc(QString name, QJsonObject args) = 0;
};

} // namespace kivo::sync
