/*
 * Serves the REST table and RPC endpoints, each inside one PostgreSQL transaction per request.
 * handle checks the schema profile, reads Prefer, opens the transaction and dispatches by path and
 * method to readRows, insertRows, updateRows, deleteRows or callFunction. A Builder turns the
 * ParsedQuery into SQL against the Catalog, binding user values as numbered parameters in its
 * params list and naming subquery aliases t1, t2 and so on, while the outer read aliases its rows
 * t0. Failures below handle are thrown as RestFailure and become a rollback plus that response;
 * responses of 400 or more, and Prefer tx=rollback, are also rolled back instead of committed.
 */
#include "RestService.h"

#include "RestQuery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSet>

namespace kivo::backend {
namespace {

using namespace rest;

// Thrown only inside this file and caught at the request boundary.
struct RestFailure
{
    // The complete error response, already built by restError.
    HttpResponse response;
};

// Never returns, so callers can use it in place of a return value, as table() and column() do.
[[noreturn]] void fail(int status, const QString &code, const QString &message, const QJsonValue &details = {},
                       const QJsonValue &hint = {})
{
    throw RestFailure{restError(status, code, message, details, hint)};
}

// Doubles single quotes, so O'Brien becomes 'O''Brien'; used for the keys of the built JSON
// objects.
QByteArray quoteLiteral(const QString &text)
{
    QByteArray out = "'";
    out += text.toUtf8().replace('\'', "''");
    out += '\'';
    return out;
}

// PostgreSQL array text with every element double-quoted and backslash and quote escaped: a and
// b"c give {"a","b\"c"}, and an empty list gives {}.
QByteArray arrayLiteral(const QStringList &values)
{
    QByteArray out = "{";
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        QByteArray v = values.at(i).toUtf8();
        v.replace('\\', "\\\\").replace('"', "\\\"");
        out += '"' + v + '"';
    }
    out += '}';
    return out;
}

QString jsonScalarText(const QJsonValue &v)
{
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Shortest round-trip form, so 1.0 prints as 1 and 0.1 as 0.1.
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    if (v.isString())
        return v.toString();
    // null and nested values fall back to their JSON text, e.g. null becomes the word null.
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
}

struct Prefer
{
    // return=representation turns this on, return=minimal or headers-only turns it off; the last
    // item seen wins.
    bool representation = false;
    // Any count= value, planned or estimated included, turns on an exact count.
    bool countExact = false;
    bool missingDefault = false;
    // The text after "resolution=", compared later against merge-duplicates and ignore-duplicates.
    QString resolution;
    bool txRollback = false;
};

Prefer parsePrefer(const HttpRequest &request)
{
    Prefer p;
    // Header names are compared in lower case; several Prefer headers are read in turn, so a later
    // item overrides an earlier one.
    for (const auto &[k, v] : request.headers) {
        if (k != "prefer")
            continue;
        for (const auto &part : v.split(',')) {
            const QByteArray item = part.trimmed();
            if (item == "return=representation")
                p.representation = true;
            else if (item == "return=minimal" || item == "return=headers-only")
                p.representation = false;
            else if (item.startsWith("count="))
                p.countExact = true;
            else if (item == "missing=default")
                p.missingDefault = true;
            else if (item.startsWith("resolution="))
                p.resolution = QString::fromLatin1(item.mid(11));
            else if (item == "tx=rollback")
                p.txRollback = true;
        }
    }
    return p;
}

class Builder
{
public:
    Builder(const Catalog &catalog, const ParsedQuery &query)
        : m_catalog(catalog)
        , m_query(query)
    {
    }

    // The parameter list for one statement; the order of bind calls fixes the $ numbers, so SQL
    // built from this builder must run with this list.
    PgParams params;

    QByteArray bind(const PgParam &value)
    {
        params.append(value);
        // The number is the 1-based position just taken: the first bind returns $1.
        return "$" + QByteArray::number(params.size());
    }

    // Pre-increments from 0, so the first alias is t1 and t0 stays free for the outer query.
    QByteArray newAlias() { return "t" + QByteArray::number(++m_alias); }

    const TableInfo &table(const QString &name) const
    {
        const TableInfo *t = m_catalog.table(name);
        if (!t)
            fail(404, QStringLiteral("42P01"), QStringLiteral("relation \"public.%1\" does not exist").arg(name));
        return *t;
    }

    const ColumnInfo &column(const TableInfo &t, const QString &name) const
    {
        const ColumnInfo *c = t.column(name);
        if (!c)
            fail(400, QStringLiteral("42703"), QStringLiteral("column %1.%2 does not exist").arg(t.name, name));
        return *c;
    }

    struct Expr
    {
        QByteArray sql;
        QString type;
        bool isJsonPath = false;
    };

