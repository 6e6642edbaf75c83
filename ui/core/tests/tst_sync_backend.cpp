/*
 * Runs the sync engine's down-sync against a live backend that the fixture starts. It checks two
 * things: a row whose writing transaction commits after a pass still reaches the local store on a
 * later pass, and a first pass brings whole tables of more than a thousand rows. Each test builds
 * a Device, which signs a merchant in through the real client, opens a fresh local file, and
 * drives passes synchronously through QCoro::waitFor. The late-commit test holds a transaction
 * open on a separate libpq session while the fixture's own SQL path commits a later stamp, so the
 * watermark moves past the uncommitted row. initTestCase must run first, because it starts the
 * backend and creates the owner merchant that the late-commit rows belong to.
 */
#include "BackendFixture.h"
#include "MemoryLocalSettings.h"
#include "client/AuthClient.h"
#include "client/BackendClient.h"
#include "data/BackendRemoteSource.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncEngine.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <QTest>
#include <kivo/Clock.h>
#include <libpq-fe.h>

using namespace kivo;
using namespace kivo::sync;
using kivo::test::BackendFixture;

namespace {

// A libpq connection of its own, so a transaction can stay open while the backend serves a pass.
class SqlSession
{
public:
    // PQconnectdb returns a connection object even when connecting fails, so ok() is the check
    // callers need before exec, and the destructor frees the object either way.
    explicit SqlSession(const QString &url)
        : m_connection(PQconnectdb(url.toUtf8().constData()))
    { }
    ~SqlSession() { PQfinish(m_connection); }
    // Copying is deleted because two copies would both call PQfinish on the same connection.
    SqlSession(const SqlSession &) = delete;
    SqlSession &operator=(const SqlSession &) = delete;

    [[nodiscard]] bool ok() const { return PQstatus(m_connection) == CONNECTION_OK; }

    // The first column of the first row, or an error text starting with "error:".
    QString exec(const QString &sql, const QStringList &params = {})
    {
        // The parameters are first kept as UTF-8 byte arrays that live until PQexecParams returns;
        // pointers into toUtf8() temporaries would dangle before the call.
        QList<QByteArray> bytes;
        std::vector<const char *> values;
        for (const QString &p : params)
            bytes.append(p.toUtf8());
        for (const QByteArray &b : bytes)
            values.push_back(b.constData());
        // Every parameter is sent as text, with no type array, so the server infers the types;
        // this is why the SQL casts with $1::uuid. The trailing 0 asks for text results.
        PGresult *result = PQexecParams(
            m_connection, sql.toUtf8().constData(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
        QString out;
        const ExecStatusType status = PQresultStatus(result);
        // Only these two statuses count as success. "begin" and "commit" give COMMAND_OK with no
        // rows, so they return an empty string, which is what the test compares them against.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            out = QStringLiteral("error: ") + QString::fromUtf8(PQresultErrorMessage(result));
        else if (PQntuples(result) > 0)
            out = QString::fromUtf8(PQgetvalue(result, 0, 0));
        PQclear(result);
        return out;
    }

private:
    PGconn *m_connection;
};

// `updated_at` as the backend's REST answers write it.
const QString kStampText
    = QStringLiteral("to_char(updated_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')");

// The application's sync stack for one signed-in merchant: client, remote source, engine, a fresh local file.
struct Device
{
    // Members are built in declaration order, so the clock and settings exist before the client is
    // made in the body, and the store exists before the engine. Sign-in and opening the store are
    // only recorded here; each test checks both flags before running a pass.
    Device(const BackendFixture &backend, const BackendFixture::MerchantUser &user, const QString &file)
        : store(file)
    {
        BackendOptions options;
        options.url = backend.url();
        options.anonKey = backend.anonKey();
        options.autoRefreshToken = false;
        client = std::make_unique<BackendClient>(options, settings, clock);
        // waitFor blocks until the sign-in coroutine finishes, and ok() on its result decides
        // signedIn.
        signedIn = QCoro::waitFor(client->auth().signInWithPassword(user.email, user.password)).ok();
        opened = store.open().ok;
        remote = std::make_unique<BackendRemoteSource>(*client);
        // The engine gets the same clock as the client, so its pass throttle and any stamps it
        // writes run on this wall time.
        engine = std::make_unique<SyncEngine>(store, *remote, clock);
    }

    PassResult pass(const QString &merchantId)
    {
        // The first SyncOptions field forces the pass past the throttle. That lets a test run
        // passes back to back and have each one reported as Ran.
        return QCoro::waitFor(engine->fetchRemoteChanges(merchantId, SyncOptions { true, false }));
    }

    QString localField(const QString &table, const QString &id, const QString &field)
    {
        const auto row = store.getOne(table, id);
        // A missing row yields a marker text rather than an empty string. A failing comparison
        // then shows that the row is absent, not that its field is empty.
        return row.value ? row.value->value(field).toString() : QStringLiteral("(no local row)");
    }

    // The test compares this count with the exact number of rows it inserted, so any row lost from
    // a paged answer shows here.
    qint64 localCount(const QString &table) { return store.count(StoreQuery { table, {}, {}, false, -1, 0 }).value; }

    // Real time: the backend stamps rows and expires tokens by the wall clock.
    std::shared_ptr<ManualClock> clock = [] {
        auto c = std::make_shared<ManualClock>();
        // The wall time is taken once, when the Device is built.
        c->setWall(QDateTime::currentDateTimeUtc());
        return c;
    }();
    kivo::test::MemoryLocalSettings settings;
    std::unique_ptr<BackendClient> client;
    LocalStore store;
    std::unique_ptr<BackendRemoteSource> remote;
    std::unique_ptr<SyncEngine> engine;
    bool signedIn = false;
    bool opened = false;
};

} // namespace

// The down-sync against a real kivo-backend: rows whose transaction commits after a pass, and tables
// larger than any one page a backend might cut an answer to.
class TestSyncBackend : public QObject
{
    Q_OBJECT

