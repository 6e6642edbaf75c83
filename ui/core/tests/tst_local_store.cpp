#include "kivo/Clock.h"
#include "kivo/Uuid.h"
#include "store/LocalKeys.h"
#include "store/LocalStore.h"
#include "store/OutgoingQueue.h"
#include "store/Sqlite.h"
#include "store/StoreSchema.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;
using Op = StoreCondition::Op;

Q_DECLARE_METATYPE(kivo::StoreQuery)
Q_DECLARE_METATYPE(kivo::WriteBatch)

namespace {

QJsonObject order(const QString &id, const QString &merchant, const QString &status, const QString &createdAt,
    const QString &tableId = QStringLiteral("t1"))
{
    return QJsonObject {
        { QStringLiteral("id"), id }, { QStringLiteral("merchant_id"), merchant }, { QStringLiteral("status"), status },
        { QStringLiteral("table_id"), tableId }, { QStringLiteral("created_at"), createdAt },
        { QStringLiteral("updated_at"), createdAt }, { QStringLiteral("sync_status"), QStringLiteral("SYNCED") },
        { QStringLiteral("order_items"), QJsonArray { QJsonObject { { QStringLiteral("id"), QString(id + u"-l1") } } } }
    };
}

QStringList idsOf(const QList<QJsonObject> &rows)
{
    QStringList ids;
    for (const QJsonObject &row : rows)
        ids << row.value(QStringLiteral("id")).toString();
    return ids;
}

// The schema as SQLite itself describes it: tables with their columns, and index names.
QStringList schemaOf(const QString &path)
{
    sqlite::Database db;
    if (!db.open(path, false, true))
        return { QStringLiteral("unopenable") };
    QStringList lines;
    sqlite::Statement objects = db.prepare(
        QStringLiteral("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"));
    while (objects.step() == sqlite::Statement::Step::Row) {
        const QString type = objects.text(0);
        const QString name = objects.text(1);
        if (type == QStringLiteral("table")) {
            QStringList columns;
            sqlite::Statement info = db.prepare(QStringLiteral("PRAGMA table_xinfo(\"%1\")").arg(name));
            while (info.step() == sqlite::Statement::Step::Row)
                columns << info.text(1);
            columns.sort();
            lines << type + u' ' + name + u'(' + columns.join(u',') + u')';
        } else {
            QStringList columns;
            sqlite::Statement info = db.prepare(QStringLiteral("PRAGMA index_info(\"%1\")").arg(name));
            while (info.step() == sqlite::Statement::Step::Row)
                columns << info.text(2);
            lines << type + u' ' + name + u'(' + columns.join(u',') + u')';
        }
    }
    return lines;
}

QString generated(const QString &field)
{
    return QStringLiteral("\"%1\" GENERATED ALWAYS AS (json_extract(record, '$.%1')) VIRTUAL").arg(field);
}

// A file as an older release left it, written out statement by statement.
QStringList olderSchema(int version)
{
    auto table = [](const QString &name, const QStringList &fields, const QString &extra = {}) {
        QStringList parts { QStringLiteral("id TEXT PRIMARY KEY NOT NULL"), QStringLiteral("record TEXT NOT NULL") };
        if (!extra.isEmpty())
            parts << extra;
        QStringList statements;
        for (const QString &field : fields) {
            parts << generated(field);
            statements << QStringLiteral("CREATE INDEX \"%1_%2\" ON \"%1\" (\"%2\")").arg(name, field);
        }
        statements.prepend(QStringLiteral("CREATE TABLE \"%1\" (%2)").arg(name, parts.join(QStringLiteral(", "))));
        return statements;
    };
    QStringList s;
    s << table(QStringLiteral("cartItems"),
        { QStringLiteral("session_id"), QStringLiteral("sync_status"), QStringLiteral("updated_at") });
    s << table(QStringLiteral("orders"),
        { QStringLiteral("session_id"), QStringLiteral("merchant_id"), QStringLiteral("status"),
            QStringLiteral("created_at"), QStringLiteral("sync_status") });
    s << QStringLiteral(
        "CREATE INDEX \"orders_merchant_id_created_at\" ON \"orders\" (\"merchant_id\", \"created_at\")");
    s << table(QStringLiteral("syncQueue"),
        { QStringLiteral("table_name"), QStringLiteral("status"), QStringLiteral("created_at") },
        QStringLiteral("seq INTEGER NOT NULL DEFAULT 0"));
    s << table(QStringLiteral("categories"), { QStringLiteral("merchant_id"), QStringLiteral("sort_order") });
    s << table(QStringLiteral("items"),
        { QStringLiteral("merchant_id"), QStringLiteral("category_id"), QStringLiteral("total_sold"),
            QStringLiteral("sort_order") });
    s << table(QStringLiteral("posTables"),
        { QStringLiteral("merchant_id"), QStringLiteral("table_number"), QStringLiteral("status") });
    s << QStringLiteral("CREATE TABLE keyValues (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
    if (version >= 2)
        s << table(QStringLiteral("printers"), { QStringLiteral("merchant_id"), QStringLiteral("is_active") });
    if (version >= 3) {
        s << QStringLiteral("ALTER TABLE orders ADD COLUMN ") + generated(QStringLiteral("updated_at"));
        s << QStringLiteral("CREATE INDEX \"orders_updated_at\" ON \"orders\" (\"updated_at\")");
    }
    s << QStringLiteral("PRAGMA user_version = %1").arg(version);
    return s;
}

const QString kMerchant = QStringLiteral("m1");

} // namespace

class TestLocalStore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;
    QString freshPath() { return m_dir.filePath(QStringLiteral("store-%1.sqlite").arg(++m_files)); }