    // Each JSON step wraps the expression and binds its key: data->a->>0 on alias t0 becomes
    // ((t0."data"->$1::text)->>$2::int). A numeric key is cast to int so it indexes arrays; the
    // expression type becomes text after ->> and jsonb after ->, which decides the casts in later
    // comparisons.
    Expr columnExpr(const TableInfo &t, const QByteArray &alias, const ColumnRef &ref)
    {
        const ColumnInfo &c = column(t, ref.name);
        Expr e{alias + '.' + quoteIdent(c.name), c.type, false};
        for (const auto &step : ref.path) {
            bool isIndex = false;
            step.key.toInt(&isIndex);
            const QByteArray key = bind(step.key.toUtf8()) + (isIndex ? "::int" : "::text");
            e.sql = "(" + e.sql + (step.asText ? "->>" : "->") + key + ")";
            e.type = step.asText ? QStringLiteral("text") : QStringLiteral("jsonb");
            e.isJsonPath = true;
        }
        return e;
    }

    // The JSON value a column takes in a response: timestamps as UTC with milliseconds and "Z".
    static QByteArray valueExpr(const ColumnInfo &c, const QByteArray &alias)
    {
        const QByteArray ref = alias + '.' + quoteIdent(c.name);
        if (c.isTimestampTz())
            return "to_char(" + ref + " at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
        if (c.isTimestamp())
            return "to_char(" + ref + ", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS')";
        return ref;
    }

    // The cast name is placed into SQL text unbound; only these names are accepted, compared and
    // returned in lower case.
    QByteArray castType(const QString &cast) const
    {
        static const QSet<QString> allowed{
            QStringLiteral("text"),    QStringLiteral("int"),     QStringLiteral("integer"), QStringLiteral("int4"),
            QStringLiteral("int8"),    QStringLiteral("bigint"),  QStringLiteral("numeric"), QStringLiteral("float8"),
            QStringLiteral("float4"),  QStringLiteral("real"),    QStringLiteral("boolean"), QStringLiteral("bool"),
            QStringLiteral("json"),    QStringLiteral("jsonb"),   QStringLiteral("date"),    QStringLiteral("uuid"),
            QStringLiteral("smallint"), QStringLiteral("timestamptz")};
        if (!allowed.contains(cast.toLower()))
            fail(400, QStringLiteral("PGRST100"), QStringLiteral("unsupported cast \"%1\"").arg(cast));
        return cast.toLower().toLatin1();
    }

    // And and Or nodes recurse over their children; an empty Or becomes false and an empty And
    // true, so a group with no members matches nothing or everything.
    QByteArray condition(const TableInfo &t, const QByteArray &alias, const FilterNode &node)
    {
        QByteArray sql;
        if (node.kind != FilterNode::Kind::Condition) {
            QList<QByteArray> parts;
            for (const auto &child : node.children)
                parts.append(condition(t, alias, child));
            const QByteArray glue = node.kind == FilterNode::Kind::Or ? " OR " : " AND ";
            sql = parts.isEmpty() ? QByteArray(node.kind == FilterNode::Kind::Or ? "false" : "true")
                                  : "(" + parts.join(glue) + ")";
            return node.negate ? "NOT " + sql : sql;
        }
        const Condition &c = node.condition;
        const Expr e = columnExpr(t, alias, c.column);
        const QByteArray type = e.type.toUtf8();
        static const QHash<QString, QByteArray> comparisons{
            {QStringLiteral("eq"), "="},  {QStringLiteral("neq"), "<>"}, {QStringLiteral("gt"), ">"},
            {QStringLiteral("gte"), ">="}, {QStringLiteral("lt"), "<"},  {QStringLiteral("lte"), "<="},
            {QStringLiteral("cs"), "@>"}, {QStringLiteral("cd"), "<@"}, {QStringLiteral("ov"), "&&"}};
        // The bound text is cast to the column's type: "age=gt.5" on an int4 column becomes
        // t0."age" > $1::int4. JSON paths compare as text or jsonb.
        if (comparisons.contains(c.op)) {
            sql = e.sql + ' ' + comparisons.value(c.op) + ' ' + bind(c.value.toUtf8()) + "::" + type;
        } else if (c.op == QStringLiteral("like") || c.op == QStringLiteral("ilike")) {
            QString pattern = c.value;
            // "*" is the wildcard in the URL, so "ilike.*ann*" binds %ann%.
            pattern.replace(u'*', u'%');
            sql = e.sql + "::text " + (c.op == QStringLiteral("like") ? "LIKE " : "ILIKE ") + bind(pattern.toUtf8())
                + "::text";
        } else if (c.op == QStringLiteral("in")) {
            // An empty list matches nothing; otherwise the list is bound as one array literal cast
            // to the column type's array.
            if (c.list.isEmpty())
                sql = "false";
            else
                sql = e.sql + " = ANY(" + bind(arrayLiteral(c.list)) + "::" + type + "[])";
        } else if (c.op == QStringLiteral("is")) {
            // The value is one of four lower-case words fixed by the parser, so it is written into
            // SQL directly.
            sql = e.sql + " IS " + c.value.toUpper().toLatin1();
        } else if (c.op == QStringLiteral("isdistinct")) {
            sql = e.sql + " IS DISTINCT FROM " + bind(c.value.toUtf8()) + "::" + type;
        }
        return c.negate ? "NOT (" + sql + ")" : sql;
    }