    BackendFixture m_backend;
    // Filled by initTestCase and shared by both data rows of the late-commit test.
    BackendFixture::MerchantUser m_owner;
    QTemporaryDir m_dir;
    int m_files = 0;

    // Each call gives a new name, so no two devices share a local store: the first call gives
    // device-1.sqlite, the next device-2.sqlite.
    QString nextFile() { return m_dir.filePath(QStringLiteral("device-%1.sqlite").arg(++m_files)); }

    // The merchant id is bound as $1. The result is the "id" of the first returned row, or an
    // empty string when nothing came back, which callers treat as a failed insert.
    QString insertRow(const QString &sql, const QString &merchantId)
    {
        const QJsonArray rows = m_backend.sql(sql, { merchantId });
        return rows.isEmpty() ? QString() : rows.first().toObject().value(QStringLiteral("id")).toString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        // Nothing else can run without the backend, so a failed start stops the whole test case
        // and prints the fixture's error text.
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        const auto owner = m_backend.createMerchantUser(QStringLiteral("Late Night Diner"), &error);
        QVERIFY2(owner, qPrintable(error));
        m_owner = *owner;
    }

    // Each row names the remote table, its local table, the watermark domain, an insert SQL that
    // returns the new id as text, and the column the test later rewrites.
    void lateCommittedRowArrivesOnTheNextPass_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("localTable");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("insertSql");
        QTest::addColumn<QString>("column");
        QTest::newRow("order status") << QStringLiteral("orders") << store::kOrders << kDomainOrders
                                      << QStringLiteral("insert into public.orders (merchant_id, status) "
                                                        "values ($1, 'PENDING') returning id::text as id")
                                      << QStringLiteral("status");
        QTest::newRow("category name") << QStringLiteral("categories") << store::kCategories << kDomainCategories
                                       << QStringLiteral("insert into public.categories (merchant_id, default_name) "
                                                         "values ($1, 'Soups') returning id::text as id")
                                       << QStringLiteral("default_name");
    }

