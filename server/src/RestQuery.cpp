/*
 * Parses a REST query string into a ParsedQuery: the select list as a tree of columns and embeds,
 * filters as condition trees, ordering and paging per scope, and column-name lists. parseQuery
 * walks each decoded key once: reserved keys fill their own fields, function argument names go to
 * otherParams, scope keys (order, limit, offset, or, and) are tried next, and any other key is a
 * filter, with a dotted prefix routing it to the scope of an embed. The select grammar is read
 * left to right by a Cursor. Each parser stops at the first bad token with a PGRST100 ParseError
 * and leaves its output partly filled.
 */
#include "RestQuery.h"

#include <QSet>

namespace kivo::backend::rest {
namespace {

// The only operators parseFilterValue accepts; any other word before the first dot is rejected
// before SQL is built.
const QSet<QString> &knownOperators()
{
    static const QSet<QString> ops{QStringLiteral("eq"),  QStringLiteral("neq"),  QStringLiteral("gt"),
                                   QStringLiteral("gte"), QStringLiteral("lt"),   QStringLiteral("lte"),
                                   QStringLiteral("like"), QStringLiteral("ilike"), QStringLiteral("in"),
                                   QStringLiteral("is"),  QStringLiteral("isdistinct"), QStringLiteral("cs"),
                                   QStringLiteral("cd"),  QStringLiteral("ov")};
    return ops;
}

ParseError grammarError(const QString &message, const QString &details = {})
{
    return {QStringLiteral("PGRST100"), message, details};
}

// Letters and digits of any script, underscore and dollar; any other character ends a bare name,
// so "a-b" reads as the name "a" followed by "-b".
bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'$';
}

// Holds a reference to the text, not a copy, so the string must outlive the cursor; each caller
// here builds one on a string it keeps for the whole call. peek returns a null QChar past the end,
// so lookahead comparisons simply fail instead of reading out of range.
class Cursor
{
public:
    explicit Cursor(const QString &text)
        : m_text(text)
    {
    }
    [[nodiscard]] bool atEnd() const { return m_pos >= m_text.size(); }
    [[nodiscard]] QChar peek(qsizetype ahead = 0) const
    {
        return m_pos + ahead < m_text.size() ? m_text.at(m_pos + ahead) : QChar();
    }
    [[nodiscard]] bool startsWith(QStringView s) const { return QStringView(m_text).mid(m_pos).startsWith(s); }
    void skip(qsizetype n) { m_pos += n; }
    [[nodiscard]] qsizetype pos() const { return m_pos; }
    [[nodiscard]] const QString &text() const { return m_text; }