    // Filters are AND-joined; the result is empty when there are none, and callers must then leave
    // out WHERE.
    QByteArray whereClause(const TableInfo &t, const QByteArray &alias, const Scope &scope)
    {
        QList<QByteArray> parts;
        for (const auto &f : scope.filters)
            parts.append(condition(t, alias, f));
        return parts.join(" AND ");
    }

    // An unset nullsFirst leaves PostgreSQL's default null order.
    QByteArray orderClause(const TableInfo &t, const QByteArray &alias, const Scope &scope)
    {
        QList<QByteArray> parts;
        for (const auto &term : scope.order) {
            QByteArray p = columnExpr(t, alias, term.column).sql + (term.descending ? " DESC" : " ASC");
            if (term.nullsFirst)
                p += *term.nullsFirst ? " NULLS FIRST" : " NULLS LAST";
            parts.append(p);
        }
        return parts.isEmpty() ? QByteArray() : " ORDER BY " + parts.join(", ");
    }

    // Values come from parseCount, so they are non-negative integers and are written into SQL
    // directly.
    QByteArray pagingClause(const Scope &scope)
    {
        QByteArray out;
        if (scope.limit)
            out += " LIMIT " + QByteArray::number(*scope.limit);
        if (scope.offset)
            out += " OFFSET " + QByteArray::number(*scope.offset);
        return out;
    }

    // A hint keeps relationships whose constraint name, or single local or target column, equals
    // it. None left fails with PGRST200 (400); more than one fails with PGRST201 and status 300,
    // listing each candidate so the client can add a hint.
    Relationship relationship(const TableInfo &parent, const SelectItem &item) const
    {
        auto rels = m_catalog.relationships(parent.name, item.relation);
        if (!item.hint.isEmpty()) {
            QList<Relationship> hinted;
            for (const auto &r : rels)
                if (r.constraintName == item.hint || (r.localColumns.size() == 1 && r.localColumns.first() == item.hint)
                    || (r.targetColumns.size() == 1 && r.targetColumns.first() == item.hint))
                    hinted.append(r);
            rels = hinted;
        }
        if (rels.isEmpty())
            fail(400, QStringLiteral("PGRST200"),
                 QStringLiteral("Could not find a relationship between '%1' and '%2' in the schema cache")
                     .arg(parent.name, item.relation),
                 QStringLiteral("Searched for a foreign key relationship between '%1' and '%2' in the schema "
                                "'public', but no matches were found.")
                     .arg(parent.name, item.relation));
        if (rels.size() > 1) {
            QJsonArray details;
            for (const auto &r : rels)
                details.append(QJsonObject{{QStringLiteral("cardinality"), r.toOne ? "many-to-one" : "one-to-many"},
                                           {QStringLiteral("relationship"), r.constraintName}});
            fail(300, QStringLiteral("PGRST201"),
                 QStringLiteral("Could not embed because more than one relationship was found for '%1' and '%2'")
                     .arg(parent.name, item.relation),
                 details,
                 QStringLiteral("Try changing '%1' to '%1!%2'. Find the desired relationship in the 'details' key.")
                     .arg(item.relation, rels.first().constraintName));
        }
        return rels.first();
    }

    // Pairs the i-th local column with the i-th target column, ANDed for composite keys:
    // child."order_id" = parent."id".
    static QByteArray joinCondition(const Relationship &rel, const QByteArray &parentAlias, const QByteArray &childAlias)
    {
        QList<QByteArray> parts;
        for (qsizetype i = 0; i < rel.localColumns.size(); ++i)
            parts.append(childAlias + '.' + quoteIdent(rel.targetColumns.at(i)) + " = " + parentAlias + '.'
                         + quoteIdent(rel.localColumns.at(i)));
        return parts.join(" AND ");
    }

    // An unknown path yields an empty Scope: no filters, no order, no paging.
    Scope scopeFor(const QString &path) const { return m_query.embedded.value(path); }

    // One response row as a jsonb object; conditions for "!inner" embeds are added to `innerConditions`.
    QByteArray objectExpr(const TableInfo &t, const QByteArray &alias, const QList<SelectItem> &items,
                          const QString &path, QList<QByteArray> &innerConditions)
    {
        QList<QPair<QString, QByteArray>> pairs;
        for (const auto &item : items) {
            switch (item.kind) {
            case SelectItem::Kind::Star:
                for (const auto &c : t.columns)
                    pairs.append({c.name, valueExpr(c, alias)});
                break;
            case SelectItem::Kind::Column: {
                QByteArray expr;
                if (item.column.path.isEmpty() && item.cast.isEmpty())
                    expr = valueExpr(column(t, item.column.name), alias);
                else
                    expr = columnExpr(t, alias, item.column).sql;
                if (!item.cast.isEmpty())
                    expr = "(" + expr + ")::" + castType(item.cast);
                pairs.append({item.outputName(), expr});
                break;
            }
            case SelectItem::Kind::Embed:
                pairs.append({item.outputName(), embedExpr(t, alias, item, path, innerConditions)});
                break;
            }
        }
        // No items yield an empty object.
        if (pairs.isEmpty())
            return "'{}'::jsonb";
        QList<QByteArray> chunks;
        // Pairs go in chunks of 40 concatenated with ||, keeping each call at 80 arguments, under
        // PostgreSQL's default limit of 100 function arguments: 90 pairs give calls of 40, 40 and
        // 10.
        for (qsizetype i = 0; i < pairs.size(); i += 40) {
            QList<QByteArray> args;
            for (qsizetype j = i; j < std::min(pairs.size(), i + 40); ++j)
                args.append(quoteLiteral(pairs.at(j).first) + ", " + pairs.at(j).second);
            chunks.append("jsonb_build_object(" + args.join(", ") + ")");
        }
        return chunks.join(" || ");
    }

