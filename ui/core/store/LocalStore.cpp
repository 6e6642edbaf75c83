/*
 * Keeps JSON records in an SQLite file, each stored as compact text in a record column keyed by
 * id, alongside a sync queue and a key-value table. open() opens and upgrades the file. If the
 * file is unusable, open() salvages the queue and key-values, moves the file aside and rebuilds,
 * or falls back to an in-memory database. Queries turn StoreQuery conditions into SQL over real
 * columns or json_extract paths. A generation counter, bumped on every open and write, and
 * per-table and per-row write marks let rerun reuse parsed rows written before its last read.
 * apply writes batches in one transaction and emits changed with the tables it altered.
 */
#include "store/LocalStore.h"

#include "kivo/Json.h"
#include "store/StoreSchema.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <map>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcStore, "kivo.store")

const QString kSelfCheckOk = QStringLiteral("ok");

// Invalid text or a non-object top level yields an empty object.
QJsonObject parseRecord(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

QByteArray recordText(const QJsonObject &record)
{
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// Numeric keys become text through json::toText. A missing, null or non-scalar key gives an empty
// string, which callers treat as a record without a key.
QString keyOf(const QString &table, const QJsonObject &record)
{
    const QJsonValue key = record.value(store::keyField(table));
    if (key.isString())
        return key.toString();
    if (key.isDouble())
        return json::toText(key);
    return {};
}

// Moves the file and its WAL companions aside; returns the new name of the main file, or empty.
QString moveAside(const QString &path)
{
    // Milliseconds in the stamp keep repeated rebuilds within one second from reusing a name.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const QString target = path + QStringLiteral(".broken-") + stamp;
    bool moved = true;
    // The main file and its -wal and -shm companions get the same suffix, and absent companions
    // are skipped. Any failed rename makes the result empty, even if other files moved.
    for (const QString &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
        if (QFile::exists(path + suffix) && !QFile::rename(path + suffix, target + suffix))
            moved = false;
    }
    return moved ? target : QString();
}

} // namespace

LocalStore::LocalStore(QString path, QObject *parent)
    : QObject(parent)
    , m_path(std::move(path))
{ }

LocalStore::~LocalStore() = default;

QString LocalStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/KivoOfflineDB.sqlite");
}

StoreOpenReport LocalStore::open()
{
    StoreOpenReport report;
    // Closing first resets the column map and write marks, and moves m_openedAt forward, so rows
    // held from an earlier open are never reused.
    close();
    QDir().mkpath(QFileInfo(m_path).absolutePath());

    const Outcome outcome = openFile(m_path, report);
    if (outcome == Outcome::Ready) {
        report.ok = true;
        return report;
    }

    qCWarning(lcStore).noquote() << "[Store] local store unusable, rebuilding:" << report.reason;
    close();
    // Salvage reads the broken file at its original path, so it must run before moveAside renames
    // it.
    const Salvage salvaged = salvage(m_path);
    report.rebuilt = true;
    report.movedTo = moveAside(m_path);
    StoreOpenReport fresh;
    // A new file is built only when the old one was moved away; otherwise openFile would meet the
    // same broken file again.
    if (!report.movedTo.isEmpty() && openFile(m_path, fresh) == Outcome::Ready) {
        report.ok = restore(salvaged, report);
        return report;
    }

    // Neither the old file nor a new one is usable (a read-only folder, a full disk): keep working
    // from memory so the session still runs, and say so.
    close();
    // inMemory is reported even if the memory database also fails to open, in which case report.ok
    // stays false.
    report.inMemory = true;
    if (openFile(QStringLiteral(":memory:"), fresh) == Outcome::Ready)
        report.ok = restore(salvaged, report);
    qCWarning(lcStore).noquote() << "[Store] no usable file at" << m_path << "- keeping the local store in memory";
    return report;
}

