// Order gateway: time from the diner function's commit to the message on the merchant's sockets, and how
// many messages per second reach them, with 1, 50 and 500 sockets of one merchant and 50 merchants of 10.
// Runs kivo-backend on a throwaway database (KIVO_TEST_PG_URL, or a private cluster it starts itself).

#include "BackendFixture.h"
#include "Pg.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>
#include <QTextStream>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

using kivo::backend::PgConnection;
using kivo::backend::PgError;
using kivo::test::BackendFixture;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how fast order changes reach merchants' websocket sessions, giving per-order delivery
// latency and burst throughput over four layouts of merchants and sockets. runScenario builds one
// Store per merchant (a merchant user, one item and one table with a random token). It then opens
// a Sockets group per merchant that authenticates each socket and timestamps every order frame,
// and waits until all of them report CONNECTED. Orders go through placeOrder on one database
// connection run on a worker thread, while the main thread pumps events with pumpUntil so frames
// arrive during the call. Arrivals are matched to the Placed order id and turned into percentiles.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Store
{
    QString merchantId;
    QString accessToken;
    QString tableToken;
    QString itemId;
};

struct Placed
{
    QString orderId;
    Clock::time_point before;
    Clock::time_point after; // the commit has returned to the caller
};

// Every ORDER_NEW / ORDER_UPDATED frame a socket received, with its arrival time.
struct Arrival
{
    QString orderId;
    Clock::time_point at;
};

// The QObject base is the context of every socket connection made in open, so those handlers stop
// when the group is destroyed.
class Sockets : public QObject
{
public:
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    std::vector<Arrival> arrivals;
    // Counts CONNECTED frames across the group; runScenario compares it with the socket count to
    // know that every socket has authenticated.
    int connectedCount = 0;

    void open(const QString &httpUrl, const QString &token, int count)
    {
        // Reuses the backend's host and port with the ws scheme and the /gateway path.
        QUrl url(httpUrl);
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/gateway"));
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<QWebSocket>();
            QWebSocket *raw = s.get();
            // The auth frame is the first thing sent once a socket opens; the token is captured by
            // value so each handler keeps its own copy.
            connect(raw, &QWebSocket::connected, this, [raw, token] {
                raw->sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("auth")},
                                                                                 {QStringLiteral("token"), token}})
                                                           .toJson(QJsonDocument::Compact)));
            });
            // Kept cheap so the client's own work stays out of the figures: the record's id is the first "id"
            // key of the frame (keys are written sorted, "record" before "type").
            connect(raw, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
                const auto at = Clock::now();
                if (text.contains(QLatin1String("\"type\":\"ORDER_"))) {
                    // Skips the six characters of the "id":" marker and takes the next 36, the
                    // length of a UUID in text form.
                    const qsizetype pos = text.indexOf(QLatin1String("\"id\":\""));
                    arrivals.push_back({pos < 0 ? QString() : text.mid(pos + 6, 36), at});
                } else if (text.contains(QLatin1String("\"type\":\"CONNECTED\""))) {
                    ++connectedCount;
                }
            });
            raw->open(url);
            // The unique_ptr moves into the vector after open, and the socket it owns does not
            // move, so the raw pointer captured above stays valid.
            sockets.push_back(std::move(s));
        }
    }
};

QString scalar(const BackendFixture &backend, const QString &sql, const QStringList &params)
{
    const auto rows = backend.sql(sql, params);
    // Returns the first column of the first row as text, or an empty string when no rows come
    // back; with one returned column, the object's first key is that column.
    return rows.isEmpty() ? QString() : rows.first().toObject().begin().value().toVariant().toString();
}

std::optional<Store> makeStore(BackendFixture &backend, int n)
{
    QString error;
    auto user = backend.createMerchantUser(QStringLiteral("Bench %1").arg(n), &error);
    if (!user) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return std::nullopt;
    }
    Store s{user->merchantId, user->accessToken, {}, {}};
    s.itemId = scalar(backend, QStringLiteral("insert into items(merchant_id, default_name, base_price) values ($1, 'Tea', 3) returning id"),
                      {s.merchantId});
    // The token ends in a random 32-bit value written as eight zero-padded hex digits, so tables
    // made for the same n in later scenarios get different tokens.
    s.tableToken = QStringLiteral("bench-%1-%2").arg(n).arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    // Run only for its side effect; orders are placed by table token, so the returned id is not
    // needed.
    scalar(backend, QStringLiteral("insert into tables(merchant_id, table_number, qr_code_token) values ($1, 'B1', $2) returning id"),
           {s.merchantId, s.tableToken});
    return s;
}

