/*
 * Thin wrappers around libpq. PgConnection opens a session set to UTF-8 and UTC, runs
 * parameterised queries and multi-statement scripts, and reports failures through a PgError built
 * from the result's diagnostic fields or the connection's message. PgResult owns a PGresult and
 * frees it with PQclear.
 */
#include "Pg.h"

#include <QVector>

namespace kivo::backend {
namespace {

PgError errorFrom(const PGresult *result, PGconn *conn)
{
    PgError error;
    if (result) {
        error.sqlState = QString::fromUtf8(PQresultErrorField(result, PG_DIAG_SQLSTATE));
        error.message = QString::fromUtf8(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
        const char *detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
        const char *hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT);
        if (detail)
            error.detail = QString::fromUtf8(detail);
        if (hint)
            error.hint = QString::fromUtf8(hint);
    }
    // Falls back to the connection's message, and then to a fixed text, so a set error always has
    // a message.
    if (error.message.isEmpty()) {
        error.message = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
        if (error.message.isEmpty())
            error.message = QStringLiteral("database error");
    }
    // Without a server code, a broken connection is tagged 08006, the standard connection-failure
    // SQLSTATE.
    if (error.sqlState.isEmpty() && PQstatus(conn) != CONNECTION_OK)
        error.sqlState = QStringLiteral("08006");
    return error;
}

} // namespace

PgResult::PgResult(PGresult *result)
    : m_result(result, PQclear)
{
}

// A failed exec returns an empty result whose row count is 0, so loops over rows() do nothing.
int PgResult::rows() const { return m_result ? PQntuples(m_result.get()) : 0; }
int PgResult::columns() const { return m_result ? PQnfields(m_result.get()) : 0; }
bool PgResult::isNull(int row, int column) const { return PQgetisnull(m_result.get(), row, column) != 0; }

QByteArray PgResult::bytes(int row, int column) const
{
    // The explicit length keeps embedded NUL bytes.
    return QByteArray(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
}

QString PgResult::text(int row, int column) const { return QString::fromUtf8(bytes(row, column)); }

qint64 PgResult::affected() const
{
    if (!m_result)
        return 0;
    // PQcmdTuples is empty for commands without a count, which parses to 0.
    return QByteArray(PQcmdTuples(m_result.get())).toLongLong();
}

PgConnection::PgConnection(const QString &url)
    : m_conn(PQconnectdb(url.toUtf8().constData()))
{
    configureSession();
}

void PgConnection::configureSession()
{
    if (!isOk())
        return;
    // Notices (IF NOT EXISTS skips and the like) are not errors; keep them off stderr.
    PQsetNoticeProcessor(m_conn, [](void *, const char *) {}, nullptr);
    PQsetClientEncoding(m_conn, "UTF8");
    PgError ignored;
    // Timestamps then come back as text in UTC on this session.
    command("SET TimeZone = 'UTC'", ignored);
}

bool PgConnection::reconnect()
{
    if (!m_conn)
        return false;
    // PQreset opens a new session, so the session settings must be applied again.
    PQreset(m_conn);
    configureSession();
    return isOk();
}

PgConnection::~PgConnection()
{
    if (m_conn)
        PQfinish(m_conn);
}

bool PgConnection::isOk() const { return m_conn && PQstatus(m_conn) == CONNECTION_OK; }

QString PgConnection::errorText() const { return QString::fromUtf8(PQerrorMessage(m_conn)).trimmed(); }

PgResult PgConnection::exec(const QByteArray &sql, const PgParams &params, PgError &error)
{
    QVector<const char *> values;
    values.reserve(params.size());
    // A parameter that tests false is passed as a null pointer, which libpq sends as SQL NULL.
    for (const auto &p : params)
        values.append(p ? p->constData() : nullptr);
    // Parameters and results are both text, and the server infers parameter types from the SQL.
    PGresult *result = PQexecParams(m_conn, sql.constData(), static_cast<int>(params.size()), nullptr,
                                    values.constData(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        error = errorFrom(result, m_conn);
        PQclear(result);
        return {};
    }
    return PgResult(result);
}

bool PgConnection::command(const QByteArray &sql, PgError &error)
{
    exec(sql, {}, error);
    return !error.isSet();
}

bool PgConnection::script(const QByteArray &sql, PgError &error)
{
    // PQexec runs several statements from one string, which PQexecParams refuses; an empty script
    // also counts as success.
    PGresult *result = PQexec(m_conn, sql.constData());
    const auto status = PQresultStatus(result);
    const bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY;
    if (!ok)
        error = errorFrom(result, m_conn);
    PQclear(result);
    return ok;
}

QByteArray quoteIdent(const QString &name)
{
    QByteArray out = "\"";
    // Doubles embedded quotes: a"b becomes "a""b".
    out += name.toUtf8().replace('"', "\"\"");
    out += '"';
    return out;
}

} // namespace kivo::backend