LocalStore::Outcome LocalStore::openFile(const QString &path, StoreOpenReport &report)
{
    const bool inMemory = path == QStringLiteral(":memory:");
    // ":memory:" is not a file, so file creation and permissions are skipped for it.
    if (!inMemory && !QFile::exists(path)) {
        // Created empty and private first: the file holds the signed-in session.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            report.reason = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
            return Outcome::CannotOpen;
        }
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    if (!m_db.open(path, false)) {
        report.reason = QStringLiteral("cannot open: ") + m_db.lastError();
        return Outcome::Unusable;
    }
    (void)m_db.exec(QStringLiteral("PRAGMA busy_timeout = 2000"));

    // A negative result is taken as a failed read of the header.
    const qint64 version = m_db.scalar(QStringLiteral("PRAGMA user_version"));
    if (version < 0) {
        report.reason = QStringLiteral("unreadable: ") + m_db.lastError();
        return Outcome::Unusable;
    }
    report.foundVersion = int(version);
    // A file from a newer schema counts as unusable, so open() rebuilds it instead of using tables
    // it does not know.
    if (version > store::kSchemaVersion) {
        report.reason = QStringLiteral("written by a newer version (%1)").arg(version);
        return Outcome::Unusable;
    }
    {
        // quick_check(4) returns a single "ok" row or up to four problem rows. Anything else,
        // including no rows at all, is treated as damage.
        sqlite::Statement check = m_db.prepare(QStringLiteral("PRAGMA quick_check(4)"));
        QStringList findings;
        while (check.isValid() && check.step() == sqlite::Statement::Step::Row)
            findings << check.text(0);
        if (findings != QStringList { kSelfCheckOk }) {
            report.reason = QStringLiteral("damaged: ")
                + (findings.isEmpty() ? m_db.lastError() : findings.join(QStringLiteral("; ")));
            return Outcome::Unusable;
        }
    }
    if (!inMemory) {
        // journal_mode answers with the mode actually in effect, so any answer other than "wal"
        // means the switch was refused. The in-memory database skips this step.
        sqlite::Statement mode = m_db.prepare(QStringLiteral("PRAGMA journal_mode = WAL"));
        if (!mode.isValid() || mode.step() != sqlite::Statement::Step::Row
            || mode.text(0).compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0) {
            report.reason = QStringLiteral("cannot switch to WAL: ") + m_db.lastError();
            return Outcome::Unusable;
        }
    }
    (void)m_db.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    // Screens re-read the same operational rows all day; keep them in memory rather than re-read pages.
    (void)m_db.exec(QStringLiteral("PRAGMA cache_size = -32768"));
    (void)m_db.exec(QStringLiteral("PRAGMA temp_store = MEMORY"));

    QString error;
    // Upgrading runs before loadColumns, so the column map describes the upgraded tables.
    if (!upgrade(int(version), error)) {
        report.reason = QStringLiteral("upgrade from version %1 failed: %2").arg(version).arg(error);
        return Outcome::Unusable;
    }
    if (!ensureSideTables()) {
        report.reason = QStringLiteral("cannot create the key-value table: ") + m_db.lastError();
        return Outcome::Unusable;
    }
    loadColumns();
    return Outcome::Ready;
}

// Runs each version step in its own transaction and commits it together with its user_version.
// Starting from 2 with kSchemaVersion 4, steps 3 and 4 run, and step 3 stays recorded even if step
// 4 fails.
bool LocalStore::upgrade(int from, QString &error)
{
    for (int version = from + 1; version <= store::kSchemaVersion; ++version) {
        sqlite::Transaction transaction(m_db);
        if (!transaction.isActive()) {
            error = m_db.lastError();
            return false;
        }
        for (const QString &statement : store::upgradeStatements(version)) {
            if (!m_db.exec(statement)) {
                error = QStringLiteral("%1 (%2)").arg(m_db.lastError(), statement);
                return false;
            }
        }
        if (!m_db.exec(QStringLiteral("PRAGMA user_version = %1").arg(version)) || !transaction.commit()) {
            error = m_db.lastError();
            return false;
        }
    }
    return true;
}

// The key-value table sits outside the versioned upgrade and is ensured on every open.
bool LocalStore::ensureSideTables()
{
    return m_db.exec(
        QStringLiteral("CREATE TABLE IF NOT EXISTS \"%1\" (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)")
            .arg(store::kKeyValues));
}

// Column 1 of table_xinfo is the column name. A table that yields no columns gets no entry, and
// fieldSql then reads all of its fields through json_extract.
void LocalStore::loadColumns()
{
    m_columns.clear();
    for (const QString &table : store::recordTables()) {
        sqlite::Statement info = m_db.prepare(QStringLiteral("PRAGMA table_xinfo(\"%1\")").arg(table));
        QSet<QString> columns;
        while (info.isValid() && info.step() == sqlite::Statement::Step::Row)
            columns.insert(info.text(1));
        if (!columns.isEmpty())
            m_columns.insert(table, columns);
    }
}