    // A bare name or a double-quoted one; empty when neither is there.
    std::optional<QString> name()
    {
        // In a quoted name a doubled quote is one literal quote: "a""b" yields a"b. A quote that
        // never closes yields nullopt, and "" yields an empty name, which callers that need a key
        // reject themselves.
        if (peek() == u'"') {
            QString out;
            ++m_pos;
            while (!atEnd()) {
                const QChar c = m_text.at(m_pos++);
                if (c == u'"') {
                    if (peek() == u'"') {
                        out += u'"';
                        ++m_pos;
                        continue;
                    }
                    return out;
                }
                out += c;
            }
            return std::nullopt;
        }
        // A bare name is the longest run of name characters; a run of length zero means no name
        // here.
        const qsizetype start = m_pos;
        while (!atEnd() && isNameChar(m_text.at(m_pos)))
            ++m_pos;
        if (m_pos == start)
            return std::nullopt;
        return m_text.mid(start, m_pos - start);
    }

private:
    const QString &m_text;
    qsizetype m_pos = 0;
};

// "->>" is tested first because "->" is its prefix. For "data->a->>b" the steps are a (kept as
// JSON) and b (as text); keys are read as names, so an index like 0 is accepted because digits are
// name characters.
std::optional<ParseError> parseJsonSteps(Cursor &cur, QList<JsonStep> &steps)
{
    while (cur.startsWith(u"->")) {
        JsonStep step;
        if (cur.startsWith(u"->>")) {
            step.asText = true;
            cur.skip(3);
        } else {
            cur.skip(2);
        }
        auto key = cur.name();
        if (!key || key->isEmpty())
            return grammarError(QStringLiteral("failed to parse json path"), cur.text());
        step.key = *key;
        steps.append(step);
    }
    return std::nullopt;
}

std::optional<ParseError> parseItems(Cursor &cur, QList<SelectItem> &out, int depth);

// Reads, in order: an optional alias, any "!" modifiers, then either an embed with its
// parenthesised children or a column with JSON path and cast. "*" stands alone and takes none of
// these.
std::optional<ParseError> parseItem(Cursor &cur, SelectItem &item, int depth)
{
    if (cur.peek() == u'*') {
        cur.skip(1);
        item.kind = SelectItem::Kind::Star;
        return std::nullopt;
    }
    auto first = cur.name();
    if (!first)
        return grammarError(QStringLiteral("failed to parse select parameter (%1)").arg(cur.text()),
                            QStringLiteral("unexpected character at %1").arg(cur.pos()));
    QString name = *first;
    // A single colon marks an alias and a double colon a cast: "n:name" aliases name as n,
    // "name::text" casts it.
    if (cur.peek() == u':' && cur.peek(1) != u':') {
        cur.skip(1);
        auto second = cur.name();
        if (!second)
            return grammarError(QStringLiteral("failed to parse select parameter (%1)").arg(cur.text()));
        item.alias = name;
        name = *second;
    }
    bool embed = false;
    // "!inner" sets inner, "!left" is accepted and changes nothing, any other word becomes the
    // relationship hint; any modifier at all requires the item to be an embed, which is checked
    // once the name is known.
    while (cur.peek() == u'!') {
        cur.skip(1);
        auto modifier = cur.name();
        if (!modifier)
            return grammarError(QStringLiteral("failed to parse select parameter (%1)").arg(cur.text()));
        embed = true;
        if (*modifier == QStringLiteral("inner"))
            item.inner = true;
        else if (*modifier != QStringLiteral("left"))
            item.hint = *modifier;
    }
    if (cur.peek() == u'(') {
        // The top level is depth 0, so nine nested embeds parse and the tenth opening parenthesis
        // fails.
        if (depth > 8)
            return grammarError(QStringLiteral("embedding is nested too deeply"));
        cur.skip(1);
        item.kind = SelectItem::Kind::Embed;
        item.relation = name;
        // "rel()" is allowed and leaves children empty; the SQL builder later reads an empty child
        // list as "*".
        if (cur.peek() == u')') {
            cur.skip(1);
            return std::nullopt;
        }
        if (auto error = parseItems(cur, item.children, depth + 1))
            return error;
        if (cur.peek() != u')')
            return grammarError(QStringLiteral("failed to parse select parameter (%1)").arg(cur.text()),
                                QStringLiteral("expected ')'"));
        cur.skip(1);
        return std::nullopt;
    }
    if (embed)
        return grammarError(QStringLiteral("failed to parse select parameter (%1)").arg(cur.text()),
                            QStringLiteral("expected '(' after the embedded resource"));
    item.kind = SelectItem::Kind::Column;
    item.column.name = name;
    if (auto error = parseJsonSteps(cur, item.column.path))
        return error;
    if (cur.startsWith(u"::")) {
        cur.skip(2);
        auto type = cur.name();
        if (!type)
            return grammarError(QStringLiteral("failed to parse cast in select parameter"));
        item.cast = *type;
    }
    return std::nullopt;
}

// Stops at the first character that is not a comma and leaves the cursor there, so the caller
// decides whether that must be ")" or the end of text.
std::optional<ParseError> parseItems(Cursor &cur, QList<SelectItem> &out, int depth)
{
    while (true) {
        SelectItem item;
        if (auto error = parseItem(cur, item, depth))
            return error;
        out.append(item);
        if (cur.peek() == u',') {
            cur.skip(1);
            continue;
        }
        return std::nullopt;
    }
}

// Splits on commas that are outside parentheses and double quotes.
std::optional<QStringList> splitTopLevel(const QString &text)
{
    QStringList parts;
    QString current;
    int depth = 0;
    bool quoted = false;
    // Quote characters are kept in each part for unquote to strip later; inside quotes a backslash
    // takes the next character verbatim, so \" does not close. Example: a,(b,c),"d,e" gives a,
    // (b,c) and "d,e". Empty text gives one empty part.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            current += c;
            if (c == u'\\' && i + 1 < text.size()) {
                current += text.at(++i);
            } else if (c == u'"') {
                quoted = false;
            }
            continue;
        }
        if (c == u'"') {
            quoted = true;
        } else if (c == u'(') {
            ++depth;
        } else if (c == u')') {
            // A closing parenthesis with nothing open makes the whole text invalid.
            if (--depth < 0)
                return std::nullopt;
        } else if (c == u',' && depth == 0) {
            parts.append(current);
            current.clear();
            continue;
        }
        current += c;
    }
    // An unclosed quote or parenthesis at the end is invalid too.
    if (quoted || depth != 0)
        return std::nullopt;
    parts.append(current);
    return parts;
}

