/*
 * Turns JSON fields into sort keys and visibility tests for view rows: numbers or numeric text
 * become doubles, ISO-8601 text becomes epoch milliseconds, and is_active and deleted_at decide
 * whether a row counts. activeMerchantRows reruns a merchant_id query through held rows and keeps
 * the active ones.
 */
#include "views/RecordOrder.h"

#include "store/LocalStore.h"

#include <algorithm>
#include <cmath>
#include <kivo/Iso8601.h>

namespace kivo::views {

double numberKey(const QJsonObject &record, const QString &field)
{
    const QJsonValue value = record.value(field);
    double number = 0;
    if (value.isDouble()) {
        number = value.toDouble();
    } else if (value.isString()) {
        bool ok = false;
        number = value.toString().trimmed().toDouble(&ok);
        // For example " 12.5 " gives 12.5 and "abc" gives 0.
        if (!ok)
            number = 0;
    }
    // NaN and infinities also count as 0, so stable_sort always compares plain numbers.
    return std::isfinite(number) ? number : 0;
}

std::optional<qint64> instantOf(const QJsonObject &record, const QString &field)
{
    const QJsonValue value = record.value(field);
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return iso8601::toEpochMs(value.toString());
}

qint64 instantKey(const QJsonObject &record, const QString &field)
{
    // The lowest value puts timeless rows first in ascending sorts and last in descending ones.
    return instantOf(record, field).value_or(std::numeric_limits<qint64>::min());
}

bool isActive(const QJsonObject &record)
{
    const QJsonValue value = record.value(QStringLiteral("is_active"));
    // Only a JSON false excludes a row; missing, null or the text "false" count as active.
    return !(value.isBool() && !value.toBool());
}

bool isNotDeleted(const QJsonObject &record)
{
    const QJsonValue value = record.value(QStringLiteral("deleted_at"));
    // Any non-empty string or other value type counts as deleted.
    return value.isUndefined() || value.isNull() || (value.isString() && value.toString().isEmpty());
}

void sortByNumber(QList<QJsonObject> &records, const QString &field)
{
    std::stable_sort(records.begin(), records.end(),
        [&field](const QJsonObject &a, const QJsonObject &b) { return numberKey(a, field) < numberKey(b, field); });
}

StoreResult<QList<QJsonObject>> activeMerchantRows(
    LocalStore &local, const QString &table, const QString &merchantId, HeldRows &held)
{
    StoreQuery query { table, {}, {}, false, -1, 0 };
    query.equal(QStringLiteral("merchant_id"), merchantId);
    auto rows = local.rerun(query, held);
    if (!rows.ok())
        return rows;
    QList<QJsonObject> active;
    active.reserve(rows.value.size());
    for (const QJsonObject &row : std::as_const(rows.value)) {
        if (isActive(row))
            active.append(row);
    }
    return { active, {} };
}

} // namespace kivo::views