LocalStore::Salvage LocalStore::salvage(const QString &path)
{
    Salvage salvaged;
    sqlite::Database old;
    // If the broken file cannot be opened at all, nothing is salvaged and the rebuild starts
    // empty.
    if (!old.open(path, false, true))
        return salvaged;
    {
        // Reading in seq order keeps the queue's original order for restore.
        sqlite::Statement rows
            = old.prepare(QStringLiteral("SELECT record, seq FROM \"%1\" ORDER BY seq").arg(store::kSyncQueue));
        QList<QPair<QByteArray, qint64>> queue;
        sqlite::Statement::Step step = sqlite::Statement::Step::Done;
        // step keeps the last result, so an error after some rows can be told apart from a normal
        // end.
        while (rows.isValid() && (step = rows.step()) == sqlite::Statement::Step::Row)
            queue.append({ rows.bytes(0), rows.integer(1) });
        // A queue that broke off half-way is still worth keeping: every row read is a real item.
        if (rows.isValid())
            salvaged.queue = queue;
        if (step == sqlite::Statement::Step::Error)
            qCWarning(lcStore).noquote() << "[Store] queue only partly readable:" << old.lastError();
    }
    {
        // Key-values are kept up to the first row that cannot be read.
        sqlite::Statement rows = old.prepare(QStringLiteral("SELECT key, value FROM \"%1\"").arg(store::kKeyValues));
        while (rows.isValid() && rows.step() == sqlite::Statement::Step::Row)
            salvaged.keys.append({ rows.text(0), rows.text(1) });
    }
    return salvaged;
}

bool LocalStore::restore(const Salvage &salvaged, StoreOpenReport &report)
{
    // All salvaged rows go into the new database in one transaction.
    sqlite::Transaction transaction(m_db);
    sqlite::Statement queue = m_db.prepare(
        QStringLiteral("INSERT OR IGNORE INTO \"%1\" (id, record, seq) VALUES (?1, ?2, ?3)").arg(store::kSyncQueue));
    // Queue rows whose text carries no id are skipped. INSERT OR IGNORE keeps any row already
    // holding that id, and the old seq is written back so queue order survives.
    for (const auto &[text, seq] : salvaged.queue) {
        const QJsonObject record = parseRecord(text);
        const QString id = keyOf(store::kSyncQueue, record);
        if (id.isEmpty())
            continue;
        queue.reset();
        queue.bind(1, id);
        queue.bind(2, text);
        queue.bind(3, seq);
        if (queue.run())
            ++report.salvagedQueueItems;
    }
    sqlite::Statement keys = m_db.prepare(
        QStringLiteral("INSERT OR REPLACE INTO \"%1\" (key, value) VALUES (?1, ?2)").arg(store::kKeyValues));
    for (const auto &[key, value] : salvaged.keys) {
        keys.reset();
        keys.bind(1, key);
        keys.bind(2, value);
        if (keys.run())
            ++report.salvagedKeys;
    }
    // When the commit fails, the counts are reset so the report does not claim rows that were not
    // stored.
    if (!transaction.commit()) {
        report.reason += QStringLiteral("; salvaged rows not written: ") + m_db.lastError();
        report.salvagedQueueItems = 0;
        report.salvagedKeys = 0;
    }
    return true;
}

void LocalStore::close()
{
    m_db.close();
    m_columns.clear();
    m_tableWrittenAt.clear();
    m_rowWrittenAt.clear();
    // m_openedAt takes the bumped generation, so every HeldRows read before this point has readAt
    // below it and read() discards it.
    m_openedAt = ++m_generation;
}

QString LocalStore::failure(const QString &what) const
{
    // The message is both logged and returned, so callers can place it in their failure result.
    const QString message = what + QStringLiteral(": ") + m_db.lastError();
    qCWarning(lcStore).noquote() << "[Store]" << message;
    return message;
}