    void lateCommittedRowArrivesOnTheNextPass()
    {
        QFETCH(QString, table);
        QFETCH(QString, localTable);
        QFETCH(QString, domain);
        QFETCH(QString, insertSql);
        QFETCH(QString, column);
        // The late row will be updated inside an open transaction. The other row is updated and
        // committed afterwards, so that its newer stamp becomes the watermark.
        const QString lateId = insertRow(insertSql, m_owner.merchantId);
        const QString otherId = insertRow(insertSql, m_owner.merchantId);
        QVERIFY(!lateId.isEmpty() && !otherId.isEmpty());

        Device device(m_backend, m_owner, nextFile());
        QVERIFY(device.signedIn && device.opened);
        // The first pass brings both rows as inserted. before keeps the late row's value from that
        // pass, and it must still hold after the second pass.
        QCOMPARE(device.pass(m_owner.merchantId).outcome, PassResult::Outcome::Ran);
        const QString before = device.localField(localTable, lateId, column);

        // The late row is stamped inside a transaction that stays open across the next pass.
        SqlSession writer(m_backend.databaseUrl());
        QVERIFY(writer.ok());
        QCOMPARE(writer.exec(QStringLiteral("begin")), QString());
        const QString lateValue
            = table == QStringLiteral("orders") ? QStringLiteral("CONFIRMED") : QStringLiteral("Late soups");
        // The stamp is returned in the same text form as the REST answers, so it can be compared
        // as a string with the stored watermark.
        const QString lateStamp
            = writer.exec(QStringLiteral("update public.%1 set %2 = $2 where id = $1::uuid returning %3")
                              .arg(table, column, kStampText),
                { lateId, lateValue });
        QVERIFY2(!lateStamp.startsWith(QStringLiteral("error")) && !lateStamp.isEmpty(), qPrintable(lateStamp));

        // Another row commits later, so the pass's newest stamp, the watermark, passes the late one.
        const QString otherValue
            = table == QStringLiteral("orders") ? QStringLiteral("COMPLETED") : QStringLiteral("Salads");
        QString otherStamp;
        // The stamp text is fixed width, from year down to milliseconds in UTC, so string order
        // matches time order. Both updates can land in the same millisecond and give equal text,
        // so the update is repeated, up to 50 times, until the other row's stamp sorts after the
        // late one.
        for (int attempt = 0; attempt < 50 && otherStamp <= lateStamp; ++attempt) {
            const QJsonArray updated
                = m_backend.sql(QStringLiteral("update public.%1 set %2 = $2 where id = $1::uuid returning %3 as stamp")
                                    .arg(table, column, kStampText),
                    { otherId, otherValue });
            QVERIFY(!updated.isEmpty());
            otherStamp = updated.first().toObject().value(QStringLiteral("stamp")).toString();
        }
        QVERIFY2(otherStamp > lateStamp, "the other row was not stamped after the late one");

        // The second pass must bring the committed row and leave the late row at its first-pass
        // value, because its update is not yet visible. The watermark now lies past the late
        // stamp, so a query for rows strictly after the watermark alone would never see that row.
        QCOMPARE(device.pass(m_owner.merchantId).outcome, PassResult::Outcome::Ran);
        QCOMPARE(device.localField(localTable, otherId, column), otherValue);
        QCOMPARE(device.localField(localTable, lateId, column), before);
        const auto mark = watermark(device.store, domain);
        QVERIFY2(mark && *mark > lateStamp,
            qPrintable(QStringLiteral("watermark %1 should be past the late stamp %2")
                           .arg(mark.value_or(QString()), lateStamp)));

        // After the commit, the late row is visible but carries a stamp older than the watermark.
        // The third pass must still bring it, so the engine has to reach back before its
        // watermark.
        QCOMPARE(writer.exec(QStringLiteral("commit")), QString());
        QCOMPARE(device.pass(m_owner.merchantId).outcome, PassResult::Outcome::Ran);
        QVERIFY2(device.localField(localTable, lateId, column) == lateValue,
            qPrintable(QStringLiteral("%1 committed late never arrived: local %2 is %3")
                           .arg(table, column, device.localField(localTable, lateId, column))));
    }

    void firstPassBringsTablesOfMoreThanAThousandRows()
    {
        QString error;
        // A second merchant keeps the counts free of the owner's rows from the other test.
        const auto owner = m_backend.createMerchantUser(QStringLiteral("Big Menu House"), &error);
        QVERIFY2(owner, qPrintable(error));
        m_backend.sql(QStringLiteral("insert into public.items (merchant_id, default_name, base_price) "
                                     "select $1, 'Dish ' || n, 9.50 from generate_series(1, 1500) n"),
            { owner->merchantId });
        m_backend.sql(QStringLiteral("insert into public.modifier_groups (merchant_id, name) "
                                     "select $1, 'Choice ' || n from generate_series(1, 2) n"),
            { owner->merchantId });
        // All options in one id chunk: one answer of more than a thousand rows.
        m_backend.sql(QStringLiteral("insert into public.modifier_options (group_id, name) "
                                     "select g.id, 'Option ' || n from public.modifier_groups g, "
                                     "generate_series(1, 600) n where g.merchant_id = $1"),
            { owner->merchantId });
        m_backend.sql(QStringLiteral("insert into public.orders (merchant_id, order_number) "
                                     "select $1, 'B' || n from generate_series(1, 1100) n"),
            { owner->merchantId });

        Device device(m_backend, *owner, nextFile());
        QVERIFY(device.signedIn && device.opened);
        QCOMPARE(device.pass(owner->merchantId).outcome, PassResult::Outcome::Ran);
        QCOMPARE(device.localCount(store::kItems), 1500);
        QCOMPARE(device.localCount(store::kModifierOptions), 1200);
        QCOMPARE(device.localCount(store::kOrders), 1100);
    }
};

// Runs the test object without a GUI application. QCoro::waitFor spins an event loop while each
// call is pending.
QTEST_GUILESS_MAIN(TestSyncBackend)
#include "tst_sync_backend.moc"
