// Down-sync of a large store from the local backend into a fresh local file, through the application's
// own client and sync engine: the first full pass, an incremental pass after ten orders changed, the
// reads an orders view re-runs over 5,000 orders, and a merge of 1,000 of those orders.
#include "BackendFixture.h"
#include "client/AuthClient.h"
#include "client/BackendClient.h"
#include "data/BackendRemoteSource.h"
#include "kivo/Clock.h"
#include "settings/LocalStoreSettings.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncEngine.h"
#include "store/SyncMerge.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <libpq-fe.h>
#include <memory>
#include <sys/resource.h>

using namespace kivo;
using kivo::test::BackendFixture;

namespace {

// Seeds one merchant's large store straight into PostgreSQL, then times the application's client
// and sync engine pulling it into fresh local SQLite files, checking that the result is complete.
// Seeding and server-side edits go through Database on a direct libpq connection. Reads go through
// BackendClient, BackendRemoteSource and CountingRemote, which counts the engine's fetches, while
// the answered signal counts HTTP requests. freshStore replaces the engine before the store the
// engine was built over. Order matters: the full pass fills the store that the incremental passes,
// view re-runs and final merge all use. These counts must match the series sizes in kSeedSql.
constexpr int kItems = 2000;
constexpr int kGroups = 1234;
constexpr int kOptions = 5000;
constexpr int kTables = 300;
constexpr int kOrders = 5000;
constexpr int kCategories = 40;

// One merchant's large store, written straight into PostgreSQL. Row triggers are off while it loads, so
// the stamps are the ones given here (menu rows weeks old, orders spread over the last 47 hours) and no
// change notice goes out per row.
const char *const kSeedSql = R"sql(
begin;
set local session_replication_role = replica;
create temporary table seed_context on commit drop as
  select current_setting('kivo.seed_merchant')::uuid as m, date_trunc('milliseconds', now()) as t0;

insert into public.categories (merchant_id, default_name, sort_order, created_at, updated_at)
select c.m, 'Category ' || n, n, c.t0 - interval '30 days', c.t0 - interval '30 days' + n * interval '1 minute'
from seed_context c, generate_series(1, 40) n;

insert into public.items (merchant_id, category_id, default_name, default_description, base_price, sort_order,
                          total_sold, created_at, updated_at)
select c.m, cats.ids[1 + n % 40], 'Dish ' || n, 'Dish number ' || n || ' with seasonal sides',
       5 + (n % 30) * 0.5, n, n % 97, c.t0 - interval '20 days', c.t0 - interval '20 days' + n * interval '1 minute'
from seed_context c, generate_series(1, 2000) n,
     (select array_agg(id order by sort_order) as ids from public.categories
      where merchant_id = current_setting('kivo.seed_merchant')::uuid) cats;

insert into public.modifier_groups (merchant_id, name, selection_type, is_required, min_selections, max_selections,
                                    sort_order, created_at, updated_at)
select c.m, 'Choice ' || n, case when n % 3 = 0 then 'multiple' else 'single' end, n % 2 = 0, 0, 1 + n % 3, n,
       c.t0 - interval '20 days', c.t0 - interval '20 days' + n * interval '1 minute'
from seed_context c, generate_series(1, 1234) n;

insert into public.modifier_options (group_id, name, price_adjustment, is_default, sort_order, created_at, updated_at)
select g.ids[1 + n % 1234], 'Option ' || n, (n % 5) * 0.5, n % 4 = 0, n,
       c.t0 - interval '20 days', c.t0 - interval '20 days' + n * interval '1 minute'
from seed_context c, generate_series(1, 5000) n,
     (select array_agg(id order by sort_order) as ids from public.modifier_groups
      where merchant_id = current_setting('kivo.seed_merchant')::uuid) g;

insert into public.tables (merchant_id, table_number, capacity, qr_code_token, created_at, updated_at)
select c.m, 'T' || n, 2 + n % 6, 'KVSEED' || replace(gen_random_uuid()::text, '-', ''),
       c.t0 - interval '30 days', c.t0 - interval '30 days' + n * interval '1 minute'
from seed_context c, generate_series(1, 300) n;

insert into public.orders (merchant_id, table_id, table_number, order_number, status, source, paid, subtotal,
                           tax_amount, tax_details, total_amount, business_date, last_printed_round, created_at,
                           updated_at)
select c.m, t.ids[1 + n % 300], 'T' || (1 + n % 300), 'A' || lpad(n::text, 4, '0'),
       (array['PENDING', 'CONFIRMED', 'COMPLETED', 'CANCELLED'])[1 + n % 4],
       case when n % 5 = 0 then 'DINER' else 'MERCHANT' end, n % 4 = 2, 50.00, 4.50,
       '[{"name": "VAT", "rate": 0.09, "amount": 4.5}]'::jsonb, 54.50, s.created::date, 1, s.created,
       s.created + interval '4 minutes'
from seed_context c, generate_series(1, 5000) n,
     lateral (select date_trunc('milliseconds', c.t0 - interval '47 hours' * (n / 5000.0) - interval '5 minutes')
              as created) s,
     (select array_agg(id order by substr(table_number, 2)::int) as ids from public.tables
      where merchant_id = current_setting('kivo.seed_merchant')::uuid) t;

insert into public.order_items (order_id, merchant_id, item_id, item_name, quantity, unit_price, line_total,
                                selected_modifiers, preparation_status, submission_round, submitted_at,
                                created_at, updated_at)
select o.id, o.merchant_id, i.ids[1 + (o.rn * 4 + l) % 2000], 'Dish ' || (1 + (o.rn * 4 + l) % 2000), 1, 12.50,
       12.50, '[{"group": "Choice 1", "name": "Option 1", "price": 0.5}]'::jsonb, 'PENDING', 1 + l / 2,
       o.created_at, o.created_at, o.created_at
from (select id, merchant_id, created_at, row_number() over (order by created_at) as rn from public.orders
      where merchant_id = current_setting('kivo.seed_merchant')::uuid) o,
     generate_series(0, 3) l,
     (select array_agg(id order by sort_order) as ids from public.items
      where merchant_id = current_setting('kivo.seed_merchant')::uuid) i;
commit;
analyze public.categories, public.items, public.modifier_groups, public.modifier_options, public.tables,
        public.orders, public.order_items;
)sql";

