/*
 * Tests the down-sync merge rules and the sync metadata, each test function on a fresh
 * SQLite-backed LocalStore. The order cases check which copy of an order survives: a pending local
 * edit against a fetched server copy, compared by updated_at as instants. The base-table cases
 * check whether a fetched row replaces, leaves or deletes the local row, in bulk and one row at a
 * time. Further tests cover watermarks and last-refresh time, the lower bounds for the next fetch,
 * id chunking and pruning of old local orders and service requests.
 */
#include "kivo/Clock.h"
#include "kivo/Iso8601.h"
#include "kivo/Json.h"
#include "store/LocalStore.h"
#include "store/Pruning.h"
#include "store/StoreSchema.h"
#include "store/SyncMerge.h"
#include "store/SyncMetadata.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kivo;

namespace {

// Merchant id written into every order row that orderRow builds.
const QString kMerchant = QStringLiteral("m1");

// A JSON value that is absent when the text is empty.
void setIf(QJsonObject &row, const QString &key, const QString &value)
{
    if (!value.isEmpty())
        row.insert(key, value);
}

// Every order row has id "o1", so the local row, the fetched row and the lookup after the merge
// all address the same record.
QJsonObject orderRow(const QString &status, const QString &syncStatus, const QString &updatedAt)
{
    QJsonObject row { { QStringLiteral("id"), QStringLiteral("o1") }, { QStringLiteral("merchant_id"), kMerchant },
        { QStringLiteral("status"), status } };
    setIf(row, QStringLiteral("sync_status"), syncStatus);
    setIf(row, QStringLiteral("updated_at"), updatedAt);
    return row;
}

// Builds an ISO-8601 UTC instant with a millisecond field on one fixed day, e.g. at("10:00:05")
// ends in "T10:00:05.000Z"; all rows built this way compare on the time alone.
QString at(const QString &time)
{
    return QStringLiteral("2026-03-01T") + time + QStringLiteral(".000Z");
}

} // namespace

class TestSyncMerge : public QObject
{
    Q_OBJECT

private:
    // Lives for the whole test case; every store file is created inside it.
    QTemporaryDir m_dir;
    // Numbers the store files so no test function or data row sees rows left by an earlier one.
    int m_files = 0;
    // Recreated by init before each test function and data row, released by cleanup.
    std::unique_ptr<LocalStore> m_store;

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void init()
    {
        // Gives merge-1.sqlite, merge-2.sqlite and so on; the store must open before any case
        // writes to it.
        m_store = std::make_unique<LocalStore>(m_dir.filePath(QStringLiteral("merge-%1.sqlite").arg(++m_files)));
        QVERIFY(m_store->open().ok);
    }

    // Closes the store by destroying it before the next init opens a new file.
    void cleanup() { m_store.reset(); }

