#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

namespace kivo {

// A store call's answer: the value, or an error text when `error` is not empty.
template <typename T> struct StoreResult
{
    T value {};
    QString error;

    [[nodiscard]] bool ok() const { return error.isEmpty(); }
    [[nodiscard]] static StoreResult failure(QString message) { return StoreResult { T {}, std::move(message) }; }
};

// One condition on a record field. Indexed fields use their column; any other field is read from the
// record, so a condition never needs SQL of its own.
struct StoreCondition
{
    enum class Op { Equal, NotEqual, In, Less, LessOrEqual, Greater, GreaterOrEqual, IsNull, NotFalse };

    QString field;
    Op op = Op::Equal;
    QJsonValue value; // a list for In
};

struct StoreQuery
{
    QString table;
    QList<StoreCondition> where;
    QString orderBy; // a field; empty keeps key order
    bool descending = false;
    int limit = -1;
    int offset = 0;

    StoreQuery &equal(const QString &field, const QJsonValue &value)
    {
        where.append({ field, StoreCondition::Op::Equal, value });
        return *this;
    }
    StoreQuery &in(const QString &field, const QStringList &values)
    {
        where.append({ field, StoreCondition::Op::In, QJsonValue::fromVariant(values) });
        return *this;
    }
    StoreQuery &add(const QString &field, StoreCondition::Op op, const QJsonValue &value = {})
    {
        where.append({ field, op, value });
        return *this;
    }
    StoreQuery &sortBy(const QString &field, bool desc = false)
    {
        orderBy = field;
        descending = desc;
        return *this;
    }
    StoreQuery &page(int count, int from = 0)
    {
        limit = count;
        offset = from;
        return *this;
    }
};

// The rows of one query as last read, kept by a caller that runs the query again after every write
// (a live view), with each row's position by key.
struct HeldRows
{
    QList<QJsonObject> rows;
    QHash<QString, qsizetype> positions;
    quint64 readAt = 0; // the store's generation when they were read
};

// Puts and removals over any tables, committed together in one transaction.
class WriteBatch
{
public:
    struct Operation
    {
        enum class Kind { Put, Remove, Clear };
        Kind kind = Kind::Put;
        QString table;
        QJsonObject record;
        QString id;
    };

    // Replaces the whole row with the same key, or inserts it.
    void put(const QString &table, const QJsonObject &record)
    {
        m_ops.append({ Operation::Kind::Put, table, record, {} });
    }
    void remove(const QString &table, const QString &id) { m_ops.append({ Operation::Kind::Remove, table, {}, id }); }
    void clear(const QString &table) { m_ops.append({ Operation::Kind::Clear, table, {}, {} }); }

    [[nodiscard]] bool isEmpty() const { return m_ops.isEmpty(); }
    [[nodiscard]] const QList<Operation> &operations() const { return m_ops; }

private:
    QList<Operation> m_ops;
};

struct WriteSummary
{
    int written = 0;
    int removed = 0;
    QStringList tables; // the tables whose rows changed, as `changed` names them
};

} // namespace kivo