// Only a value both starting and ending with a double quote is changed: the quotes go and each
// backslash keeps the character after it, so "a\"b" becomes a"b. A backslash just before the
// closing quote stays as it is; other values are returned unchanged.
QString unquote(const QString &value)
{
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')) {
        QString out;
        for (qsizetype i = 1; i + 1 < value.size(); ++i) {
            QChar c = value.at(i);
            if (c == u'\\' && i + 2 < value.size())
                c = value.at(++i);
            out += c;
        }
        return out;
    }
    return value;
}

} // namespace

// Priority is alias, then embed relation, then the last JSON key, then the column: "data->a->>b"
// is output as b.
QString SelectItem::outputName() const
{
    if (!alias.isEmpty())
        return alias;
    if (kind == Kind::Embed)
        return relation;
    if (!column.path.isEmpty())
        return column.path.last().key;
    return column.name;
}

// An absent or empty select means every column.
std::optional<ParseError> parseSelect(const QString &text, QList<SelectItem> &out)
{
    if (text.isEmpty()) {
        SelectItem star;
        star.kind = SelectItem::Kind::Star;
        out.append(star);
        return std::nullopt;
    }
    Cursor cur(text);
    if (auto error = parseItems(cur, out, 0))
        return error;
    // Anything the item grammar could not consume is an error, e.g. "a)b" stops at ")" and reports
    // )b.
    if (!cur.atEnd())
        return grammarError(QStringLiteral("failed to parse select parameter (%1)").arg(text),
                            QStringLiteral("unexpected \"%1\"").arg(text.mid(cur.pos())));
    return std::nullopt;
}

// The whole text must be one name with an optional JSON path; "a b" fails because the space is
// left over.
std::optional<ParseError> parseColumnRef(const QString &text, ColumnRef &out)
{
    Cursor cur(text);
    auto name = cur.name();
    if (!name)
        return grammarError(QStringLiteral("failed to parse column (%1)").arg(text));
    out.name = *name;
    if (auto error = parseJsonSteps(cur, out.path))
        return error;
    if (!cur.atEnd())
        return grammarError(QStringLiteral("failed to parse column (%1)").arg(text));
    return std::nullopt;
}

// The value has the form [not.]op.value and splits at the first dot after "not.", so the value may
// hold dots: "eq.1.5" gives op eq and value 1.5, "not.is.null" gives a negated is null.
std::optional<ParseError> parseFilterValue(const QString &column, const QString &value, FilterNode &out)
{
    out.kind = FilterNode::Kind::Condition;
    Condition &cond = out.condition;
    if (auto error = parseColumnRef(column, cond.column))
        return error;
    QString rest = value;
    if (rest.startsWith(QStringLiteral("not."))) {
        cond.negate = true;
        rest = rest.mid(4);
    }
    const qsizetype dot = rest.indexOf(u'.');
    if (dot < 0)
        return grammarError(QStringLiteral("failed to parse filter (%1)").arg(value),
                            QStringLiteral("expected an operator followed by a value"));
    cond.op = rest.left(dot);
    cond.value = rest.mid(dot + 1);
    if (!knownOperators().contains(cond.op))
        return grammarError(QStringLiteral("failed to parse filter (%1)").arg(value),
                            QStringLiteral("unknown operator \"%1\"").arg(cond.op));
    // A list is written in parentheses and split at top-level commas, so "(a,\"b,c\")" gives a and
    // b,c; "()" leaves the list empty, which the SQL builder turns into false.
    if (cond.op == QStringLiteral("in")) {
        if (!cond.value.startsWith(u'(') || !cond.value.endsWith(u')'))
            return grammarError(QStringLiteral("failed to parse filter (%1)").arg(value),
                                QStringLiteral("a list must be written (a,b)"));
        const QString inner = cond.value.mid(1, cond.value.size() - 2);
        if (!inner.isEmpty()) {
            auto parts = splitTopLevel(inner);
            if (!parts)
                return grammarError(QStringLiteral("failed to parse filter (%1)").arg(value));
            for (const auto &p : *parts)
                cond.list.append(unquote(p));
        }
    } else if (cond.op == QStringLiteral("is")) {
        // is takes only these four words, case-insensitively, and stores them lower-cased so the
        // builder can place them into SQL directly.
        static const QSet<QString> allowed{QStringLiteral("null"), QStringLiteral("true"), QStringLiteral("false"),
                                           QStringLiteral("unknown")};
        if (!allowed.contains(cond.value.toLower()))
            return grammarError(QStringLiteral("failed to parse filter (%1)").arg(value),
                                QStringLiteral("is accepts null, true, false or unknown"));
        cond.value = cond.value.toLower();
    }
    return std::nullopt;
}

