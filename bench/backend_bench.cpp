// Backend throughput and latency over loopback: reading one order with its lines through REST, and
// creating orders through RPC, against the same SQL run directly through libpq (the floor).
#include "BackendFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <functional>

using kivo::test::BackendFixture;

namespace {

// Measures the backend over loopback with two kinds of load and one floor: creating orders through
// an RPC call, reading one order with its lines through REST, and the same read as hand-written
// SQL on a direct libpq connection. main seeds a merchant with fifty tables and one item, and must
// run the creates first, because the read targets the oldest order they leave behind. loadHttp
// keeps a fixed number of requests in flight on one event loop, while loadDirect runs its query
// serially. Both fill a Figures with wall time, per-request latencies and failures, which print
// turns into a rate and percentiles.
struct Figures
{
    double seconds = 0;
    int requests = 0;
    int failures = 0;
    QList<double> latenciesMs;

    // Picks the value at index p × count of a sorted copy, clamped to the last element. With 200
    // latencies, p 0.5 gives index 100 and p 0.99 gives index 198; an empty list gives 0.
    [[nodiscard]] double percentile(double p) const
    {
        if (latenciesMs.isEmpty())
            return 0;
        QList<double> sorted = latenciesMs;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(std::min<qsizetype>(sorted.size() - 1, qsizetype(p * sorted.size())));
    }
    void print(const char *label) const
    {
        // The rate divides every request by wall seconds, failed ones included, because requests
        // is set to the total asked for rather than to the successes.
        std::printf("  %-34s %6d req  %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  failures %d\n", label, requests,
                    requests / seconds, percentile(0.50), percentile(0.99), failures);
    }
};

// Keeps `concurrency` requests in flight until `total` have completed.
Figures loadHttp(int total, int concurrency, const std::function<QNetworkRequest()> &makeRequest,
                 const QByteArray &method, const std::function<QByteArray(int)> &body)
{
    QNetworkAccessManager manager;
    Figures figures;
    int started = 0;
    int finished = 0;
    QEventLoop loop;
    QElapsedTimer wall;
    // launch recurses through the completion handler: each finished reply starts the next request
    // while fewer than total have started, so the number in flight stays at concurrency until the
    // tail drains. For total 200 and concurrency 8, eight start from the loop below and 192 start
    // from handlers.
    std::function<void()> launch = [&] {
        const int index = started++;
        // Heap-allocated because the timer must outlive this call of launch; the completion
        // handler reads it and then deletes it.
        QElapsedTimer *timer = new QElapsedTimer;
        timer->start();
        QNetworkReply *reply = manager.sendCustomRequest(makeRequest(), method, body(index));
        // The event loop is the context object, so the handler runs on this thread while
        // loop.exec() is spinning.
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply, timer] {
            figures.latenciesMs << timer->nsecsElapsed() / 1e6;
            delete timer;
            // A reply that fails at the network level carries no status attribute, which reads as
            // 0 and is counted as a failure like any non-2xx answer.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status < 200 || status >= 300)
                ++figures.failures;
            // deleteLater rather than delete, because the reply is still in the middle of emitting
            // finished.
            reply->deleteLater();
            // Quits only when every request has finished, not when the last one has started, so
            // the wall time covers the whole tail.
            if (++finished == total)
                loop.quit();
            else if (started < total)
                launch();
        });
    };
    wall.start();
    for (int i = 0; i < std::min(concurrency, total); ++i)
        launch();
    loop.exec();
    figures.seconds = wall.nsecsElapsed() / 1e9;
    figures.requests = total;
    return figures;
}