// Maps a field name to SQL and appends any parameter it needs, so callers must request fields in
// the order their SQL appears. For a table without a "status" column, "status" becomes
// json_extract(record, ?) with "$.status" bound. Names that do not match the pattern, such as
// "a.b", are rejected.
bool LocalStore::fieldSql(
    const QString &table, const QString &field, QString &sql, QList<QJsonValue> &binds, QString &error) const
{
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    // The key field is checked first, so it always maps to the id column.
    if (field == store::keyField(table)) {
        sql = QStringLiteral("id");
        return true;
    }
    // record is excluded because it holds the whole JSON text, not a field.
    if (m_columns.value(table).contains(field) && field != QStringLiteral("record")) {
        sql = u'"' + field + u'"';
        return true;
    }
    if (!plainName.match(field).hasMatch()) {
        error = QStringLiteral("not a field name: ") + field;
        return false;
    }
    sql = QStringLiteral("json_extract(record, ?)");
    binds.append(QString(QStringLiteral("$.") + field));
    return true;
}

// Joins the conditions with AND and appends their parameters in the order their placeholders
// appear. With no conditions, sql is left as the caller passed it.
bool LocalStore::whereSql(const StoreQuery &query, QString &sql, QList<QJsonValue> &binds, QString &error) const
{
    using Op = StoreCondition::Op;
    QStringList clauses;
    for (const StoreCondition &condition : query.where) {
        QString field;
        if (!fieldSql(query.table, condition.field, field, binds, error))
            return false;
        switch (condition.op) {
        case Op::Equal:
            // SQL "= NULL" never matches, so equality with null or undefined becomes IS NULL.
            if (condition.value.isNull() || condition.value.isUndefined()) {
                clauses << field + QStringLiteral(" IS NULL");
            } else {
                clauses << field + QStringLiteral(" = ?");
                binds.append(condition.value);
            }
            break;
        case Op::NotEqual:
            // Rows lacking the field also pass. For a JSON field "status" this gives
            // "(json_extract(record, ?) IS NULL OR json_extract(record, ?) <> ?)" with binds
            // "$.status", "$.status", value.
            clauses << QStringLiteral("(%1 IS NULL OR %1 <> ?)").arg(field);
            // The field's SQL appears twice; so does any path it binds.
            if (field.contains(u'?'))
                binds.append(binds.last());
            binds.append(condition.value);
            break;
        case Op::In:
            // The candidates travel as one JSON array text read by json_each. A single value 3 is
            // sent as "[3]".
            clauses << field + QStringLiteral(" IN (SELECT value FROM json_each(?))");
            binds.append(QString::fromUtf8(
                json::compact(condition.value.isArray() ? condition.value : QJsonArray { condition.value })));
            break;
        case Op::Less:
        case Op::LessOrEqual:
        case Op::Greater:
        case Op::GreaterOrEqual: {
            const QString op = condition.op == Op::Less             ? QStringLiteral(" < ?")
                             : condition.op == Op::LessOrEqual      ? QStringLiteral(" <= ?")
                             : condition.op == Op::Greater          ? QStringLiteral(" > ?")
                                                                    : QStringLiteral(" >= ?");
            clauses << field + op;
            binds.append(condition.value);
            break;
        }
        case Op::IsNull:
            clauses << field + QStringLiteral(" IS NULL");
            break;
        case Op::NotFalse:
            // Missing fields and any non-zero value pass. JSON false reads as 0 through
            // json_extract and is excluded.
            clauses << QStringLiteral("(%1 IS NULL OR %1 <> 0)").arg(field);
            if (field.contains(u'?'))
                binds.append(binds.last());
            break;
        }
    }
    if (!clauses.isEmpty())
        sql = QStringLiteral(" WHERE ") + clauses.join(QStringLiteral(" AND "));
    return true;
}

void LocalStore::bindAll(sqlite::Statement &statement, const QList<QJsonValue> &binds)
{
    // SQLite parameters are numbered from 1.
    for (int i = 0; i < binds.size(); ++i)
        statement.bind(i + 1, binds.at(i));
}