    // Each case seeds an optional local copy of order o1, merges one fetched copy and names the
    // status and sync_status that must be stored afterwards.
    void orderMerge_data()
    {
        QTest::addColumn<QJsonObject>("local"); // empty: no local row
        QTest::addColumn<QJsonObject>("fetched");
        QTest::addColumn<QString>("expectedStatus");
        // An empty expectation means the stored row has no sync_status, since a missing key reads
        // back as an empty string.
        QTest::addColumn<QString>("expectedSync");

        // Local CONFIRMED edit, still pending, stamped 10:00:05; the next three cases fetch copies
        // from 10:00:03, 10:00:07 and 10:00:05 and show the local edit survives only when strictly
        // newer, so a tie goes to the server.
        const QJsonObject pendingAt5
            = orderRow(QStringLiteral("CONFIRMED"), sync::kPendingUpdate, at(QStringLiteral("10:00:05")));
        QTest::newRow("pending local newer than server stays")
            << pendingAt5 << orderRow(QStringLiteral("PENDING"), {}, at(QStringLiteral("10:00:03"))) << "CONFIRMED"
            << "PENDING_UPDATE";
        QTest::newRow("server newer than pending local wins")
            << pendingAt5 << orderRow(QStringLiteral("COMPLETED"), {}, at(QStringLiteral("10:00:07"))) << "COMPLETED"
            << "SYNCED";
        QTest::newRow("server as new as pending local wins")
            << pendingAt5 << orderRow(QStringLiteral("PENDING"), {}, at(QStringLiteral("10:00:05"))) << "PENDING"
            << "SYNCED";
        // A synced local row is replaced even by an older server copy: only pending edits are
        // guarded by the timestamp.
        QTest::newRow("synced local newer than server is replaced")
            << orderRow(QStringLiteral("CONFIRMED"), sync::kSynced, at(QStringLiteral("10:00:09")))
            << orderRow(QStringLiteral("PENDING"), {}, at(QStringLiteral("10:00:03"))) << "PENDING"
            << "SYNCED";
        // With no sync_status the local row is guarded like a pending one and keeps its missing
        // sync_status, hence the empty expectation.
        QTest::newRow("local without sync status counts as pending")
            << orderRow(QStringLiteral("CONFIRMED"), {}, at(QStringLiteral("10:00:09")))
            << orderRow(QStringLiteral("PENDING"), {}, at(QStringLiteral("10:00:03"))) << "CONFIRMED" << QString();
        // A pending local edit without updated_at cannot prove it is newer, so the timestamped
        // server copy wins.
        QTest::newRow("pending local without updated_at loses")
            << orderRow(QStringLiteral("CONFIRMED"), sync::kPendingUpdate, {})
            << orderRow(QStringLiteral("PENDING"), {}, at(QStringLiteral("10:00:03"))) << "PENDING"
            << "SYNCED";
        // 12:00:05+02:00 is 10:00:05Z: compared as text it would look newer than 10:00:07Z.
        QTest::newRow("compared as instants, not text")
            << orderRow(QStringLiteral("CONFIRMED"), sync::kPendingUpdate, QStringLiteral("2026-03-01T12:00:05+02:00"))
            << orderRow(QStringLiteral("COMPLETED"), {}, at(QStringLiteral("10:00:07"))) << "COMPLETED"
            << "SYNCED";
        // With nothing stored locally the fetched order is inserted and marked SYNCED.
        QTest::newRow("new order stored as synced")
            << QJsonObject {} << orderRow(QStringLiteral("PENDING"), {}, at(QStringLiteral("10:00:03"))) << "PENDING"
            << "SYNCED";
    }

    // Runs each case twice, first through the batch mergeOrders, then through mergeSingleOrder,
    // and puts the seeded state back between passes so both paths start from the same row.
    void orderMerge()
    {
        QFETCH(QJsonObject, local);
        QFETCH(QJsonObject, fetched);
        QFETCH(QString, expectedStatus);
        QFETCH(QString, expectedSync);
        // An empty local object means the case starts with no stored order.
        if (!local.isEmpty())
            QVERIFY(m_store->put(store::kOrders, { local }).ok());

        for (const bool single : { false, true }) {
            // The batch call also passes a row with no id and only a status of "X"; the count at
            // the end proves it never reaches the table.
            const sync::MergeOutcome outcome = single
                ? sync::mergeSingleOrder(*m_store, fetched)
                : sync::mergeOrders(
                    *m_store, { fetched, QJsonObject { { QStringLiteral("status"), QStringLiteral("X") } } });
            QVERIFY2(outcome.ok(), qPrintable(outcome.error));
            const auto stored = m_store->getOne(store::kOrders, QStringLiteral("o1"));
            QVERIFY(stored.value);
            QCOMPARE(stored.value->value(QStringLiteral("status")).toString(), expectedStatus);
            QCOMPARE(stored.value->value(QStringLiteral("sync_status")).toString(), expectedSync);
            // Rewrites the local copy, or removes the inserted one, so the second pass starts as
            // the first did.
            if (!local.isEmpty())
                QVERIFY(m_store->put(store::kOrders, { local }).ok());
            else
                QVERIFY(m_store->remove(store::kOrders, { QStringLiteral("o1") }).ok());
        }
        // One row when a local copy was seeded, none when it was not, since the loop's last step
        // removed the inserted order.
        QCOMPARE(
            m_store->count(StoreQuery { store::kOrders, {}, {}, false, -1, 0 }).value, qint64(local.isEmpty() ? 0 : 1));
    }