// Owns one libpq connection; copying is deleted so the connection is finished only by its one
// owner.
class Database
{
public:
    explicit Database(const QString &url)
        : m_connection(PQconnectdb(url.toUtf8().constData()))
    { }
    ~Database() { PQfinish(m_connection); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    [[nodiscard]] bool ok() const { return PQstatus(m_connection) == CONNECTION_OK; }
    [[nodiscard]] QString error() const { return QString::fromUtf8(PQerrorMessage(m_connection)).trimmed(); }

    // Runs SQL with text parameters; false with the reason printed when it fails.
    bool run(const char *sql, const QList<QByteArray> &params = {})
    {
        std::vector<const char *> values;
        for (const QByteArray &p : params)
            values.push_back(p.constData());
        // Without parameters PQexec is used, which accepts a script of several statements such as
        // kSeedSql; PQexecParams takes a single statement.
        PGresult *result = params.isEmpty()
            ? PQexec(m_connection, sql)
            : PQexecParams(m_connection, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        // Both a command result and a row-returning result count as success.
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok)
            std::fprintf(stderr, "SQL failed: %s\n", PQresultErrorMessage(result));
        PQclear(result);
        return ok;
    }

private:
    PGconn *m_connection;
};

// Passes the engine's reads through, counting requests and rows.
class CountingRemote final : public sync::RemoteSource
{
public:
    explicit CountingRemote(sync::RemoteSource &inner)
        : m_inner(inner)
    { }

