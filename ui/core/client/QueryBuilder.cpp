/*
 * Turns chained table calls into one REST request and reads the answer back into a BackendResult.
 * Builder methods only record the method, query pairs, Prefer parts, order and body. request
 * assembles the URL and headers from them, and execute hands that request, with the count and
 * at-most-one flags, to runQuery. runQuery adds credentials, sends, and shapes data, count and
 * error. A select after a write asks for the written rows back; a select before a write is
 * overridden by the write's method.
 */
#include "client/QueryBuilder.h"

#include "client/BackendClient.h"

#include <kivo/Json.h>

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace kivo {
namespace {

const QByteArray kObjectAccept = QByteArrayLiteral("application/vnd.pgrst.object+json");

// "0-24/3573458" or "*/0": the total after the slash, when it is a number.
std::optional<qint64> totalFromContentRange(const QByteArray &contentRange)
{
    const int slash = contentRange.lastIndexOf('/');
    if (slash < 0)
        return std::nullopt;
    bool ok = false;
    const qint64 total = contentRange.mid(slash + 1).trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(total) : std::nullopt;
}

QString percentEncoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

struct PreparedQuery
{
    HttpRequest request;
    bool countRequested = false;
    bool atMostOne = false;
};

QCoro::Task<BackendResult> runQuery(BackendClient *client, PreparedQuery query)
{
    // Credentials are added only here, so request() stays free of them.
    HttpRequest request = co_await client->authorised(std::move(query.request));
    const bool isRead = request.method == "GET" || request.method == "HEAD";
    const HttpResponse response = co_await client->send(request);

    BackendResult result;
    result.status = response.status;
    // Status 0 means no HTTP answer: the transport message becomes the error, with no code.
    if (response.status == 0) {
        result.error = BackendError{response.transportError, {}, 0, QJsonValue::Null, QJsonValue::Null};
        co_return result;
    }
    if (!response.isSuccess()) {
        BackendError error = restError(response);
        // At most one row on a write: "no row" is an empty answer, not a failure.
        if (query.atMostOne && !isRead && json::toText(error.details).contains(QLatin1String("0 rows"))) {
            result.status = 200;
            co_return result;
        }
        result.error = std::move(error);
        co_return result;
    }
    if (query.countRequested)
        result.count = totalFromContentRange(response.header("Content-Range"));
    // HEAD answers and blank bodies leave data null; a body that is not valid JSON is kept as
    // text.
    if (request.method != "HEAD" && !response.body.trimmed().isEmpty()) {
        QString parseError;
        const auto parsed = json::parse(response.body, &parseError);
        result.data = parsed ? *parsed : QJsonValue(QString::fromUtf8(response.body));
    }
    // maybeSingle on a read is sent as a plain array request and narrowed here: 0 rows give null,
    // 1 row gives that row, and 3 rows give a 406 PGRST116 error whose details say 3 rows.
    if (query.atMostOne && isRead && result.data.isArray()) {
        const QJsonArray rows = result.data.toArray();
        if (rows.size() > 1) {
            result.data = QJsonValue::Null;
            result.status = 406;
            result.error = BackendError{QStringLiteral("JSON object requested, multiple (or no) rows returned"),
                                        QStringLiteral("PGRST116"), 406,
                                        QStringLiteral("Results contain %1 rows, application/vnd.pgrst.object+json requires 1 row").arg(rows.size()),
                                        QJsonValue::Null};
        } else {
            result.data = rows.isEmpty() ? QJsonValue(QJsonValue::Null) : rows.first();
        }
    }
    co_return result;
}

} // namespace

QString filterValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        // Numbers use their compact JSON text, as do arrays and objects in the default branch.
        return json::compactText(value);
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QStringLiteral("null");
    default:
        return json::compactText(value);
    }
}

QString compactSelect(const QString &columns)
{
    QString out;
    out.reserve(columns.size());
    bool quoted = false;
    for (const QChar c : columns) {
        // Double quotes toggle the quoted state, so '"a b", c' becomes '"a b",c' while "*,
        // order_items(*)" becomes "*,order_items(*)".
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (!quoted && c.isSpace())
            continue;
        out.append(c);
    }
    return out;
}

QueryBuilder::QueryBuilder(BackendClient *client, QString table)
    : m_client(client)
    , m_table(std::move(table))
{
}

QueryBuilder &QueryBuilder::select(const QString &columns, Count count, bool head)
{
    m_query.append({QStringLiteral("select"), compactSelect(columns)});
    // On a read, head picks HEAD or GET; on a write the method stays and the server is asked to
    // return the written rows.
    if (m_method == "GET" || m_method == "HEAD") {
        m_method = head ? QByteArrayLiteral("HEAD") : QByteArrayLiteral("GET");
    } else {
        m_prefer.append(QStringLiteral("return=representation"));
    }
    if (count == Count::Exact) {
        // The total comes back in Content-Range and is parsed in runQuery.
        m_prefer.append(QStringLiteral("count=exact"));
        m_countRequested = true;
    }
    return *this;
}