// Parameters are appended in SQL order: WHERE binds, then any ORDER BY path, then LIMIT and
// OFFSET.
StoreResult<QString> LocalStore::selectSql(
    const StoreQuery &query, const QString &columns, QList<QJsonValue> &binds) const
{
    using Result = StoreResult<QString>;
    if (!isTable(query.table))
        return Result::failure(QStringLiteral("unknown local table: ") + query.table);
    QString where;
    QString error;
    if (!whereSql(query, where, binds, error))
        return Result::failure(error);
    QString sql = QStringLiteral("SELECT %1 FROM \"%2\"").arg(columns, query.table) + where;
    if (!query.orderBy.isEmpty()) {
        QString field;
        if (!fieldSql(query.table, query.orderBy, field, binds, error))
            return Result::failure(error);
        const QString direction = query.descending ? QStringLiteral(" DESC") : QString();
        // rowid breaks ties: it follows the index order, so an indexed sort needs no sorting pass.
        sql += QStringLiteral(" ORDER BY ") + field + direction + QStringLiteral(", rowid") + direction;
    }
    // A limit of -1 with an offset still emits LIMIT, because SQLite reads a negative LIMIT as
    // unbounded. For example, limit -1 and offset 20 skip 20 rows and return the rest.
    if (query.limit >= 0 || query.offset > 0) {
        sql += QStringLiteral(" LIMIT ? OFFSET ?");
        binds.append(query.limit);
        binds.append(query.offset);
    }
    return Result { sql, {} };
}

StoreResult<QList<QJsonObject>> LocalStore::query(const StoreQuery &query)
{
    return read(query, nullptr);
}

StoreResult<QList<QJsonObject>> LocalStore::rerun(const StoreQuery &query, HeldRows &held)
{
    return read(query, &held);
}

// Without usable held rows, selects id and record and parses every row. When reuse is possible,
// selects only ids, copies held rows that are unchanged since the last read, and fetches the rest
// in one get call. Either way, rows come back in the query's order.
StoreResult<QList<QJsonObject>> LocalStore::read(const StoreQuery &query, HeldRows *held)
{
    using Result = StoreResult<QList<QJsonObject>>;
    // Rows read before the file was (re)opened may differ from it in any way: none is kept then.
    const bool reuse = held && !held->rows.isEmpty() && held->readAt >= m_openedAt;
    QList<QJsonValue> binds;
    const auto sql = selectSql(query, reuse ? QStringLiteral("id") : QStringLiteral("id, record"), binds);
    if (!sql.ok())
        return Result::failure(sql.error);
    sqlite::Statement statement = m_db.prepare(sql.value);
    if (!statement.isValid())
        return Result::failure(failure(QStringLiteral("query of ") + query.table));
    bindAll(statement, binds);

    // The table mark covers Clear and removeWhere. Any table-wide write after held->readAt makes
    // every held row stale.
    const quint64 tableWrittenAt = std::max(m_openedAt, m_tableWrittenAt.value(query.table, 0));
    const auto rowsWritten = m_rowWrittenAt.constFind(query.table);
    // A row is reused only if neither its table nor the row itself was written after held->readAt.
    // For example, with readAt 5, a put of "a" at generation 6 forces "a" to be fetched again,
    // while "b" is copied.
    auto unchanged = [&](const QString &id) {
        if (tableWrittenAt > held->readAt)
            return false;
        return rowsWritten == m_rowWrittenAt.constEnd() || rowsWritten->value(id, 0) <= held->readAt;
    };

    HeldRows next;
    // Rows stored now reflect every write up to the current generation, which is later compared
    // against new write marks.
    next.readAt = m_generation;
    QStringList missing;
    QList<qsizetype> missingAt;
    sqlite::Statement::Step step = sqlite::Statement::Step::Done;
    while ((step = statement.step()) == sqlite::Statement::Step::Row) {
        // positions are only needed when the rows are kept for a later rerun.
        if (!reuse) {
            next.rows.append(parseRecord(statement.bytes(1)));
            if (held)
                next.positions.insert(statement.text(0), next.rows.size() - 1);
            continue;
        }
        const QString id = statement.text(0);
        const auto found = held->positions.constFind(id);
        if (found != held->positions.constEnd() && unchanged(id)) {
            next.rows.append(held->rows.at(*found));
        } else {
            missing.append(id);
            missingAt.append(next.rows.size());
            // An empty placeholder holds the row's place in the result until the fetched record
            // fills it.
            next.rows.append(QJsonObject {});
        }
        next.positions.insert(id, next.rows.size() - 1);
    }
    if (step == sqlite::Statement::Step::Error)
        return Result::failure(failure(QStringLiteral("query of ") + query.table));
    if (!missing.isEmpty()) {
        const auto fetched = get(query.table, missing);
        if (!fetched.ok())
            return Result::failure(fetched.error);
        QHash<QString, QJsonObject> byKey;
        for (const QJsonObject &row : fetched.value)
            byKey.insert(keyOf(query.table, row), row);
        for (qsizetype i = 0; i < missing.size(); ++i)
            next.rows[missingAt.at(i)] = byKey.value(missing.at(i));
    }
    Result result { next.rows, {} };
    // held is replaced only after success. Every failure returns earlier and leaves the previous
    // rows in place.
    if (held)
        *held = std::move(next);
    return result;
}