    // A pending local COMPLETED edit at 10:00:09 beats the server copy at 10:00:03, so the merge
    // reports one kept row; restoreOrder then writes the server copy over it and marks it SYNCED
    // regardless of timestamps.
    void refusedChangeIsRestored()
    {
        QVERIFY(m_store
                    ->put(store::kOrders,
                        { orderRow(QStringLiteral("COMPLETED"), sync::kPendingUpdate, at(QStringLiteral("10:00:09"))) })
                    .ok());
        const QJsonObject server = orderRow(QStringLiteral("PENDING"), {}, at(QStringLiteral("10:00:03")));
        QCOMPARE(sync::mergeSingleOrder(*m_store, server).kept, 1);
        QVERIFY(sync::restoreOrder(*m_store, server).ok());
        const auto stored = m_store->getOne(store::kOrders, QStringLiteral("o1"));
        QCOMPARE(stored.value->value(QStringLiteral("status")).toString(), QStringLiteral("PENDING"));
        QCOMPARE(stored.value->value(QStringLiteral("sync_status")).toString(), sync::kSynced);
    }

    // Each case seeds an optional local row r1 named "local", bulk-merges a fetched r1 named
    // "fetched" and classifies what is left.
    void baseMerge_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("localUpdatedAt"); // empty: the local row has none; "-": no local row
        QTest::addColumn<QJsonObject>("fetched");
        QTest::addColumn<QString>("expected"); // "replaced", "kept", "deleted" (no row left)