    QByteArray embedExpr(const TableInfo &parent, const QByteArray &parentAlias, const SelectItem &item,
                         const QString &parentPath, QList<QByteArray> &innerConditions)
    {
        const Relationship rel = relationship(parent, item);
        const TableInfo &child = table(rel.target);
        const QString name = item.alias.isEmpty() ? item.relation : item.alias;
        // The path joins embed names with dots, e.g. orders.items, matching the keys of
        // ParsedQuery::embedded.
        const QString path = parentPath.isEmpty() ? name : parentPath + u'.' + name;
        Scope scope = scopeFor(path);
        // With an alias, parameters are looked up under the alias path first and under the
        // relation path when none were given for the alias.
        if (!item.alias.isEmpty() && !m_query.embedded.contains(path)) {
            const QString byRelation = parentPath.isEmpty() ? item.relation : parentPath + u'.' + item.relation;
            scope = scopeFor(byRelation);
        }
        QList<SelectItem> children = item.children;
        if (children.isEmpty()) {
            SelectItem star;
            star.kind = SelectItem::Kind::Star;
            children.append(star);
        }

        // An inner embed also adds an EXISTS test with its own alias repeating the join and
        // filters; the parent puts it in its WHERE, so parent rows without a matching child drop
        // out.
        if (item.inner) {
            const QByteArray a = newAlias();
            QByteArray cond = joinCondition(rel, parentAlias, a);
            const QByteArray filters = whereClause(child, a, scope);
            if (!filters.isEmpty())
                cond += " AND " + filters;
            innerConditions.append("EXISTS (SELECT 1 FROM public." + quoteIdent(child.name) + " AS " + a + " WHERE "
                                   + cond + ")");
        }

        const QByteArray a = newAlias();
        QList<QByteArray> nestedInner;
        const QByteArray obj = objectExpr(child, a, children, path, nestedInner);
        QByteArray where = joinCondition(rel, parentAlias, a);
        const QByteArray filters = whereClause(child, a, scope);
        if (!filters.isEmpty())
            where += " AND " + filters;
        // Inner conditions from this embed's own children restrict which child rows appear here.
        for (const auto &c : nestedInner)
            where += " AND " + c;
        const QByteArray from = " FROM public." + quoteIdent(child.name) + " AS " + a + " WHERE " + where;
        // A to-one embed is a scalar subquery: one object, or SQL NULL when no row matches.
        // To-many rows are aggregated into an array, coalesced to [] when empty, and only this
        // branch applies the scope's order and paging.
        if (rel.toOne)
            return "(SELECT " + obj + from + " LIMIT 1)";
        return "(SELECT coalesce(jsonb_agg(s.j), '[]'::jsonb) FROM (SELECT " + obj + " AS j" + from
            + orderClause(child, a, scope) + pagingClause(scope) + ") AS s)";
    }