void LocalStore::markWritten(const QString &table, const QString &id, quint64 generation)
{
    // Records the generation at which this row was last written, so read can tell whether a held
    // copy is stale.
    m_rowWrittenAt[table].insert(id, generation);
}

void LocalStore::markTableWritten(const QString &table, quint64 generation)
{
    // Per-row marks are dropped because the table-wide mark already covers every row.
    m_tableWrittenAt.insert(table, generation);
    m_rowWrittenAt.remove(table);
}

StoreResult<qint64> LocalStore::count(const StoreQuery &query)
{
    using Result = StoreResult<qint64>;
    if (!isTable(query.table))
        return Result::failure(QStringLiteral("unknown local table: ") + query.table);
    QString where;
    QList<QJsonValue> binds;
    QString error;
    if (!whereSql(query, where, binds, error))
        return Result::failure(error);
    // Uses the same WHERE translation as query, without ordering or paging.
    sqlite::Statement statement = m_db.prepare(QStringLiteral("SELECT count(*) FROM \"%1\"").arg(query.table) + where);
    if (!statement.isValid())
        return Result::failure(failure(QStringLiteral("count of ") + query.table));
    bindAll(statement, binds);
    if (statement.step() != sqlite::Statement::Step::Row)
        return Result::failure(failure(QStringLiteral("count of ") + query.table));
    return Result { statement.integer(0), {} };
}

StoreResult<QList<QJsonObject>> LocalStore::get(const QString &table, const QStringList &ids)
{
    StoreQuery byKey { table, {}, {}, false, -1, 0 };
    // Rows come back in no particular order, and ids that are not stored are simply absent.
    byKey.in(store::keyField(table), ids);
    return query(byKey);
}

StoreResult<std::optional<QJsonObject>> LocalStore::getOne(const QString &table, const QString &id)
{
    using Result = StoreResult<std::optional<QJsonObject>>;
    const auto rows = get(table, { id });
    if (!rows.ok())
        return Result::failure(rows.error);
    if (rows.value.isEmpty())
        return Result {};
    return Result { rows.value.first(), {} };
}

// Reads only the named fields for the given ids, keyed by id. A field whose SQL value is null,
// including a JSON path that is absent, is left out of that row's object. Path binds from the
// select list come before the id array, matching their order in the SQL.
StoreResult<QHash<QString, QJsonObject>> LocalStore::fields(
    const QString &table, const QStringList &ids, const QStringList &fieldNames)
{
    using Result = StoreResult<QHash<QString, QJsonObject>>;
    if (!isTable(table))
        return Result::failure(QStringLiteral("unknown local table: ") + table);
    QList<QJsonValue> binds;
    QStringList columns { QStringLiteral("id") };
    QString error;
    for (const QString &name : fieldNames) {
        QString column;
        if (!fieldSql(table, name, column, binds, error))
            return Result::failure(error);
        columns << column;
    }
    binds.append(QString::fromUtf8(json::compact(QJsonArray::fromStringList(ids))));
    sqlite::Statement statement
        = m_db.prepare(QStringLiteral("SELECT %1 FROM \"%2\" WHERE id IN (SELECT value FROM json_each(?))")
                           .arg(columns.join(QStringLiteral(", ")), table));
    if (!statement.isValid())
        return Result::failure(failure(QStringLiteral("read of ") + table));
    bindAll(statement, binds);
    Result result;
    result.value.reserve(ids.size());
    sqlite::Statement::Step step = sqlite::Statement::Step::Done;
    while ((step = statement.step()) == sqlite::Statement::Step::Row) {
        QJsonObject row;
        for (int i = 0; i < fieldNames.size(); ++i) {
            if (!statement.isNull(i + 1))
                row.insert(fieldNames.at(i), statement.value(i + 1));
        }
        result.value.insert(statement.text(0), row);
    }
    if (step == sqlite::Statement::Step::Error)
        return Result::failure(failure(QStringLiteral("read of ") + table));
    return result;
}

