/*
 * Reads the layout of schema public from the PostgreSQL system catalogues into an immutable
 * snapshot: columns of tables, views, materialised, partitioned and foreign tables; unique indexes
 * with neither predicate nor expressions; foreign keys between public tables; and plain functions
 * with their input arguments. load runs the four queries in that order and returns null at the
 * first error. Multi-column lists come back as JSON arrays in key order, which jsonNames turns
 * into string lists. relationships reads the foreign keys in both directions to describe embeds.
 */
#include "Catalog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kivo::backend {
namespace {

// Text that is not a JSON array gives an empty list; ["a","b"] gives a, b.
QStringList jsonNames(const QByteArray &text)
{
    QStringList out;
    for (const auto &v : QJsonDocument::fromJson(text).array())
        out.append(v.toString());
    return out;
}

// attnum > 0 drops system columns, and ordering by attnum lets load append columns in declared
// order.
constexpr auto kColumnsSql = R"(
select c.relname, a.attname, format_type(a.atttypid, a.atttypmod), t.typname, t.typcategory
from pg_attribute a
join pg_class c on c.oid = a.attrelid
join pg_namespace n on n.oid = c.relnamespace
join pg_type t on t.oid = a.atttypid
where n.nspname = 'public' and c.relkind in ('r', 'v', 'm', 'p', 'f')
  and a.attnum > 0 and not a.attisdropped
order by c.relname, a.attnum)";

// Excluding partial and expression indexes leaves only indexes made purely of columns;
// indisprimary marks the primary key.
constexpr auto kIndexesSql = R"(
select c.relname, i.indisprimary,
       (select json_agg(a.attname order by k.o)
          from unnest(i.indkey::int2[]) with ordinality k(n, o)
          join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.n)
from pg_index i
join pg_class c on c.oid = i.indrelid
join pg_namespace n on n.oid = c.relnamespace
where n.nspname = 'public' and i.indisunique and i.indpred is null and i.indexprs is null)";

// conkey and confkey are paired by position, so the two JSON arrays line up column for column.
constexpr auto kForeignKeysSql = R"(
select con.conname, c.relname,
       (select json_agg(a.attname order by k.o)
          from unnest(con.conkey) with ordinality k(n, o)
          join pg_attribute a on a.attrelid = con.conrelid and a.attnum = k.n),
       rc.relname,
       (select json_agg(a.attname order by k.o)
          from unnest(con.confkey) with ordinality k(n, o)
          join pg_attribute a on a.attrelid = con.confrelid and a.attnum = k.n)
from pg_constraint con
join pg_class c on c.oid = con.conrelid
join pg_namespace n on n.oid = c.relnamespace
join pg_class rc on rc.oid = con.confrelid
join pg_namespace rn on rn.oid = rc.relnamespace
where con.contype = 'f' and n.nspname = 'public' and rn.nspname = 'public')";

// proallargtypes and proargmodes are set only when a function has non-input arguments; otherwise
// every argument is taken as mode 'i'. Only in, inout and variadic arguments are kept. pronargs
// minus pronargdefaults gives how many leading arguments a call must supply, and the last column
// names the composite type's table when the function returns a row type.
constexpr auto kFunctionsSql = R"(
select p.proname,
       coalesce((select json_agg(json_build_object('name', coalesce(x.nm, ''), 'type', format_type(x.tp, null)) order by x.o)
                   from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]),
                               coalesce(p.proargmodes, array_fill('i'::"char", array[p.pronargs::int])),
                               p.proargnames) with ordinality x(tp, md, nm, o)
                  where x.md in ('i', 'b', 'v')), '[]'),
       p.pronargs - p.pronargdefaults,
       p.proretset,
       rt.typname = 'void',
       coalesce(rc.relname, '')
from pg_proc p
join pg_namespace n on n.oid = p.pronamespace
join pg_type rt on rt.oid = p.prorettype
left join pg_class rc on rc.oid = rt.typrelid and rt.typtype = 'c'
left join pg_namespace rcn on rcn.oid = rc.relnamespace and rcn.nspname = 'public'
where n.nspname = 'public' and p.prokind = 'f')";

} // namespace

// Linear search by exact name; null when absent.
const ColumnInfo *TableInfo::column(const QString &columnName) const
{
    for (const auto &c : columns)
        if (c.name == columnName)
            return &c;
    return nullptr;
}

// Matches only a unique set with exactly these columns, in any order: (b, a) matches an index on
// (a, b), but (a) alone does not.
bool TableInfo::isUnique(const QStringList &cols) const
{
    auto sorted = cols;
    sorted.sort();
    for (auto set : uniqueSets) {
        set.sort();
        if (set == sorted)
            return true;
    }
    return false;
}