Figures loadDirect(const QString &databaseUrl, int total, const QByteArray &sql, const QByteArray &param)
{
    Figures figures;
    PGconn *connection = PQconnectdb(databaseUrl.toUtf8().constData());
    if (PQstatus(connection) != CONNECTION_OK) {
        std::fprintf(stderr, "direct connection failed: %s\n", PQerrorMessage(connection));
        PQfinish(connection);
        return figures;
    }
    // Prepared once so the timed loop measures execution only; the type of the single parameter is
    // left for the server to infer.
    PGresult *prepared = PQprepare(connection, "bench", sql.constData(), 1, nullptr);
    PQclear(prepared);
    QElapsedTimer wall;
    wall.start();
    // The same parameter goes to every execution, so every run reads the same order.
    const char *values[] = {param.constData()};
    for (int i = 0; i < total; ++i) {
        QElapsedTimer timer;
        timer.start();
        PGresult *result = PQexecPrepared(connection, "bench", 1, values, nullptr, nullptr, 0);
        // Only a row-returning status counts as a success.
        if (PQresultStatus(result) != PGRES_TUPLES_OK)
            ++figures.failures;
        PQclear(result);
        figures.latenciesMs << timer.nsecsElapsed() / 1e6;
    }
    figures.seconds = wall.nsecsElapsed() / 1e9;
    figures.requests = total;
    PQfinish(connection);
    return figures;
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
    const auto user = backend.createMerchantUser(QStringLiteral("Bench Bistro"), &error);
    if (!user) {
        std::fprintf(stderr, "no merchant: %s\n", qPrintable(error));
        return 1;
    }
    // A table and a plain item to order, written as the owner.
    // Fifty tables, so created orders stay the size of real ones (a few rounds each).
    const QJsonArray tables = backend.sql(QStringLiteral(
        "insert into public.tables(merchant_id, table_number, qr_code_token) "
        "select $1, 'B' || n, 'KVBENCH' || lpad(n::text, 3, '0') from generate_series(1, 50) n "
        "returning id::text as id"), {user->merchantId});
    // The first returned table only confirms that the insert produced rows; orderBody spreads the
    // orders over all fifty tables.
    const QString tableId = tables.isEmpty() ? QString() : tables.at(0).toObject().value(QStringLiteral("id")).toString();
    const QString itemId = backend.sql(QStringLiteral(
        "insert into public.items(merchant_id, default_name, base_price) values ($1, 'Bench Soup', 7.50) "
        "returning id::text as id"), {user->merchantId})
                               .at(0).toObject().value(QStringLiteral("id")).toString();
    if (tableId.isEmpty() || itemId.isEmpty()) {
        std::fprintf(stderr, "could not prepare a table and an item\n");
        return 1;
    }

    const QString rpcUrl = backend.url() + QStringLiteral("/rest/v1/rpc/merchant_create_order");
    auto authorised = [&](const QString &url) {
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("apikey", backend.anonKey().toUtf8());
        request.setRawHeader("Authorization", "Bearer " + user->accessToken.toUtf8());
        request.setRawHeader("Content-Type", "application/json");
        return request;
    };
    auto orderBody = [&](int index) {
        // Rotates tables by request index: index 57 goes to table 57 % 50 = 7, so 200 creates give
        // each table four orders, each of two soups.
        const QString table = tables.at(index % tables.size()).toObject().value(QStringLiteral("id")).toString();
        return QJsonDocument(QJsonObject{
                                 {QStringLiteral("p_table_id"), table},
                                 {QStringLiteral("p_items"), QJsonArray{QJsonObject{{QStringLiteral("item_id"), itemId},
                                                                                    {QStringLiteral("quantity"), 2}}}}})
            .toJson(QJsonDocument::Compact);
    };

    std::printf("backend over loopback (concurrency 8)\n");
    // Creates run before any read, so the reads below have an order to fetch.
    const Figures create = loadHttp(200, 8, [&] { return authorised(rpcUrl); }, "POST", orderBody);
    create.print("RPC merchant_create_order");

    // Reads one order of four lines (a table that got four rounds).
    const QString orderId = backend.sql(QStringLiteral("select id::text as id from public.orders where merchant_id = $1 "
                                                       "order by created_at limit 1"),
                                        {user->merchantId})
                                .at(0).toObject().value(QStringLiteral("id")).toString();
    // Embeds the lines through the order_items relation and filters to the single id taken from
    // the earliest created order.
    const QString readUrl = backend.url() + QStringLiteral("/rest/v1/orders?select=*,order_items(*)&id=eq.") + orderId;
    auto readRequest = [&] {
        QNetworkRequest request = authorised(readUrl);
        // This media type asks PostgREST for a single JSON object instead of an array holding one.
        request.setRawHeader("Accept", "application/vnd.pgrst.object+json");
        return request;
    };
    (void)loadHttp(200, 8, readRequest, "GET", [](int) { return QByteArray(); });
    // The discarded run just before this one warms connections and caches; this run measures
    // throughput with eight requests in flight.
    const Figures rest = loadHttp(5000, 8, readRequest, "GET", [](int) { return QByteArray(); });
    rest.print("REST order with lines");
    // One request in flight gives the per-read latency, which is compared with the serial libpq
    // loop below.
    const Figures single = loadHttp(1000, 1, readRequest, "GET", [](int) { return QByteArray(); });
    single.print("REST order with lines, one client");

    // Builds in SQL the same shape as the REST read: the order row plus an order_items array,
    // coalesced to an empty array when the order has no lines.
    const QByteArray directSql =
        "select row_to_json(o)::text from (select orders.*, (select coalesce(json_agg(order_items), '[]') "
        "from order_items where order_items.order_id = orders.id) as order_items from orders where id = $1) o";
    const Figures direct = loadDirect(backend.databaseUrl(), 5000, directSql, orderId.toUtf8());
    direct.print("direct libpq, same read");
    // Skipped when the direct run recorded no latencies, as after a failed connection, so the
    // ratio never divides by zero.
    if (direct.percentile(0.5) > 0)
        std::printf("  REST p50 (one client) / direct p50: %.2fx (aim within 2x); REST %.0f reads/s (aim >= 2000)\n",
                    single.percentile(0.5) / direct.percentile(0.5), rest.requests / rest.seconds);
    return 0;
}