StoreResult<WriteSummary> LocalStore::apply(const WriteBatch &batch)
{
    using Result = StoreResult<WriteSummary>;
    using Kind = WriteBatch::Operation::Kind;
    // An empty batch succeeds without touching the database.
    if (batch.isEmpty())
        return Result {};
    if (!isOpen())
        return Result::failure(QStringLiteral("local store not open"));
    // Every table is checked before anything starts, so a batch with an unknown table writes
    // nothing.
    for (const auto &operation : batch.operations()) {
        if (!isTable(operation.table))
            return Result::failure(QStringLiteral("unknown local table: ") + operation.table);
    }

    // Marked before anything is written: a row marked but left unchanged by a failed batch is only
    // parsed again by the next re-run.
    const quint64 generation = ++m_generation;
    sqlite::Transaction transaction(m_db);
    if (!transaction.isActive())
        return Result::failure(failure(QStringLiteral("write")));
    // Prepared statements are cached per kind and table for the length of this batch.
    std::map<QString, sqlite::Statement> statements;
    auto statementFor = [&](Kind kind, const QString &table) -> sqlite::Statement & {
        const QString cacheKey = QString::number(int(kind)) + u':' + table;
        auto it = statements.find(cacheKey);
        if (it == statements.end()) {
            QString sql;
            switch (kind) {
            case Kind::Put:
                // In tables with a seq column, a new row gets max(seq)+1 (with seqs 1 and 2 the
                // next is 3). A conflicting put replaces only record, so the row keeps its
                // original seq and queue position.
                sql = m_columns.value(table).contains(QStringLiteral("seq"))
                    ? QStringLiteral("INSERT INTO \"%1\" (id, record, seq) VALUES (?1, ?2, "
                                     "(SELECT coalesce(max(seq), 0) + 1 FROM \"%1\")) "
                                     "ON CONFLICT(id) DO UPDATE SET record = excluded.record")
                    : QStringLiteral("INSERT INTO \"%1\" (id, record) VALUES (?1, ?2) "
                                     "ON CONFLICT(id) DO UPDATE SET record = excluded.record");
                break;
            case Kind::Remove:
                sql = QStringLiteral("DELETE FROM \"%1\" WHERE id = ?1");
                break;
            case Kind::Clear:
                sql = QStringLiteral("DELETE FROM \"%1\"");
                break;
            }
            it = statements.emplace(cacheKey, m_db.prepare(sql.arg(table))).first;
        }
        return it->second;
    };

    WriteSummary summary;
    for (const auto &operation : batch.operations()) {
        sqlite::Statement &statement = statementFor(operation.kind, operation.table);
        if (!statement.isValid())
            return Result::failure(failure(QStringLiteral("write to ") + operation.table));
        statement.reset();
        if (operation.kind == Kind::Put) {
            const QString id = keyOf(operation.table, operation.record);
            // A put without a key ends the batch before the commit.
            if (id.isEmpty())
                return Result::failure(QStringLiteral("a %1 record without its %2")
                                           .arg(operation.table, store::keyField(operation.table)));
            markWritten(operation.table, id, generation);
            statement.bind(1, id);
            statement.bind(2, recordText(operation.record));
        } else if (operation.kind == Kind::Remove) {
            markWritten(operation.table, operation.id, generation);
            statement.bind(1, operation.id);
        } else {
            markTableWritten(operation.table, generation);
        }
        if (!statement.run())
            return Result::failure(failure(QStringLiteral("write to ") + operation.table));
        // changes() counts the rows this statement affected. Removing an absent id gives 0 and
        // leaves its table out of the summary, and a Clear adds every deleted row to removed.
        const int changedRows = m_db.changes();
        if (changedRows > 0 && !summary.tables.contains(operation.table))
            summary.tables.append(operation.table);
        (operation.kind == Kind::Put ? summary.written : summary.removed) += changedRows;
    }
    statements.clear();
    if (!transaction.commit())
        return Result::failure(failure(QStringLiteral("commit")));
    // changed is emitted only after a successful commit, and only when some row actually changed.
    if (!summary.tables.isEmpty())
        emit changed(summary.tables);
    return Result { summary, {} };
}