// Places one order through the diner function on its own connection (autocommit: the call returns after the commit).
Placed placeOrder(PgConnection &conn, const Store &store)
{
    const QByteArray items = QJsonDocument(QJsonArray{QJsonObject{{QStringLiteral("item_id"), store.itemId},
                                                                  {QStringLiteral("quantity"), 1}}})
                                 .toJson(QJsonDocument::Compact);
    PgError error;
    Placed p;
    // before and after bracket only the exec call, so call-to-socket times include the call itself
    // and commit-to-socket times start at its return.
    p.before = Clock::now();
    auto result = conn.exec("select public.diner_submit_order($1, $2::jsonb)::text", {store.tableToken.toUtf8(), items}, error);
    p.after = Clock::now();
    // On failure the returned Placed has an empty orderId, and arrivals carrying a real id do not
    // match it.
    if (error.isSet()) {
        std::fprintf(stderr, "order failed: %s\n", qPrintable(error.message));
        return p;
    }
    // The function's result, cast to text, is a JSON object whose id field names the new order.
    p.orderId = QJsonDocument::fromJson(result.bytes(0, 0)).object().value(QStringLiteral("id")).toString();
    return p;
}

bool pumpUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // Processes events in slices of at most 5 ms, so done is checked often. With a done that
        // never returns true, as used below, this becomes a plain wait of timeoutMs that still
        // delivers socket frames.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Uses the same rule of index p × size, clamped to the last element; the vector is taken by
    // value, so sorting leaves the caller's copy alone.
    return v.at(std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size()))));
}

