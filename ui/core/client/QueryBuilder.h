#pragma once

#include "client/BackendTypes.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace kivo {

class BackendClient;

// Builds one REST request on a table, in the query grammar the backend speaks, and runs it with
// `execute()`. Filters and modifiers chain: from("orders").select("*, order_items(*)").eq("id", id).single().
class QueryBuilder
{
public:
    enum class Count { None, Exact };

    QueryBuilder(BackendClient *client, QString table);

    QueryBuilder &select(const QString &columns = QStringLiteral("*"), Count count = Count::None, bool head = false);
    QueryBuilder &insert(const QJsonValue &rows);
    QueryBuilder &update(const QJsonObject &patch);
    QueryBuilder &upsert(const QJsonValue &rows, const QString &onConflict = {}, bool ignoreDuplicates = false);
    QueryBuilder &remove();

    QueryBuilder &eq(const QString &column, const QJsonValue &value);
    QueryBuilder &gt(const QString &column, const QJsonValue &value);
    QueryBuilder &in(const QString &column, const QJsonArray &values);
    QueryBuilder &order(const QString &column, bool ascending = true);
    QueryBuilder &limit(int count);
    QueryBuilder &offset(int count);
    QueryBuilder &single();
    QueryBuilder &maybeSingle();

    // The request as it will be sent, without the credentials; for inspection and tests.
    [[nodiscard]] HttpRequest request() const;

    [[nodiscard]] QCoro::Task<BackendResult> execute() const;

private:
    enum class Single { No, Exactly, AtMostOne };

    BackendClient *m_client;
    QString m_table;
    QByteArray m_method = QByteArrayLiteral("GET");
    QList<QPair<QString, QString>> m_query;
    QStringList m_prefer;
    QStringList m_order;
    QJsonValue m_body;
    bool m_hasBody = false;
    bool m_countRequested = false;
    Single m_single = Single::No;
};

// The value half of a filter, as the REST grammar writes it: text as is, numbers and booleans in their
// JSON form, null as "null".
[[nodiscard]] QString filterValue(const QJsonValue &value);

// select lists go out without whitespace outside double quotes.
[[nodiscard]] QString compactSelect(const QString &columns);

} // namespace kivo