    const ParsedQuery &query() const { return m_query; }

private:
    const Catalog &m_catalog;
    const ParsedQuery &m_query;
    int m_alias = 0;
};

struct Rows
{
    // Each entry is one row's JSON text from the first column.
    QList<QByteArray> json;
    [[nodiscard]] QByteArray array() const { return "[" + json.join(",") + "]"; }
};

Rows runRows(PgConnection &conn, const QByteArray &sql, const PgParams &params, const RequestContext &ctx)
{
    PgError error;
    auto result = conn.exec(sql, params, error);
    if (error.isSet())
        throw RestFailure{restErrorFromPg(error, ctx)};
    Rows rows;
    for (int r = 0; r < result.rows(); ++r)
        rows.json.append(result.isNull(r, 0) ? QByteArrayLiteral("null") : result.bytes(r, 0));
    return rows;
}

bool wantsSingleObject(const HttpRequest &request)
{
    // A substring test on the Accept header.
    return request.header("accept").contains("application/vnd.pgrst.object+json");
}

HttpResponse notSingular(qsizetype n)
{
    // The row count goes in details, e.g. "The result contains 3 rows".
    return restError(406, QStringLiteral("PGRST116"), QStringLiteral("Cannot coerce the result to a single JSON object"),
                     QStringLiteral("The result contains %1 rows").arg(n));
}

HttpResponse bodyResponse(int status, const Rows &rows, bool single)
{
    // Callers check that there is exactly one row before asking for a single object.
    if (single)
        return HttpResponse::rawJson(status, rows.json.first(),
                                     QByteArrayLiteral("application/vnd.pgrst.object+json; charset=utf-8"));
    return HttpResponse::rawJson(status, rows.array());
}

// Reads rows of `table` from `source` (a table or a set-returning function call).
HttpResponse readRows(PgConnection &conn, Builder &b, const TableInfo &table, const QByteArray &source,
                      const RequestContext &ctx, const HttpRequest &request, const Prefer &prefer)
{
    const ParsedQuery &q = b.query();
    QList<QByteArray> inner;
    // The object expression is built first, so its bound parameters take lower numbers than those
    // of the WHERE clause.
    const QByteArray obj = b.objectExpr(table, "t0", q.select, QString(), inner);
    QByteArray where = b.whereClause(table, "t0", q.top);
    for (const auto &c : inner)
        where += (where.isEmpty() ? "" : " AND ") + c;
    const QByteArray whereSql = where.isEmpty() ? QByteArray() : " WHERE " + where;
    std::optional<qint64> total;
    if (prefer.countExact) {
        PgError error;
        // Counts every row the filters match, before limit and offset.
        auto count = conn.exec("SELECT count(*) FROM (SELECT 1 FROM " + source + " AS t0" + whereSql + ") AS c",
                               b.params, error);
        if (error.isSet())
            throw RestFailure{restErrorFromPg(error, ctx)};
        total = count.bytes(0, 0).toLongLong();
    }
    const qint64 offset = q.top.offset.value_or(0);
    // A counted HEAD needs no rows: the range follows from the total.
    const bool countOnly = total && request.method == "HEAD" && !wantsSingleObject(request);
    Rows rows;
    qint64 n = 0;
    if (countOnly) {
        // Derived without rows: total 50, offset 40, limit 20 gives min(20, 10) = 10; an offset
        // past the total clamps to 0.
        n = std::max<qint64>(0, std::min(q.top.limit.value_or(*total), *total - offset));
    } else {
        const QByteArray sql = "SELECT " + obj + " AS j FROM " + source + " AS t0" + whereSql
            + b.orderClause(table, "t0", q.top) + b.pagingClause(q.top);
        rows = runRows(conn, sql, b.params, ctx);
        n = rows.json.size();
    }
    // Only an offset past the end of a non-empty range is refused; offset 0 on an empty table
    // still answers 200 with no rows.
    if (total && n == 0 && offset > 0 && offset >= *total)
        return restError(416, QStringLiteral("PGRST103"), QStringLiteral("Requested range not satisfiable"),
                         QStringLiteral("An offset of %1 was requested, but there are only %2 rows.")
                             .arg(offset)
                             .arg(*total));
    const bool single = wantsSingleObject(request);
    if (single && n != 1)
        return notSingular(n);
    // 206 when the counted total is larger than what was returned, e.g. 10 of 50 rows.
    const int status = total && n < *total && !single ? 206 : 200;
    HttpResponse r = countOnly ? HttpResponse::rawJson(status, {}) : bodyResponse(status, rows, single);
    const QByteArray totalText = total ? QByteArray::number(*total) : QByteArrayLiteral("*");
    const QByteArray range = n == 0 ? QByteArray("*/" + totalText)
                                    : QByteArray(QByteArray::number(offset) + '-' + QByteArray::number(offset + n - 1)
                                                 + '/' + totalText);
    r.setHeader("Content-Range", range);
    return r;
}

QList<QJsonObject> bodyObjects(const HttpRequest &request, bool allowArray)
{
    QJsonParseError error{};
    // An empty body reads as {}, so an empty PATCH is an empty patch.
    const auto doc = QJsonDocument::fromJson(request.body.isEmpty() ? QByteArrayLiteral("{}") : request.body, &error);
    if (error.error != QJsonParseError::NoError || (!doc.isObject() && !(allowArray && doc.isArray())))
        fail(400, QStringLiteral("PGRST102"), QStringLiteral("Empty or invalid json"));
    QList<QJsonObject> out;
    if (doc.isObject()) {
        out.append(doc.object());
        return out;
    }
    // Every element of an array body must be an object; an empty array yields an empty list.
    for (const auto &v : doc.array()) {
        if (!v.isObject())
            fail(400, QStringLiteral("PGRST102"), QStringLiteral("All object keys must match"));
        out.append(v.toObject());
    }
    return out;
}

// Differs from Builder::column by its code and message: PGRST204 instead of 42703.
const ColumnInfo &writableColumn(const TableInfo &t, const QString &name)
{
    const ColumnInfo *c = t.column(name);
    if (!c)
        fail(400, QStringLiteral("PGRST204"),
             QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(name, t.name));
    return *c;
}

QByteArray typedParam(Builder &b, const ColumnInfo &c, const QJsonValue &value)
{
    // The value is bound as text and cast to the column's catalogue type.
    return b.bind(pgTextFor(value, c.isJson, c.isArray)) + "::" + c.type.toUtf8();
}

// The write runs in a CTE named w with RETURNING, and the outer SELECT shapes its rows with the
// same select list and embeds as a read. Inner-embed conditions remove rows only from the
// response, not from the write. The single-object check comes before the Prefer check, so a
// mismatch answers 406, which handle then rolls back.
HttpResponse finishWrite(PgConnection &conn, Builder &b, const TableInfo &table, const QByteArray &cte,
                         int minimalStatus, int representationStatus, const RequestContext &ctx,
                         const HttpRequest &request, const Prefer &prefer)
{
    QList<QByteArray> inner;
    const QByteArray obj = b.objectExpr(table, "t0", b.query().select, QString(), inner);
    QByteArray sql = "WITH w AS (" + cte + ") SELECT " + obj + " AS j FROM w AS t0";
    if (!inner.isEmpty())
        sql += " WHERE " + inner.join(" AND ");
    const Rows rows = runRows(conn, sql, b.params, ctx);
    const bool single = wantsSingleObject(request);
    if (single && rows.json.size() != 1)
        return notSingular(rows.json.size());
    if (!prefer.representation)
        return HttpResponse::empty(minimalStatus);
    return bodyResponse(representationStatus, rows, single);
}

HttpResponse insertRows(PgConnection &conn, Builder &b, const TableInfo &t, const RequestContext &ctx,
                        const HttpRequest &request, const Prefer &prefer)
{
    const auto objects = bodyObjects(request, true);
    const ParsedQuery &q = b.query();
    QStringList columns = q.columns;
    // Without ?columns= the column list is the union of keys over all objects in first-seen order:
    // [{"a":1},{"b":2}] gives a, b and the rows ($1, NULL), (NULL, $2).
    if (columns.isEmpty()) {
        for (const auto &o : objects)
            for (auto it = o.begin(); it != o.end(); ++it)
                if (!columns.contains(it.key()))
                    columns.append(it.key());
    }
    QList<const ColumnInfo *> infos;
    for (const auto &name : columns)
        infos.append(&writableColumn(t, name));

    QByteArray cte = "INSERT INTO public." + quoteIdent(t.name) + " AS t_w";
    if (infos.isEmpty() || objects.isEmpty()) {
        cte += " DEFAULT VALUES";
    } else {
        QList<QByteArray> names;
        for (const auto *c : infos)
            names.append(quoteIdent(c->name));
        cte += " (" + names.join(", ") + ") VALUES ";
        QList<QByteArray> rows;
        for (const auto &o : objects) {
            QList<QByteArray> values;
            for (const auto *c : infos) {
                if (o.contains(c->name))
                    values.append(typedParam(b, *c, o.value(c->name)));
                else
                    values.append(prefer.missingDefault ? QByteArrayLiteral("DEFAULT") : QByteArrayLiteral("NULL"));
            }
            rows.append("(" + values.join(", ") + ")");
        }
        cte += rows.join(", ");
    }
    if (prefer.resolution == QStringLiteral("merge-duplicates") || prefer.resolution == QStringLiteral("ignore-duplicates")) {
        // The conflict target is on_conflict, or else the primary key; each name must be a known
        // column.
        QStringList target = q.onConflict.isEmpty() ? t.primaryKey : q.onConflict;
        if (target.isEmpty())
            fail(400, QStringLiteral("PGRST100"), QStringLiteral("on_conflict needs columns of a unique key"));
        QList<QByteArray> targetSql;
        for (const auto &name : target)
            targetSql.append(quoteIdent(writableColumn(t, name).name));
        cte += " ON CONFLICT (" + targetSql.join(", ") + ")";
        if (prefer.resolution == QStringLiteral("ignore-duplicates")) {
            cte += " DO NOTHING";
        } else {
            QList<QByteArray> sets;
            for (const auto *c : infos)
                if (!target.contains(c->name))
                    sets.append(quoteIdent(c->name) + " = EXCLUDED." + quoteIdent(c->name));
            // When every column is in the target, a no-op assignment keeps DO UPDATE, so RETURNING
            // still yields the conflicting rows that DO NOTHING would skip.
            if (sets.isEmpty())
                sets.append(targetSql.first() + " = EXCLUDED." + targetSql.first());
            cte += " DO UPDATE SET " + sets.join(", ");
        }
    } else if (!q.onConflict.isEmpty()) {
        for (const auto &name : q.onConflict)
            writableColumn(t, name);
    }
    cte += " RETURNING t_w.*";
    return finishWrite(conn, b, t, cte, 201, 201, ctx, request, prefer);
}

HttpResponse updateRows(PgConnection &conn, Builder &b, const TableInfo &t, const RequestContext &ctx,
                        const HttpRequest &request, const Prefer &prefer)
{
    const auto objects = bodyObjects(request, false);
    const QJsonObject patch = objects.first();
    // At least one top-level filter is required, so a PATCH cannot touch every row.
    if (b.query().top.filters.isEmpty())
        fail(400, QStringLiteral("21000"), QStringLiteral("UPDATE requires a WHERE clause"));
    if (patch.isEmpty())
        return prefer.representation ? HttpResponse::rawJson(200, "[]") : HttpResponse::empty(204);
    QList<QByteArray> sets;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        const ColumnInfo &c = writableColumn(t, it.key());
        sets.append(quoteIdent(c.name) + " = " + typedParam(b, c, it.value()));
    }
    const QByteArray where = b.whereClause(t, "t_w", b.query().top);
    const QByteArray cte = "UPDATE public." + quoteIdent(t.name) + " AS t_w SET " + sets.join(", ") + " WHERE " + where
        + " RETURNING t_w.*";
    return finishWrite(conn, b, t, cte, 204, 200, ctx, request, prefer);
}

