/*
 * Checks that BackendRemoteSource reads every row of a table whose answers are silently capped at
 * 1,000 rows, by requesting one page after another. The scripted orders endpoint serves
 * zero-padded ids in text order and returns only the ids after the one named in the request's id
 * filter. It can also fail one chosen request with a 503. Each case checks the request count, the
 * error flag, the row count, that no id appears twice and the query parameters sent.
 */
#include "ScriptedBackend.h"
#include "data/BackendRemoteSource.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QSet>
#include <QTest>

using namespace kivo;
using namespace kivo::testing;
using Request = ScriptedHttpServer::Request;
using Response = ScriptedHttpServer::Response;

// The sync's table reads through the backend client, against a backend that cuts every answer to
// 1,000 rows without saying so, as hosted projects do.
class TestRemoteSource : public QObject
{
    Q_OBJECT

private slots:
    // Pages are 1,000 rows: 999 rows need one request, and a full page needs one more request that
    // comes back empty. 2,345 rows need three requests (1,000, 1,000, 345). A failure on the
    // second request returns an error and no rows at all.
    void readsEveryRowPastTheAnswerCap_data()
    {
        QTest::addColumn<int>("rowCount");
        QTest::addColumn<int>("failingRequest"); // 0: none
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("rowsRead");
        QTest::newRow("under one page") << 999 << 0 << 1 << 999;
        QTest::newRow("exactly one page") << 1000 << 0 << 2 << 1000;
        QTest::newRow("three pages") << 2345 << 0 << 3 << 2345;
        QTest::newRow("second page fails") << 2345 << 2 << 2 << 0;
    }

    void readsEveryRowPastTheAnswerCap()
    {
        QFETCH(int, rowCount);
        QFETCH(int, failingRequest);
        QFETCH(int, requests);
        QFETCH(int, rowsRead);
        ScriptedBackend b;
        int answered = 0;
        b.server.on("GET", "/rest/v1/orders", [&](const Request &request) {
            // Every request, the failing one included, increases the counter.
            if (++answered == failingRequest)
                return Response::json(503, QJsonObject { { "message", "unavailable" } });
            // Keys sort as text in the order the backend sorts them.
            const QString after = request.queryValue("id").section(u'.', 1);
            // The cap stays at 1,000 whatever limit is asked for, which is how the hosted backend
            // behaves.
            const int limit
                = std::min(1000, request.queryValue("limit").isEmpty() ? 1000 : request.queryValue("limit").toInt());
            QJsonArray rows;
            for (int n = 1; n <= rowCount && rows.size() < limit; ++n) {
                // Padding to five digits (r00001 to r02345) makes text order the same as numeric
                // order; without it "r10" would sort before "r2".
                const QString id = QStringLiteral("r%1").arg(n, 5, 10, QLatin1Char('0'));
                if (after.isEmpty() || id > after)
                    rows.append(QJsonObject { { "id", id }, { "merchant_id", "m1" } });
            }
            return Response::json(200, rows);
        });

        BackendRemoteSource remote(*b.client);
        sync::RemoteQuery query;
        query.table = QStringLiteral("orders");
        query.select = QStringLiteral("*, order_items(*)");
        query.merchantId = QStringLiteral("m1");
        const sync::RemoteRows read = QCoro::waitFor(remote.fetch(query));

        QCOMPARE(b.server.requests().size(), requests);
        QCOMPARE(bool(read.error), failingRequest != 0);
        QCOMPARE(read.rows.size(), rowsRead);
        QSet<QString> ids;
        for (const QJsonObject &row : read.rows)
            ids.insert(row.value("id").toString());
        // As many distinct ids as rows means no row was read twice across page boundaries.
        QCOMPARE(ids.size(), rowsRead);
        for (const Request &sent : b.server.requests()) {
            QCOMPARE(sent.queryValue("order"), QStringLiteral("id.asc"));
            QCOMPARE(sent.queryValue("limit"), QStringLiteral("1000"));
            QCOMPARE(sent.queryValue("merchant_id"), QStringLiteral("eq.m1"));
        }
    }
};

QTEST_GUILESS_MAIN(TestRemoteSource)
#include "tst_remote_source.moc"
