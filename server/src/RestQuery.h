#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <memory>
#include <optional>

namespace kivo::backend::rest {

// One step of a JSON path: "->" keeps JSON, "->>" yields text.
struct JsonStep
{
    bool asText = false;
    QString key;
};

struct ColumnRef
{
    QString name;
    QList<JsonStep> path;
};

struct SelectItem
{
    enum class Kind { Star, Column, Embed };
    Kind kind = Kind::Column;
    QString alias;
    ColumnRef column;
    QString cast;
    // Embeds only.
    QString relation;
    QString hint;
    bool inner = false;
    QList<SelectItem> children;

    [[nodiscard]] QString outputName() const;
};

struct Condition
{
    ColumnRef column;
    bool negate = false;
    QString op;
    QString value;
    QStringList list;
};

struct FilterNode
{
    enum class Kind { Condition, And, Or };
    Kind kind = Kind::Condition;
    bool negate = false;
    Condition condition;
    QList<FilterNode> children;
};

struct OrderTerm
{
    ColumnRef column;
    bool descending = false;
    std::optional<bool> nullsFirst;
};

// Filters, ordering and paging that apply at one level: the top table or one embed (by its path).
struct Scope
{
    QList<FilterNode> filters;
    QList<OrderTerm> order;
    std::optional<qint64> limit;
    std::optional<qint64> offset;
};

struct ParseError
{
    QString code;
    QString message;
    QString details;
};

struct ParsedQuery
{
    QList<SelectItem> select;
    bool selectGiven = false;
    Scope top;
    QMap<QString, Scope> embedded; // key: dotted path of embed names, e.g. "order_items"
    QStringList columns;
    QStringList onConflict;
    QMap<QString, QString> otherParams; // RPC arguments on GET
};

// Parses one query string the way the REST grammar reads it. Returns an error for malformed input.
// Keys named in `argNames` are taken as function arguments (RPC over GET) instead of filters.
[[nodiscard]] std::optional<ParseError> parseQuery(const QUrlQuery &query, ParsedQuery &out,
                                                 const QStringList &argNames = {});

[[nodiscard]] std::optional<ParseError> parseSelect(const QString &text, QList<SelectItem> &out);
[[nodiscard]] std::optional<ParseError> parseFilterValue(const QString &column, const QString &value, FilterNode &out);
[[nodiscard]] std::optional<ParseError> parseLogic(bool isOr, bool negate, const QString &value, FilterNode &out);
[[nodiscard]] std::optional<ParseError> parseOrder(const QString &text, QList<OrderTerm> &out);
[[nodiscard]] std::optional<ParseError> parseColumnRef(const QString &text, ColumnRef &out);

// Splits "a,b" or "\"a\",\"b\"" lists (columns, on_conflict).
[[nodiscard]] QStringList splitNameList(const QString &text);

} // namespace kivo::backend::rest