QueryBuilder &QueryBuilder::insert(const QJsonValue &rows)
{
    m_method = QByteArrayLiteral("POST");
    m_body = rows;
    m_hasBody = true;
    // The columns parameter lists the union of keys in first-seen order, quoted: [{a:1},{b:2}]
    // gives "a","b". A single object sends no columns parameter.
    if (rows.isArray()) {
        // Every row gets every column, missing ones as null, as a multi-row insert requires.
        QStringList columns;
        QSet<QString> seen;
        for (const QJsonValue &row : rows.toArray()) {
            for (const QString &key : row.toObject().keys()) {
                if (!seen.contains(key)) {
                    seen.insert(key);
                    columns.append(QLatin1Char('"') + key + QLatin1Char('"'));
                }
            }
        }
        m_query.append({QStringLiteral("columns"), columns.join(QLatin1Char(','))});
    }
    return *this;
}

QueryBuilder &QueryBuilder::update(const QJsonObject &patch)
{
    m_method = QByteArrayLiteral("PATCH");
    m_body = patch;
    m_hasBody = true;
    return *this;
}

QueryBuilder &QueryBuilder::upsert(const QJsonValue &rows, const QString &onConflict, bool ignoreDuplicates)
{
    insert(rows);
    // Prepended so the resolution comes before any return=representation that a later select
    // appends.
    m_prefer.prepend(ignoreDuplicates ? QStringLiteral("resolution=ignore-duplicates")
                                      : QStringLiteral("resolution=merge-duplicates"));
    if (!onConflict.isEmpty())
        m_query.append({QStringLiteral("on_conflict"), compactSelect(onConflict)});
    return *this;
}

QueryBuilder &QueryBuilder::remove()
{
    m_method = QByteArrayLiteral("DELETE");
    return *this;
}

QueryBuilder &QueryBuilder::eq(const QString &column, const QJsonValue &value)
{
    m_query.append({column, QStringLiteral("eq.") + filterValue(value)});
    return *this;
}

QueryBuilder &QueryBuilder::gt(const QString &column, const QJsonValue &value)
{
    m_query.append({column, QStringLiteral("gt.") + filterValue(value)});
    return *this;
}

QueryBuilder &QueryBuilder::in(const QString &column, const QJsonArray &values)
{
    static const QRegularExpression reserved(QStringLiteral("[,()]"));
    QStringList items;
    for (const QJsonValue &value : values) {
        QString text = filterValue(value);
        // Only strings holding a comma or parenthesis are quoted. Duplicates are dropped after
        // formatting, so ["a,b", 1, 1] gives in.("a,b",1).
        if (value.isString() && text.contains(reserved))
            text = QLatin1Char('"') + text + QLatin1Char('"');
        if (!items.contains(text))
            items.append(text);
    }
    m_query.append({column, QStringLiteral("in.(") + items.join(QLatin1Char(',')) + QLatin1Char(')')});
    return *this;
}

QueryBuilder &QueryBuilder::order(const QString &column, bool ascending)
{
    // Orders accumulate and go out as one comma-joined order parameter.
    m_order.append(column + (ascending ? QStringLiteral(".asc") : QStringLiteral(".desc")));
    return *this;
}

QueryBuilder &QueryBuilder::limit(int count)
{
    m_query.append({QStringLiteral("limit"), QString::number(count)});
    return *this;
}

QueryBuilder &QueryBuilder::offset(int count)
{
    m_query.append({QStringLiteral("offset"), QString::number(count)});
    return *this;
}

QueryBuilder &QueryBuilder::single()
{
    m_single = Single::Exactly;
    return *this;
}

QueryBuilder &QueryBuilder::maybeSingle()
{
    m_single = Single::AtMostOne;
    return *this;
}

HttpRequest QueryBuilder::request() const
{
    HttpRequest request;
    request.method = m_method;
    QStringList parts;
    for (const auto &[key, value] : m_query)
        parts.append(percentEncoded(key) + QLatin1Char('=') + percentEncoded(value));
    if (!m_order.isEmpty())
        parts.append(QStringLiteral("order=") + percentEncoded(m_order.join(QLatin1Char(','))));
    QUrl url = m_client->endpoint(QStringLiteral("/rest/v1/") + m_table);
    // With no parameters the URL carries no query at all.
    if (!parts.isEmpty())
        url.setQuery(parts.join(QLatin1Char('&')), QUrl::StrictMode);
    request.url = url;

    const bool isRead = m_method == "GET" || m_method == "HEAD";
    request.setHeader("Accept-Profile", "public");
    // Writes name the schema with Content-Profile instead of Accept-Profile and send a JSON body
    // type.
    if (!isRead) {
        request.headers.removeIf([](const auto &header) { return header.first == "Accept-Profile"; });
        request.setHeader("Content-Profile", "public");
        request.setHeader("Content-Type", "application/json");
    }
    // single always asks for one object; maybeSingle asks for it only on writes, since on reads
    // runQuery narrows the array itself.
    const bool objectAnswer = m_single == Single::Exactly || (m_single == Single::AtMostOne && !isRead);
    request.setHeader("Accept", objectAnswer ? kObjectAccept : QByteArrayLiteral("application/json"));
    if (!m_prefer.isEmpty())
        request.setHeader("Prefer", m_prefer.join(QStringLiteral(", ")).toUtf8());
    if (m_hasBody) {
        request.body = json::compact(m_body);
        request.hasBody = true;
    }
    return request;
}

QCoro::Task<BackendResult> QueryBuilder::execute() const
{
    // Only maybeSingle is flagged for runQuery; with single, the server's object answer and its
    // errors pass through unchanged.
    PreparedQuery query{request(), m_countRequested, m_single == Single::AtMostOne};
    return runQuery(m_client, std::move(query));
}

} // namespace kivo