std::shared_ptr<const Catalog> Catalog::load(PgConnection &conn, PgError &error)
{
    auto catalog = std::make_shared<Catalog>();
    auto columns = conn.exec(kColumnsSql, {}, error);
    if (error.isSet())
        return nullptr;
    for (int r = 0; r < columns.rows(); ++r) {
        // operator[] creates the table entry on its first column row.
        TableInfo &t = catalog->m_tables[columns.text(r, 0)];
        t.name = columns.text(r, 0);
        ColumnInfo col;
        col.name = columns.text(r, 1);
        col.type = columns.text(r, 2);
        col.typeName = columns.text(r, 3);
        // Type category 'A' marks array types.
        col.isArray = columns.text(r, 4) == QStringLiteral("A");
        col.isJson = col.typeName == QStringLiteral("json") || col.typeName == QStringLiteral("jsonb");
        t.columns.append(col);
    }
    auto indexes = conn.exec(kIndexesSql, {}, error);
    if (error.isSet())
        return nullptr;
    for (int r = 0; r < indexes.rows(); ++r) {
        // Index rows for tables with no loaded columns are skipped; a primary key is also added to
        // uniqueSets, so isUnique finds it.
        auto it = catalog->m_tables.find(indexes.text(r, 0));
        if (it == catalog->m_tables.end())
            continue;
        const auto cols = jsonNames(indexes.bytes(r, 2));
        // Booleans arrive as the text "t" or "f".
        if (indexes.text(r, 1) == QStringLiteral("t"))
            it->primaryKey = cols;
        it->uniqueSets.append(cols);
    }
    auto fks = conn.exec(kForeignKeysSql, {}, error);
    if (error.isSet())
        return nullptr;
    for (int r = 0; r < fks.rows(); ++r)
        catalog->m_foreignKeys.append({fks.text(r, 0), fks.text(r, 1), jsonNames(fks.bytes(r, 2)), fks.text(r, 3),
                                       jsonNames(fks.bytes(r, 4))});
    auto fns = conn.exec(kFunctionsSql, {}, error);
    if (error.isSet())
        return nullptr;
    for (int r = 0; r < fns.rows(); ++r) {
        FunctionInfo f;
        f.name = fns.text(r, 0);
        for (const auto &a : QJsonDocument::fromJson(fns.bytes(r, 1)).array())
            f.args.append({a.toObject().value(QStringLiteral("name")).toString(),
                           a.toObject().value(QStringLiteral("type")).toString()});
        f.requiredArgs = fns.text(r, 2).toInt();
        f.returnsSet = fns.text(r, 3) == QStringLiteral("t");
        f.returnsVoid = fns.text(r, 4) == QStringLiteral("t");
        f.returnTable = fns.text(r, 5);
        // A row type from outside schema public, or from a non-table composite, leaves no return
        // table.
        if (!catalog->m_tables.contains(f.returnTable))
            f.returnTable.clear();
        // Overloads with the same name are kept together under one key.
        catalog->m_functions[f.name].append(f);
    }
    return catalog;
}

const TableInfo *Catalog::table(const QString &name) const
{
    auto it = m_tables.constFind(name);
    return it == m_tables.constEnd() ? nullptr : &*it;
}

QList<const FunctionInfo *> Catalog::functions(const QString &name) const
{
    QList<const FunctionInfo *> out;
    auto it = m_functions.constFind(name);
    if (it != m_functions.constEnd())
        for (const auto &f : *it)
            out.append(&f);
    return out;
}

// A key on from pointing at to is to-one: orders.customer_id → customers.id gives, for ("orders",
// "customers"), local customer_id, target id, toOne true. The reverse, ("customers", "orders"),
// gives local id, target customer_id, to-one only when customer_id is unique in orders. For a
// self-referencing key both tests pass, and the reverse entry is skipped when the same constraint
// was just added.
QList<Relationship> Catalog::relationships(const QString &from, const QString &to) const
{
    QList<Relationship> out;
    const TableInfo *target = table(to);
    if (!target)
        return out;
    for (const auto &fk : m_foreignKeys) {
        if (fk.table == from && fk.refTable == to)
            out.append({fk.name, to, fk.columns, fk.refColumns, true});
        if (fk.refTable == from && fk.table == to && !(fk.table == fk.refTable && out.size() && out.last().constraintName == fk.name))
            out.append({fk.name, to, fk.refColumns, fk.columns, target->isUnique(fk.columns)});
    }
    return out;
}

} // namespace kivo::backend
