/*
 * Builds the SQL text for each step of the local store's schema. Every table keeps an `id` key and
 * the row's JSON text in `record`, and each queryable field is a virtual column computed from that
 * text, so adding an index means adding a column and an index while no row is rewritten.
 * upgradeStatements hands out the statements of one step. Later steps alter tables, and drop
 * indexes by names that earlier steps created, so the steps only make sense when run in ascending
 * order. recordTables and keyField describe the resulting tables for callers.
 */
#include "store/StoreSchema.h"

namespace kivo::store {
namespace {

// The field goes unchanged into both the quoted column name and the JSON path; "status" becomes
// "status" GENERATED ALWAYS AS (json_extract(record, '$.status')) VIRTUAL.
QString column(const QString &field)
{
    return QStringLiteral("\"%1\" GENERATED ALWAYS AS (json_extract(record, '$.%1')) VIRTUAL").arg(field);
}

// Columns come in a fixed order: id, record, the optional extra definition, then one virtual
// column per field. With an empty field list, as for syncMetadata, the table has only id and
// record.
QString createTable(const QString &table, const QStringList &fields, const QString &extra = {})
{
    QStringList parts { QStringLiteral("id TEXT PRIMARY KEY NOT NULL"), QStringLiteral("record TEXT NOT NULL") };
    if (!extra.isEmpty())
        parts << extra;
    for (const QString &field : fields)
        parts << column(field);
    return QStringLiteral("CREATE TABLE \"%1\" (%2)").arg(table, parts.join(QStringLiteral(", ")));
}

QString addColumn(const QString &table, const QString &field)
{
    // SQLite's ALTER TABLE can add a generated column only when it is VIRTUAL, which column()
    // always produces, so this works on a table that already has rows.
    return QStringLiteral("ALTER TABLE \"%1\" ADD COLUMN %2").arg(table, column(field));
}

// For example, orders with {merchant_id, created_at} gives orders_merchant_id_created_at.
// dropIndex rebuilds the name the same way, so a drop must list the same fields in the same order
// as the create.
QString indexName(const QString &table, const QStringList &fields)
{
    return table + u'_' + fields.join(u'_');
}

QString createIndex(const QString &table, const QStringList &fields)
{
    QStringList quoted;
    for (const QString &field : fields)
        quoted << u'"' + field + u'"';
    return QStringLiteral("CREATE INDEX \"%1\" ON \"%2\" (%3)")
        .arg(indexName(table, fields), table, quoted.join(QStringLiteral(", ")));
}

QString dropIndex(const QString &table, const QStringList &fields)
{
    // IF EXISTS lets the step succeed on a file where that index is absent.
    return QStringLiteral("DROP INDEX IF EXISTS \"%1\"").arg(indexName(table, fields));
}

// A table with a single-field index on each of `fields`.
QStringList tableWithIndexes(const QString &table, const QStringList &fields, const QString &extra = {})
{
    // The table comes first because each CREATE INDEX needs its virtual column to exist.
    // Single-field indexes are named table_field, such as orders_session_id, which is the name
    // version5 drops.
    QStringList statements { createTable(table, fields, extra) };
    for (const QString &field : fields)
        statements << createIndex(table, { field });
    return statements;
}

QStringList version1()
{
    QStringList s;
    s << tableWithIndexes(
        kCartItems, { QStringLiteral("session_id"), QStringLiteral("sync_status"), QStringLiteral("updated_at") });
    s << tableWithIndexes(kOrders,
        { QStringLiteral("session_id"), QStringLiteral("merchant_id"), QStringLiteral("status"),
            QStringLiteral("created_at"), QStringLiteral("sync_status") });
    // Alongside the single-field indexes, orders also gets the pair merchant_id + created_at.
    s << createIndex(kOrders, { QStringLiteral("merchant_id"), QStringLiteral("created_at") });
    // `seq` breaks ties between items queued in the same millisecond, so replay keeps queueing order.
    s << tableWithIndexes(kSyncQueue,
        { QStringLiteral("table_name"), QStringLiteral("status"), QStringLiteral("created_at") },
        QStringLiteral("seq INTEGER NOT NULL DEFAULT 0"));
    s << tableWithIndexes(kCategories, { QStringLiteral("merchant_id"), QStringLiteral("sort_order") });
    s << tableWithIndexes(kItems,
        { QStringLiteral("merchant_id"), QStringLiteral("category_id"), QStringLiteral("total_sold"),
            QStringLiteral("sort_order") });
    s << tableWithIndexes(
        kPosTables, { QStringLiteral("merchant_id"), QStringLiteral("table_number"), QStringLiteral("status") });
    return s;
}

QStringList version2()
{
    return tableWithIndexes(kPrinters, { QStringLiteral("merchant_id"), QStringLiteral("is_active") });
}

QStringList version3()
{
    // Orders had no updated_at column until this step, so it is added and indexed here.
    return { addColumn(kOrders, QStringLiteral("updated_at")), createIndex(kOrders, { QStringLiteral("updated_at") }) };
}

QStringList version4()
{
    QStringList s;
    s << tableWithIndexes(kServiceRequests,
        { QStringLiteral("merchant_id"), QStringLiteral("status"), QStringLiteral("created_at"),
            QStringLiteral("updated_at") });
    s << tableWithIndexes(
        kModifierGroups, { QStringLiteral("merchant_id"), QStringLiteral("sort_order"), QStringLiteral("updated_at") });
    s << tableWithIndexes(
        kModifierOptions, { QStringLiteral("group_id"), QStringLiteral("sort_order"), QStringLiteral("updated_at") });
    return s;
}

// Creates syncMetadata with only id and record, swaps several single-field indexes for pairs led
// by merchant_id (or group_id for options), and adds is_active columns. Printers already had
// is_active from version 2, so only its index changes.
QStringList version5()
{
    const QString merchant = QStringLiteral("merchant_id");
    const QString active = QStringLiteral("is_active");
    const QString status = QStringLiteral("status");
    QStringList s;
    s << createTable(kSyncMetadata, {});

    // Orders are listed newest first per merchant, so [merchant_id+created_at] stays beside the new ones.
    s << dropIndex(kOrders, { QStringLiteral("session_id") }) << dropIndex(kOrders, { QStringLiteral("created_at") })
      << createIndex(kOrders, { merchant, status }) << createIndex(kOrders, { merchant, QStringLiteral("updated_at") });

    // Only the index on total_sold is dropped; the column itself stays.
    s << dropIndex(kItems, { QStringLiteral("total_sold") }) << addColumn(kItems, active)
      << createIndex(kItems, { merchant, active });
    s << addColumn(kCategories, active) << createIndex(kCategories, { merchant, active });
    s << dropIndex(kPosTables, { QStringLiteral("table_number") }) << dropIndex(kPosTables, { status })
      << createIndex(kPosTables, { merchant, status });
    s << dropIndex(kPrinters, { active }) << createIndex(kPrinters, { merchant, active });
    s << createIndex(kServiceRequests, { merchant, QStringLiteral("created_at") });
    s << addColumn(kModifierGroups, active) << createIndex(kModifierGroups, { merchant, active });
    s << addColumn(kModifierOptions, active) << createIndex(kModifierOptions, { QStringLiteral("group_id"), active });
    return s;
}

} // namespace

// Eleven tables are listed, including syncMetadata but not keyValues. The list is built once, on
// the first call.
const QStringList &recordTables()
{
    static const QStringList tables { kCartItems, kOrders, kSyncQueue, kCategories, kItems, kPosTables, kPrinters,
        kServiceRequests, kModifierGroups, kModifierOptions, kSyncMetadata };
    return tables;
}

QString keyField(const QString &table)
{
    return table == kSyncMetadata ? QStringLiteral("domain") : QStringLiteral("id");
}

// Any version outside 1 to 5, for example 0 or 6, gets an empty list.
QStringList upgradeStatements(int version)
{
    switch (version) {
    case 1:
        return version1();
    case 2:
        return version2();
    case 3:
        return version3();
    case 4:
        return version4();
    case 5:
        return version5();
    default:
        return {};
    }
}

} // namespace kivo::store