// The value is a parenthesised list whose parts are either "column.op.value" conditions or nested
// and(...)/or(...) groups, each optionally prefixed by "not.". Children are parsed recursively
// into out.children.
std::optional<ParseError> parseLogic(bool isOr, bool negate, const QString &value, FilterNode &out)
{
    out.kind = isOr ? FilterNode::Kind::Or : FilterNode::Kind::And;
    out.negate = negate;
    if (!value.startsWith(u'(') || !value.endsWith(u')'))
        return grammarError(QStringLiteral("failed to parse logic tree (%1)").arg(value));
    auto parts = splitTopLevel(value.mid(1, value.size() - 2));
    if (!parts)
        return grammarError(QStringLiteral("failed to parse logic tree (%1)").arg(value));
    for (QString part : *parts) {
        bool childNegate = false;
        if (part.startsWith(QStringLiteral("not."))) {
            childNegate = true;
            part = part.mid(4);
        }
        FilterNode child;
        if (part.startsWith(QStringLiteral("and(")) || part.startsWith(QStringLiteral("or("))) {
            const bool childOr = part.startsWith(QStringLiteral("or("));
            // Strips the "or" or "and" word and passes on the "(...)" that follows it.
            if (auto error = parseLogic(childOr, childNegate, part.mid(childOr ? 2 : 3), child))
                return error;
        } else {
            const qsizetype dot = part.indexOf(u'.');
            if (dot < 0)
                return grammarError(QStringLiteral("failed to parse logic tree (%1)").arg(value));
            // Here the column ends at the first dot, and a "not." prefix is moved onto the
            // operator so parseFilterValue sets negate on the condition: "not.age.gt.5" becomes
            // column age with value "not.gt.5".
            QString op = part.mid(dot + 1);
            if (childNegate)
                op.prepend(QStringLiteral("not."));
            if (auto error = parseFilterValue(part.left(dot), op, child))
                return error;
            // Values inside a logic tree may be double-quoted and are unquoted here; in lists each
            // element was already unquoted.
            if (child.condition.op != QStringLiteral("in"))
                child.condition.value = unquote(child.condition.value);
        }
        out.children.append(child);
    }
    return std::nullopt;
}

// Each comma-separated term is "column[.modifier...]" and empty terms are skipped. Later modifiers
// override earlier ones, so "a.asc.desc" ends descending; without nullsfirst or nullslast the null
// order stays unset.
std::optional<ParseError> parseOrder(const QString &text, QList<OrderTerm> &out)
{
    for (const QString &termText : text.split(u',', Qt::SkipEmptyParts)) {
        const QStringList parts = termText.split(u'.');
        OrderTerm term;
        if (auto error = parseColumnRef(parts.first(), term.column))
            return error;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QString &p = parts.at(i);
            if (p == QStringLiteral("asc"))
                term.descending = false;
            else if (p == QStringLiteral("desc"))
                term.descending = true;
            else if (p == QStringLiteral("nullsfirst"))
                term.nullsFirst = true;
            else if (p == QStringLiteral("nullslast"))
                term.nullsFirst = false;
            else
                return grammarError(QStringLiteral("failed to parse order (%1)").arg(text),
                                    QStringLiteral("unexpected \"%1\"").arg(p));
        }
        out.append(term);
    }
    return std::nullopt;
}

