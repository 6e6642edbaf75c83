/*
 * Merges rows fetched from the backend into the local store, one table at a time. Each bulk merge
 * first drops rows that have no id, then reads only the local stamps for the remaining ids in a
 * single call. It then decides row by row whether to write, delete or keep the local copy, and
 * hands one WriteBatch to commit. Base tables compare `updated_at` as text. Orders compare parsed
 * epoch milliseconds and protect only local rows whose `sync_status` is not synced. The
 * single-record helpers follow the same rules for one row.
 */
#include "store/SyncMerge.h"

#include "kivo/Iso8601.h"
#include "kivo/Json.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"

#include <QHash>
#include <QJsonArray>

namespace kivo::sync {
namespace {

// A missing, null or non-string stamp reads as empty, and an empty stamp never makes a row lose a
// comparison.
QString updatedAtText(const QJsonObject &row)
{
    const QJsonValue value = row.value(QStringLiteral("updated_at"));
    return value.isString() ? value.toString() : QString();
}

// A row is removed when `deleted_at` is a non-empty string or any present, non-null, non-string
// value. With activeFlagCounts, an explicit `is_active` false also removes it, but a missing or
// non-bool flag does not. For example, `deleted_at` "" with `is_active` false is removed only when
// activeFlagCounts is true.
bool isRemoved(const QJsonObject &row, bool activeFlagCounts)
{
    const QJsonValue deletedAt = row.value(QStringLiteral("deleted_at"));
    if (deletedAt.isString() ? !deletedAt.toString().isEmpty() : !(deletedAt.isNull() || deletedAt.isUndefined()))
        return true;
    const QJsonValue active = row.value(QStringLiteral("is_active"));
    return activeFlagCounts && active.isBool() && !active.toBool();
}

// The local rows' stamps only: the merge decides on them and never needs the rest.
StoreResult<QHash<QString, QJsonObject>> localRows(
    LocalStore &store, const QString &table, const QList<QJsonObject> &rows)
{
    QStringList ids;
    ids.reserve(rows.size());
    for (const QJsonObject &row : rows)
        ids.append(rowId(row));
    QStringList fields { QStringLiteral("updated_at") };
    // Orders also need their `sync_status`, so that mergeOrders can tell a local edit that is
    // still unsynced from a synced row.
    if (table == store::kOrders)
        fields << QStringLiteral("sync_status");
    return store.fields(table, ids, fields);
}

QList<QJsonObject> withIds(const QList<QJsonObject> &rows)
{
    QList<QJsonObject> kept;
    kept.reserve(rows.size());
    for (const QJsonObject &row : rows) {
        if (!rowId(row).isEmpty())
            kept.append(row);
    }
    return kept;
}

// When the write fails, the caller's counts are dropped and replaced by zeros plus the error,
// because nothing reached the store.
MergeOutcome commit(LocalStore &store, const WriteBatch &batch, MergeOutcome outcome)
{
    const auto written = store.apply(batch);
    if (!written.ok())
        return MergeOutcome { 0, 0, 0, written.error };
    return outcome;
}

} // namespace

// Numeric ids are turned into text, so they key the same hash as string ids. Any other type yields
// empty, and withIds then drops the row.
QString rowId(const QJsonObject &row)
{
    const QJsonValue id = row.value(QStringLiteral("id"));
    if (id.isString())
        return id.toString();
    if (id.isDouble())
        return json::toText(id);
    return {};
}

// Array entries that are not objects are dropped without notice.
QList<QJsonObject> objects(const QJsonArray &rows)
{
    QList<QJsonObject> list;
    list.reserve(rows.size());
    for (const QJsonValue &row : rows) {
        if (row.isObject())
            list.append(row.toObject());
    }
    return list;
}

MergeOutcome mergeBase(LocalStore &store, const QString &table, const QList<QJsonObject> &fetched)
{
    const QList<QJsonObject> rows = withIds(fetched);
    if (rows.isEmpty())
        return {};
    const auto local = localRows(store, table, rows);
    if (!local.ok())
        return MergeOutcome { 0, 0, 0, local.error };

    WriteBatch replacements;
    QStringList deletions;
    MergeOutcome outcome;
    for (const QJsonObject &row : rows) {
        const QString id = rowId(row);
        // Removed rows are only collected here; they never go into the write batch as puts.
        if (isRemoved(row, true)) {
            deletions.append(id);
            continue;
        }
        const auto existing = local.value.constFind(id);
        if (existing != local.value.constEnd()) {
            const QString fetchedAt = updatedAtText(row);
            const QString localAt = updatedAtText(*existing);
            // Both stamps are ISO text, so the text order follows time order. The fetched row is
            // skipped only when both stamps are present and it is strictly older. For example,
            // fetched "10:00:00" against local "10:00:05" keeps the local row, while equal stamps
            // rewrite it.
            if (!fetchedAt.isEmpty() && !localAt.isEmpty() && fetchedAt < localAt) {
                ++outcome.kept;
                continue;
            }
        }
        replacements.put(table, row);
        ++outcome.written;
    }
    // Replacements first, then deletions, committed together so views never see half a merge.
    for (const QString &id : deletions) {
        // Only ids already stored locally are deleted and counted. A removed row the store never
        // had is ignored.
        if (local.value.contains(id)) {
            replacements.remove(table, id);
            ++outcome.deleted;
        }
    }
    return commit(store, replacements, outcome);
}

MergeOutcome mergeOrders(LocalStore &store, const QList<QJsonObject> &fetched)
{
    const QList<QJsonObject> rows = withIds(fetched);
    if (rows.isEmpty())
        return {};
    const auto local = localRows(store, store::kOrders, rows);
    if (!local.ok())
        return MergeOutcome { 0, 0, 0, local.error };

    WriteBatch batch;
    MergeOutcome outcome;
    for (QJsonObject row : rows) {
        const auto existing = local.value.constFind(rowId(row));
        // Only an order whose local status is something other than kSynced is protected; a synced
        // local row is always overwritten.
        if (existing != local.value.constEnd()
            && existing->value(QStringLiteral("sync_status")).toString() != kSynced) {
            const auto localMs = iso8601::toEpochMs(updatedAtText(*existing));
            const auto fetchedMs = iso8601::toEpochMs(updatedAtText(row));
            // The local row wins only when both stamps parse and the local one is strictly later.
            // For example, local 12:00:05 against fetched 12:00:00 is kept. If either stamp fails
            // to parse, the fetched row wins.
            if (localMs && fetchedMs && *localMs > *fetchedMs) {
                ++outcome.kept;
                continue;
            }
        }
        // The stored row is marked synced, replacing whatever status the backend row carried.
        row.insert(QStringLiteral("sync_status"), kSynced);
        batch.put(store::kOrders, row);
        ++outcome.written;
    }
    return commit(store, batch, outcome);
}

MergeOutcome mergeSingleOrder(LocalStore &store, const QJsonObject &order)
{
    // Goes through the bulk path, so a single live order gets the same protection for unsynced
    // local edits.
    return mergeOrders(store, { order });
}

MergeOutcome restoreOrder(LocalStore &store, QJsonObject order)
{
    // No stamps are compared here at all. An order without an id writes nothing and reports zero
    // counts.
    if (rowId(order).isEmpty())
        return {};
    order.insert(QStringLiteral("sync_status"), kSynced);
    WriteBatch batch;
    batch.put(store::kOrders, order);
    return commit(store, batch, MergeOutcome { 1, 0, 0, {} });
}

MergeOutcome mergeSingle(LocalStore &store, const QString &table, const QJsonObject &record)
{
    const QString id = rowId(record);
    if (id.isEmpty())
        return {};
    WriteBatch batch;
    // Service requests ignore `is_active` when deciding removal. A removal is written and counted
    // without reading the local row, so it reports one deletion even when no such row exists.
    if (isRemoved(record, table != store::kServiceRequests)) {
        batch.remove(table, id);
        return commit(store, batch, MergeOutcome { 0, 1, 0, {} });
    }
    const QString incomingAt = updatedAtText(record);
    // A record without a stamp is written unconditionally; the local row is read only when there
    // is something to compare.
    if (!incomingAt.isEmpty()) {
        const auto local = store.getOne(table, id);
        if (!local.ok())
            return MergeOutcome { 0, 0, 0, local.error };
        if (local.value) {
            const QString localAt = updatedAtText(*local.value);
            // A missing local row, or one without a stamp, lets the incoming record win; equal
            // stamps also write.
            if (!localAt.isEmpty() && incomingAt < localAt)
                return MergeOutcome { 0, 0, 1, {} };
        }
    }
    batch.put(table, record);
    return commit(store, batch, MergeOutcome { 1, 0, 0, {} });
}

std::optional<QString> newestUpdatedAt(const QList<QJsonObject> &rows)
{
    std::optional<QString> newest;
    for (const QJsonObject &row : rows) {
        const QJsonValue value = row.value(QStringLiteral("updated_at"));
        // Stamps are compared as text and non-string stamps are skipped, so the result is nullopt
        // when no row has a string stamp.
        if (value.isString() && (!newest || value.toString() > *newest))
            newest = value.toString();
    }
    return newest;
}

QJsonObject flattenServiceRequest(QJsonObject row)
{
    const QJsonValue own = row.value(QStringLiteral("table_number"));
    const QJsonValue embedded = row.value(QStringLiteral("tables")).toObject().value(QStringLiteral("table_number"));
    row.remove(QStringLiteral("tables"));
    // The row's own non-null `table_number` wins over the one embedded under `tables`. When
    // neither is present, an explicit null is stored so the column is always there. The `tables`
    // key is removed in every case.
    if (!own.isNull() && !own.isUndefined())
        row.insert(QStringLiteral("table_number"), own);
    else if (!embedded.isNull() && !embedded.isUndefined())
        row.insert(QStringLiteral("table_number"), embedded);
    else
        row.insert(QStringLiteral("table_number"), QJsonValue::Null);
    return row;
}

} // namespace kivo::sync
