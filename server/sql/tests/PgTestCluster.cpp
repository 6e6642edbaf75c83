/*
 * Starts a throwaway PostgreSQL server for tests and talks to it through libpq.
 * PgTestCluster::start finds the server binaries, creates a temporary folder, runs initdb and then
 * pg_ctl on a probed loopback port. After that, conninfo, createDatabase and applyMigrations
 * connect to that port, and stop or the destructor shuts the server down. PgConnection wraps one
 * libpq connection: exec turns each result into a PgResult of text cells, execAs runs a statement
 * inside a transaction under a role with token claims, and takeNotifications drains LISTEN
 * payloads. The cluster must be started first, because m_dir and m_port are only set by start.
 */
#include "PgTestCluster.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QVersionNumber>

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace kivo::test {

// Out-of-range cells give a null QString, so callers reading value() of an empty or failed result
// get an empty string rather than a crash.
QString PgResult::value(int row, int column) const
{
    if (row >= rows.size() || column >= rows.at(row).size())
        return {};
    return rows.at(row).at(column);
}

QJsonObject PgResult::object() const
{
    // Parses cell (0,0); when it is missing or is not a JSON object, QJsonDocument yields an empty
    // object, so lookups on it return undefined values and success reads as false.
    return QJsonDocument::fromJson(value().toUtf8()).object();
}

// PQconnectdb blocks until the connection is established or has failed; isOpen tells which, and
// lastError holds libpq's message.
PgConnection::PgConnection(const QString& conninfo)
    : m_conn(PQconnectdb(conninfo.toUtf8().constData()))
{
}

PgConnection::~PgConnection()
{
    // The handle is also non-null after a failed connect, and PQfinish must still release it.
    if (m_conn)
        PQfinish(m_conn);
}

bool PgConnection::isOpen() const
{
    // Needs both a handle and an OK status; a handle whose connect failed counts as closed.
    return m_conn && PQstatus(m_conn) == CONNECTION_OK;
}

QString PgConnection::lastError() const
{
    return m_conn ? QString::fromUtf8(PQerrorMessage(m_conn)) : QStringLiteral("no connection");
}

// Every parameter is sent as text with a server-inferred type, and every cell comes back as text,
// with SQL NULL mapped to a null QString.
PgResult PgConnection::exec(const QString& sql, const QStringList& params)
{
    PgResult out;
    // storage owns the UTF-8 bytes that values points into, so it must outlive the PQexecParams
    // call below.
    std::vector<QByteArray> storage;
    std::vector<const char*> values;
    // Reserving up front keeps push_back from reallocating, so each constData pointer already
    // stored in values stays valid.
    storage.reserve(params.size());
    for (const QString& p : params) {
        storage.push_back(p.toUtf8());
        values.push_back(p.isNull() ? nullptr : storage.back().constData());
    }
    // With no parameters PQexec is used, which accepts several semicolon-separated statements;
    // applyMigrations and the trigger toggling in the tests depend on this. PQexecParams takes
    // exactly one statement.
    PGresult* res = params.isEmpty()
        ? PQexec(m_conn, sql.toUtf8().constData())
        : PQexecParams(m_conn, sql.toUtf8().constData(), int(values.size()), nullptr, values.data(), nullptr,
                       nullptr, 0);
    const ExecStatusType status = PQresultStatus(res);
    // Both command and row-returning statements count as success; any other status fills error
    // with the primary message and sqlState with the five-character SQLSTATE code.
    out.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!out.ok) {
        out.error = QString::fromUtf8(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
        out.sqlState = QString::fromUtf8(PQresultErrorField(res, PG_DIAG_SQLSTATE));
    }
    for (int r = 0; r < PQntuples(res); ++r) {
        QStringList row;
        for (int c = 0; c < PQnfields(res); ++c)
            row << (PQgetisnull(res, r, c) ? QString() : QString::fromUtf8(PQgetvalue(res, r, c)));
        out.rows << row;
    }
    // PQcmdTuples returns an empty string for commands without a row count, which toInt turns into
    // 0.
    out.affected = QString::fromLatin1(PQcmdTuples(res)).toInt();
    PQclear(res);
    return out;
}

// Runs begin, set local role, set_config of the claims, the statement, then commit or rollback,
// all on this connection. Because the role and the claims setting are transaction-local, they
// vanish at commit or rollback and never leak into later exec calls.
PgResult PgConnection::execAs(const QString& role, const QJsonObject& claims, const QString& sql,
                              const QStringList& params)
{
    // Only these three names are accepted; the role is spliced into SQL text because SET ROLE
    // takes no bind parameters.
    static const QStringList roles{QStringLiteral("anon"), QStringLiteral("authenticated"),
                                   QStringLiteral("service_role")};
    PgResult out;
    // An unknown role returns ok=false without touching the connection or opening a transaction.
    if (!roles.contains(role)) {
        out.error = QStringLiteral("unknown role");
        return out;
    }
    exec(QStringLiteral("begin"));
    exec(QStringLiteral("set local role ") + role);
    // The third argument true makes the setting local to the transaction, matching set local role.
    exec(QStringLiteral("select set_config('request.jwt.claims', $1, true)"),
         {QString::fromUtf8(QJsonDocument(claims).toJson(QJsonDocument::Compact))});
    out = exec(sql, params);
    // A failed statement leaves the transaction aborted, so only rollback can end it; committing
    // would also fail.
    exec(out.ok ? QStringLiteral("commit") : QStringLiteral("rollback"));
    return out;
}

// Notifications on other channels are consumed and freed as well, so they are lost to any later
// call that asks for them.
QStringList PgConnection::takeNotifications(const QString& channel)
{
    QStringList payloads;
    // Reads whatever the socket already holds without waiting, so only notifications that have
    // already arrived are returned.
    PQconsumeInput(m_conn);
    while (PGnotify* n = PQnotifies(m_conn)) {
        if (QString::fromUtf8(n->relname) == channel)
            payloads << QString::fromUtf8(n->extra);
        PQfreemem(n);
        // Reading again inside the loop picks up anything that arrived while earlier entries were
        // being handled.
        PQconsumeInput(m_conn);
    }
    return payloads;
}

namespace {

// KIVO_PG_BINDIR wins when set; otherwise the highest version under /usr/lib/postgresql that has
// bin/initdb is chosen. With folders 14 and 16 both holding initdb, 16/bin is returned. An empty
// result means nothing was found.
QString findPgBinDir()
{
    const QString fromEnv = qEnvironmentVariable("KIVO_PG_BINDIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    QString best;
    QVersionNumber bestVersion;
    for (const QString& v : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QVersionNumber n = QVersionNumber::fromString(v);
        // QVersionNumber compares numerically, so 16 beats 9 even though "9" sorts after "16" as
        // text.
        if (QFile::exists(root.filePath(v + QStringLiteral("/bin/initdb"))) && n > bestVersion) {
            bestVersion = n;
            best = root.filePath(v + QStringLiteral("/bin"));
        }
    }
    return best;
}

// Listening on port 0 makes the kernel assign a free port; the probe closes when it goes out of
// scope. Another process can take the port before PostgreSQL binds it, which is why start retries.
// Returns 0 when the probe cannot listen.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

PgTestCluster::~PgTestCluster()
{
    stop();
}

// Runs a server tool from m_binDir inside the cluster folder, through runuser when start chose an
// unprivileged account. Merged stdout and stderr end up in m_error on failure, and a tool gets at
// most 120 s.
bool PgTestCluster::run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(m_dir->path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QString exe = QDir(m_binDir).filePath(program);
    if (m_runAs.isEmpty())
        p.start(exe, args);
    else
        p.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), m_runAs, QStringLiteral("--"), exe} + args);
    // Timeouts, crashes and non-zero exit codes all count as failure.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

// Order matters: binaries, then folder, then ownership, then initdb, then pg_ctl. run needs m_dir
// as its working directory, and initdb needs the folder owned by the account it runs as.
bool PgTestCluster::start()
{
    m_binDir = findPgBinDir();
    if (m_binDir.isEmpty()) {
        m_error = QStringLiteral("no PostgreSQL server binaries found (set KIVO_PG_BINDIR)");
        return false;
    }
    // As root the folder must be reachable by the unprivileged account, which a private TMPDIR may not be.
    const QString parent = ::geteuid() == 0 ? QStringLiteral("/tmp") : QDir::tempPath();
    // The XXXXXX suffix is replaced by QTemporaryDir with a unique name, and the folder is removed
    // when m_dir is destroyed.
    m_dir = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/kivo-pg-XXXXXX"));
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    if (::geteuid() == 0) {
        // PostgreSQL refuses to run as root: the cluster belongs to an unprivileged account.
        m_runAs = qEnvironmentVariable("KIVO_PG_USER", QStringLiteral("nobody"));
        const passwd* pw = ::getpwnam(m_runAs.toLocal8Bit().constData());
        // The folder is chowned so that initdb, run as that account, can create data, the log and
        // the socket inside it.
        if (!pw || ::chown(QFile::encodeName(m_dir->path()).constData(), pw->pw_uid, pw->pw_gid) != 0) {
            m_error = QStringLiteral("cannot hand the cluster folder to ") + m_runAs;
            return false;
        }
    }
    const QString data = m_dir->filePath(QStringLiteral("data"));
    // Trust authentication lets conninfo connect as postgres without a password; --no-sync skips
    // flushing the new cluster to disk.
    if (!run(QStringLiteral("initdb"), {QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("postgres"),
                                        QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                                        QStringLiteral("--locale=C"), QStringLiteral("--no-sync")}))
        return false;
    // Up to three tries, each on a newly probed port, to get past a port taken between probing and
    // binding.
    for (int attempt = 0; attempt < 3 && !m_running; ++attempt) {
        m_port = freeLoopbackPort();
        // The Unix socket goes into the private folder rather than a shared system directory, and
        // fsync, synchronous_commit and full_page_writes are turned off to trade durability for
        // speed in a throwaway cluster.
        const QString options = QStringLiteral("-c listen_addresses=127.0.0.1 -c port=%1 -c unix_socket_directories=%2 "
                                               "-c fsync=off -c synchronous_commit=off -c full_page_writes=off")
                                    .arg(m_port)
                                    .arg(m_dir->path());
        // -w with -t 60 makes pg_ctl return only once the server accepts connections, or fail
        // after 60 s.
        m_running = run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), data, QStringLiteral("-o"), options,
                                                   QStringLiteral("-l"), m_dir->filePath(QStringLiteral("log")),
                                                   QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                                                   QStringLiteral("start")});
    }
    return m_running;
}