    // A store with two queue items, a key-value entry and enough orders to span many pages.
    void fillForRecovery(const QString &path)
    {
        auto clock = std::make_shared<ManualClock>();
        LocalStore store(path);
        QVERIFY(store.open().ok);
        QList<QJsonObject> orders;
        for (int i = 0; i < 300; ++i) {
            QJsonObject row = order(QStringLiteral("o%1").arg(i, 4, 10, QLatin1Char('0')), kMerchant,
                QStringLiteral("PENDING"), QStringLiteral("2026-01-01T10:00:00.000Z"));
            row.insert(QStringLiteral("padding"), QString(200, u'x'));
            orders << row;
        }
        QVERIFY(store.put(store::kOrders, orders).ok());
        sync::OutgoingQueue queue(store, clock);
        QVERIFY(queue
                    .enqueue(QStringLiteral("update_order_status_safe"),
                        { { QStringLiteral("p_order_id"), QStringLiteral("o0001") } })
                    .ok());
        clock->advance(std::chrono::milliseconds(5));
        QVERIFY(
            queue.enqueue(QStringLiteral("cancel_order"), { { QStringLiteral("p_order_id"), QStringLiteral("o0002") } })
                .ok());
        QVERIFY(store.setValue(QStringLiteral("auth_region"), QStringLiteral("eu")));
        store.close();
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void newFileIsCurrentPrivateAndInWalMode()
    {
        const QString path = freshPath();
        LocalStore store(path);
        const StoreOpenReport report = store.open();
        QVERIFY2(report.ok, qPrintable(report.reason));
        QCOMPARE(report.foundVersion, 0);
        QVERIFY(!report.rebuilt);
        QVERIFY(store.setValue(QStringLiteral("m_kivo_sb_auth_token"), QStringLiteral("{}")));
        // The session lives in this file and its write-ahead log: neither is readable by others.
        for (const QString &file : QStringList { path, path + QStringLiteral("-wal") }) {
            QVERIFY2(QFile::exists(file), qPrintable(file));
            QCOMPARE(QFileInfo(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                QFileDevice::Permissions());
        }
        store.close();

        sqlite::Database db;
        QVERIFY(db.open(path, false, true));
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA user_version")), qint64(store::kSchemaVersion));
        sqlite::Statement mode = db.prepare(QStringLiteral("PRAGMA journal_mode"));
        QCOMPARE(mode.step(), sqlite::Statement::Step::Row);
        QCOMPARE(mode.text(0), QStringLiteral("wal"));
    }

    void indexesOfTheCurrentVersion()
    {
        const QString path = freshPath();
        {
            LocalStore store(path);
            QVERIFY(store.open().ok);
        }
        QStringList indexes;
        for (const QString &line : schemaOf(path)) {
            if (line.startsWith(QStringLiteral("index ")) && !line.contains(QStringLiteral("autoindex")))
                indexes << line.mid(6);
        }
        indexes.sort();
        QStringList expected { "cartItems_session_id(session_id)", "cartItems_sync_status(sync_status)",
            "cartItems_updated_at(updated_at)", "orders_merchant_id(merchant_id)", "orders_status(status)",
            "orders_sync_status(sync_status)", "orders_updated_at(updated_at)",
            "orders_merchant_id_created_at(merchant_id,created_at)", "orders_merchant_id_status(merchant_id,status)",
            "orders_merchant_id_updated_at(merchant_id,updated_at)", "syncQueue_table_name(table_name)",
            "syncQueue_status(status)", "syncQueue_created_at(created_at)", "categories_merchant_id(merchant_id)",
            "categories_sort_order(sort_order)", "categories_merchant_id_is_active(merchant_id,is_active)",
            "items_merchant_id(merchant_id)", "items_category_id(category_id)", "items_sort_order(sort_order)",
            "items_merchant_id_is_active(merchant_id,is_active)", "posTables_merchant_id(merchant_id)",
            "posTables_merchant_id_status(merchant_id,status)", "printers_merchant_id(merchant_id)",
            "printers_merchant_id_is_active(merchant_id,is_active)", "serviceRequests_merchant_id(merchant_id)",
            "serviceRequests_status(status)", "serviceRequests_created_at(created_at)",
            "serviceRequests_updated_at(updated_at)", "serviceRequests_merchant_id_created_at(merchant_id,created_at)",
            "modifierGroups_merchant_id(merchant_id)", "modifierGroups_sort_order(sort_order)",
            "modifierGroups_updated_at(updated_at)", "modifierGroups_merchant_id_is_active(merchant_id,is_active)",
            "modifierOptions_group_id(group_id)", "modifierOptions_sort_order(sort_order)",
            "modifierOptions_updated_at(updated_at)", "modifierOptions_group_id_is_active(group_id,is_active)" };
        expected.sort();
        QCOMPARE(indexes, expected);
    }

    void query_data()
    {
        QTest::addColumn<StoreQuery>("query");
        QTest::addColumn<QStringList>("expected");

        auto base = [] { return StoreQuery { store::kOrders, {}, {}, false, -1, 0 }; };
        QTest::newRow("merchant, newest first")
            << base().equal(QStringLiteral("merchant_id"), kMerchant).sortBy(QStringLiteral("created_at"), true)
            << QStringList { "o4", "o3", "o2", "o1" };
        QTest::newRow("merchant and statuses")
            << base()
                   .equal(QStringLiteral("merchant_id"), kMerchant)
                   .in(QStringLiteral("status"), { QStringLiteral("PENDING"), QStringLiteral("CONFIRMED") })
                   .sortBy(QStringLiteral("created_at"))
            << QStringList { "o1", "o2", "o4" };
        QTest::newRow("second page") << base()
                                            .equal(QStringLiteral("merchant_id"), kMerchant)
                                            .sortBy(QStringLiteral("created_at"), true)
                                            .page(2, 2)
                                     << QStringList { "o2", "o1" };
        QTest::newRow("offset past the end")
            << base().equal(QStringLiteral("merchant_id"), kMerchant).page(30, 30) << QStringList {};
        QTest::newRow("unindexed field")
            << base().equal(QStringLiteral("table_id"), QStringLiteral("t2")).sortBy(QStringLiteral("id"))
            << QStringList { "o3", "x1" };
        QTest::newRow("range on updated_at")
            << base()
                   .add(QStringLiteral("updated_at"), Op::GreaterOrEqual, QStringLiteral("2026-01-01T10:02:00.000Z"))
                   .add(QStringLiteral("updated_at"), Op::Less, QStringLiteral("2026-01-01T10:04:00.000Z"))
                   .sortBy(QStringLiteral("updated_at"))
            << QStringList { "o3", "x1" };
        QTest::newRow("not equal counts missing")
            << base().add(QStringLiteral("note"), Op::NotEqual, QStringLiteral("vip")).sortBy(QStringLiteral("id"))
            << QStringList { "o1", "o2", "o3", "o4" };
        QTest::newRow("value that looks like SQL")
            << base().equal(QStringLiteral("status"), QStringLiteral("x' OR '1'='1")) << QStringList {};
    }

    void query()
    {
        QFETCH(StoreQuery, query);
        QFETCH(QStringList, expected);
        LocalStore store(freshPath());
        QVERIFY(store.open().ok);
        QJsonObject vip = order(QStringLiteral("x1"), QStringLiteral("m2"), QStringLiteral("PENDING"),
            QStringLiteral("2026-01-01T10:02:30.000Z"), QStringLiteral("t2"));
        vip.insert(QStringLiteral("note"), QStringLiteral("vip"));
        QVERIFY(store
                    .put(store::kOrders,
                        { order(QStringLiteral("o1"), kMerchant, QStringLiteral("PENDING"),
                              QStringLiteral("2026-01-01T10:00:00.000Z")),
                            order(QStringLiteral("o2"), kMerchant, QStringLiteral("CONFIRMED"),
                                QStringLiteral("2026-01-01T10:01:00.000Z")),
                            order(QStringLiteral("o3"), kMerchant, QStringLiteral("COMPLETED"),
                                QStringLiteral("2026-01-01T10:02:00.000Z"), QStringLiteral("t2")),
                            order(QStringLiteral("o4"), kMerchant, QStringLiteral("PENDING"),
                                QStringLiteral("2026-01-01T10:04:00.000Z")),
                            vip })
                    .ok());
        const auto rows = store.query(query);
        QVERIFY2(rows.ok(), qPrintable(rows.error));
        QCOMPARE(idsOf(rows.value), expected);
        const auto counted = store.count(
            query.limit < 0 && query.offset == 0 ? query : StoreQuery { query.table, query.where, {}, false, -1, 0 });
        QVERIFY(counted.ok());
        if (query.limit < 0)
            QCOMPARE(counted.value, qint64(expected.size()));
    }

    void rejectsWhatIsNotAField()
    {
        LocalStore store(freshPath());
        QVERIFY(store.open().ok);
        StoreQuery bad { store::kOrders, {}, {}, false, -1, 0 };
        bad.equal(QStringLiteral("status = 1; DROP TABLE orders; --"), 1);
        QVERIFY(!store.query(bad).ok());
        QVERIFY(!store.query(StoreQuery { QStringLiteral("sqlite_master"), {}, {}, false, -1, 0 }).ok());
        QVERIFY(store.count(StoreQuery { store::kOrders, {}, {}, false, -1, 0 }).ok());
    }

    void inactiveFlagsAndBooleans()
    {
        LocalStore store(freshPath());
        QVERIFY(store.open().ok);
        auto category = [](const QString &id, const QJsonValue &active) {
            QJsonObject row { { QStringLiteral("id"), id }, { QStringLiteral("merchant_id"), kMerchant } };
            if (!active.isUndefined())
                row.insert(QStringLiteral("is_active"), active);
            return row;
        };
        QVERIFY(store
                    .put(store::kCategories,
                        { category(QStringLiteral("a"), true), category(QStringLiteral("b"), false),
                            category(QStringLiteral("c"), QJsonValue::Undefined),
                            category(QStringLiteral("d"), QJsonValue::Null) })
                    .ok());
        StoreQuery active { store::kCategories, {}, {}, false, -1, 0 };
        active.equal(QStringLiteral("merchant_id"), kMerchant)
            .add(QStringLiteral("is_active"), Op::NotFalse)
            .sortBy(QStringLiteral("id"));
        QCOMPARE(idsOf(store.query(active).value), (QStringList { "a", "c", "d" }));
        StoreQuery inactive { store::kCategories, {}, {}, false, -1, 0 };
        inactive.equal(QStringLiteral("is_active"), false);
        QCOMPARE(idsOf(store.query(inactive).value), QStringList { "b" });
    }

    void changedOncePerCommittedBatch_data()
    {
        QTest::addColumn<WriteBatch>("batch");
        QTest::addColumn<QList<QStringList>>("emissions");
        QTest::addColumn<int>("ordersAfter");
        QTest::addColumn<bool>("committed");

        const QJsonObject existing = order(
            QStringLiteral("o1"), kMerchant, QStringLiteral("PENDING"), QStringLiteral("2026-01-01T10:00:00.000Z"));
        WriteBatch twoTables;
        twoTables.put(store::kOrders,
            order(QStringLiteral("o2"), kMerchant, QStringLiteral("PENDING"),
                QStringLiteral("2026-01-01T10:00:00.000Z")));
        twoTables.put(store::kItems, QJsonObject { { QStringLiteral("id"), QStringLiteral("i1") } });
        twoTables.put(store::kOrders,
            order(QStringLiteral("o3"), kMerchant, QStringLiteral("PENDING"),
                QStringLiteral("2026-01-01T10:00:00.000Z")));
        QTest::newRow("puts to two tables")
            << twoTables << QList<QStringList> { { store::kOrders, store::kItems } } << 3 << true;

        WriteBatch putAndRemove;
        putAndRemove.put(store::kOrders, existing);
        putAndRemove.remove(store::kOrders, QStringLiteral("o1"));
        QTest::newRow("put then remove") << putAndRemove << QList<QStringList> { { store::kOrders } } << 0 << true;

        WriteBatch nothingThere;
        nothingThere.remove(store::kOrders, QStringLiteral("missing"));
        nothingThere.clear(store::kPrinters);
        QTest::newRow("removals that change nothing") << nothingThere << QList<QStringList> {} << 1 << true;

        WriteBatch broken;
        broken.put(store::kOrders,
            order(QStringLiteral("o2"), kMerchant, QStringLiteral("PENDING"),
                QStringLiteral("2026-01-01T10:00:00.000Z")));
        broken.put(store::kOrders, QJsonObject { { QStringLiteral("status"), QStringLiteral("PENDING") } });
        QTest::newRow("a record without id rolls back all") << broken << QList<QStringList> {} << 1 << false;

        WriteBatch unknown;
        unknown.remove(store::kOrders, QStringLiteral("o1"));
        unknown.put(QStringLiteral("nope"), existing);
        QTest::newRow("an unknown table rolls back all") << unknown << QList<QStringList> {} << 1 << false;
    }

    void changedOncePerCommittedBatch()
    {
        QFETCH(WriteBatch, batch);
        QFETCH(QList<QStringList>, emissions);
        QFETCH(int, ordersAfter);
        QFETCH(bool, committed);
        LocalStore store(freshPath());
        QVERIFY(store.open().ok);
        QVERIFY(store
                    .put(store::kOrders,
                        { order(QStringLiteral("o1"), kMerchant, QStringLiteral("PENDING"),
                            QStringLiteral("2026-01-01T10:00:00.000Z")) })
                    .ok());

        QSignalSpy spy(&store, &LocalStore::changed);
        const auto result = store.apply(batch);
        QList<QStringList> seen;
        for (const auto &arguments : spy)
            seen << arguments.at(0).toStringList();
        QCOMPARE(seen, emissions);
        QCOMPARE(result.ok(), committed);
        QCOMPARE(store.count(StoreQuery { store::kOrders, {}, {}, false, -1, 0 }).value, qint64(ordersAfter));
    }

    void rerunKeepsOnlyRowsNotWrittenSinceTheLastRun_data()
    {
        QTest::addColumn<WriteBatch>("batch");
        QTest::addColumn<QString>("alsoDo");
        QTest::addColumn<QStringList>("taken");

        const QString created = QStringLiteral("2026-01-01T10:00:00.000Z");
        QTest::newRow("nothing written") << WriteBatch {} << QString() << QStringList { "o4", "o3", "o2", "o1" };
        WriteBatch changed;
        changed.put(store::kOrders, order(QStringLiteral("o2"), kMerchant, QStringLiteral("COMPLETED"), created));
        QTest::newRow("one order changed") << changed << QString() << QStringList { "o4", "o3", "o1" };
        WriteBatch removed;
        removed.remove(store::kOrders, QStringLiteral("o3"));
        QTest::newRow("one order removed") << removed << QString() << QStringList { "o4", "o2", "o1" };
        WriteBatch added;
        added.put(store::kOrders,
            order(QStringLiteral("o5"), kMerchant, QStringLiteral("PENDING"),
                QStringLiteral("2026-01-01T11:00:00.000Z")));
        QTest::newRow("a new order") << added << QString() << QStringList { "o4", "o3", "o2", "o1" };
        WriteBatch otherTable;
        otherTable.put(store::kItems, QJsonObject { { QStringLiteral("id"), QStringLiteral("o2") } });
        QTest::newRow("same key in another table") << otherTable << QString() << QStringList { "o4", "o3", "o2", "o1" };
        WriteBatch refilled;
        refilled.clear(store::kOrders);
        refilled.put(store::kOrders, order(QStringLiteral("o1"), kMerchant, QStringLiteral("PENDING"), created));
        QTest::newRow("cleared and refilled") << refilled << QString() << QStringList {};
        WriteBatch failed;
        failed.put(store::kOrders, order(QStringLiteral("o2"), kMerchant, QStringLiteral("COMPLETED"), created));
        failed.put(store::kOrders, QJsonObject { { QStringLiteral("status"), QStringLiteral("PENDING") } });
        QTest::newRow("a batch that rolled back") << failed << QString() << QStringList { "o4", "o3", "o1" };
        QTest::newRow("deleted by condition") << WriteBatch {} << QStringLiteral("removeWhere") << QStringList {};
        QTest::newRow("reopened") << WriteBatch {} << QStringLiteral("reopen") << QStringList {};
    }

    void rerunKeepsOnlyRowsNotWrittenSinceTheLastRun()
    {
        QFETCH(WriteBatch, batch);
        QFETCH(QString, alsoDo);
        QFETCH(QStringList, taken);
        LocalStore store(freshPath());
        QVERIFY(store.open().ok);
        QList<QJsonObject> rows;
        for (int i = 1; i <= 4; ++i)
            rows << order(QStringLiteral("o%1").arg(i), kMerchant, QStringLiteral("PENDING"),
                QStringLiteral("2026-01-01T10:0%1:00.000Z").arg(i));
        QVERIFY(store.put(store::kOrders, rows).ok());
        StoreQuery newestFirst { store::kOrders, {}, {}, false, -1, 0 };
        newestFirst.equal(QStringLiteral("merchant_id"), kMerchant).sortBy(QStringLiteral("created_at"), true);

        // The earlier run's rows carry a mark, so the ones kept show.
        HeldRows held;
        QVERIFY(store.rerun(newestFirst, held).ok());
        QCOMPARE(idsOf(held.rows), (QStringList { "o4", "o3", "o2", "o1" }));
        for (QJsonObject &row : held.rows)
            row.insert(QStringLiteral("taken"), true);

        if (!batch.isEmpty())
            (void)store.apply(batch);
        if (alsoDo == QStringLiteral("removeWhere")) {
            StoreQuery completed { store::kOrders, {}, {}, false, -1, 0 };
            completed.equal(QStringLiteral("id"), QStringLiteral("o3"));
            QCOMPARE(store.removeWhere(completed).value, 1);
        } else if (alsoDo == QStringLiteral("reopen")) {
            store.close();
            QVERIFY(store.open().ok);
        }

        const auto again = store.rerun(newestFirst, held);
        QVERIFY2(again.ok(), qPrintable(again.error));
        QCOMPARE(held.rows, again.value);
        QStringList takenIds;
        QList<QJsonObject> unmarked;
        for (QJsonObject row : again.value) {
            if (row.take(QStringLiteral("taken")).toBool())
                takenIds << row.value(QStringLiteral("id")).toString();
            unmarked << row;
        }
        QCOMPARE(takenIds, taken);
        QCOMPARE(unmarked, store.query(newestFirst).value);
    }

    void keyValuesSurviveReopen()
    {
        const QString path = freshPath();
        {
            LocalStore store(path);
            QVERIFY(store.open().ok);
            QSignalSpy spy(&store, &LocalStore::changed);
            QVERIFY(store.setValue(QStringLiteral("app_language"), QStringLiteral("fr-FR")));
            QVERIFY(store.setValue(QStringLiteral("theme"), QStringLiteral("dark")));
            QVERIFY(store.setValue(QStringLiteral("theme"), QStringLiteral("light")));
            for (const QString &legacy : localkeys::legacyKeys())
                QVERIFY(store.setValue(legacy, QStringLiteral("[]")));
            localkeys::removeLegacyKeys(store);
            QCOMPARE(spy.count(), 0);
        }
        LocalStore store(path);
        QVERIFY(store.open().ok);
        QCOMPARE(store.value(QStringLiteral("app_language")), std::optional<QString>(QStringLiteral("fr-FR")));
        QCOMPARE(store.value(QStringLiteral("theme")), std::optional<QString>(QStringLiteral("light")));
        for (const QString &legacy : localkeys::legacyKeys())
            QCOMPARE(store.value(legacy), std::nullopt);
    }

    void queueKeepsCreationOrderAcrossReopen()
    {
        const QString path = freshPath();
        auto clock = std::make_shared<ManualClock>();
        QStringList queued;
        {
            LocalStore store(path);
            QVERIFY(store.open().ok);
            sync::OutgoingQueue queue(store, clock);
            // Two in the same millisecond, then one after the clock stepped back a second.
            const auto a = queue.enqueue(
                QStringLiteral("update_order_status_safe"), { { QStringLiteral("p_order_id"), QStringLiteral("A") } });
            const auto b = queue.enqueue(
                QStringLiteral("cancel_order"), { { QStringLiteral("p_order_id"), QStringLiteral("B") } });
            clock->advance(std::chrono::milliseconds(1));
            const auto c = queue.enqueue(
                QStringLiteral("merchant_create_order"), { { QStringLiteral("p_table_id"), QStringLiteral("T") } });
            clock->setWall(clock->wallNow().addSecs(-1));
            const auto d = queue.enqueue(
                QStringLiteral("update_order_last_printed_round"), { { QStringLiteral("p_round"), 2 } });
            QVERIFY(a.ok() && b.ok() && c.ok() && d.ok());
            queued = { d.value.id, a.value.id, b.value.id, c.value.id };
            QCOMPARE(a.value.recordId, QStringLiteral("rpc-%1").arg(a.value.createdAt));
            QVERIFY(a.value.clientRef.isEmpty());
            QVERIFY2(uuid::isValid(c.value.clientRef), "an order creation carries a client reference");
        }
        LocalStore store(path);
        QVERIFY(store.open().ok);
        sync::OutgoingQueue queue(store, clock);
        auto pending = queue.pending();
        QVERIFY(pending.ok());
        QStringList order;
        for (const auto &item : pending.value)
            order << item.id;
        QCOMPARE(order, queued);
        QCOMPARE(pending.value.at(1).payload.value(QStringLiteral("p_order_id")).toString(), QStringLiteral("A"));
        QCOMPARE(pending.value.at(3).clientRef.isEmpty(), false);

        // A transient failure keeps the item first; a refusal takes it out of the replay for good.
        const auto retried = queue.recordRetry(queued.at(0), QStringLiteral("timeout"));
        QVERIFY(retried.ok());
        QCOMPARE(retried.value.retryCount, 1);
        QVERIFY(queue.markFailed(queued.at(1), QStringLiteral("unknown function")).ok());
        pending = queue.pending();
        QCOMPARE(pending.value.size(), 3);
        QCOMPARE(pending.value.first().id, queued.at(0));
        QCOMPARE(pending.value.first().retryCount, 1);
        QCOMPARE(pending.value.at(1).id, queued.at(2));
        const auto failed = queue.failed();
        QCOMPARE(failed.value.size(), 1);
        QCOMPARE(failed.value.first().status, QStringLiteral("FAILED"));
        QCOMPARE(failed.value.first().lastError, QStringLiteral("unknown function"));
        QVERIFY(queue.remove(queued.at(0)));
        QCOMPARE(queue.pending().value.first().id, queued.at(2));
    }

    void upgradesFromOlderVersion_data()
    {
        QTest::addColumn<int>("version");
        QTest::newRow("version 1") << 1;
        QTest::newRow("version 2") << 2;
        QTest::newRow("version 3") << 3;
    }

    void upgradesFromOlderVersion()
    {
        QFETCH(int, version);
        const QString path = freshPath();
        {
            sqlite::Database db;
            QVERIFY(db.open(path));
            for (const QString &statement : olderSchema(version))
                QVERIFY2(db.exec(statement), qPrintable(statement + u": " + db.lastError()));
            QVERIFY(db.exec(QStringLiteral(
                "INSERT INTO orders (id, record) VALUES ('o1', "
                "'{\"id\":\"o1\",\"merchant_id\":\"m1\",\"status\":\"CONFIRMED\",\"created_at\":\"2026-01-01T09:00:00."
                "000Z\",\"updated_at\":\"2026-01-01T09:30:00.000Z\",\"sync_status\":\"PENDING_UPDATE\"}')")));
            QVERIFY(db.exec(QStringLiteral("INSERT INTO items (id, record) VALUES ('i1', "
                                           "'{\"id\":\"i1\",\"merchant_id\":\"m1\",\"is_active\":false}'), ('i2', "
                                           "'{\"id\":\"i2\",\"merchant_id\":\"m1\",\"is_active\":true}')")));
            QVERIFY(db.exec(
                QStringLiteral("INSERT INTO syncQueue (id, record, seq) VALUES ('q1', "
                               "'{\"id\":\"q1\",\"table_name\":\"cancel_order\",\"status\":\"PENDING\",\"created_at\":"
                               "1767225600000,\"retry_count\":2,\"payload\":{\"p_order_id\":\"o1\"}}', 1)")));
            QVERIFY(db.exec(QStringLiteral("INSERT INTO keyValues VALUES ('app_language', 'zh-CN')")));
        }
        {
            LocalStore store(path);
            const StoreOpenReport report = store.open();
            QVERIFY2(report.ok && !report.rebuilt, qPrintable(report.reason));
            QCOMPARE(report.foundVersion, version);

            StoreQuery recent { store::kOrders, {}, {}, false, -1, 0 };
            recent.equal(QStringLiteral("merchant_id"), kMerchant)
                .add(QStringLiteral("updated_at"), Op::Greater, QStringLiteral("2026-01-01T09:10:00.000Z"));
            QCOMPARE(idsOf(store.query(recent).value), QStringList { "o1" });
            StoreQuery activeItems { store::kItems, {}, {}, false, -1, 0 };
            activeItems.equal(QStringLiteral("merchant_id"), kMerchant).add(QStringLiteral("is_active"), Op::NotFalse);
            QCOMPARE(idsOf(store.query(activeItems).value), QStringList { "i2" });
            QVERIFY(
                store.put(store::kServiceRequests, { QJsonObject { { QStringLiteral("id"), QStringLiteral("s1") } } })
                    .ok());
            QVERIFY(store
                        .put(store::kSyncMetadata,
                            { QJsonObject { { QStringLiteral("domain"), QStringLiteral("orders") } } })
                        .ok());
            sync::OutgoingQueue queue(store, std::make_shared<ManualClock>());
            const auto pending = queue.pending();
            QCOMPARE(pending.value.size(), 1);
            QCOMPARE(pending.value.first().retryCount, 2);
            QCOMPARE(store.value(QStringLiteral("app_language")), std::optional<QString>(QStringLiteral("zh-CN")));
        }

        // Upgraded step by step, the file ends with exactly the schema of a file made new.
        const QString freshFile = freshPath();
        {
            LocalStore fresh(freshFile);
            QVERIFY(fresh.open().ok);
        }
        QCOMPARE(schemaOf(path), schemaOf(freshFile));
    }

    void recoversKeepingTheQueue_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("salvagedQueue");
        QTest::addColumn<int>("salvagedKeys");
        QTest::newRow("orders pages overwritten") << QStringLiteral("orders") << 2 << 1;
        QTest::newRow("newer version") << QStringLiteral("newer") << 2 << 1;
        QTest::newRow("not a database at all") << QStringLiteral("garbage") << 0 << 0;
    }

    void recoversKeepingTheQueue()
    {
        QFETCH(QString, damage);
        QFETCH(int, salvagedQueue);
        QFETCH(int, salvagedKeys);
        const QString path = freshPath();
        fillForRecovery(path);
        if (QTest::currentTestFailed())
            return;

        if (damage == QStringLiteral("orders")) {
            qint64 rootPage = 0;
            qint64 pageSize = 0;
            {
                sqlite::Database db;
                QVERIFY(db.open(path, false, true));
                rootPage = db.scalar(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'orders'"));
                pageSize = db.scalar(QStringLiteral("PRAGMA page_size"));
            }
            QVERIFY(rootPage > 1);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek((rootPage - 1) * pageSize));
            QByteArray garbage(int(pageSize), '\0');
            for (auto &byte : garbage)
                byte = char(QRandomGenerator::global()->bounded(256));
            garbage[0] = char(0x05); // still claims to be an interior page, with nonsense inside
            file.write(garbage);
        } else if (damage == QStringLiteral("newer")) {
            sqlite::Database db;
            QVERIFY(db.open(path, false));
            QVERIFY(db.exec(QStringLiteral("PRAGMA user_version = 9")));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QByteArray(8192, 'z'));
        }

        LocalStore store(path);
        const StoreOpenReport report = store.open();
        QVERIFY2(report.ok, qPrintable(report.reason));
        QVERIFY2(report.rebuilt, "a damaged file is rebuilt");
        QVERIFY(!report.inMemory);
        QVERIFY2(QFile::exists(report.movedTo), qPrintable(report.movedTo));
        QCOMPARE(report.salvagedQueueItems, salvagedQueue);
        QCOMPARE(report.salvagedKeys, salvagedKeys);

        QCOMPARE(store.count(StoreQuery { store::kOrders, {}, {}, false, -1, 0 }).value, qint64(0));
        sync::OutgoingQueue queue(store, std::make_shared<ManualClock>());
        const auto pending = queue.pending();
        QVERIFY(pending.ok());
        QCOMPARE(pending.value.size(), salvagedQueue);
        if (salvagedQueue == 2) {
            QCOMPARE(pending.value.at(0).tableName, QStringLiteral("update_order_status_safe"));
            QCOMPARE(pending.value.at(1).tableName, QStringLiteral("cancel_order"));
            QCOMPARE(store.value(QStringLiteral("auth_region")), std::optional<QString>(QStringLiteral("eu")));
        }
        QVERIFY(store
                    .put(store::kOrders,
                        { order(QStringLiteral("n1"), kMerchant, QStringLiteral("PENDING"),
                            QStringLiteral("2026-01-01T10:00:00.000Z")) })
                    .ok());
        store.close();
        LocalStore again(path);
        const StoreOpenReport second = again.open();
        QVERIFY(second.ok && !second.rebuilt);
        QCOMPARE(second.foundVersion, store::kSchemaVersion);
    }
};

QTEST_GUILESS_MAIN(TestLocalStore)
#include "tst_local_store.moc"