HttpResponse deleteRows(PgConnection &conn, Builder &b, const TableInfo &t, const RequestContext &ctx,
                        const HttpRequest &request, const Prefer &prefer)
{
    // As with PATCH, at least one top-level filter is required.
    if (b.query().top.filters.isEmpty())
        fail(400, QStringLiteral("21000"), QStringLiteral("DELETE requires a WHERE clause"));
    const QByteArray where = b.whereClause(t, "t_w", b.query().top);
    const QByteArray cte = "DELETE FROM public." + quoteIdent(t.name) + " AS t_w WHERE " + where + " RETURNING t_w.*";
    return finishWrite(conn, b, t, cte, 204, 200, ctx, request, prefer);
}

HttpResponse callFunction(PgConnection &conn, const Catalog &catalog, const RequestContext &ctx,
                          const HttpRequest &request, const QString &name, const Prefer &prefer)
{
    const auto candidates = catalog.functions(name);
    // Names from every overload are collected so matching query keys become arguments instead of
    // filters.
    QStringList argNames;
    for (const auto *f : candidates)
        for (const auto &a : f->args)
            argNames.append(a.name);

    ParsedQuery q;
    if (auto error = parseQuery(request.query, q, argNames))
        fail(400, error->code, error->message, error->details.isEmpty() ? QJsonValue() : QJsonValue(error->details));

    QJsonObject args;
    // GET and HEAD take arguments as strings from the query; other methods take one JSON object
    // from the body.
    if (request.method == "GET" || request.method == "HEAD") {
        for (auto it = q.otherParams.begin(); it != q.otherParams.end(); ++it)
            args.insert(it.key(), it.value());
    } else {
        args = bodyObjects(request, false).first();
    }

    // Picks the first candidate where every given name is a parameter and the first requiredArgs
    // parameters are all present: for f(a, b with a default), {a} fits, {b} lacks a, and {a, c}
    // has an unknown name.
    const FunctionInfo *chosen = nullptr;
    for (const auto *f : candidates) {
        QSet<QString> names;
        for (const auto &a : f->args)
            names.insert(a.name);
        bool fits = true;
        for (auto it = args.begin(); it != args.end(); ++it)
            fits = fits && names.contains(it.key());
        for (int i = 0; i < f->requiredArgs && fits; ++i)
            fits = args.contains(f->args.at(i).name);
        if (fits) {
            chosen = f;
            break;
        }
    }
    if (!chosen) {
        QStringList keys = args.keys();
        keys.sort();
        const QString shown = keys.isEmpty() ? QStringLiteral("without parameters")
                                             : QStringLiteral("with parameters ") + keys.join(QStringLiteral(", "));
        fail(404, QStringLiteral("PGRST202"),
             QStringLiteral("Could not find the function public.%1(%2) in the schema cache").arg(name, keys.join(u',')),
             QStringLiteral("Searched for the function public.%1 %2 or with a single unnamed json/jsonb parameter, "
                            "but no matches were found in the schema cache.")
                 .arg(name, shown));
    }

    Builder b(catalog, q);
    QList<QByteArray> callArgs;
    // Named notation (=>) binds only the given arguments, so their order does not matter and
    // omitted ones take their defaults.
    for (const auto &a : chosen->args) {
        if (!args.contains(a.name))
            continue;
        const bool isJson = a.type == QStringLiteral("json") || a.type == QStringLiteral("jsonb");
        const bool isArray = a.type.endsWith(QStringLiteral("[]"));
        callArgs.append(quoteIdent(a.name) + " => " + b.bind(pgTextFor(args.value(a.name), isJson, isArray)) + "::"
                        + a.type.toUtf8());
    }
    const QByteArray call = "public." + quoteIdent(chosen->name) + "(" + callArgs.join(", ") + ")";

    // A void function runs for its effect and answers 204 with no body.
    if (chosen->returnsVoid) {
        runRows(conn, "SELECT " + call, b.params, ctx);
        return HttpResponse::empty(204);
    }
    if (!chosen->returnTable.isEmpty()) {
        const TableInfo &t = b.table(chosen->returnTable);
        // The call is used as the FROM source, so select, filters, order and paging all apply to
        // its rows.
        HttpResponse r = readRows(conn, b, t, call, ctx, request, prefer);
        // A function returning one table row answers with that object, or null, and drops
        // Content-Range.
        if (!chosen->returnsSet && r.status < 300 && !wantsSingleObject(request)) {
            const auto doc = QJsonDocument::fromJson(r.body);
            const auto arr = doc.array();
            r.body = arr.isEmpty() ? QByteArrayLiteral("null")
                                   : QJsonDocument(arr.first().toObject()).toJson(QJsonDocument::Compact);
            r.headers.removeIf([](const auto &h) { return h.first == "Content-Range"; });
        }
        return r;
    }
    if (chosen->returnsSet) {
        // A set of scalars or records: each row becomes JSON through to_jsonb.
        const Rows rows = runRows(conn, "SELECT to_jsonb(x) FROM " + call + " AS x", b.params, ctx);
        return HttpResponse::rawJson(200, rows.array());
    }
    const Rows rows = runRows(conn, "SELECT to_jsonb(" + call + ")", b.params, ctx);
    // One scalar result; no row gives null.
    return HttpResponse::rawJson(200, rows.json.value(0, QByteArrayLiteral("null")));
}

} // namespace

