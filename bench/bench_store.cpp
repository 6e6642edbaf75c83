// Local store figures: bulk write, order merge, paged and filtered reads, reopen.
#include "kivo/Iso8601.h"
#include "store/LocalStore.h"
#include "store/StoreSchema.h"
#include "store/SyncMerge.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>

using namespace kivo;

namespace {

// Measures the local store on a temporary SQLite file: opening it, merging synthetic orders,
// paged, filtered and counting queries, and reopening the filled file. makeOrder derives every
// field from its index n, so the same n always yields the same order id, and updateShiftMs only
// moves updated_at. The first block must run before the second: it creates and fills the file
// inside its own scope, so the store is closed before the reopen is timed. One merge first puts
// locally pending copies, so that merge has rows to keep. kMerchant is the merchant every order
// belongs to.
const QString kMerchant = QStringLiteral("6f1c2b9e-0000-4000-8000-000000000001");
const QStringList kStatuses { QStringLiteral("PENDING"), QStringLiteral("CONFIRMED"), QStringLiteral("COMPLETED"),
    QStringLiteral("CANCELLED") };

// Example: n = 7 gives an id ending in 000000000007, created at baseMs + 210,000 ms, status
// CANCELLED (7 % 4 = 3), table-7 shown as table 8, and unpaid (7 % 3 = 1). It has four lines with
// quantities 1 to 4 in rounds 1, 1, 2, 2.
QJsonObject makeOrder(int n, qint64 baseMs, int updateShiftMs)
{
    const QString id = QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
    const QString created = iso8601::fromEpochMs(baseMs + qint64(n) * 30000);
    QJsonArray lines;
    for (int l = 0; l < 4; ++l) {
        lines.append(QJsonObject { { QStringLiteral("id"), QString(id + u'-' + QString::number(l)) },
            { QStringLiteral("order_id"), id },
            { QStringLiteral("item_name"), QStringLiteral("Dish number %1").arg(l) },
            { QStringLiteral("quantity"), 1 + l }, { QStringLiteral("unit_price"), 12.5 },
            { QStringLiteral("line_total"), 12.5 * (1 + l) },
            { QStringLiteral("selected_modifiers"),
                QJsonArray { QJsonObject { { QStringLiteral("name"), QStringLiteral("Large") } } } },
            { QStringLiteral("preparation_status"), QStringLiteral("PENDING") },
            { QStringLiteral("submission_round"), 1 + l / 2 }, { QStringLiteral("created_at"), created },
            { QStringLiteral("updated_at"), created } });
    }
    return QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("merchant_id"), kMerchant },
        { QStringLiteral("table_id"), QStringLiteral("table-%1").arg(n % 40) },
        { QStringLiteral("table_number"), QString::number(n % 40 + 1) },
        { QStringLiteral("order_number"), QStringLiteral("A%1").arg(n) },
        { QStringLiteral("status"), kStatuses.at(n % 4) }, { QStringLiteral("paid"), n % 3 == 0 },
        { QStringLiteral("subtotal"), 125.0 }, { QStringLiteral("tax_amount"), 10.0 },
        { QStringLiteral("total_amount"), 135.0 }, { QStringLiteral("business_date"), QStringLiteral("2026-03-01") },
        { QStringLiteral("last_printed_round"), 0 }, { QStringLiteral("created_at"), created },
        { QStringLiteral("updated_at"), iso8601::fromEpochMs(baseMs + qint64(n) * 30000 + updateShiftMs) },
        { QStringLiteral("order_items"), lines } };
}

long peakKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is this process's peak resident size so far, in kilobytes.
    return usage.ru_maxrss;
}