// Malformed text yields an empty list with no error. Names are trimmed, then unquoted, and empty
// ones dropped: ' a , "b" ,' gives a and b.
QStringList splitNameList(const QString &text)
{
    QStringList out;
    const auto parts = splitTopLevel(text);
    if (!parts)
        return out;
    for (const auto &p : *parts) {
        const QString name = unquote(p.trimmed());
        if (!name.isEmpty())
            out.append(name);
    }
    return out;
}

namespace {

// Only a whole non-negative integer is accepted; `what` names the parameter in the message.
std::optional<ParseError> parseCount(const QString &value, std::optional<qint64> &out, const QString &what)
{
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    if (!ok || n < 0)
        return grammarError(QStringLiteral("failed to parse %1 parameter (%2)").arg(what, value));
    out = n;
    return std::nullopt;
}

// handled tells the caller whether `field` was a scope key; false means it is to be read as a
// filter. "not.or" and "or" are told apart by the prefix and the suffix.
std::optional<ParseError> applyScopeParam(Scope &scope, const QString &field, const QString &value, bool &handled)
{
    handled = true;
    if (field == QStringLiteral("order"))
        return parseOrder(value, scope.order);
    if (field == QStringLiteral("limit"))
        return parseCount(value, scope.limit, field);
    if (field == QStringLiteral("offset"))
        return parseCount(value, scope.offset, field);
    if (field == QStringLiteral("or") || field == QStringLiteral("and") || field == QStringLiteral("not.or")
        || field == QStringLiteral("not.and")) {
        FilterNode node;
        const bool negate = field.startsWith(QStringLiteral("not."));
        const bool isOr = field.endsWith(QStringLiteral("or"));
        if (auto error = parseLogic(isOr, negate, value, node))
            return error;
        scope.filters.append(node);
        return std::nullopt;
    }
    handled = false;
    return std::nullopt;
}

} // namespace

// Keys are handled in query order. A repeated select replaces the earlier one, while repeated
// filter keys each add a condition. Function argument names are checked before the scope keys, so
// an argument called limit or order is taken as an argument.
std::optional<ParseError> parseQuery(const QUrlQuery &query, ParsedQuery &out, const QStringList &argNames)
{
    const auto items = query.queryItems(QUrl::FullyDecoded);
    for (const auto &[key, value] : items) {
        if (key == QStringLiteral("select")) {
            out.selectGiven = true;
            out.select.clear();
            if (auto error = parseSelect(value, out.select))
                return error;
            continue;
        }
        if (key == QStringLiteral("columns")) {
            out.columns = splitNameList(value);
            continue;
        }
        if (key == QStringLiteral("on_conflict")) {
            out.onConflict = splitNameList(value);
            continue;
        }
        if (argNames.contains(key)) {
            out.otherParams.insert(key, value);
            continue;
        }
        bool handled = false;
        if (auto error = applyScopeParam(out.top, key, value, handled))
            return error;
        if (handled)
            continue;
        // "embed.field" or "embed.child.field" apply inside an embedded resource.
        QString prefix;
        QString field = key;
        // For "items.not.or" the prefix is items and the field not.or. Otherwise the last dot
        // splits prefix from field unless the tail holds a ">" from a JSON arrow: "items.limit"
        // gives prefix items and field limit, while "a.b->c" stays one key.
        const qsizetype notLogic = key.lastIndexOf(QStringLiteral(".not."));
        const qsizetype dot = key.lastIndexOf(u'.');
        if (notLogic >= 0 && notLogic == key.size() - 7) {
            prefix = key.left(notLogic);
            field = key.mid(notLogic + 1);
        } else if (dot >= 0 && !key.mid(dot).contains(u'>')) {
            prefix = key.left(dot);
            field = key.mid(dot + 1);
        }
        if (!prefix.isEmpty()) {
            // operator[] creates the scope if the prefix was not seen before.
            Scope &scope = out.embedded[prefix];
            if (auto error = applyScopeParam(scope, field, value, handled))
                return error;
            if (handled)
                continue;
            FilterNode node;
            if (auto error = parseFilterValue(field, value, node))
                return error;
            scope.filters.append(node);
            continue;
        }
        FilterNode node;
        if (auto error = parseFilterValue(key, value, node))
            return error;
        out.top.filters.append(node);
    }
    // With no select items the result is every column.
    if (out.select.isEmpty()) {
        SelectItem star;
        star.kind = SelectItem::Kind::Star;
        out.select.append(star);
    }
    return std::nullopt;
}

} // namespace kivo::backend::rest