void runScenario(BackendFixture &backend, const QString &name, int merchants, int socketsPerMerchant, int latencyOrders,
                 int burstOrders)
{
    std::vector<Store> stores;
    for (int m = 0; m < merchants; ++m) {
        auto s = makeStore(backend, m);
        // If any store cannot be made, the whole scenario returns with only the error that
        // makeStore printed.
        if (!s)
            return;
        stores.push_back(*s);
    }
    std::vector<std::unique_ptr<Sockets>> groups;
    for (const auto &s : stores) {
        groups.push_back(std::make_unique<Sockets>());
        groups.back()->open(backend.url(), s.accessToken, socketsPerMerchant);
    }
    auto allConnected = [&] {
        return std::all_of(groups.begin(), groups.end(), [&](const auto &g) { return g->connectedCount == socketsPerMerchant; });
    };
    // Allows 60 s for every socket of every merchant to report CONNECTED; the largest case opens
    // 500 at once.
    if (!pumpUntil(allConnected, 60000)) {
        std::fprintf(stderr, "%s: sockets did not all authenticate\n", qPrintable(name));
        return;
    }
    PgConnection conn(backend.databaseUrl());
    // First order of each table opens its session; keep it out of the figures.
    for (size_t m = 0; m < stores.size(); ++m) {
        // The result is ignored; only the warm-up frames matter, and they are cleared once every
        // merchant's sockets have them.
        placeOrder(conn, stores[m]);
        pumpUntil([&] { return static_cast<int>(groups[m]->arrivals.size()) >= socketsPerMerchant; }, 10000);
    }
    for (auto &g : groups)
        g->arrivals.clear();

    // Latency: one order at a time, each awaited on every socket of its merchant.
    std::vector<double> fromCommit;
    std::vector<double> fromCall;
    for (int i = 0; i < latencyOrders; ++i) {
        // Orders rotate over merchants: with 50 merchants and 100 orders, each merchant gets two.
        const size_t m = static_cast<size_t>(i) % stores.size();
        auto &g = *groups[m];
        g.arrivals.clear();
        // The call runs on a worker thread so the main thread can keep processing socket frames
        // during the commit. conn is used by one thread at a time, because the main thread waits
        // for this future before placing the next order.
        auto future = std::async(std::launch::async, [&] { return placeOrder(conn, stores[m]); });
        pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
        const Placed p = future.get();
        // A timeout skips this order's samples instead of aborting the scenario.
        if (!pumpUntil([&] { return static_cast<int>(g.arrivals.size()) >= socketsPerMerchant; }, 10000)) {
            std::fprintf(stderr, "%s: order %d reached %zu of %d sockets\n", qPrintable(name), i, g.arrivals.size(), socketsPerMerchant);
            continue;
        }
        for (const auto &a : g.arrivals) {
            // Frames carrying another order's id are left out of the figures.
            if (a.orderId != p.orderId)
                continue;
            // Clamped at zero because a frame can be stamped before the worker thread reads the
            // clock after the call returns.
            fromCommit.push_back(std::max(0.0, ms(a.at - p.after)));
            fromCall.push_back(ms(a.at - p.before));
        }
    }

    // Throughput: orders back to back, without waiting; every delivery counted.
    for (auto &g : groups)
        g->arrivals.clear();
    const auto burstStart = Clock::now();
    // Orders go back to back on the worker while the main thread only pumps events; nothing waits
    // for deliveries between orders.
    auto burst = std::async(std::launch::async, [&] {
        for (int i = 0; i < burstOrders; ++i)
            placeOrder(conn, stores[static_cast<size_t>(i) % stores.size()]);
    });
    // Each order reaches only its own merchant's sockets, so the expected count is orders ×
    // sockets per merchant: 100 orders with 10 sockets each gives 1,000.
    const size_t expected = static_cast<size_t>(burstOrders) * static_cast<size_t>(socketsPerMerchant);
    auto delivered = [&] {
        size_t n = 0;
        for (const auto &g : groups)
            n += g->arrivals.size();
        return n;
    };
    // Changes that reach the feed together go out as one message, so a burst may need fewer than one per order:
    // wait for the burst to end and then for a quiet second.
    pumpUntil([&] { return burst.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000);
    burst.wait();
    // Stops after a full second with no new deliveries, or once the expected count is reached.
    for (size_t seen = delivered();;) {
        pumpUntil([] { return false; }, 1000);
        if (delivered() == seen || delivered() >= expected)
            break;
        seen = delivered();
    }
    // The throughput window ends at the last arrival, not at the end of the quiet-second wait, so
    // that wait does not dilute the rate.
    Clock::time_point last = burstStart;
    for (const auto &g : groups)
        for (const auto &a : g->arrivals)
            last = std::max(last, a.at);
    const double seconds = ms(last - burstStart) / 1000.0;

    QTextStream(stdout) << name << ": " << fromCommit.size() << " deliveries; commit->socket p50 "
                        << QString::number(percentile(fromCommit, 0.5), 'f', 2) << " ms, p99 "
                        << QString::number(percentile(fromCommit, 0.99), 'f', 2) << " ms (call start->socket p50 "
                        << QString::number(percentile(fromCall, 0.5), 'f', 2) << " ms, p99 "
                        << QString::number(percentile(fromCall, 0.99), 'f', 2) << " ms); burst of " << burstOrders
                        << " orders: " << delivered() << " messages (" << expected << " changes) in "
                        << QString::number(seconds, 'f', 2) << " s = "
                        << QString::number(seconds > 0 ? static_cast<double>(delivered()) / seconds : 0, 'f', 0)
                        << " msgs/s" << Qt::endl;
    // Closing all sockets and pumping for 200 ms lets the close handshakes go out before the
    // groups are destroyed and the next scenario opens its own.
    for (auto &g : groups)
        for (auto &s : g->sockets)
            s->close();
    pumpUntil([] { return false; }, 200);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    BackendFixture backend;
    QString error;
    if (!backend.start(&error)) {
        std::fprintf(stderr, "cannot start the backend: %s\n", qPrintable(error));
        return 1;
    }
    // Fewer timed orders are used as the socket count grows, since each latency order waits for
    // every socket of its merchant.
    runScenario(backend, QStringLiteral("1 merchant x 1 socket"), 1, 1, 200, 200);
    runScenario(backend, QStringLiteral("1 merchant x 50 sockets"), 1, 50, 100, 100);
    runScenario(backend, QStringLiteral("1 merchant x 500 sockets"), 1, 500, 50, 50);
    runScenario(backend, QStringLiteral("50 merchants x 10 sockets"), 50, 10, 100, 100);
    backend.stop();
    return 0;
}
