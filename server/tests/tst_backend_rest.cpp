/*
 * Integration tests that drive the backend's REST layer over HTTP and check the results both in
 * the replies and directly in the database. initTestCase starts one BackendFixture, creates
 * merchants Alpha and Beta and seeds tables, orders and order items through raw SQL. Every later
 * test reads that seed, so its counts (two tables and two orders visible to Alpha) are assumed
 * throughout. Qt Test runs the slots in declaration order, and tests that add rows remove them
 * again so later counts still hold. Requests use Alpha's access token except where caller identity
 * is itself under test, and scalar() reads the database directly to confirm what really changed.
 */
#include "BackendFixture.h"
#include "kivo/Jwt.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

using kivo::test::BackendFixture;
using kivo::test::HttpReply;

namespace {

// Reduces a JSON value to a short tag so a data row can state the expected shape as one string. An
// array gives its length ("array:2"), a string or number carries its value ("number:12.5"), and an
// object gives only "object" without its contents.
QString describe(const QJsonValue &v)
{
    if (v.isArray())
        return QStringLiteral("array:%1").arg(v.toArray().size());
    if (v.isObject())
        return QStringLiteral("object");
    if (v.isNull())
        return QStringLiteral("null");
    if (v.isString())
        return QStringLiteral("string:") + v.toString();
    // QString::number on the double prints 12.5 as "12.5" and 7.0 as "7".
    if (v.isDouble())
        return QStringLiteral("number:") + QString::number(v.toDouble());
    // Anything not matched above, such as a key missing from the object, ends here.
    return QStringLiteral("undefined");
}

// Pulls one field out of every row, in row order, as text so a result can be compared with a
// QStringList. Values pass through QVariant, so numbers become their text and a missing key or
// null becomes an empty string; an empty array gives an empty list.
QStringList column(const QJsonArray &rows, const QString &key)
{
    QStringList out;
    for (const auto &r : rows)
        out.append(r.toObject().value(key).toVariant().toString());
    return out;
}

// Percent-encodes a query the way the client library sends it: reserved characters escaped.
QString q(const QList<QPair<QString, QString>> &items)
{
    QStringList parts;
    // QUrl::toPercentEncoding leaves letters, digits and "-._~" alone, so
    // {"order","table_number.desc"} stays "order=table_number.desc" while "(a,b)" becomes
    // "%28a%2Cb%29". The '=' and '&' separators added here stay literal.
    for (const auto &[k, v] : items)
        parts.append(QString::fromLatin1(QUrl::toPercentEncoding(k)) + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(v)));
    // The leading '?' lets the result be appended straight after a bare path; an empty list yields
    // "?" alone.
    return u'?' + parts.join(u'&');
}

} // namespace

// Each *_data slot supplies rows for the test slot of the same name without the suffix.
class TestBackendRest : public QObject
{
    Q_OBJECT

    BackendFixture m_backend;
    // Alpha, whose token makes almost every request; its merchantId and accessToken are set once
    // in initTestCase.
    BackendFixture::MerchantUser m_a;
    // Beta, whose rows must stay invisible and unchanged to Alpha; callerIdentity also builds
    // tokens from its userId and merchantId.
    BackendFixture::MerchantUser m_b;
    // Ids of the seeded rows as text; each is empty if its insert returned no row.
    QString m_tableA1, m_tableA2, m_tableB1, m_orderA1, m_orderA2, m_orderB1;

    // Runs SQL through the fixture and returns the first column of the first row as text, or an
    // empty string when no row comes back. QJsonObject keeps keys sorted, so begin() is the
    // alphabetically first column, which is why every caller selects exactly one column.
    QString scalar(const QString &sql, const QStringList &params = {})
    {
        const auto rows = m_backend.sql(sql, params);
        return rows.isEmpty() ? QString() : rows.first().toObject().begin().value().toVariant().toString();
    }

private slots:
    // Starts the backend and seeds shared data; a failed check here makes Qt Test skip every test
    // function, since all of them depend on this seed.
    void initTestCase()
    {
        QString error;
        // qPrintable(error) shows the fixture's own failure text as the message.
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        auto a = m_backend.createMerchantUser(QStringLiteral("Alpha"), &error);
        QVERIFY2(a, qPrintable(error));
        auto b = m_backend.createMerchantUser(QStringLiteral("Beta"), &error);
        QVERIFY2(b, qPrintable(error));
        m_a = *a;
        m_b = *b;
        // Alpha's T1 takes the column's default status while T2 is set to ACTIVE, so status
        // filters can split the two.
        m_tableA1 = scalar(QStringLiteral("insert into fx_tables(merchant_id, table_number) values ($1, 'T1') returning id"), {m_a.merchantId});
        m_tableA2 = scalar(QStringLiteral("insert into fx_tables(merchant_id, table_number, status) values ($1, 'T2', 'ACTIVE') returning id"), {m_a.merchantId});
        // Beta's table exists only to hold Beta's order.
        m_tableB1 = scalar(QStringLiteral("insert into fx_tables(merchant_id, table_number) values ($1, 'B1') returning id"), {m_b.merchantId});
        // Alpha's first order: total 12.5 identifies it in filters, it sits on T1, and it carries
        // a text array, a JSON object and a timestamp with milliseconds so type-specific filters
        // and output formats have data.
        m_orderA1 = scalar(QStringLiteral("insert into fx_orders(merchant_id, table_id, total, tags, details, created_at) "
                                          "values ($1, $2, 12.5, '{hot,vip}', '{\"source\":\"qr\"}', '2026-01-02 03:04:05.678+00') returning id"),
                           {m_a.merchantId, m_tableA1});
        // Alpha's second order has no table, so many-to-one embeds give null and !inner drops it;
        // its note holds a space for the plus-decoding filters.
        m_orderA2 = scalar(QStringLiteral("insert into fx_orders(merchant_id, total, status, note) values ($1, 3, 'CONFIRMED', 'no onions') returning id"),
                           {m_a.merchantId});
        // Beta's order with total 99, which Alpha must never see or change.
        m_orderB1 = scalar(QStringLiteral("insert into fx_orders(merchant_id, table_id, total) values ($1, $2, 99) returning id"),
                           {m_b.merchantId, m_tableB1});
        // Two items for Alpha's first order, Soup and Tea, making the one-to-many embed length 2;
        // Alpha's second order gets none.
        m_backend.sql(QStringLiteral("insert into fx_order_items(order_id, merchant_id, name, quantity) values "
                                     "($1, $2, 'Soup', 1), ($1, $2, 'Tea', 2)"),
                      {m_orderA1, m_a.merchantId});
        // Beta's single item, named so that any leak shows up as "Secret" in a reply body.
        m_backend.sql(QStringLiteral("insert into fx_order_items(order_id, merchant_id, name) values ($1, $2, 'Secret')"),
                      {m_orderB1, m_b.merchantId});
        // scalar() returns an empty string when an insert yields no row, so checking the ids
        // catches a broken seed here rather than in later tests.
        QVERIFY(!m_orderA1.isEmpty() && !m_orderB1.isEmpty());
    }

