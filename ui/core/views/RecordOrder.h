#pragma once

#include "store/StoreTypes.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <limits>
#include <optional>

namespace kivo {
class LocalStore;
}

// Filters and orderings the data views apply in memory to one merchant's rows.
namespace kivo::views {

// A numeric sort key: a number, or text holding one; anything else counts as 0.
[[nodiscard]] double numberKey(const QJsonObject &record, const QString &field);

// An ISO-8601 timestamp as epoch milliseconds; nullopt when missing or unreadable.
[[nodiscard]] std::optional<qint64> instantOf(const QJsonObject &record, const QString &field);

// As instantOf, with a missing or unreadable time counting as the earliest.
[[nodiscard]] qint64 instantKey(const QJsonObject &record, const QString &field);

// `is_active` is anything but false.
[[nodiscard]] bool isActive(const QJsonObject &record);

// `deleted_at` is missing, null or empty.
[[nodiscard]] bool isNotDeleted(const QJsonObject &record);

// The merchant's rows of a local table whose `is_active` is not false, re-read through `held`.
[[nodiscard]] StoreResult<QList<QJsonObject>> activeMerchantRows(
    LocalStore &local, const QString &table, const QString &merchantId, HeldRows &held);

// Stable sort by a numeric field, ascending.
void sortByNumber(QList<QJsonObject> &records, const QString &field);

} // namespace kivo::views
