#pragma once

#include "store/Sqlite.h"
#include "store/StoreTypes.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace kivo {

// What opening the store found and did.
struct StoreOpenReport
{
    bool ok = false;
    int foundVersion = 0; // user_version of the file before opening; 0 for a new file
    bool rebuilt = false; // the file was unusable, moved aside and created anew
    QString movedTo; // where the unusable file went
    QString reason; // why it was rebuilt, or why opening failed
    int salvagedQueueItems = 0;
    int salvagedKeys = 0;
    bool inMemory = false; // no file could be created: the store lives until the process ends
};

// The local copy of the store's data: one SQLite file in WAL mode, one table per local table with the
// JSON record per row and a column per indexed field, plus the local key-value entries.
// Used from the interface thread only.
class LocalStore : public QObject
{
    Q_OBJECT

public:
    explicit LocalStore(QString path = defaultPath(), QObject *parent = nullptr);
    ~LocalStore() override;

    // <user data folder>/KivoOfflineDB.sqlite
    [[nodiscard]] static QString defaultPath();

    // Opens or creates the file and brings it to the current version. A file that cannot be opened,
    // fails its check, is of a newer version or cannot be upgraded is moved aside and rebuilt; its
    // outgoing queue and key-value entries are carried over when they can still be read.
    StoreOpenReport open();
    void close();
    [[nodiscard]] bool isOpen() const { return m_db.isOpen(); }
    [[nodiscard]] const QString &path() const { return m_path; }

    [[nodiscard]] StoreResult<QList<QJsonObject>> query(const StoreQuery &query);
    // Runs `query` again for a caller that keeps its rows between runs: a row not written since the last
    // run is taken from `held` rather than read and parsed again, so a live view over thousands of rows
    // re-runs in milliseconds. Gives the same rows as `query` and leaves them in `held`; the caller leaves
    // the held rows as they were returned.
    [[nodiscard]] StoreResult<QList<QJsonObject>> rerun(const StoreQuery &query, HeldRows &held);
    [[nodiscard]] StoreResult<qint64> count(const StoreQuery &query);
    // The rows with these keys, in no particular order; missing keys are left out.
    [[nodiscard]] StoreResult<QList<QJsonObject>> get(const QString &table, const QStringList &ids);
    [[nodiscard]] StoreResult<std::optional<QJsonObject>> getOne(const QString &table, const QString &id);
    // Only some fields of the rows with these keys, by key: merges need a row's stamps, not the row.
    [[nodiscard]] StoreResult<QHash<QString, QJsonObject>> fields(
        const QString &table, const QStringList &ids, const QStringList &fieldNames);

    // Commits every operation or none, then emits `changed` once with the tables whose rows changed.
    StoreResult<WriteSummary> apply(const WriteBatch &batch);
    StoreResult<WriteSummary> put(const QString &table, const QList<QJsonObject> &records);
    StoreResult<WriteSummary> remove(const QString &table, const QStringList &ids);
    // Deletes the rows the query's conditions select (order and paging are ignored).
    StoreResult<int> removeWhere(const StoreQuery &query);

    // Local key-value entries; values are text.
    [[nodiscard]] std::optional<QString> value(const QString &key);
    bool setValue(const QString &key, const QString &value);
    bool removeValue(const QString &key);

    // Adds a queue row after every other; the queue's replay order is (created_at, then this order).
    StoreResult<WriteSummary> appendQueueRecord(const QJsonObject &record);
    // Queue rows of one status in replay order.
    [[nodiscard]] StoreResult<QList<QJsonObject>> queueRecords(const QString &status);

signals:
    void changed(const QStringList &tables);

private:
    enum class Outcome { Ready, Unusable, CannotOpen };
    Outcome openFile(const QString &path, StoreOpenReport &report);
    bool upgrade(int from, QString &error);
    bool ensureSideTables();
    void loadColumns();
    struct Salvage
    {
        QList<QPair<QByteArray, qint64>> queue; // record text, seq
        QList<QPair<QString, QString>> keys;
    };
    Salvage salvage(const QString &path);
    bool restore(const Salvage &salvaged, StoreOpenReport &report);

    // SQL for a field of a table: its column, or the value read from the record (path bound later).
    bool fieldSql(
        const QString &table, const QString &field, QString &sql, QList<QJsonValue> &binds, QString &error) const;
    bool whereSql(const StoreQuery &query, QString &sql, QList<QJsonValue> &binds, QString &error) const;
    static void bindAll(sqlite::Statement &statement, const QList<QJsonValue> &binds);
    [[nodiscard]] QString failure(const QString &what) const;
    [[nodiscard]] bool isTable(const QString &table) const { return m_columns.contains(table); }
    // SELECT of `columns` for a query's rows.
    [[nodiscard]] StoreResult<QString> selectSql(
        const StoreQuery &query, const QString &columns, QList<QJsonValue> &binds) const;
    [[nodiscard]] StoreResult<QList<QJsonObject>> read(const StoreQuery &query, HeldRows *held);
    void markWritten(const QString &table, const QString &id, quint64 generation);
    void markTableWritten(const QString &table, quint64 generation);

    QString m_path;
    sqlite::Database m_db;
    QHash<QString, QSet<QString>> m_columns;
    // When each row was last written by this object (tables wholly rewritten by a clear or a deletion by
    // condition count as written at that time). Rows not listed are as they were at opening.
    quint64 m_generation = 1;
    quint64 m_openedAt = 1;
    QHash<QString, quint64> m_tableWrittenAt;
    QHash<QString, QHash<QString, quint64>> m_rowWrittenAt;
};

} // namespace kivo
