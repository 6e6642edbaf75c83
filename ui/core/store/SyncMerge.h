#pragma once

#include "store/StoreTypes.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace kivo {
class LocalStore;
}

namespace kivo::sync {

inline const QString kSynced = QStringLiteral("SYNCED");
inline const QString kPendingUpdate = QStringLiteral("PENDING_UPDATE");

struct MergeOutcome
{
    int written = 0;
    int deleted = 0;
    int kept = 0; // local rows that won over the fetched ones
    QString error; // a local-store failure; nothing was written then

    [[nodiscard]] bool ok() const { return error.isEmpty(); }
};

// Bulk merge of fetched rows into a non-order table: deleted or inactive rows go, older rows are
// skipped, everything else replaces the local row whole. One read, one write transaction.
[[nodiscard]] MergeOutcome mergeBase(LocalStore &store, const QString &table, const QList<QJsonObject> &rows);

// Orders: a local change not yet synced survives while it is newer than the fetched row; otherwise
// the fetched row is stored as synced.
[[nodiscard]] MergeOutcome mergeOrders(LocalStore &store, const QList<QJsonObject> &rows);

// One record after a backend write or a live message (non-order tables). Service requests are
// deleted only by `deleted_at`.
[[nodiscard]] MergeOutcome mergeSingle(LocalStore &store, const QString &table, const QJsonObject &record);
[[nodiscard]] MergeOutcome mergeSingleOrder(LocalStore &store, const QJsonObject &order);

// Stores an order as the backend has it, whatever the local copy says: used when the backend
// refused a queued change, so the refused local state does not linger.
[[nodiscard]] MergeOutcome restoreOrder(LocalStore &store, QJsonObject order);

// The greatest `updated_at` text among the rows, deleted and inactive ones included.
[[nodiscard]] std::optional<QString> newestUpdatedAt(const QList<QJsonObject> &rows);

// The local `id` of a fetched row, or empty when it has none.
[[nodiscard]] QString rowId(const QJsonObject &row);

// Service requests arrive with their table embedded; the local row carries `table_number` itself.
[[nodiscard]] QJsonObject flattenServiceRequest(QJsonObject row);

[[nodiscard]] QList<QJsonObject> objects(const QJsonArray &rows);

} // namespace kivo::sync