        // The fetched row always carries the name "fetched", so the stored name tells whether the
        // server copy replaced the local one; extra adds fields such as is_active or deleted_at.
        auto row = [](const QString &updatedAt, const QJsonObject &extra = {}) {
            QJsonObject r = json::merged(QJsonObject { { QStringLiteral("id"), QStringLiteral("r1") },
                                             { QStringLiteral("merchant_id"), kMerchant },
                                             { QStringLiteral("name"), QStringLiteral("fetched") } },
                extra);
            setIf(r, QStringLiteral("updated_at"), updatedAt);
            return r;
        };
        const QString c = store::kCategories;
        // The fetched row is older than the local one, yet is_active false still deletes: a
        // deletion marker is not subject to the timestamp comparison.
        QTest::newRow("inactive older category deletes")
            << c << at(QStringLiteral("10:00:05"))
            << row(at(QStringLiteral("10:00:01")), { { QStringLiteral("is_active"), false } }) << "deleted";
        QTest::newRow("deleted_at older deletes")
            << store::kItems << at(QStringLiteral("10:00:05"))
            << row(at(QStringLiteral("10:00:01")), { { QStringLiteral("deleted_at"), at(QStringLiteral("10:00:01")) } })
            << "deleted";
        // An empty deleted_at is not a deletion marker; the row is replaced because it is newer.
        QTest::newRow("empty deleted_at does not delete")
            << c << at(QStringLiteral("10:00:01"))
            << row(at(QStringLiteral("10:00:02")), { { QStringLiteral("deleted_at"), QString() } }) << "replaced";
        QTest::newRow("equal updated_at replaces")
            << c << at(QStringLiteral("10:00:05")) << row(at(QStringLiteral("10:00:05"))) << "replaced";
        // The only case where the local row survives an active fetched row: the fetched updated_at
        // is strictly older.
        QTest::newRow("older row skipped")
            << store::kPrinters << at(QStringLiteral("10:00:05")) << row(at(QStringLiteral("10:00:04"))) << "kept";
        QTest::newRow("newer row replaces") << store::kModifierOptions << at(QStringLiteral("10:00:05"))
                                            << row(at(QStringLiteral("10:00:06"))) << "replaced";
        QTest::newRow("fetched without updated_at replaces")
            << c << at(QStringLiteral("10:00:05")) << row({}) << "replaced";
        QTest::newRow("local without updated_at replaced")
            << c << QString() << row(at(QStringLiteral("10:00:01"))) << "replaced";
        // No local row, so the fetched row is inserted.
        QTest::newRow("new row inserted")
            << store::kPosTables << "-" << row(at(QStringLiteral("10:00:01"))) << "replaced";
        // An inactive row with no local counterpart is not inserted, so no r1 exists afterwards
        // and the case reads as "deleted".
        QTest::newRow("new inactive row not inserted")
            << c << "-" << row(at(QStringLiteral("10:00:01")), { { QStringLiteral("is_active"), false } }) << "deleted";
        // A fetched row without id is skipped even though it is inactive, so the local r1 stays
        // untouched.
        QTest::newRow("row without id ignored") << c << at(QStringLiteral("10:00:05"))
                                                << QJsonObject { { QStringLiteral("name"), QStringLiteral("fetched") },
                                                       { QStringLiteral("is_active"), false } }
                                                << "kept";
        // Bulk merges delete inactive service requests too, even when the fetched copy is newer.
        QTest::newRow("inactive service request deletes in bulk")
            << store::kServiceRequests << at(QStringLiteral("10:00:05"))
            << row(at(QStringLiteral("10:00:06")), { { QStringLiteral("is_active"), false } }) << "deleted";
    }

    // Merges the fetched row together with an unrelated r2 and checks the store emits exactly one
    // changed signal, naming only this table, however many rows changed.
    void baseMerge()
    {
        QFETCH(QString, table);
        QFETCH(QString, localUpdatedAt);
        QFETCH(QJsonObject, fetched);
        QFETCH(QString, expected);
        if (localUpdatedAt != QStringLiteral("-")) {
            QJsonObject local { { QStringLiteral("id"), QStringLiteral("r1") },
                { QStringLiteral("name"), QStringLiteral("local") } };
            setIf(local, QStringLiteral("updated_at"), localUpdatedAt);
            QVERIFY(m_store->put(table, { local }).ok());
        }
        // r2 has no local counterpart and no updated_at, so it must be inserted in every case; the
        // check at the end proves one row's outcome does not stop the rest of the batch.
        const QJsonObject other { { QStringLiteral("id"), QStringLiteral("r2") },
            { QStringLiteral("name"), QStringLiteral("other") } };
        // Created after the seeding put, so only the merge's own signals are counted.
        QSignalSpy spy(m_store.get(), &LocalStore::changed);
        const sync::MergeOutcome outcome = sync::mergeBase(*m_store, table, { fetched, other });
        QVERIFY2(outcome.ok(), qPrintable(outcome.error));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().at(0).toStringList(), QStringList { table });

        const auto stored = m_store->getOne(table, QStringLiteral("r1"));
        QVERIFY(stored.ok());
        // No row means deleted, the fetched name means replaced, anything else means the local row
        // was kept.
        const QString found = !stored.value ? QStringLiteral("deleted")
            : stored.value->value(QStringLiteral("name")).toString() == QStringLiteral("fetched")
            ? QStringLiteral("replaced")
            : QStringLiteral("kept");
        QCOMPARE(found, expected);
        QVERIFY(m_store->getOne(table, QStringLiteral("r2")).value.has_value());
    }

    // The same decisions for mergeSingle, which merges one incoming row; for service requests an
    // inactive row is stored here, unlike in the bulk merge.
    void singleMerge_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("localUpdatedAt"); // "-": no local row
        QTest::addColumn<QJsonObject>("incoming");
        QTest::addColumn<QString>("expected"); // "stored", "kept", "deleted"

        auto row = [](const QString &updatedAt, const QJsonObject &extra = {}) {
            QJsonObject r = json::merged(QJsonObject { { QStringLiteral("id"), QStringLiteral("r1") },
                                             { QStringLiteral("name"), QStringLiteral("incoming") } },
                extra);
            setIf(r, QStringLiteral("updated_at"), updatedAt);
            return r;
        };
        const QString sr = store::kServiceRequests;
        // Compare with the bulk case above: here is_active false on a service request is kept as
        // data, and only deleted_at removes the row.
        QTest::newRow("service request inactive is stored")
            << sr << at(QStringLiteral("10:00:01"))
            << row(at(QStringLiteral("10:00:02")), { { QStringLiteral("is_active"), false } }) << "stored";
        QTest::newRow("service request deleted_at deletes")
            << sr << at(QStringLiteral("10:00:05"))
            << row(at(QStringLiteral("10:00:01")), { { QStringLiteral("deleted_at"), at(QStringLiteral("10:00:01")) } })
            << "deleted";
        QTest::newRow("inactive category deletes")
            << store::kCategories << at(QStringLiteral("10:00:05"))
            << row(at(QStringLiteral("10:00:01")), { { QStringLiteral("is_active"), false } }) << "deleted";
        // Older incoming row: the local one stays.
        QTest::newRow("older ignored") << store::kItems << at(QStringLiteral("10:00:05"))
                                       << row(at(QStringLiteral("10:00:04"))) << "kept";
        QTest::newRow("equal stored") << store::kItems << at(QStringLiteral("10:00:05"))
                                      << row(at(QStringLiteral("10:00:05"))) << "stored";
        QTest::newRow("no updated_at stored")
            << store::kPrinters << at(QStringLiteral("10:00:05")) << row({}) << "stored";
        QTest::newRow("no local row stored")
            << store::kModifierGroups << "-" << row(at(QStringLiteral("10:00:01"))) << "stored";
        QTest::newRow("local without updated_at")
            << store::kPosTables << QString() << row(at(QStringLiteral("10:00:01"))) << "stored";
    }

    // Also merges a row without id after the real one; the final count of 1, or 0 when deleted,
    // proves the id-less row stored nothing.
    void singleMerge()
    {
        QFETCH(QString, table);
        QFETCH(QString, localUpdatedAt);
        QFETCH(QJsonObject, incoming);
        QFETCH(QString, expected);
        if (localUpdatedAt != QStringLiteral("-")) {
            QJsonObject local { { QStringLiteral("id"), QStringLiteral("r1") },
                { QStringLiteral("name"), QStringLiteral("local") } };
            setIf(local, QStringLiteral("updated_at"), localUpdatedAt);
            QVERIFY(m_store->put(table, { local }).ok());
        }
        QVERIFY(sync::mergeSingle(*m_store, table, incoming).ok());
        QVERIFY(sync::mergeSingle(*m_store, table, QJsonObject { { QStringLiteral("name"), QStringLiteral("no id") } })
                    .ok());
        const auto stored = m_store->getOne(table, QStringLiteral("r1"));
        const QString found = !stored.value ? QStringLiteral("deleted")
            : stored.value->value(QStringLiteral("name")).toString() == QStringLiteral("incoming")
            ? QStringLiteral("stored")
            : QStringLiteral("kept");
        QCOMPARE(found, expected);
        QCOMPARE(m_store->count(StoreQuery { table, {}, {}, false, -1, 0 }).value,
            qint64(expected == QStringLiteral("deleted") ? 0 : 1));
    }

    // Row b is inactive yet still counts for newestUpdatedAt; c carries a number and d has no
    // updated_at, and neither displaces the newest string value.
    void watermarks()
    {
        const QList<QJsonObject> rows { { { QStringLiteral("id"), QStringLiteral("a") },
                                            { QStringLiteral("updated_at"), at(QStringLiteral("10:00:01")) } },
            { { QStringLiteral("id"), QStringLiteral("b") },
                { QStringLiteral("updated_at"), at(QStringLiteral("10:00:09")) },
                { QStringLiteral("is_active"), false } },
            { { QStringLiteral("id"), QStringLiteral("c") }, { QStringLiteral("updated_at"), 12345 } },
            { { QStringLiteral("id"), QStringLiteral("d") } } };
        QCOMPARE(sync::newestUpdatedAt(rows), std::optional<QString>(at(QStringLiteral("10:00:09"))));
        // A list whose only row has no updated_at gives no watermark.
        QCOMPARE(sync::newestUpdatedAt({ rows.at(3) }), std::nullopt);

        // Watermarks are keyed by domain; the second call rewrites only the items domain and
        // leaves the orders value as it was.
        QVERIFY(sync::setWatermarks(*m_store,
            { { sync::kDomainOrders, at(QStringLiteral("10:00:09")) },
                { sync::kDomainItems, at(QStringLiteral("09:00:00")) } }));
        QVERIFY(sync::setWatermarks(*m_store, { { sync::kDomainItems, at(QStringLiteral("09:30:00")) } }));
        // A fixed instant with a non-zero millisecond part; lastRefresh must return it unchanged,
        // milliseconds included.
        const QDateTime ended = QDateTime::fromMSecsSinceEpoch(1772359200123, Qt::UTC);
        QVERIFY(sync::setLastRefresh(*m_store, ended));
        QCOMPARE(
            sync::watermark(*m_store, sync::kDomainOrders), std::optional<QString>(at(QStringLiteral("10:00:09"))));
        QCOMPARE(sync::watermark(*m_store, sync::kDomainItems), std::optional<QString>(at(QStringLiteral("09:30:00"))));
        // A domain never written has no watermark.
        QCOMPARE(sync::watermark(*m_store, sync::kDomainPrinters), std::nullopt);
        QCOMPARE(sync::lastRefresh(*m_store), std::optional<QDateTime>(ended));

        // An order stored before the reset shows that resetSyncMetadata clears watermarks and the
        // last refresh but leaves the data tables alone.
        QVERIFY(m_store
                    ->put(store::kOrders,
                        { orderRow(QStringLiteral("PENDING"), sync::kSynced, at(QStringLiteral("10:00:00"))) })
                    .ok());
        sync::resetSyncMetadata(*m_store);
        QCOMPARE(sync::watermark(*m_store, sync::kDomainOrders), std::nullopt);
        QCOMPARE(sync::lastRefresh(*m_store), std::nullopt);
        QCOMPARE(m_store->count(StoreQuery { store::kOrders, {}, {}, false, -1, 0 }).value, qint64(1));
    }

    // Each case gives a watermark and a full-refresh flag and expects the lower bound for
    // operational tables and the one for base tables.
    void lowerBounds_data()
    {
        QTest::addColumn<QString>("watermark"); // empty: none
        QTest::addColumn<bool>("fullRefresh");
        QTest::addColumn<QString>("operational");
        QTest::addColumn<QString>("base"); // empty: no bound

        // now is 2026-03-03T12:00:00Z; the floor is 48 hours back.
        const QString floor = QStringLiteral("2026-03-01T12:00:00.000Z");
        // Without a watermark the operational fetch starts at the floor and the base fetch has no
        // bound.
        QTest::newRow("no watermark") << QString() << false << floor << QString();
        // Five days back the operational bound is clamped up to the floor, while the base bound is
        // the watermark moved 10 seconds earlier.
        QTest::newRow("five days old") << QStringLiteral("2026-02-26T12:00:00.000Z") << false << floor
                                       << QStringLiteral("2026-02-26T11:59:50.000Z");
        QTest::newRow("an hour old, minus the overlap")
            << QStringLiteral("2026-03-03T11:00:00.000Z") << false << QStringLiteral("2026-03-03T10:59:50.000Z")
            << QStringLiteral("2026-03-03T10:59:50.000Z");
        // The watermark is 5 seconds above the floor; moving it 10 seconds earlier falls 5 seconds
        // below, so the operational bound is clamped to the floor while the base bound keeps the
        // earlier value.
        QTest::newRow("just above the floor") << QStringLiteral("2026-03-01T12:00:05.000Z") << false << floor
                                              << QStringLiteral("2026-03-01T11:59:55.000Z");
        // A full refresh ignores the watermark: floor for operational tables, no bound for base
        // ones.
        QTest::newRow("full refresh") << QStringLiteral("2026-03-03T11:00:00.000Z") << true << floor << QString();
    }

    void lowerBounds()
    {
        QFETCH(QString, watermark);
        QFETCH(bool, fullRefresh);
        QFETCH(QString, operational);
        QFETCH(QString, base);
        // An empty column string stands for no watermark.
        const std::optional<QString> mark = watermark.isEmpty() ? std::nullopt : std::optional<QString>(watermark);
        const QDateTime now = *iso8601::parse(QStringLiteral("2026-03-03T12:00:00.000Z"));
        QCOMPARE(sync::operationalLowerBound(mark, fullRefresh, now), operational);
        QCOMPARE(sync::baseLowerBound(mark, fullRefresh), base.isEmpty() ? std::nullopt : std::optional<QString>(base));
    }

    // The default optionChunk splits 1234 ids into 500, 500 and 234, keeping their order, so the
    // last id ends the last chunk.
    void optionChunks()
    {
        QStringList ids;
        for (int i = 0; i < 1234; ++i)
            ids << QStringLiteral("g%1").arg(i);
        const auto chunks = sync::chunked(ids, sync::SyncTimings {}.optionChunk);
        QCOMPARE(chunks.size(), 3);
        QCOMPARE(chunks.at(0).size(), 500);
        QCOMPARE(chunks.at(1).size(), 500);
        QCOMPARE(chunks.at(2).size(), 234);
        QCOMPARE(chunks.at(2).last(), QStringLiteral("g1233"));
    }

    // Each case stores one row with id x and says whether pruning must remove it.
    void pruning_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QJsonObject>("row");
        QTest::addColumn<bool>("pruned");

        // Ages are measured back from a default ManualClock's wall time, the same kind of clock
        // pruning() hands to the prune calls.
        auto o = [](const QString &status, const QString &sync, int hoursAgo) {
            QJsonObject r { { QStringLiteral("id"), QStringLiteral("x") }, { QStringLiteral("status"), status },
                { QStringLiteral("sync_status"), sync },
                { QStringLiteral("updated_at"),
                    iso8601::format(ManualClock().wallNow().addSecs(-3600LL * hoursAgo)) } };
            return r;
        };
        auto sr = [](const QString &status, int hoursAgo) {
            return QJsonObject { { QStringLiteral("id"), QStringLiteral("x") }, { QStringLiteral("status"), status },
                { QStringLiteral("created_at"),
                    iso8601::format(ManualClock().wallNow().addSecs(-3600LL * hoursAgo)) } };
        };
        // Orders are pruned only when finished, synced and old: COMPLETED or CANCELLED, SYNCED, 72
        // hours old; a pending update, a PENDING status even at 240 hours, or an age of 24 hours
        // keeps them.
        QTest::newRow("completed synced 3 days")
            << store::kOrders << o(QStringLiteral("COMPLETED"), sync::kSynced, 72) << true;
        QTest::newRow("cancelled synced 3 days")
            << store::kOrders << o(QStringLiteral("CANCELLED"), sync::kSynced, 72) << true;
        QTest::newRow("completed pending 3 days")
            << store::kOrders << o(QStringLiteral("COMPLETED"), sync::kPendingUpdate, 72) << false;
        QTest::newRow("pending 10 days") << store::kOrders << o(QStringLiteral("PENDING"), sync::kSynced, 240) << false;
        QTest::newRow("completed synced 1 day")
            << store::kOrders << o(QStringLiteral("COMPLETED"), sync::kSynced, 24) << false;
        // Service requests are pruned by created_at age alone, whatever their status: 72 hours
        // goes, 47 hours stays.
        QTest::newRow("request 3 days, pending")
            << store::kServiceRequests << sr(QStringLiteral("PENDING"), 72) << true;
        QTest::newRow("request 3 days, done") << store::kServiceRequests << sr(QStringLiteral("COMPLETED"), 72) << true;
        QTest::newRow("request 47 hours") << store::kServiceRequests << sr(QStringLiteral("PENDING"), 47) << false;
    }

    // Checks the reported count, exactly one changed signal when a row went and none otherwise,
    // and whether the row can still be read.
    void pruning()
    {
        QFETCH(QString, table);
        QFETCH(QJsonObject, row);
        QFETCH(bool, pruned);
        const ManualClock clock;
        QVERIFY(m_store->put(table, { row }).ok());
        QSignalSpy spy(m_store.get(), &LocalStore::changed);
        const auto removed = table == store::kOrders ? sync::pruneOldLocalOrders(*m_store, clock)
                                                     : sync::pruneOldLocalServiceRequests(*m_store, clock);
        QVERIFY(removed.ok());
        QCOMPARE(removed.value, pruned ? 1 : 0);
        QCOMPARE(spy.size(), pruned ? 1 : 0);
        QCOMPARE(m_store->getOne(table, QStringLiteral("x")).value.has_value(), !pruned);
    }
};

// Runs the test object with a core application, no GUI needed.
QTEST_GUILESS_MAIN(TestSyncMerge)
#include "tst_sync_merge.moc"