    // Each row names a GET path, a key in the single returned row and the describe() tag expected
    // for it. Every path filters on total: eq.12.5 picks Alpha's first order and eq.3 the second.
    void embeddingShapes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one-to-many is an array") << "/rest/v1/fx_orders?select=*,fx_order_items(*)&total=eq.12.5"
                                                 << "fx_order_items" << "array:2";
        // The second order has no items, and an empty one-to-many embed must still be an array.
        QTest::newRow("one-to-many empty is []") << "/rest/v1/fx_orders?select=*,fx_order_items(*)&total=eq.3"
                                                 << "fx_order_items" << "array:0";
        QTest::newRow("many-to-one is an object") << "/rest/v1/fx_orders?select=*,fx_tables(table_number)&total=eq.12.5"
                                                  << "fx_tables" << "object";
        // The second order has no table id, so the embedded table is null rather than an empty
        // object.
        QTest::newRow("many-to-one without key is null") << "/rest/v1/fx_orders?select=*,fx_tables(table_number)&total=eq.3"
                                                         << "fx_tables" << "null";
        QTest::newRow("alias") << "/rest/v1/fx_orders?select=id,place:fx_tables(table_number)&total=eq.12.5"
                               << "place" << "object";
        // Filtering on fx_order_items.name trims the embedded list from Soup and Tea to Tea alone
        // but keeps the parent row.
        QTest::newRow("embedded filter trims the list")
            << "/rest/v1/fx_orders?select=id,fx_order_items(name)&total=eq.12.5&fx_order_items.name=eq.Tea"
            << "fx_order_items" << "array:1";
        QTest::newRow("embedded limit") << "/rest/v1/fx_orders?select=id,fx_order_items(name)&total=eq.12.5&fx_order_items.limit=1"
                                        << "fx_order_items" << "array:1";
        // The "!" hint names the foreign key to follow; without it the embed is ambiguous (the 300
        // case in errorsMapToStatuses). No transfers are seeded, so the list is empty.
        QTest::newRow("hint picks one of two keys") << "/rest/v1/fx_tables?select=id,fx_transfers!fx_transfers_from_table_fkey(id)&table_number=eq.T1"
                                                    << "fx_transfers" << "array:0";
        // "->>" reads a JSON field as text, and "src:" renames the output key.
        QTest::newRow("json path") << "/rest/v1/fx_orders?select=src:details->>source&total=eq.12.5" << "src" << "string:qr";
        QTest::newRow("numeric stays a number") << "/rest/v1/fx_orders?select=total&total=eq.12.5" << "total" << "number:12.5";
        // The stored time comes back in UTC with a "Z" suffix and exactly three fractional digits.
        QTest::newRow("timestamp in UTC with milliseconds") << "/rest/v1/fx_orders?select=created_at&total=eq.12.5"
                                                            << "created_at" << "string:2026-01-02T03:04:05.678Z";
    }
    // Fetches as Alpha, requires exactly one row and compares the tag of the chosen key; on
    // failure the reply body becomes the message.
    void embeddingShapes()
    {
        QFETCH(QString, path);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        const HttpReply r = m_backend.request("GET", path, {}, m_a.accessToken);
        QVERIFY2(r.status == 200, r.body.constData());
        QCOMPARE(r.array().size(), 1);
        QCOMPARE(describe(r.array().first().toObject().value(key)), expected);
    }

    // Embeds two levels deep from an item: Soup belongs to Alpha's first order, which sits on T1,
    // so the innermost object must carry table_number T1. The query goes through q() so its
    // parentheses and commas are percent-encoded.
    void nestedEmbedding()
    {
        const HttpReply r = m_backend.request(
            "GET", QStringLiteral("/rest/v1/fx_order_items") + q({{"select", "name,fx_orders(status,fx_tables(table_number))"}, {"name", "eq.Soup"}}),
            {}, m_a.accessToken);
        QVERIFY2(r.status == 200, r.body.constData());
        const auto order = r.array().first().toObject().value(QStringLiteral("fx_orders")).toObject();
        QCOMPARE(order.value(QStringLiteral("fx_tables")).toObject().value(QStringLiteral("table_number")).toString(), QStringLiteral("T1"));
    }

    // !inner drops parents whose embed is null: of Alpha's two orders only the first has a table,
    // so only its id remains, and Beta's order is hidden anyway.
    void innerEmbedDropsParents()
    {
        const HttpReply r = m_backend.request("GET", QStringLiteral("/rest/v1/fx_orders?select=id,fx_tables!inner(table_number)"), {}, m_a.accessToken);
        QCOMPARE(column(r.array(), QStringLiteral("id")), QStringList{m_orderA1});
    }

    // Each row is a query on fx_tables and the table_number values expected, in order; Alpha sees
    // only T1 and T2.
    void filtersAndOrder_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("order desc") << q({{"select", "table_number"}, {"order", "table_number.desc"}}) << QStringList{"T2", "T1"};
        QTest::newRow("eq") << q({{"select", "table_number"}, {"status", "eq.ACTIVE"}}) << QStringList{"T2"};
        QTest::newRow("neq") << q({{"select", "table_number"}, {"status", "neq.ACTIVE"}}) << QStringList{"T1"};
        // The double quotes keep "T,2" as one value instead of splitting at its comma, so the list
        // holds T1 and T,2 and matches only T1.
        QTest::newRow("in") << q({{"select", "table_number"}, {"table_number", "in.(T1,\"T,2\")"}, {"order", "table_number"}}) << QStringList{"T1"};
        // Text compares lexicographically, so "T2" is greater than "T1".
        QTest::newRow("gt on text") << q({{"select", "table_number"}, {"table_number", "gt.T1"}}) << QStringList{"T2"};
        // "*" acts as the LIKE wildcard, so "*2" matches any table number ending in 2.
        QTest::newRow("like with star") << q({{"select", "table_number"}, {"table_number", "like.*2"}}) << QStringList{"T2"};
        QTest::newRow("or") << q({{"select", "table_number"}, {"or", "(status.eq.ACTIVE,table_number.eq.T1)"}, {"order", "table_number.asc"}})
                            << QStringList{"T1", "T2"};
        QTest::newRow("not") << q({{"select", "table_number"}, {"status", "not.eq.ACTIVE"}}) << QStringList{"T1"};
        // Sorted T1, T2; offset 1 skips T1 and limit 1 takes T2.
        QTest::newRow("limit offset") << q({{"select", "table_number"}, {"order", "table_number"}, {"limit", "1"}, {"offset", "1"}})
                                      << QStringList{"T2"};
        // T2 comes first, so status ascending already puts the ACTIVE table ahead of T1.
        QTest::newRow("two order keys") << q({{"select", "table_number"}, {"order", "status.asc,table_number.desc"}})
                                        << QStringList{"T2", "T1"};
    }
    void filtersAndOrder()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        const HttpReply r = m_backend.request("GET", QStringLiteral("/rest/v1/fx_tables") + query, {}, m_a.accessToken);
        QVERIFY2(r.status == 200, r.body.constData());
        QCOMPARE(column(r.array(), QStringLiteral("table_number")), expected);
    }

    // Each row is raw query text appended after select=id on fx_orders, with the number of Alpha's
    // orders it should match. These bypass q(), so encodings are written out by hand.
    void filtersOnOtherTypes_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("rows");
        // Only the second order has a note, so is.null matches the first order and not.is.null the
        // second.
        QTest::newRow("is null") << "note=is.null" << 1;
        QTest::newRow("not is null") << "note=not.is.null" << 1;
        QTest::newRow("numeric gt") << "total=gt.5" << 1;
        // %7B and %7D are braces, giving cs.{vip}: the array contains vip, true only for the first
        // order's tags.
        QTest::newRow("array contains") << "tags=cs.%7Bvip%7D" << 1;
        // The first order's stored time is 678 milliseconds past this bound, so it matches; the
        // row expects the second order to match as well.
        QTest::newRow("timestamp gt") << "created_at=gt.2026-01-02T03:04:05.000Z" << 2;
        // %3E%3E decodes to ">>", giving the filter details->>source=eq.qr.
        QTest::newRow("json path eq") << "details-%3E%3Esource=eq.qr" << 1;
        // A literal '+' in a query decodes to a space, so this compares against "no onions" and
        // finds the second order.
        QTest::newRow("plus is a space") << "note=eq.no+onions" << 1;
        // %2B decodes to a real '+', which no note contains.
        QTest::newRow("encoded plus is a plus") << "note=eq.no%2Bonions" << 0;
        QTest::newRow("uuid in") << QStringLiteral("id=in.(%1)").arg(m_orderA2) << 1;
    }
    void filtersOnOtherTypes()
    {
        QFETCH(QString, query);
        QFETCH(int, rows);
        const HttpReply r = m_backend.request("GET", QStringLiteral("/rest/v1/fx_orders?select=id&") + query, {}, m_a.accessToken);
        QVERIFY2(r.status == 200, r.body.constData());
        QCOMPARE(r.array().size(), rows);
    }

    // Prefer count=exact asks for a total after the slash in Content-Range; ranges are zero-based
    // and inclusive, and the total here is Alpha's two tables.
    void countsAndRanges()
    {
        const QList<QPair<QByteArray, QByteArray>> count{{"Prefer", "count=exact"}};
        // limit=1 returns row 0 of 2, "0-0/2"; a partial range answers 206, and HEAD sends no
        // body.
        HttpReply head = m_backend.request("HEAD", QStringLiteral("/rest/v1/fx_tables?select=*&limit=1"), {}, m_a.accessToken, count);
        QCOMPARE(head.status, 206);
        QCOMPARE(head.header("Content-Range"), QByteArray("0-0/2"));
        QVERIFY(head.body.isEmpty());

        // Both rows are returned, "0-1/2", and the full set answers 200.
        HttpReply all = m_backend.request("HEAD", QStringLiteral("/rest/v1/fx_tables?select=*"), {}, m_a.accessToken, count);
        QCOMPARE(all.status, 200);
        QCOMPARE(all.header("Content-Range"), QByteArray("0-1/2"));
        // offset=1 with limit 5 can only reach row 1, "1-1/2", still partial so 206.
        HttpReply tail = m_backend.request("HEAD", QStringLiteral("/rest/v1/fx_tables?select=*&offset=1&limit=5"), {}, m_a.accessToken, count);
        QCOMPARE(tail.status, 206);
        QCOMPARE(tail.header("Content-Range"), QByteArray("1-1/2"));

        // Without the count preference the total is "*".
        HttpReply plain = m_backend.request("GET", QStringLiteral("/rest/v1/fx_tables?select=id"), {}, m_a.accessToken);
        QCOMPARE(plain.status, 200);
        QCOMPARE(plain.header("Content-Range"), QByteArray("0-1/*"));

        HttpReply none = m_backend.request("GET", QStringLiteral("/rest/v1/fx_tables?status=eq.RESERVED"), {}, m_a.accessToken, count);
        QCOMPARE(none.header("Content-Range"), QByteArray("*/0"));

        // offset 5 starts past both rows, which answers 416 with code PGRST103.
        HttpReply past = m_backend.request("GET", QStringLiteral("/rest/v1/fx_tables?offset=5"), {}, m_a.accessToken, count);
        QCOMPARE(past.status, 416);
        QCOMPARE(past.object().value(QStringLiteral("code")).toString(), QStringLiteral("PGRST103"));
    }

    void singleObject()
    {
        // This Accept type asks for exactly one row as a bare JSON object instead of an array.
        const QList<QPair<QByteArray, QByteArray>> single{{"Accept", "application/vnd.pgrst.object+json"}};
        HttpReply one = m_backend.request("GET", QStringLiteral("/rest/v1/fx_tables?table_number=eq.T1"), {}, m_a.accessToken, single);
        QCOMPARE(one.status, 200);
        QVERIFY(one.json().isObject());
        QVERIFY(one.header("Content-Type").startsWith("application/vnd.pgrst.object+json"));

        // There is no table T9, so zero rows gives 406 with details stating the count.
        HttpReply zero = m_backend.request("GET", QStringLiteral("/rest/v1/fx_tables?table_number=eq.T9"), {}, m_a.accessToken, single);
        QCOMPARE(zero.status, 406);
        QCOMPARE(zero.object().value(QStringLiteral("code")).toString(), QStringLiteral("PGRST116"));
        QCOMPARE(zero.object().value(QStringLiteral("details")).toString(), QStringLiteral("The result contains 0 rows"));

        // A singular update that would touch two rows changes nothing.
        auto patch = single;
        // return=representation gives the update rows to return; the singular Accept still rejects
        // the two-row result.
        patch.append(qMakePair(QByteArray("Prefer"), QByteArray("return=representation")));
        HttpReply many = m_backend.requestJson("PATCH", QStringLiteral("/rest/v1/fx_tables?merchant_id=eq.") + m_a.merchantId,
                                               QJsonObject{{QStringLiteral("status"), QStringLiteral("RESERVED")}}, m_a.accessToken, patch);
        QCOMPARE(many.status, 406);
        // Checked in the database, since the 406 reply alone does not show whether rows were
        // touched.
        QCOMPARE(scalar(QStringLiteral("select count(*) from fx_tables where status = 'RESERVED'")), QStringLiteral("0"));
    }

    // Covers insert, update and delete as Alpha and ends by removing every W table it created, so
    // the two-table seed holds for later tests.
    void writesReturnRows()
    {
        const QList<QPair<QByteArray, QByteArray>> rep{{"Prefer", "return=representation"}};
        // A JSON array body inserts several rows in one request; select limits the returned
        // columns, and rows come back in input order.
        HttpReply created = m_backend.requestJson("POST", QStringLiteral("/rest/v1/fx_tables?select=id,table_number,created_at"),
                                                  QJsonArray{QJsonObject{{"merchant_id", m_a.merchantId}, {"table_number", "W1"}},
                                                             QJsonObject{{"merchant_id", m_a.merchantId}, {"table_number", "W2"}}},
                                                  m_a.accessToken, rep);
        QCOMPARE(created.status, 201);
        QCOMPARE(column(created.array(), QStringLiteral("table_number")), (QStringList{"W1", "W2"}));
        // created_at must be UTC with three fractional digits and a Z suffix, the same format as
        // in embeddingShapes.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                    .match(created.array().first().toObject().value(QStringLiteral("created_at")).toString())
                    .hasMatch());

        // No Prefer header is sent here, so a successful insert returns 201 with an empty body.
        HttpReply minimal = m_backend.requestJson("POST", QStringLiteral("/rest/v1/fx_tables"),
                                                  QJsonObject{{"merchant_id", m_a.merchantId}, {"table_number", "W3"}}, m_a.accessToken);
        QCOMPARE(minimal.status, 201);
        QVERIFY(minimal.body.isEmpty());

        // select=status on a PATCH narrows the returned representation to that one column.
        HttpReply updated = m_backend.requestJson("PATCH", QStringLiteral("/rest/v1/fx_tables?table_number=eq.W1&select=status"),
                                                  QJsonObject{{"status", "RESERVED"}}, m_a.accessToken, rep);
        QCOMPARE(updated.status, 200);
        QCOMPARE(column(updated.array(), QStringLiteral("status")), QStringList{"RESERVED"});

        // A DELETE without return=representation answers 204 with no body.
        HttpReply deleted = m_backend.request("DELETE", QStringLiteral("/rest/v1/fx_tables?table_number=in.(W1,W2,W3)"), {}, m_a.accessToken);
        QCOMPARE(deleted.status, 204);
        QCOMPARE(scalar(QStringLiteral("select count(*) from fx_tables where table_number like 'W%'")), QStringLiteral("0"));

        // An update with no filter at all is refused with 400 and code 21000.
        HttpReply unfiltered = m_backend.requestJson("PATCH", QStringLiteral("/rest/v1/fx_tables"), QJsonObject{{"status", "X"}}, m_a.accessToken);
        QCOMPARE(unfiltered.status, 400);
        QCOMPARE(unfiltered.object().value(QStringLiteral("code")).toString(), QStringLiteral("21000"));
    }

    void upsertOnConflict()
    {
        // A fresh random item id keeps the conflict key unique to this test.
        const QString item = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QList<QPair<QByteArray, QByteArray>> merge{{"Prefer", "resolution=merge-duplicates,return=representation"}};
        // Two inserts on the same (item_id, language_code) key: with merge-duplicates the second
        // updates the existing row instead of failing.
        for (const auto &name : {QStringLiteral("Soupe"), QStringLiteral("Potage")}) {
            HttpReply r = m_backend.requestJson("POST", QStringLiteral("/rest/v1/fx_item_translations?on_conflict=item_id,language_code"),
                                                QJsonArray{QJsonObject{{"item_id", item}, {"language_code", "fr-FR"},
                                                                       {"merchant_id", m_a.merchantId}, {"name", name}}},
                                                m_a.accessToken, merge);
            QVERIFY2(r.status == 201, r.body.constData());
        }
        // string_agg joins every matching name, so "Potage" alone proves one row remains holding
        // the second name; two rows would give both names joined by a comma.
        QCOMPARE(scalar(QStringLiteral("select string_agg(name, ',') from fx_item_translations where item_id = $1::uuid"), {item}),
                 QStringLiteral("Potage"));
        // ignore-duplicates still answers 201 but leaves the existing row as it was.
        HttpReply ignored = m_backend.requestJson("POST", QStringLiteral("/rest/v1/fx_item_translations?on_conflict=item_id,language_code"),
                                                  QJsonObject{{"item_id", item}, {"language_code", "fr-FR"},
                                                              {"merchant_id", m_a.merchantId}, {"name", "Ignored"}},
                                                  m_a.accessToken, {{"Prefer", "resolution=ignore-duplicates"}});
        QCOMPARE(ignored.status, 201);
        QCOMPARE(scalar(QStringLiteral("select name from fx_item_translations where item_id = $1::uuid"), {item}), QStringLiteral("Potage"));
    }

    // Each row is one call to a database function: method, path, body, expected status and
    // expected result. A result beginning with PGRST is checked only against the error code, an
    // empty one means the body must be empty, and anything else is compared as JSON.
    void functions_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        QTest::newRow("scalar") << QByteArray("POST") << "/rest/v1/rpc/fx_add" << QByteArray("{\"p_a\":2,\"p_b\":5}") << 200 << "7";
        // Omitting p_b leaves it to the function's own default.
        QTest::newRow("default argument") << QByteArray("POST") << "/rest/v1/rpc/fx_add" << QByteArray("{\"p_a\":2}") << 200 << "3";
        // GET passes the arguments as query parameters instead of a JSON body.
        QTest::newRow("get form") << QByteArray("GET") << "/rest/v1/rpc/fx_add?p_a=4&p_b=4" << QByteArray() << 200 << "8";
        QTest::newRow("jsonb result") << QByteArray("POST") << "/rest/v1/rpc/fx_set_status"
                                      << QByteArray("{\"p_order_id\":\"00000000-0000-4000-8000-000000000000\",\"p_status\":\"X\"}") << 200
                                      << "{\"error\":\"Order not found\",\"success\":false}";
        // A function with no result answers 204 and no body.
        QTest::newRow("void") << QByteArray("POST") << "/rest/v1/rpc/fx_touch" << QByteArray("{}") << 204 << "";
        // A raised exception surfaces as 400 with its SQLSTATE code, message and hint in the body.
        QTest::newRow("raise") << QByteArray("POST") << "/rest/v1/rpc/fx_fail" << QByteArray("{\"p_message\":\"boom\"}") << 400
                               << "{\"code\":\"P0001\",\"details\":null,\"hint\":\"raised on purpose\",\"message\":\"boom\"}";
        // An argument name the function lacks fails the lookup the same way an unknown function
        // does.
        QTest::newRow("unknown argument") << QByteArray("POST") << "/rest/v1/rpc/fx_add" << QByteArray("{\"p_x\":1}") << 404 << "PGRST202";
        QTest::newRow("unknown function") << QByteArray("POST") << "/rest/v1/rpc/nope" << QByteArray("{}") << 404 << "PGRST202";
    }
    void functions()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, expected);
        const HttpReply r = m_backend.request(method, path, body, m_a.accessToken);
        QCOMPARE(r.status, status);
        // For the JSON case, body and expected text are each wrapped in brackets before parsing so
        // a bare scalar like 7 parses as a document; compact re-serialising ignores whitespace,
        // and QJsonObject sorts keys so key order does not matter.
        if (expected.startsWith(QStringLiteral("PGRST")))
            QCOMPARE(r.object().value(QStringLiteral("code")).toString(), expected);
        else if (!expected.isEmpty())
            QCOMPARE(QJsonDocument::fromJson("[" + r.body + "]").toJson(QJsonDocument::Compact),
                     QJsonDocument::fromJson("[" + expected.toUtf8() + "]").toJson(QJsonDocument::Compact));
        else
            QVERIFY(r.body.isEmpty());
    }

    // A set-returning function accepts select, embeds and order like a table: of the PENDING
    // orders only Alpha's first is visible, and it carries its two items.
    void setReturningFunctionTakesFilters()
    {
        HttpReply r = m_backend.request("POST", QStringLiteral("/rest/v1/rpc/fx_orders_with_status?select=id,fx_order_items(name)&order=total.desc"),
                                        "{\"p_status\":\"PENDING\"}", m_a.accessToken);
        QVERIFY2(r.status == 200, r.body.constData());
        QCOMPARE(column(r.array(), QStringLiteral("id")), QStringList{m_orderA1});
        QCOMPARE(r.array().first().toObject().value(QStringLiteral("fx_order_items")).toArray().size(), 2);
    }

    // Each row pairs a bad request with its status and error code; every error body must also
    // carry message, details and hint keys.
    void errorsMapToStatuses_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("unknown table") << QByteArray("GET") << "/rest/v1/nope" << QByteArray() << 404 << "42P01";
        QTest::newRow("unknown column") << QByteArray("GET") << "/rest/v1/fx_tables?select=nope" << QByteArray() << 400 << "42703";
        QTest::newRow("unknown filter column") << QByteArray("GET") << "/rest/v1/fx_tables?nope=eq.1" << QByteArray() << 400 << "42703";
        // fx_item_translations has no relationship to fx_tables, so it cannot be embedded.
        QTest::newRow("no relationship") << QByteArray("GET") << "/rest/v1/fx_tables?select=*,fx_item_translations(*)" << QByteArray() << 400 << "PGRST200";
        // fx_transfers links to fx_tables through more than one key, so an embed without a hint is
        // ambiguous and answers 300.
        QTest::newRow("ambiguous embed") << QByteArray("GET") << "/rest/v1/fx_tables?select=*,fx_transfers(*)" << QByteArray() << 300 << "PGRST201";
        QTest::newRow("bad json") << QByteArray("POST") << "/rest/v1/fx_tables" << QByteArray("{nope") << 400 << "PGRST102";
        QTest::newRow("unknown insert column") << QByteArray("POST") << "/rest/v1/fx_tables" << QByteArray("{\"nope\":1}") << 400 << "PGRST204";
        QTest::newRow("bad uuid") << QByteArray("GET") << "/rest/v1/fx_tables?id=eq.x" << QByteArray() << 400 << "22P02";
        // The path itself is valid; the failure comes from the Accept-Profile header the test adds
        // for this code, naming a schema the API does not accept.
        QTest::newRow("other schema") << QByteArray("GET") << "/rest/v1/fx_tables" << QByteArray() << 406 << "PGRST106";
    }
    void errorsMapToStatuses()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, code);
        QList<QPair<QByteArray, QByteArray>> headers;
        // Only the PGRST106 row needs a header, so it is keyed on the code instead of an extra
        // data column.
        if (code == QStringLiteral("PGRST106"))
            headers.append(qMakePair(QByteArray("Accept-Profile"), QByteArray("auth")));
        const HttpReply r = m_backend.request(method, path, body, m_a.accessToken, headers);
        QCOMPARE(r.status, status);
        const auto obj = r.object();
        QCOMPARE(obj.value(QStringLiteral("code")).toString(), code);
        QVERIFY2(obj.contains(QStringLiteral("message")) && obj.contains(QStringLiteral("details")) && obj.contains(QStringLiteral("hint")),
                 r.body.constData());
    }

    void uniqueViolationIsConflict()
    {
        // Inserting the same explicit id twice must answer 409 with 23505; the row is then deleted
        // through SQL so the seeded table set is as before.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonObject row{{"id", id}, {"merchant_id", m_a.merchantId}, {"table_number", "U1"}};
        QCOMPARE(m_backend.requestJson("POST", QStringLiteral("/rest/v1/fx_tables"), row, m_a.accessToken).status, 201);
        const HttpReply again = m_backend.requestJson("POST", QStringLiteral("/rest/v1/fx_tables"), row, m_a.accessToken);
        QCOMPARE(again.status, 409);
        QCOMPARE(again.object().value(QStringLiteral("code")).toString(), QStringLiteral("23505"));
        m_backend.sql(QStringLiteral("delete from fx_tables where id = $1::uuid"), {id});
    }

    // Merchant A works only on its own rows; B's rows are invisible and unchangeable to it.
    void rowSecurityBetweenMerchants()
    {
        // Alpha's full order list must not contain Beta's order, and the embedded items must not
        // leak Beta's item name.
        HttpReply read = m_backend.request("GET", QStringLiteral("/rest/v1/fx_orders?select=id,fx_order_items(name)"), {}, m_a.accessToken);
        QVERIFY(!column(read.array(), QStringLiteral("id")).contains(m_orderB1));
        QVERIFY(!read.body.contains("Secret"));

        // Asking for Beta's order by id returns an empty list, not an error.
        HttpReply byId = m_backend.request("GET", QStringLiteral("/rest/v1/fx_orders?id=eq.") + m_orderB1, {}, m_a.accessToken);
        QCOMPARE(byId.array().size(), 0);

        HttpReply patch = m_backend.requestJson("PATCH", QStringLiteral("/rest/v1/fx_orders?id=eq.") + m_orderB1,
                                                QJsonObject{{"status", "CANCELLED"}}, m_a.accessToken, {{"Prefer", "return=representation"}});
        // The update answers 200 with no rows: Beta's row is filtered out before the update rather
        // than refused.
        QCOMPARE(patch.status, 200);
        QCOMPARE(patch.array().size(), 0);

        HttpReply del = m_backend.request("DELETE", QStringLiteral("/rest/v1/fx_order_items?order_id=eq.") + m_orderB1, {}, m_a.accessToken);
        // Likewise the delete answers 204 though it removes nothing; the counts at the end prove
        // that.
        QCOMPARE(del.status, 204);

        HttpReply rpc = m_backend.requestJson("POST", QStringLiteral("/rest/v1/rpc/fx_set_status"),
                                              QJsonObject{{"p_order_id", m_orderB1}, {"p_status", "CANCELLED"}}, m_a.accessToken);
        // toBool(true) defaults to true, so a reply without a success field also fails this check.
        QCOMPARE(rpc.object().value(QStringLiteral("success")).toBool(true), false);

        HttpReply insert = m_backend.requestJson("POST", QStringLiteral("/rest/v1/fx_tables"),
                                                 QJsonObject{{"merchant_id", m_b.merchantId}, {"table_number", "Intruder"}}, m_a.accessToken);
        // An insert naming Beta's merchant is refused outright with 403 and 42501, unlike reads
        // and updates, which simply see no rows.
        QCOMPARE(insert.status, 403);
        QCOMPARE(insert.object().value(QStringLiteral("code")).toString(), QStringLiteral("42501"));

        // Read directly, Beta's order still shows PENDING, its single item remains and no Intruder
        // table exists.
        QCOMPARE(scalar(QStringLiteral("select status from fx_orders where id = $1::uuid"), {m_orderB1}), QStringLiteral("PENDING"));
        QCOMPARE(scalar(QStringLiteral("select count(*) from fx_order_items where order_id = $1::uuid"), {m_orderB1}), QStringLiteral("1"));
        QCOMPARE(scalar(QStringLiteral("select count(*) from fx_tables where table_number = 'Intruder'")), QStringLiteral("0"));
    }

    // Each row names a way to build a bad bearer token plus the expected status and code; every
    // one must answer 401 with WWW-Authenticate: Bearer.
    void callerIdentity_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("anon key") << "anon" << 401 << "42501";
        QTest::newRow("forged signature") << "forged" << 401 << "PGRST301";
        QTest::newRow("expired") << "expired" << 401 << "PGRST303";
        QTest::newRow("garbage") << "garbage" << 401 << "PGRST301";
        QTest::newRow("unknown role") << "role" << 401 << "PGRST301";
    }
    void callerIdentity()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, code);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // These claims would be valid for Beta for ten minutes; each kind below changes one thing,
        // and "anon" matches no branch so token stays unset.
        QJsonObject claims{{"sub", m_b.userId}, {"role", "authenticated"}, {"exp", now + 600},
                           {"app_metadata", QJsonObject{{"merchant_id", m_b.merchantId}}}};
        QString token;
        if (kind == QStringLiteral("forged"))
            token = kivo::jwt::sign(claims, "not-the-server-secret-not-the-server-secret");
        else if (kind == QStringLiteral("expired")) {
            // Signed with the server's own secret but expired ten seconds ago, which has its own
            // code, PGRST303.
            claims.insert(QStringLiteral("exp"), now - 10);
            token = kivo::jwt::sign(claims, m_backend.jwtSecret());
        } else if (kind == QStringLiteral("garbage"))
            token = QStringLiteral("a.b.c");
        else if (kind == QStringLiteral("role")) {
            // Server-signed, but claiming a role outside those the API allows.
            claims.insert(QStringLiteral("role"), QStringLiteral("postgres"));
            token = kivo::jwt::sign(claims, m_backend.jwtSecret());
        }
        const HttpReply r = m_backend.request("GET", QStringLiteral("/rest/v1/fx_orders"), {}, token);
        QCOMPARE(r.status, status);
        QCOMPARE(r.object().value(QStringLiteral("code")).toString(), code);
        QCOMPARE(r.header("WWW-Authenticate"), QByteArray("Bearer"));
    }

    void apiKeyRequired()
    {
        // Goes through kivo::test::httpRequest with only the headers listed, so a valid bearer
        // token alone is checked: a missing and an unknown apikey each give 401 with their own
        // message.
        HttpReply none = kivo::test::httpRequest("GET", m_backend.url() + QStringLiteral("/rest/v1/fx_orders"), {},
                                                 {{"Authorization", "Bearer " + m_a.accessToken.toUtf8()}});
        QCOMPARE(none.status, 401);
        QCOMPARE(none.object().value(QStringLiteral("message")).toString(), QStringLiteral("No API key found in request"));
        HttpReply wrong = kivo::test::httpRequest("GET", m_backend.url() + QStringLiteral("/rest/v1/fx_orders"), {},
                                                  {{"apikey", "sb_publishable_wrong"}, {"Authorization", "Bearer " + m_a.accessToken.toUtf8()}});
        QCOMPARE(wrong.status, 401);
        QCOMPARE(wrong.object().value(QStringLiteral("message")).toString(), QStringLiteral("Invalid API key"));
    }

    // Hostile text in every part of the grammar is refused or compared as plain data; nothing changes.
    void injectionIsInert_data()
    {
        // Each row puts injection text into one part of the query grammar and states the method
        // and whether a 200 reply may contain rows.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("mayMatchRows");
        QTest::newRow("quote in eq") << QByteArray("GET") << q({{"table_number", "eq.T1' or '1'='1"}}) << false;
        QTest::newRow("statement in eq") << QByteArray("GET") << q({{"table_number", "eq.x'; delete from fx_order_items; --"}}) << false;
        // The quoted item itself holds an escaped quote, so quote handling inside in.() lists is
        // exercised too.
        QTest::newRow("in list") << QByteArray("GET") << q({{"table_number", "in.(T9') or true --,\"x\\\"); drop table fx_tables; --\")"}}) << false;
        QTest::newRow("like") << QByteArray("GET") << q({{"table_number", "like.%' or 1=1 --"}}) << false;
        QTest::newRow("order") << QByteArray("GET") << q({{"order", "table_number;drop table fx_tables"}}) << false;
        QTest::newRow("order direction") << QByteArray("GET") << q({{"order", "table_number.desc,(select 1)"}}) << false;
        QTest::newRow("select") << QByteArray("GET") << q({{"select", "table_number,(select count(*) from fx_orders)"}}) << false;
        QTest::newRow("select quoted") << QByteArray("GET") << q({{"select", "\"table_number\"\";drop table fx_tables;--\""}}) << false;
        QTest::newRow("json path key") << QByteArray("GET") << q({{"select", "status->>'a';drop table fx_tables"}}) << false;
        QTest::newRow("json key as data") << QByteArray("GET") << q({{"select", "id"}, {"status->>\"x') or true--\"", "eq.1"}}) << false;
        // Only this row may match rows: the embedded filter trims the embedded orders, but every
        // visible table is still returned.
        QTest::newRow("embedded filter") << QByteArray("GET") << q({{"select", "*,fx_orders(*)"}, {"fx_orders.status", "eq.x');delete from fx_order_items;--"}}) << true;
        QTest::newRow("limit") << QByteArray("GET") << q({{"limit", "1;delete from fx_order_items"}}) << false;
        QTest::newRow("cast") << QByteArray("GET") << q({{"select", "table_number::text);drop table fx_tables;--"}}) << false;
        // POST rows carry an insert body, so on_conflict and columns reach the write path.
        QTest::newRow("on_conflict") << QByteArray("POST") << q({{"on_conflict", "id);drop table fx_tables;--"}}) << false;
        QTest::newRow("columns") << QByteArray("POST") << q({{"columns", "\"table_number\",\"x\"\");drop table fx_tables;--\""}}) << false;
    }
    void injectionIsInert()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, query);
        QFETCH(bool, mayMatchRows);
        // Row counts of both tables before the request; equal counts afterwards show nothing was
        // inserted or deleted.
        const QString tablesBefore = scalar(QStringLiteral("select count(*) from fx_tables"));
        const QString itemsBefore = scalar(QStringLiteral("select count(*) from fx_order_items"));
        // POST rows need a body to reach the insert; GET rows send none.
        const QByteArray body = method == "POST" ? QByteArray("{\"merchant_id\":\"00000000-0000-4000-8000-000000000000\",\"table_number\":\"Z\"}")
                                                 : QByteArray();
        // merge-duplicates is sent on every row, so POST requests take the upsert path where
        // on_conflict applies.
        const HttpReply r = m_backend.request(method, QStringLiteral("/rest/v1/fx_tables") + query, body, m_a.accessToken,
                                              {{"Prefer", "resolution=merge-duplicates"}});
        // Accepted outcomes are a refusal of 400 or above, or 200 with an empty list unless the
        // row allows matches; a 201 from a POST fails here.
        QVERIFY2(r.status >= 400 || (r.status == 200 && (mayMatchRows || r.array().isEmpty())),
                 qPrintable(QStringLiteral("status %1: %2").arg(r.status).arg(QString::fromUtf8(r.body))));
        // Refusals must be client errors; a 5xx reply fails the row.
        QVERIFY(r.status < 500);
        QCOMPARE(scalar(QStringLiteral("select count(*) from fx_tables")), tablesBefore);
        QCOMPARE(scalar(QStringLiteral("select count(*) from fx_order_items")), itemsBefore);
    }
};

// Runs the tests with a QCoreApplication instead of a GUI one; the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestBackendRest)
#include "tst_backend_rest.moc"