PgParam pgTextFor(const QJsonValue &value, bool isJson, bool isArray)
{
    // JSON null and a missing value both bind as SQL NULL.
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    // For json or jsonb columns the JSON text is sent, so a string keeps its quotes: "abc" binds
    // as "abc" with the quotes.
    if (isJson) {
        if (value.isObject())
            return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
        if (value.isArray())
            return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
        return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    }
    // A JSON array for an array type becomes a PostgreSQL array literal: [1, "a"] gives {"1","a"}.
    if (isArray && value.isArray()) {
        QStringList items;
        for (const auto &v : value.toArray())
            items.append(jsonScalarText(v));
        return arrayLiteral(items);
    }
    if (value.isObject() || value.isArray())
        return QJsonDocument::fromVariant(value.toVariant()).toJson(QJsonDocument::Compact);
    // Scalars bind as plain text: true as true, 2.5 as 2.5, "abc" as abc.
    return jsonScalarText(value).toUtf8();
}

HttpResponse RestService::handle(PgConnection &conn, const Catalog &catalog, const RequestContext &ctx,
                                 const HttpRequest &request, const QString &subPath)
{
    const bool reading = request.method == "GET" || request.method == "HEAD";
    // Reads use Accept-Profile and writes Content-Profile; only absent or public is accepted.
    const QByteArray profile = request.header(reading ? "accept-profile" : "content-profile");
    if (!profile.isEmpty() && profile != "public")
        return restError(406, QStringLiteral("PGRST106"),
                         QStringLiteral("The schema must be one of the following: public"));

    const Prefer prefer = parsePrefer(request);
    PgError error;
    // GET and HEAD run READ ONLY, so a function that writes under GET fails with 25006, which maps
    // to 405.
    if (!beginRequestTransaction(conn, ctx, request, reading, error))
        return restErrorFromPg(error, ctx);

    HttpResponse response;
    try {
        if (subPath.startsWith(QStringLiteral("rpc/"))) {
            if (!reading && request.method != "POST")
                fail(405, QStringLiteral("PGRST101"), QStringLiteral("Only GET, HEAD or POST are allowed for RPC"));
            response = callFunction(conn, catalog, ctx, request, subPath.mid(4), prefer);
        } else {
            // A table path must be exactly one non-empty segment.
            if (subPath.isEmpty() || subPath.contains(u'/'))
                fail(404, QStringLiteral("PGRST125"), QStringLiteral("Invalid path specified in request URL"));
            ParsedQuery q;
            if (auto perr = parseQuery(request.query, q))
                fail(400, perr->code, perr->message, perr->details.isEmpty() ? QJsonValue() : QJsonValue(perr->details));
            Builder b(catalog, q);
            const TableInfo &t = b.table(subPath);
            if (reading)
                response = readRows(conn, b, t, "public." + quoteIdent(t.name), ctx, request, prefer);
            else if (request.method == "POST")
                response = insertRows(conn, b, t, ctx, request, prefer);
            else if (request.method == "PATCH")
                response = updateRows(conn, b, t, ctx, request, prefer);
            else if (request.method == "DELETE")
                response = deleteRows(conn, b, t, ctx, request, prefer);
            else
                fail(405, QStringLiteral("PGRST117"), QStringLiteral("Unsupported HTTP method: %1")
                                                          .arg(QString::fromLatin1(request.method)));
        }
    } catch (const RestFailure &failure) {
        rollback(conn);
        return failure.response;
    }
    // Error responses returned without throwing, such as 406 or 416, are rolled back too;
    // tx=rollback undoes writes yet returns the response unchanged.
    if (response.status >= 400 || prefer.txRollback) {
        rollback(conn);
        return response;
    }
    // A failed COMMIT replaces the prepared response with the database error.
    if (!conn.command(QByteArrayLiteral("COMMIT"), error))
        return restErrorFromPg(error, ctx);
    // The body is dropped only after it was built, so HEAD keeps the same headers, Content-Range
    // included.
    if (request.method == "HEAD")
        response.omitBody = true;
    return response;
}

} // namespace kivo::backend
