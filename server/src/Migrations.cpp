/*
 * Brings the schema up to date from SQL files embedded under :/kivo/sql, recording each applied
 * file's base name as its version in a ledger table. A database advisory lock serialises
 * concurrent starters.
 */
#include "Migrations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSet>

Q_LOGGING_CATEGORY(lcMigrations, "kivo.backend.migrations")

namespace kivo::backend {

QString applyMigrations(PgConnection &conn, int *appliedCount)
{
    PgError error;
    // Serialise concurrent starters against one database.
    if (!conn.command("select pg_advisory_lock(7301)", error))
        return error.message;
    // The guard releases the lock on every return below, error paths included.
    auto unlock = qScopeGuard([&conn] {
        PgError ignored;
        conn.command("select pg_advisory_unlock(7301)", ignored);
    });
    // The ledger is created on first run; versions already in it are skipped.
    if (!conn.command("create table if not exists public.kivo_schema_migrations("
                      "version text primary key, applied_at timestamptz default now())",
                      error))
        return error.message;
    auto done = conn.exec("select version from public.kivo_schema_migrations", {}, error);
    if (error.isSet())
        return error.message;
    QSet<QString> applied;
    for (int r = 0; r < done.rows(); ++r)
        applied.insert(done.text(r, 0));

    QDir dir(QStringLiteral(":/kivo/sql"));
    // QDir::Name sorts by plain text, so numeric prefixes need equal width: 10_x would sort before
    // 2_x.
    QStringList files = dir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
    int count = 0;
    for (const auto &file : files) {
        // completeBaseName drops only the last suffix: 0003_orders.sql gives version 0003_orders.
        const QString version = QFileInfo(file).completeBaseName();
        if (applied.contains(version))
            continue;
        QFile f(dir.filePath(file));
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read migration %1").arg(file);
        const QByteArray sql = f.readAll();
        // The script and its ledger row commit together, so a failure leaves the file unrecorded
        // and it runs again on the next start.
        if (!conn.command("BEGIN", error))
            return error.message;
        if (!conn.script(sql, error)) {
            PgError ignored;
            conn.command("ROLLBACK", ignored);
            return QStringLiteral("migration %1 failed: %2").arg(file, error.message);
        }
        conn.exec("insert into public.kivo_schema_migrations(version) values ($1)", {version.toUtf8()}, error);
        if (error.isSet() || !conn.command("COMMIT", error)) {
            PgError ignored;
            conn.command("ROLLBACK", ignored);
            return error.message;
        }
        qCInfo(lcMigrations) << "applied migration" << version;
        ++count;
    }
    // The count is written only when every pending file applied.
    if (appliedCount)
        *appliedCount = count;
    return {};
}

} // namespace kivo::backend
