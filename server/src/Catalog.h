#pragma once

#include "Pg.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace kivo::backend {

struct ColumnInfo
{
    QString name;
    QString type;     // format_type(), usable as a cast
    QString typeName; // pg_type.typname
    bool isArray = false;
    bool isJson = false;
    [[nodiscard]] bool isTimestampTz() const { return typeName == QStringLiteral("timestamptz"); }
    [[nodiscard]] bool isTimestamp() const { return typeName == QStringLiteral("timestamp"); }
};

struct ForeignKey
{
    QString name;
    QString table;
    QStringList columns;
    QString refTable;
    QStringList refColumns;
};

struct TableInfo
{
    QString name;
    QList<ColumnInfo> columns;
    QStringList primaryKey;
    QList<QStringList> uniqueSets;

    [[nodiscard]] const ColumnInfo *column(const QString &columnName) const;
    [[nodiscard]] bool isUnique(const QStringList &cols) const;
};

struct FunctionArg
{
    QString name;
    QString type;
};

struct FunctionInfo
{
    QString name;
    QList<FunctionArg> args;
    int requiredArgs = 0;
    bool returnsSet = false;
    bool returnsVoid = false;
    QString returnTable; // a table of the catalogue when the function returns its row type
};

// A relationship that an embed follows: child rows where child.targetColumns = parent.localColumns.
struct Relationship
{
    QString constraintName;
    QString target;
    QStringList localColumns;
    QStringList targetColumns;
    bool toOne = false;
};

// What the REST layer may name: tables, views and functions of schema public, and their foreign keys.
class Catalog
{
public:
    static std::shared_ptr<const Catalog> load(PgConnection &conn, PgError &error);

    [[nodiscard]] const TableInfo *table(const QString &name) const;
    [[nodiscard]] QList<const FunctionInfo *> functions(const QString &name) const;
    [[nodiscard]] QList<Relationship> relationships(const QString &from, const QString &to) const;

private:
    QHash<QString, TableInfo> m_tables;
    QHash<QString, QList<FunctionInfo>> m_functions;
    QList<ForeignKey> m_foreignKeys;
};

} // namespace kivo::backend