void report(const char *what, qint64 nanos, int rows, int repeats = 1)
{
    // Time per repeat; rows/s is rows over that time, and 0 when no time was measured.
    const double seconds = double(nanos) / 1e9 / repeats;
    std::printf("%-46s %10.3f ms  %12.0f rows/s\n", what, seconds * 1000.0, seconds > 0 ? rows / seconds : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.sqlite"));
    // A fixed base time makes every created_at reproducible; orders are 30 s apart.
    const qint64 baseMs = *iso8601::toEpochMs(QStringLiteral("2026-03-01T00:00:00.000Z"));

    QList<QJsonObject> orders;
    for (int n = 0; n < 5000; ++n)
        orders.append(makeOrder(n, baseMs, 0));

    QElapsedTimer timer;
    {
        LocalStore store(path);
        timer.start();
        if (!store.open().ok)
            return 1;
        report("open new file", timer.nsecsElapsed(), 0);

        timer.restart();
        const auto merged = sync::mergeOrders(store, orders);
        report("first merge of 5,000 orders (4 lines each)", timer.nsecsElapsed(), merged.written);

        // 1,000 orders again: half newer on the server, a tenth of those pending locally and newer.
        QList<QJsonObject> pendings;
        for (int n = 0; n < 100; ++n) {
            // Ids 0, 10, …, 990, each with an updated_at 2 minutes later than the incoming copies
            // below will have.
            QJsonObject row = makeOrder(n * 10, baseMs, 120000);
            row.insert(QStringLiteral("sync_status"), sync::kPendingUpdate);
            pendings.append(row);
        }
        (void)store.put(store::kOrders, pendings);
        QList<QJsonObject> incoming;
        for (int n = 0; n < 1000; ++n)
            incoming.append(makeOrder(n, baseMs, n % 2 ? 60000 : 0));
        timer.restart();
        const auto second = sync::mergeOrders(store, incoming);
        report("merge of 1,000 orders", timer.nsecsElapsed(), 1000);
        std::printf("    written %d, kept local %d\n", second.written, second.kept);

        QList<QJsonObject> changedRows;
        for (int n = 2000; n < 2010; ++n)
            changedRows.append(makeOrder(n, baseMs, 240000));
        timer.restart();
        (void)sync::mergeOrders(store, changedRows);
        report("merge of 10 changed orders (incremental pass)", timer.nsecsElapsed(), 10);

        StoreQuery page { store::kOrders, {}, {}, false, -1, 0 };
        page.equal(QStringLiteral("merchant_id"), kMerchant).sortBy(QStringLiteral("created_at"), true).page(30, 0);
        constexpr int repeats = 200;
        timer.restart();
        for (int i = 0; i < repeats; ++i)
            (void)store.query(page);
        report("orders page of 30, newest first (of 5,000)", timer.nsecsElapsed(), 30, repeats);

        StoreQuery open { store::kOrders, {}, {}, false, -1, 0 };
        open.equal(QStringLiteral("merchant_id"), kMerchant)
            .in(QStringLiteral("status"), { QStringLiteral("PENDING"), QStringLiteral("CONFIRMED") })
            .sortBy(QStringLiteral("created_at"), true);
        timer.restart();
        int openRows = 0;
        for (int i = 0; i < 20; ++i)
            openRows = int(store.query(open).value.size());
        // PENDING is n % 4 == 0 and CONFIRMED is n % 4 == 1, so 2,500 of the 5,000 orders match.
        report("open orders of the merchant (2,500 of 5,000)", timer.nsecsElapsed(), openRows, 20);

        StoreQuery all { store::kOrders, {}, {}, false, -1, 0 };
        all.equal(QStringLiteral("merchant_id"), kMerchant);
        timer.restart();
        int allRows = 0;
        for (int i = 0; i < 10; ++i)
            allRows = int(store.query(all).value.size());
        report("all 5,000 orders of the merchant", timer.nsecsElapsed(), allRows, 10);

        StoreQuery count { store::kOrders, {}, {}, false, -1, 0 };
        count.equal(QStringLiteral("merchant_id"), kMerchant)
            .equal(QStringLiteral("status"), QStringLiteral("PENDING"));
        timer.restart();
        for (int i = 0; i < repeats; ++i)
            (void)store.count(count);
        // n % 4 == 0 gives 1,250 pending orders; the count runs 200 times and is reported as one
        // row per run.
        report("count of pending orders", timer.nsecsElapsed(), 1, repeats);
    }
    {
        // Reopening the file filled above measures the cost of opening an existing store of 5,000
        // orders.
        LocalStore store(path);
        timer.restart();
        if (!store.open().ok)
            return 1;
        report("reopen with 5,000 orders (with check)", timer.nsecsElapsed(), 0);
    }
    std::printf("peak memory: %.1f MiB\n", double(peakKiB()) / 1024.0);
    return 0;
}