void PgTestCluster::stop()
{
    // Calling stop twice, or on a cluster that never started, does nothing.
    if (!m_running)
        return;
    // Immediate mode skips the shutdown checkpoint; the data is discarded together with the
    // temporary folder.
    run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), m_dir->filePath(QStringLiteral("data")), QStringLiteral("-m"),
                                   QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")});
    m_running = false;
}

QString PgTestCluster::conninfo(const QString& database) const
{
    // Always TCP on the probed port as the superuser created by initdb.
    return QStringLiteral("host=127.0.0.1 port=%1 user=postgres dbname=%2").arg(m_port).arg(database);
}

// Connects to the built-in postgres database, because a database cannot be created while connected
// to it.
bool PgTestCluster::createDatabase(const QString& name)
{
    PgConnection admin(conninfo(QStringLiteral("postgres")));
    if (!admin.isOpen()) {
        m_error = admin.lastError();
        return false;
    }
    // The name is spliced in unquoted because CREATE DATABASE takes no bind parameters.
    const PgResult r = admin.exec(QStringLiteral("create database ") + name);
    // Also runs on success, leaving m_error empty.
    m_error = r.error;
    return r.ok;
}

// Returns false at the first unreadable or failing file; files applied before it stay applied.
bool PgTestCluster::applyMigrations(const QString& database, const QString& folder)
{
    PgConnection db(conninfo(database));
    if (!db.isOpen()) {
        m_error = db.lastError();
        return false;
    }
    // Hides NOTICE messages, such as those from "if not exists" statements, so they do not flood
    // the test output.
    db.exec(QStringLiteral("set client_min_messages = warning"));
    // Matches names like 0001_schema.sql, sorted by name, so the four-digit prefix sets the order
    // of application.
    const QStringList files =
        QDir(folder).entryList({QStringLiteral("[0-9][0-9][0-9][0-9]_*.sql")}, QDir::Files, QDir::Name);
    if (files.isEmpty()) {
        m_error = QStringLiteral("no migrations in ") + folder;
        return false;
    }
    for (const QString& name : files) {
        QFile f(QDir(folder).filePath(name));
        if (!f.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("cannot read ") + name;
            return false;
        }
        // A multi-statement string without BEGIN/COMMIT runs as one transaction.
        const PgResult r = db.exec(QString::fromUtf8(f.readAll()));
        // The error text starts with the file name so a failing migration can be found.
        if (!r.ok) {
            m_error = name + QStringLiteral(": ") + r.error;
            return false;
        }
    }
    return true;
}

} // namespace kivo::test
