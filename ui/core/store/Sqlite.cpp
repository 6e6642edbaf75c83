/*
 * RAII wrappers over the SQLite C API: Database owns a connection, Statement owns a prepared
 * statement made from it, and Transaction scopes a write transaction that rolls back unless
 * committed. Statements bind JSON values by their type. The connection opens without SQLite's own
 * mutex, so each Database must stay on one thread.
 */
#include "store/Sqlite.h"

#include "kivo/Json.h"

#include <cmath>
#include <sqlite3.h>
#include <utility>

namespace kivo::sqlite {

Statement::Statement(Statement &&other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_statement(std::exchange(other.m_statement, nullptr))
{ }

// Finalizes its own statement first; the source is left with null pointers, so its destructor's
// finalize does nothing.
Statement &Statement::operator=(Statement &&other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_db = std::exchange(other.m_db, nullptr);
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

void Statement::bind(int index, const QString &text)
{
    bind(index, text.toUtf8());
}

void Statement::bind(int index, const QByteArray &utf8)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the temporary UTF-8 buffer from the QString
    // overload may be freed after this call.
    sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void Statement::bind(int index, qint64 number)
{
    sqlite3_bind_int64(m_statement, index, number);
}

void Statement::bind(int index, double number)
{
    sqlite3_bind_double(m_statement, index, number);
}

void Statement::bindNull(int index)
{
    sqlite3_bind_null(m_statement, index);
}

void Statement::bind(int index, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        bind(index, value.toString());
        break;
    case QJsonValue::Bool:
        bind(index, qint64(value.toBool() ? 1 : 0));
        break;
    case QJsonValue::Double: {
        // Whole numbers bind as integers so they compare equal to the integers SQLite reads from JSON.
        const double number = value.toDouble();
        // Example: 3.0 binds as 3, 2.5 stays a double, and 1e19 stays a double because it is not
        // below 9e18.
        if (std::trunc(number) == number && std::abs(number) < 9.0e18)
            bind(index, qint64(number));
        else
            bind(index, number);
        break;
    }
    case QJsonValue::Array:
    case QJsonValue::Object:
        // Arrays and objects go in as compact JSON text; null and undefined bind as SQL NULL.
        bind(index, json::compact(value));
        break;
    default:
        bindNull(index);
    }
}

Statement::Step Statement::step()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return Step::Row;
    if (rc == SQLITE_DONE)
        return Step::Done;
    return Step::Error;
}

bool Statement::run()
{
    Step result = Step::Row;
    // Rows are stepped through and discarded; the result is true only when the statement ran to
    // its end.
    while ((result = step()) == Step::Row) { }
    return result == Step::Done;
}

void Statement::reset()
{
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

QString Statement::text(int column) const
{
    // The text is fetched before its byte count so the count matches the text form; a NULL column
    // gives a null QString.
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return data ? QString::fromUtf8(data, sqlite3_column_bytes(m_statement, column)) : QString();
}

QByteArray Statement::bytes(int column) const
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return data ? QByteArray(data, sqlite3_column_bytes(m_statement, column)) : QByteArray();
}

qint64 Statement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

QJsonValue Statement::value(int column) const
{
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_INTEGER:
        // JSON has one number type, so integers come back as doubles, exact up to 2^53; blobs fall
        // to the default and read as null.
        return double(sqlite3_column_int64(m_statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(m_statement, column);
    case SQLITE_TEXT:
        return text(column);
    default:
        return QJsonValue::Null;
    }
}

Database::~Database()
{
    close();
}

bool Database::open(const QString &path, bool create, bool readOnly)
{
    close();
    int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (create && !readOnly)
        flags |= SQLITE_OPEN_CREATE;
    flags |= SQLITE_OPEN_NOMUTEX;
    // SQLite can return a handle even when opening fails, so extended codes are still enabled and
    // m_db is kept, letting lastError report why.
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr);
    if (m_db)
        sqlite3_extended_result_codes(m_db, 1);
    return rc == SQLITE_OK;
}

void Database::close()
{
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

bool Database::exec(const QString &sql)
{
    if (!m_db)
        return false;
    return sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement Database::prepare(const QString &sql)
{
    if (!m_db)
        return {};
    sqlite3_stmt *statement = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v2(m_db, utf8.constData(), int(utf8.size()), &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return {};
    }
    return { m_db, statement };
}

qint64 Database::scalar(const QString &sql, qint64 fallback)
{
    Statement statement = prepare(sql);
    // Returns the first column of the first row, or fallback when the SQL fails to prepare or
    // yields no row.
    if (!statement.isValid() || statement.step() != Statement::Step::Row)
        return fallback;
    return statement.integer(0);
}

int Database::changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

QString Database::lastError() const
{
    if (!m_db)
        return QStringLiteral("database not open");
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

int Database::lastErrorCode() const
{
    if (!m_db)
        return SQLITE_CANTOPEN;
    // The mask drops the extended part, e.g. 266 becomes 10, and success codes map to 0 so callers
    // can test for non-zero.
    const int code = sqlite3_errcode(m_db) & 0xff;
    return (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) ? 0 : code;
}

// BEGIN IMMEDIATE takes the write lock at once; if it fails the object stays inactive and commit
// returns false.
Transaction::Transaction(Database &db)
    : m_db(db)
    , m_active(db.exec(QStringLiteral("BEGIN IMMEDIATE")))
{ }

Transaction::~Transaction()
{
    if (m_active)
        (void)m_db.exec(QStringLiteral("ROLLBACK"));
}

bool Transaction::commit()
{
    if (!m_active)
        return false;
    // Cleared before COMMIT so the destructor never rolls back again; a failed commit is rolled
    // back here instead.
    m_active = false;
    if (m_db.exec(QStringLiteral("COMMIT")))
        return true;
    (void)m_db.exec(QStringLiteral("ROLLBACK"));
    return false;
}

} // namespace kivo::sqlite
