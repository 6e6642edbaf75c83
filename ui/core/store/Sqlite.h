#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::sqlite {

// A prepared statement; finalised when it goes out of scope. Parameters are 1-based, columns 0-based.
class Statement
{
public:
    enum class Step { Row, Done, Error };

    Statement() = default;
    Statement(sqlite3 *db, sqlite3_stmt *statement)
        : m_db(db)
        , m_statement(statement)
    { }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&other) noexcept;
    ~Statement();

    [[nodiscard]] bool isValid() const { return m_statement != nullptr; }

    void bind(int index, const QString &text);
    void bind(int index, const QByteArray &utf8);
    void bind(int index, qint64 number);
    void bind(int index, double number);
    void bindNull(int index);
    // Strings, numbers and booleans bind as themselves; arrays and objects as their JSON text.
    void bind(int index, const QJsonValue &value);

    [[nodiscard]] Step step();
    // Runs to completion; true when it finished without an error.
    [[nodiscard]] bool run();
    void reset();

    [[nodiscard]] QString text(int column) const;
    [[nodiscard]] QByteArray bytes(int column) const;
    [[nodiscard]] qint64 integer(int column) const;
    [[nodiscard]] bool isNull(int column) const;
    // The column as JSON: text, a number or null.
    [[nodiscard]] QJsonValue value(int column) const;

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_statement = nullptr;
};

// One connection; closed when it goes out of scope. Failures are reported through lastError().
class Database
{
public:
    Database() = default;
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database();

    // Creates the file when `create` is set. Extended result codes are switched on.
    [[nodiscard]] bool open(const QString &path, bool create = true, bool readOnly = false);
    void close();
    [[nodiscard]] bool isOpen() const { return m_db != nullptr; }

    [[nodiscard]] bool exec(const QString &sql);
    [[nodiscard]] Statement prepare(const QString &sql);

    // The first column of the first row as an integer, or the fallback when there is none or it failed.
    [[nodiscard]] qint64 scalar(const QString &sql, qint64 fallback = -1);

    [[nodiscard]] int changes() const;
    [[nodiscard]] QString lastError() const;
    // The primary result code of the last failure (SQLITE_CORRUPT, SQLITE_NOTADB, ...), 0 when none.
    [[nodiscard]] int lastErrorCode() const;

private:
    sqlite3 *m_db = nullptr;
};

// BEGIN IMMEDIATE on construction; rolls back on destruction unless committed.
class Transaction
{
public:
    explicit Transaction(Database &db);
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction();

    [[nodiscard]] bool isActive() const { return m_active; }
    [[nodiscard]] bool commit();

private:
    Database &m_db;
    bool m_active = false;
};

} // namespace kivo::sqlite