    [[nodiscard]] bool isOnline() const override { return m_inner.isOnline(); }
    [[nodiscard]] QCoro::Task<sync::RemoteRows> fetch(sync::RemoteQuery query) override
    {
        // Counted before the await, so a failed fetch still adds a request; its rows are added
        // after it returns.
        ++requests;
        sync::RemoteRows rows = co_await m_inner.fetch(std::move(query));
        fetchedRows += int(rows.rows.size());
        if (rows.error) {
            ++errors;
            std::fprintf(stderr, "fetch failed: %s\n", qPrintable(rows.error->message));
        }
        co_return rows;
    }
    // RPC calls pass straight through and are not counted.
    [[nodiscard]] QCoro::Task<sync::RemoteCallResult> rpc(QString name, QJsonObject args) override
    {
        return m_inner.rpc(std::move(name), std::move(args));
    }

    void reset() { requests = fetchedRows = errors = 0; }

    int requests = 0;
    int fetchedRows = 0;
    int errors = 0;

private:
    sync::RemoteSource &m_inner;
};

double peakMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

double median(QList<double> values)
{
    // For an even count this takes the upper middle value: with 20 values, index 10.
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// Seconds per run of `body`, `runs` times.
QList<double> timed(int runs, const std::function<void()> &body)
{
    QList<double> seconds;
    QElapsedTimer timer;
    for (int i = 0; i < runs; ++i) {
        // Restarted for each run, so each element is one run's time alone.
        timer.start();
        body();
        seconds.append(double(timer.nsecsElapsed()) / 1e9);
    }
    return seconds;
}

void report(const char *what, const QList<double> &seconds, int rows, const char *aim = nullptr, double aimSeconds = 0)
{
    const double s = median(seconds);
    // The peak shown is the resident maximum of the process so far, not the memory of this step
    // alone.
    std::printf("  %-52s %9.1f ms  %10.0f rows/s  peak %6.1f MiB", what, s * 1000.0, s > 0 ? rows / s : 0.0, peakMiB());
    if (seconds.size() > 1)
        std::printf("  (median of %d)", int(seconds.size()));
    // An aim counts as met only when the median is strictly below it.
    if (aim)
        std::printf("  aim %s: %s", aim, s < aimSeconds ? "met" : "MISSED");
    std::printf("\n");
}

qint64 localCount(LocalStore &store, const QString &table)
{
    // A query with no filters counts every row of the local table.
    return store.count(StoreQuery { table, {}, {}, false, -1, 0 }).value;
}

StoreQuery merchantOrders(const QString &merchantId)
{
    StoreQuery query { store::kOrders, {}, {}, false, -1, 0 };
    query.equal(QStringLiteral("merchant_id"), merchantId).sortBy(QStringLiteral("created_at"), true);
    return query;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    BackendFixture backend;
    QString error;
    if (!backend.start(&error)) {
        std::fprintf(stderr, "backend did not start: %s\n", qPrintable(error));
        return 1;
    }
    const auto user = backend.createMerchantUser(QStringLiteral("Large Store Bistro"), &error);
    if (!user) {
        std::fprintf(stderr, "no merchant: %s\n", qPrintable(error));
        return 1;
    }
    Database db(backend.databaseUrl());
    if (!db.ok()) {
        std::fprintf(stderr, "no database connection: %s\n", qPrintable(db.error()));
        return 1;
    }
    QElapsedTimer seedTimer;
    seedTimer.start();
    // A third set_config argument of false keeps the setting for the whole session, so the
    // separately run seed script can read it through current_setting.
    if (!db.run("select set_config('kivo.seed_merchant', $1, false)", { user->merchantId.toUtf8() })
        || !db.run(kSeedSql))
        return 1;
    std::printf("seeded %d items, %d modifier groups with %d options, %d tables, %d orders of 4 lines in %.1f s\n",
        kItems, kGroups, kOptions, kTables, kOrders, double(seedTimer.nsecsElapsed()) / 1e9);

    QTemporaryDir dir;
    // A separate session file holds the client's settings, apart from the stores being synced and
    // measured.
    LocalStore sessionStore(dir.filePath(QStringLiteral("session.sqlite")));
    if (!sessionStore.open().ok)
        return 1;
    LocalStoreSettings settings(sessionStore);
    BackendOptions options;
    options.url = backend.url();
    options.anonKey = backend.anonKey();
    options.autoRefreshToken = false;
    BackendClient client(options, settings, Clock::system());
    // Signs in through the client itself, so later requests carry this user's session.
    const AuthResult signedIn = QCoro::waitFor(client.auth().signInWithPassword(user->email, user->password));
    if (!signedIn.ok()) {
        std::fprintf(stderr, "sign-in failed: %s\n", qPrintable(signedIn.error->message));
        return 1;
    }
    int httpRequests = 0;
    // Counts each emission of answered as one HTTP answer, to show how many requests a pass takes.
    QObject::connect(&client, &BackendClient::answered, &client, [&](bool) { ++httpRequests; });
    BackendRemoteSource backendRemote(client);
    CountingRemote remote(backendRemote);
    const QString merchantId = user->merchantId;
    // 40 + 2,000 + 1,234 + 5,000 + 300 gives 8,574 base rows, and 13,574 with the orders.
    const int baseRows = kCategories + kItems + kGroups + kOptions + kTables;
    const int allRows = baseRows + kOrders;

    std::printf("down-sync over loopback into a fresh local file (peak: this process's resident peak so far)\n");
    // Held through unique_ptr so freshStore can replace the store and the engine in the required
    // order.
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<sync::SyncEngine> engine;
    int storeNumber = 0;
    // The engine is built over *store, so it is destroyed before that store is replaced. Each call
    // opens a newly numbered file, so every run starts from an empty store.
    auto freshStore = [&] {
        engine.reset();
        store = std::make_unique<LocalStore>(dir.filePath(QStringLiteral("sync-%1.sqlite").arg(++storeNumber)));
        (void)store->open();
        engine = std::make_unique<sync::SyncEngine>(*store, remote, Clock::system());
    };
    // Prints the reason when a pass did not run but lets the benchmark go on; completeness is
    // checked separately after the full pass.
    auto passOk = [](const sync::PassResult &result) {
        if (result.outcome != sync::PassResult::Outcome::Ran)
            std::fprintf(stderr, "pass did not run: %s\n", qPrintable(result.error));
    };

    // The two halves of the first pass on their own, to see where its time goes.
    QList<double> baseSeconds;
    QList<double> operationalSeconds;
    // Each run uses one fresh store, with the base half before the operational half.
    for (int run = 0; run < 3; ++run) {
        freshStore();
        // waitFor processes events until the coroutine finishes, so the timer covers the whole
        // pass.
        baseSeconds += timed(1, [&] { passOk(QCoro::waitFor(engine->forceSyncBaseData(merchantId))); });
        operationalSeconds += timed(1, [&] { passOk(QCoro::waitFor(engine->forceSyncOperationalData(merchantId))); });
    }
    report("base data (menu, options, tables)", baseSeconds, baseRows);
    report("operational data (orders of 48 h with lines)", operationalSeconds, kOrders);
    // The orders half split again: the backend's answer (query, JSON, transfer, parsing) and the merge.
    QList<double> ordersFetchSeconds;
    QList<double> ordersMergeSeconds;
    for (int run = 0; run < 3; ++run) {
        // Asks for orders with their lines embedded, from a time well before any seeded order. The
        // request goes to backendRemote directly, bypassing CountingRemote and the engine.
        sync::RemoteQuery orders { QStringLiteral("orders"), QStringLiteral("*, order_items(*)"), merchantId,
            QStringLiteral("2000-01-01T00:00:00.000Z"), {}, {} };
        sync::RemoteRows fetched;
        ordersFetchSeconds += timed(1, [&] { fetched = QCoro::waitFor(backendRemote.fetch(orders)); });
        // The store is replaced after the fetch, so only the merge into an empty file is timed.
        freshStore();
        ordersMergeSeconds += timed(1, [&] { (void)sync::mergeOrders(*store, fetched.rows); });
    }
    report("    orders: backend answer, parsed", ordersFetchSeconds, kOrders);
    report("    orders: merge into the empty store", ordersMergeSeconds, kOrders);

    QList<double> fullSeconds;
    for (int run = 0; run < 3; ++run) {
        freshStore();
        // Counters are zeroed before each run, so the request and row counts printed below belong
        // to the third run.
        remote.reset();
        httpRequests = 0;
        fullSeconds += timed(1, [&] {
            passOk(QCoro::waitFor(engine->fetchRemoteChanges(merchantId, { true, false })));
        });
    }
    report("(a) full down-sync, empty store", fullSeconds, allRows, "< 10 s", 10.0);
    std::printf("      %d table reads in %d requests of at most %d rows, %d rows fetched\n", remote.requests,
        httpRequests, BackendRemoteSource::kPageRows, remote.fetchedRows);
    // The table members refer to the store's table-name constants.
    const struct
    {
        const QString &table;
        int expected;
    } expectedCounts[] { { store::kCategories, kCategories }, { store::kItems, kItems },
        { store::kModifierGroups, kGroups }, { store::kModifierOptions, kOptions }, { store::kPosTables, kTables },
        { store::kOrders, kOrders } };
    // Any fetch error, or any table whose local count differs from its seeded count, fails the
    // benchmark.
    bool complete = remote.errors == 0;
    for (const auto &expected : expectedCounts) {
        const qint64 stored = localCount(*store, expected.table);
        if (stored != expected.expected) {
            std::fprintf(stderr, "      %s: %lld rows stored, %d expected\n", qPrintable(expected.table),
                (long long)stored, expected.expected);
            complete = false;
        }
    }
    if (!complete) {
        std::fprintf(stderr, "the full down-sync did not bring the whole store\n");
        return 1;
    }

    // Ten orders change on the server between passes; nothing else does.
    QList<double> incrementalSeconds;
    int incrementalRows = 0;
    for (int run = 0; run < 5; ++run) {
        const QByteArray note = "incremental run " + QByteArray::number(run);
        // Each run marks a different ten orders, at offset run × 10 by created_at descending: run
        // 0 takes the newest ten and run 4 takes the 41st to 50th. The seed's set local ended with
        // its commit, so these updates run with triggers on.
        if (!db.run("update public.orders set status = 'CONFIRMED', kitchen_notes = $2 where id in ("
                    "select id from public.orders where merchant_id = $1 order by created_at desc offset $3 limit 10)",
                { merchantId.toUtf8(), note, QByteArray::number(run * 10) }))
            return 1;
        remote.reset();
        httpRequests = 0;
        incrementalSeconds += timed(1, [&] {
            passOk(QCoro::waitFor(engine->fetchRemoteChanges(merchantId, { true, false })));
        });
        // Only the last run's row count survives the loop.
        incrementalRows = remote.fetchedRows;
        StoreQuery changed { store::kOrders, {}, {}, false, -1, 0 };
        // The run's note is unique to it, so exactly ten local rows carry it once the pass has
        // brought them.
        changed.equal(QStringLiteral("kitchen_notes"), QString::fromUtf8(note));
        if (store->count(changed).value != 10) {
            std::fprintf(stderr, "the incremental pass missed changed orders\n");
            return 1;
        }
    }
    report("(b) incremental pass, 10 orders changed", incrementalSeconds, 10, "< 200 ms", 0.2);
    std::printf("      %d requests; the last pass fetched %d rows: its 10 and the earlier passes' changes, which "
                "fall inside the 10 s overlap\n",
        httpRequests, incrementalRows);
    // Five passes run right after the last incremental pass, with no server changes in between.
    QList<double> idleSeconds = timed(5, [&] {
        passOk(QCoro::waitFor(engine->fetchRemoteChanges(merchantId, { true, false })));
    });
    report("    incremental pass, nothing changed", idleSeconds, 0);

    // What an orders view runs: its first run reads and parses every row; a re-run after a committed
    // write parses only the rows written since, as a pass that changed 10 orders leaves them.
    engine.reset();
    // The engine is dropped and the synced file is reopened, so the view reads start from a newly
    // opened store.
    const QString syncedPath = store->path();
    store.reset();
    store = std::make_unique<LocalStore>(syncedPath);
    (void)store->open();
    StoreQuery firstPage = merchantOrders(merchantId);
    firstPage.page(30, 0);
    int pageRows = 0;
    const QList<double> pageFirstSeconds = timed(1, [&] { pageRows = int(store->query(firstPage).value.size()); });
    report("(c) orders view, first run: newest 30 of 5,000", pageFirstSeconds, pageRows);
    QList<QJsonObject> viewRows;
    const QList<double> allFirstSeconds = timed(1, [&] { viewRows = store->query(merchantOrders(merchantId)).value; });
    report("    orders view, first run: all 5,000", allFirstSeconds, int(viewRows.size()));

    // The first rerun of each query below fills its HeldRows before anything is timed, so the
    // timed re-runs start from a held result.
    HeldRows pageHeld;
    HeldRows allHeld;
    (void)store->rerun(firstPage, pageHeld);
    (void)store->rerun(merchantOrders(merchantId), allHeld);
    QList<double> pageSeconds;
    QList<double> allSeconds;
    for (int run = 0; run < 20; ++run) {
        // Run r changes rows 10r to 10r + 9 of the view's list, a new ten each run.
        QList<QJsonObject> changedOrders = viewRows.mid(run * 10, 10);
        for (QJsonObject &order : changedOrders)
            order.insert(QStringLiteral("kitchen_notes"), QStringLiteral("view run %1").arg(run));
        (void)sync::mergeOrders(*store, changedOrders);
        pageSeconds += timed(1, [&] { (void)store->rerun(firstPage, pageHeld); });
        allSeconds += timed(1, [&] { viewRows = store->rerun(merchantOrders(merchantId), allHeld).value; });
    }
    report(
        "    orders view re-run after 10 merged: newest 30", pageSeconds, int(pageHeld.rows.size()), "< 20 ms", 0.02);
    report("    orders view re-run after 10 merged: all 5,000", allSeconds, int(viewRows.size()), "< 20 ms", 0.02);
    // Row 10 was changed only in run 1, and the merges leave created_at, and so the order,
    // unchanged, so that row must carry run 1's note.
    if (viewRows.size() != kOrders
        || viewRows.at(10).value(QStringLiteral("kitchen_notes")).toString() != QStringLiteral("view run 1")) {
        std::fprintf(stderr, "the re-run did not show the merged orders\n");
        return 1;
    }

    // The fetched rows of 1,000 orders merged again over their local copies, as a pass that brings them would.
    QList<QJsonObject> fetchedOrders = store->query(merchantOrders(merchantId).page(1000, 0)).value;
    // Removing sync_status makes the local rows look like rows fetched from the server.
    for (QJsonObject &order : fetchedOrders)
        order.remove(QStringLiteral("sync_status"));
    int merged = 0;
    // merged keeps the written count of the last of the five runs.
    const QList<double> mergeSeconds = timed(5, [&] { merged = sync::mergeOrders(*store, fetchedOrders).written; });
    report("(d) merge of 1,000 fetched orders over local copies", mergeSeconds, merged);
    std::printf("      (synthetic merges, reads and reopen: bench_store)\n");
    std::printf("peak memory of this process: %.1f MiB (the backend runs in its own process)\n", peakMiB());
    return 0;
}