StoreResult<WriteSummary> LocalStore::put(const QString &table, const QList<QJsonObject> &records)
{
    WriteBatch batch;
    for (const QJsonObject &record : records)
        batch.put(table, record);
    return apply(batch);
}

StoreResult<WriteSummary> LocalStore::remove(const QString &table, const QStringList &ids)
{
    WriteBatch batch;
    for (const QString &id : ids)
        batch.remove(table, id);
    return apply(batch);
}

StoreResult<int> LocalStore::removeWhere(const StoreQuery &query)
{
    using Result = StoreResult<int>;
    if (!isTable(query.table))
        return Result::failure(QStringLiteral("unknown local table: ") + query.table);
    QString where;
    QList<QJsonValue> binds;
    QString error;
    if (!whereSql(query, where, binds, error))
        return Result::failure(error);
    // Which rows will match is unknown beforehand, so the whole table is marked as written.
    markTableWritten(query.table, ++m_generation);
    sqlite::Transaction transaction(m_db);
    sqlite::Statement statement = m_db.prepare(QStringLiteral("DELETE FROM \"%1\"").arg(query.table) + where);
    if (!transaction.isActive() || !statement.isValid())
        return Result::failure(failure(QStringLiteral("delete from ") + query.table));
    bindAll(statement, binds);
    if (!statement.run())
        return Result::failure(failure(QStringLiteral("delete from ") + query.table));
    const int removed = m_db.changes();
    statement = {};
    if (!transaction.commit())
        return Result::failure(failure(QStringLiteral("commit")));
    if (removed > 0)
        emit changed({ query.table });
    return Result { removed, {} };
}

// A failed prepare and an absent key both give nullopt, so callers cannot tell them apart.
std::optional<QString> LocalStore::value(const QString &key)
{
    sqlite::Statement statement
        = m_db.prepare(QStringLiteral("SELECT value FROM \"%1\" WHERE key = ?1").arg(store::kKeyValues));
    if (!statement.isValid())
        return std::nullopt;
    statement.bind(1, key);
    if (statement.step() != sqlite::Statement::Step::Row)
        return std::nullopt;
    return statement.text(0);
}

bool LocalStore::setValue(const QString &key, const QString &value)
{
    // This upsert inserts a new key or overwrites the value of an existing one.
    sqlite::Statement statement = m_db.prepare(QStringLiteral(
        "INSERT INTO \"%1\" (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
                                                   .arg(store::kKeyValues));
    if (!statement.isValid())
        return false;
    statement.bind(1, key);
    statement.bind(2, value);
    return statement.run();
}

bool LocalStore::removeValue(const QString &key)
{
    sqlite::Statement statement
        = m_db.prepare(QStringLiteral("DELETE FROM \"%1\" WHERE key = ?1").arg(store::kKeyValues));
    if (!statement.isValid())
        return false;
    statement.bind(1, key);
    return statement.run();
}

StoreResult<WriteSummary> LocalStore::appendQueueRecord(const QJsonObject &record)
{
    // Goes through put, so the record gets the next seq and listeners receive changed.
    return put(store::kSyncQueue, { record });
}

StoreResult<QList<QJsonObject>> LocalStore::queueRecords(const QString &status)
{
    using Result = StoreResult<QList<QJsonObject>>;
    // The sync-queue table has an entry only while a usable database is open, so its absence is
    // reported as a closed store.
    if (!isTable(store::kSyncQueue))
        return Result::failure(QStringLiteral("local store not open"));
    sqlite::Statement statement = m_db.prepare(
        QStringLiteral("SELECT record FROM \"%1\" WHERE status = ?1 ORDER BY created_at, seq").arg(store::kSyncQueue));
    if (!statement.isValid())
        return Result::failure(failure(QStringLiteral("queue read")));
    statement.bind(1, status);
    Result result;
    sqlite::Statement::Step step = sqlite::Statement::Step::Done;
    while ((step = statement.step()) == sqlite::Statement::Step::Row)
        result.value.append(parseRecord(statement.bytes(0)));
    if (step == sqlite::Statement::Step::Error)
        return Result::failure(failure(QStringLiteral("queue read")));
    return result;
}

} // namespace kivo
