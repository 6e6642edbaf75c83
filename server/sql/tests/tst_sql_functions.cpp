// The database layer on a real PostgreSQL: business functions, row security, templates and the
// change feed, exercised as the HTTP service runs requests (role + token claims per transaction).
#include "PgTestCluster.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <memory>

using kivo::test::PgConnection;
using kivo::test::PgResult;
using kivo::test::PgTestCluster;

namespace {

// Ids of the eight active templates; templates_data pairs index i with the i-th template name.
const QString kTemplateIds[] = {
    QStringLiteral("e1b10000-0000-4000-a000-000000000001"), QStringLiteral("e1b10000-0000-4000-a000-000000000002"),
    QStringLiteral("e1b10000-0000-4000-a000-000000000003"), QStringLiteral("e1b10000-0000-4000-a000-000000000004"),
    QStringLiteral("e1b10000-0000-4000-a000-000000000005"), QStringLiteral("e1b10000-0000-4000-a000-000000000006"),
    QStringLiteral("e1b10000-0000-4000-a000-000000000007"), QStringLiteral("e1b10000-0000-4000-a000-000000000008")};
// Passed to apply_merchant_template for store T, whose menu the fixture then writes by hand.
const QString kEmptyStore = QStringLiteral("e1b10000-0000-4000-a000-000000000000");

// Compact JSON text for passing as a SQL parameter; a value that is neither array nor object
// serializes as an empty object.
QString json(const QJsonValue& v)
{
    return v.isArray() ? QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact))
                       : QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
}

} // namespace

// Each test uses the stores and fixture ids built once by initTestCase and returns the tables it
// touches to AVAILABLE with reset_table_full, so tests can run in any order against one database.
class TestSqlFunctions : public QObject {
    Q_OBJECT

private:
    // A signed-in owner with their store; claims are what execAs hands to the database for each
    // transaction.
    struct Store {
        QString userId;
        QString merchantId;
        QJsonObject claims;
    };

    PgTestCluster m_cluster;
    std::unique_ptr<PgConnection> m_db; // superuser: fixtures and checks
    QHash<QString, QString> m_ids;       // named fixture ids, used by data rows
    Store m_a;                           // a templated store
    Store m_b;                           // another templated store
    Store m_t;                           // an empty store with a small controlled menu
    int m_userCount = 0;

    // Superuser helper for fixtures and checks: logs a failed query and returns its first cell, so
    // a failure shows up as an empty string in the next comparison.
    QString sql(const QString& q, const QStringList& params = {})
    {
        const PgResult r = m_db->exec(q, params);
        if (!r.ok)
            qWarning() << "fixture query failed:" << q << r.error;
        return r.value();
    }

    // Calls a database function the way the HTTP service does for store s; a failed call gives an
    // empty object, so success reads as false.
    QJsonObject rpc(const Store& s, const QString& call, const QStringList& params = {})
    {
        const PgResult r = m_db->execAs(QStringLiteral("authenticated"), s.claims, QStringLiteral("select ") + call, params);
        if (!r.ok)
            qWarning() << call << r.error;
        return r.object();
    }

    // Creates an auth user and applies a template as that user, then adds app_metadata.merchant_id
    // to the claims so later calls see the new store. If the template call fails, merchantId stays
    // empty, which initTestCase checks.
    Store newStore(const QString& templateId)
    {
        Store s;
        const QString email = QStringLiteral("owner%1@kivo.test").arg(++m_userCount);
        s.userId = sql(QStringLiteral("insert into auth.users (email, raw_user_meta_data) values ($1, "
                                      "'{\"restaurant_name\": \"Test Kitchen\"}') returning id"),
                       {email});
        // The first claims carry only sub and role, because the store does not exist yet.
        QJsonObject claims{{QStringLiteral("sub"), s.userId}, {QStringLiteral("role"), QStringLiteral("authenticated")}};
        const PgResult r = m_db->execAs(QStringLiteral("authenticated"), claims,
                                        QStringLiteral("select apply_merchant_template($1, 'Restaurant', 'en-US', "
                                                       "'[\"en-US\"]')"),
                                        {templateId});
        s.merchantId = r.object().value(QStringLiteral("merchant_id")).toString();
        claims.insert(QStringLiteral("app_metadata"), QJsonObject{{QStringLiteral("merchant_id"), s.merchantId}});
        s.claims = claims;
        return s;
    }

    // A fresh order of store T at the given status, written directly.
    QString insertOrder(const QString& status, bool paid = false)
    {
        // Subtotal and total are fixed at 10, so only status and payment rules matter to the
        // callers. The paid flag is sent as the text true/false for PostgreSQL to cast.
        return sql(QStringLiteral("insert into orders (merchant_id, table_id, status, paid, subtotal, total_amount) "
                                  "values ($1, $2, $3, $4, 10, 10) returning id"),
                   {m_t.merchantId, m_ids.value(QStringLiteral("T_TABLE3")), status,
                    paid ? QStringLiteral("true") : QStringLiteral("false")});
    }

    // Builds one order line for T's burger with all chosen options in a single modifiers entry.
    // For example, burger({"T_REGULAR"}, 2) gives [{"item_id":<burger
    // id>,"quantity":2,"modifiers":[{"option_ids":[<Regular id>]}]}]; with no keys the modifiers
    // field is left out.
    QJsonArray burger(const QStringList& optionKeys, int quantity = 1)
    {
        QJsonArray ids;
        for (const QString& k : optionKeys)
            ids.append(m_ids.value(k));
        QJsonObject line{{QStringLiteral("item_id"), m_ids.value(QStringLiteral("T_BURGER"))},
                         {QStringLiteral("quantity"), quantity}};
        if (!ids.isEmpty())
            line.insert(QStringLiteral("modifiers"), QJsonArray{QJsonObject{{QStringLiteral("option_ids"), ids}}});
        return QJsonArray{line};
    }

    // Replaces KEY tokens of a fixture-id map in a text.
    QString resolve(QString text) const
    {
        // Plain text replacement, so a data row can name fixtures such as 'B_ITEM' inside SQL or
        // JSON, and the real uuid takes its place.
        for (auto it = m_ids.cbegin(); it != m_ids.cend(); ++it)
            text.replace(it.key(), it.value());
        return text;
    }

private slots:
    // Builds the shared state: cluster, schema, superuser connection, three stores, store T's
    // hand-made menu and B's rows for the row-security cases.
    void initTestCase()
    {
        // Each step aborts the whole run on failure and prints the cluster's error text.
        QVERIFY2(m_cluster.start(), qPrintable(m_cluster.errorText()));
        QVERIFY2(m_cluster.createDatabase(QStringLiteral("kivo_test")), qPrintable(m_cluster.errorText()));
        QVERIFY2(m_cluster.applyMigrations(QStringLiteral("kivo_test"), QStringLiteral(KIVO_SQL_DIR)),
                 qPrintable(m_cluster.errorText()));
        m_db = std::make_unique<PgConnection>(m_cluster.conninfo(QStringLiteral("kivo_test")));
        QVERIFY(m_db->isOpen());

        // A and B come from two different templates, so they hold realistic menus, tables and
        // printers.
        m_a = newStore(kTemplateIds[2]);
        m_b = newStore(kTemplateIds[5]);
        m_t = newStore(kEmptyStore);
        QVERIFY(!m_a.merchantId.isEmpty() && !m_b.merchantId.isEmpty() && !m_t.merchantId.isEmpty());
        m_ids.insert(QStringLiteral("A_MERCHANT"), m_a.merchantId);
        m_ids.insert(QStringLiteral("B_MERCHANT"), m_b.merchantId);
        m_ids.insert(QStringLiteral("B_USER"), m_b.userId);
        m_ids.insert(QStringLiteral("A_USER"), m_a.userId);

        // Store T: a burger with a required single "Size" and an optional "Extras" (at most 2), a soda,
        // an unavailable item, an unlinked group, and three tables.
        const QString t = m_t.merchantId;
        // Store T gets a menu with known prices, so totals and validation can be checked to the
        // cent.
        const QString cat = sql(QStringLiteral("insert into categories (merchant_id, default_name) values ($1, 'Mains') returning id"), {t});
        auto item = [&](const QString& name, const QString& price, const QString& available) {
            return sql(QStringLiteral("insert into items (merchant_id, category_id, default_name, base_price, is_available) "
                                      "values ($1, $2, $3, $4, $5) returning id"),
                       {t, cat, name, price, available});
        };
        m_ids.insert(QStringLiteral("T_BURGER"), item(QStringLiteral("Burger"), QStringLiteral("10.00"), QStringLiteral("true")));
        m_ids.insert(QStringLiteral("T_SODA"), item(QStringLiteral("Soda"), QStringLiteral("2.50"), QStringLiteral("true")));
        m_ids.insert(QStringLiteral("T_GONE"), item(QStringLiteral("Gone"), QStringLiteral("5.00"), QStringLiteral("false")));
        auto group = [&](const QString& name, const QString& type, bool required, const QString& min, const QString& max) {
            return sql(QStringLiteral("insert into modifier_groups (merchant_id, name, selection_type, is_required, "
                                      "min_selections, max_selections) values ($1, $2, $3, $4, $5, $6) returning id"),
                       {t, name, type, required ? QStringLiteral("true") : QStringLiteral("false"), min, max});
        };
        auto option = [&](const QString& groupId, const QString& name, const QString& price) {
            return sql(QStringLiteral("insert into modifier_options (group_id, name, price_adjustment) values ($1, $2, $3) returning id"),
                       {groupId, name, price});
        };
        // Size requires exactly one choice (min 1, max 1); Extras allows zero to two; Orphan is
        // never linked to an item, which the unlinked-group validation case uses.
        const QString size = group(QStringLiteral("Size"), QStringLiteral("single"), true, QStringLiteral("1"), QStringLiteral("1"));
        const QString extras = group(QStringLiteral("Extras"), QStringLiteral("multiple"), false, QStringLiteral("0"), QStringLiteral("2"));
        const QString orphan = group(QStringLiteral("Orphan"), QStringLiteral("single"), false, QStringLiteral("0"), QStringLiteral("1"));
        m_ids.insert(QStringLiteral("T_REGULAR"), option(size, QStringLiteral("Regular"), QStringLiteral("0")));
        m_ids.insert(QStringLiteral("T_LARGE"), option(size, QStringLiteral("Large"), QStringLiteral("2.50")));
        m_ids.insert(QStringLiteral("T_CHEESE"), option(extras, QStringLiteral("Cheese"), QStringLiteral("1.00")));
        m_ids.insert(QStringLiteral("T_BACON"), option(extras, QStringLiteral("Bacon"), QStringLiteral("1.50")));
        m_ids.insert(QStringLiteral("T_EGG"), option(extras, QStringLiteral("Egg"), QStringLiteral("0.75")));
        m_ids.insert(QStringLiteral("T_ORPHAN"), option(orphan, QStringLiteral("Stray"), QStringLiteral("0")));
        // Links Size at sort order 0 and Extras at 1 to the burger only; the soda has no groups.
        sql(QStringLiteral("insert into item_modifier_groups (item_id, modifier_group_id, sort_order) values ($1, $2, 0), ($1, $3, 1)"),
            {m_ids.value(QStringLiteral("T_BURGER")), size, extras});
        for (int n = 1; n <= 3; ++n) {
            const QString row = QString::number(n);
            m_ids.insert(QStringLiteral("T_TABLE") + row,
                         sql(QStringLiteral("insert into tables (merchant_id, table_number, qr_code_token) "
                                            "values ($1, $2, kivo_private.new_table_token()) returning id"),
                             {t, row}));
            // Tokens come from kivo_private.new_table_token and are read back so diner calls can
            // find tables 1 to 3.
            m_ids.insert(QStringLiteral("T_TOKEN") + row,
                         sql(QStringLiteral("select qr_code_token from tables where id = $1"), {m_ids.value(QStringLiteral("T_TABLE") + row)}));
        }

        // Fixture rows of store B for the row-security cases.
        m_ids.insert(QStringLiteral("B_TABLE"), sql(QStringLiteral("select id from tables where merchant_id = $1 limit 1"), {m_b.merchantId}));
        // B_ITEM has no modifier groups, so an order line with quantity 1 and no modifiers passes
        // validation.
        m_ids.insert(QStringLiteral("B_ITEM"), sql(QStringLiteral("select id from items i where merchant_id = $1 and not exists "
                                                                 "(select 1 from item_modifier_groups l where l.item_id = i.id) limit 1"),
                                                  {m_b.merchantId}));
        m_ids.insert(QStringLiteral("B_GROUP"), sql(QStringLiteral("select id from modifier_groups where merchant_id = $1 limit 1"), {m_b.merchantId}));
        m_ids.insert(QStringLiteral("A_ITEM"), sql(QStringLiteral("select id from items where merchant_id = $1 limit 1"), {m_a.merchantId}));
        m_ids.insert(QStringLiteral("A_TOKEN"), sql(QStringLiteral("select qr_code_token from tables where merchant_id = $1 limit 1"), {m_a.merchantId}));
        // The order on B's table leaves B_ORDER CONFIRMED and unpaid, which rowSecurity checks
        // after every case to prove nothing changed it. It also opens a table session for B.
        const QJsonObject bOrder = rpc(m_b, QStringLiteral("merchant_create_order($1, $2, '')"),
                                       {m_ids.value(QStringLiteral("B_TABLE")),
                                        json(QJsonArray{QJsonObject{{QStringLiteral("item_id"), m_ids.value(QStringLiteral("B_ITEM"))},
                                                                    {QStringLiteral("quantity"), 1}}})});
        QVERIFY2(bOrder.value(QStringLiteral("success")).toBool(), qPrintable(json(bOrder)));
        m_ids.insert(QStringLiteral("B_ORDER"), bOrder.value(QStringLiteral("id")).toString());
        // Both stores get a connected SQUARE link, so the POS-status read and the token-column
        // denial have rows to hit.
        sql(QStringLiteral("insert into merchant_pos_integrations (merchant_id, provider, access_token_encrypted, is_connected) "
                           "values ($1, 'SQUARE', 'sealed', true), ($2, 'SQUARE', 'sealed', true)"),
            {m_a.merchantId, m_b.merchantId});
        sql(QStringLiteral("insert into service_requests (merchant_id, table_id, request_type_code) values ($1, $2, 'REFILL_WATER')"),
            {m_b.merchantId, m_ids.value(QStringLiteral("B_TABLE"))});
        // Every merchant table holds rows of B, so an empty read means hidden, not absent.
        for (const char* name : {"orders", "order_items", "tables", "table_sessions", "service_requests", "categories", "items",
                              "modifier_groups", "printers", "merchant_pos_integrations"})
            QVERIFY(sql(QStringLiteral("select count(*) from %1 where merchant_id = $1").arg(QLatin1String(name)), {m_b.merchantId}).toInt() > 0);
    }

    // The connection is closed before the server is stopped.
    void cleanupTestCase()
    {
        m_db.reset();
        m_cluster.stop();
    }

    // Each row gives the stored status, the requested one, whether the call succeeds, and the
    // status read back afterwards.
    void statusTransitions_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("after");

        QTest::newRow("confirm") << "PENDING" << "CONFIRMED" << true << "CONFIRMED";
        QTest::newRow("void pending") << "PENDING" << "CANCELLED" << true << "CANCELLED";
        QTest::newRow("complete pending") << "PENDING" << "COMPLETED" << true << "COMPLETED";
        // The lowercase target still ends as COMPLETED, so the function accepts the target in any
        // letter case.
        QTest::newRow("complete confirmed") << "CONFIRMED" << "completed" << true << "COMPLETED";
        QTest::newRow("cancel confirmed") << "CONFIRMED" << "CANCELLED" << true << "CANCELLED";
        QTest::newRow("same status is a no-op") << "CONFIRMED" << "CONFIRMED" << true << "CONFIRMED";
        QTest::newRow("back to pending") << "CONFIRMED" << "PENDING" << false << "CONFIRMED";
        QTest::newRow("reopen completed") << "COMPLETED" << "CONFIRMED" << false << "COMPLETED";
        QTest::newRow("revive cancelled") << "CANCELLED" << "PENDING" << false << "CANCELLED";
        QTest::newRow("complete cancelled") << "CANCELLED" << "COMPLETED" << false << "CANCELLED";
        // A status outside the known set is refused and leaves the order PENDING.
        QTest::newRow("unknown status") << "PENDING" << "SHIPPED" << false << "PENDING";
    }

    void statusTransitions()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, allowed);
        QFETCH(QString, after);

        // A fresh order per row, so the rows do not depend on each other.
        const QString id = insertOrder(from);
        const QJsonObject r = rpc(m_t, QStringLiteral("update_order_status_safe($1, $2)"), {id, to});
        QCOMPARE(r.value(QStringLiteral("success")).toBool(), allowed);
        if (!allowed)
            QVERIFY(!r.value(QStringLiteral("error")).toString().isEmpty());
        // The stored status is read as superuser, so the check does not rely on what the function
        // reports.
        QCOMPARE(sql(QStringLiteral("select status from orders where id = $1"), {id}), after);
    }

    void cancelKeepsReason()
    {
        const QString open = insertOrder(QStringLiteral("CONFIRMED"));
        QVERIFY(rpc(m_t, QStringLiteral("cancel_order($1, $2)"), {open, QStringLiteral("Guest left")})
                    .value(QStringLiteral("success")).toBool());
        QCOMPARE(sql(QStringLiteral("select status || '/' || cancel_reason from orders where id = $1"), {open}),
                 QStringLiteral("CANCELLED/Guest left"));

        const QString done = insertOrder(QStringLiteral("COMPLETED"));
        // A null QString reaches the function as SQL NULL; a completed order cannot be cancelled,
        // reason or not.
        QVERIFY(!rpc(m_t, QStringLiteral("cancel_order($1, $2)"), {done, QString()}).value(QStringLiteral("success")).toBool());
        QCOMPARE(sql(QStringLiteral("select status from orders where id = $1"), {done}), QStringLiteral("COMPLETED"));
    }

    // On one table, diner and staff submissions join a single open order as numbered rounds until
    // the table is reset. The soda is 2.50 and the regular burger 10.00, so rounds soda, soda,
    // burger, soda give 2.50 + 2.50 + 10.00 + 2.50 = 17.50.
    void roundsJoinTheOpenOrder()
    {
        const QString table = m_ids.value(QStringLiteral("T_TABLE2"));
        const QString token = m_ids.value(QStringLiteral("T_TOKEN2"));
        const QString soda = json(QJsonArray{QJsonObject{{QStringLiteral("item_id"), m_ids.value(QStringLiteral("T_SODA"))},
                                                         {QStringLiteral("quantity"), 1}}});
        // A diner is anonymous and names the table only by its QR token.
        auto diner = [&]() {
            return m_db->execAs(QStringLiteral("anon"), QJsonObject{{QStringLiteral("role"), QStringLiteral("anon")}},
                                QStringLiteral("select diner_submit_order($1, $2, null)"), {token, soda}).object();
        };

        const QJsonObject first = diner();
        QVERIFY2(first.value(QStringLiteral("success")).toBool(), qPrintable(json(first)));
        QCOMPARE(first.value(QStringLiteral("round")).toInt(), 1);
        const QJsonObject second = diner();
        QCOMPARE(second.value(QStringLiteral("order_id")).toString(), first.value(QStringLiteral("order_id")).toString());
        QCOMPARE(second.value(QStringLiteral("round")).toInt(), 2);
        const QJsonObject staff = rpc(m_t, QStringLiteral("merchant_create_order($1, $2, 'no ice')"),
                                      {table, json(burger({QStringLiteral("T_REGULAR")}))});
        QCOMPARE(staff.value(QStringLiteral("id")).toString(), first.value(QStringLiteral("order_id")).toString());
        QCOMPARE(staff.value(QStringLiteral("round")).toInt(), 3);
        // Staff rounds are accepted as they are entered; a diner's round waits for confirmation again.
        QCOMPARE(staff.value(QStringLiteral("status")).toString(), QStringLiteral("CONFIRMED"));
        QCOMPARE(diner().value(QStringLiteral("status")).toString(), QStringLiteral("PENDING"));

        const QString orderId = first.value(QStringLiteral("order_id")).toString();
        // Each round's lines carry their round number, giving 1,2,3,4 in order.
        QCOMPARE(sql(QStringLiteral("select string_agg(submission_round::text, ',' order by submission_round) from order_items where order_id = $1"), {orderId}),
                 QStringLiteral("1,2,3,4"));
        QCOMPARE(sql(QStringLiteral("select subtotal from orders where id = $1"), {orderId}), QStringLiteral("17.50"));
        // The open table is ACTIVE and points at the session the first diner order opened.
        QCOMPARE(sql(QStringLiteral("select status || '/' || (current_session_id = $2::uuid) from tables where id = $1"),
                     {table, first.value(QStringLiteral("session_id")).toString()}),
                 QStringLiteral("ACTIVE/true"));

        // Reset frees the table, clears its session pointer and closes the session.
        QVERIFY(rpc(m_t, QStringLiteral("reset_table_full($1)"), {table}).value(QStringLiteral("success")).toBool());
        QCOMPARE(sql(QStringLiteral("select status || '/' || coalesce(current_session_id::text, 'none') from tables where id = $1"), {table}),
                 QStringLiteral("AVAILABLE/none"));
        QCOMPARE(sql(QStringLiteral("select status from table_sessions where id = $1"), {first.value(QStringLiteral("session_id")).toString()}),
                 QStringLiteral("CLOSED"));

        // After the reset, the next diner order opens a new order and session, starting again at
        // round 1.
        const QJsonObject next = diner();
        QVERIFY(next.value(QStringLiteral("order_id")).toString() != orderId);
        QVERIFY(next.value(QStringLiteral("session_id")).toString() != first.value(QStringLiteral("session_id")).toString());
        QCOMPARE(next.value(QStringLiteral("round")).toInt(), 1);
        // Leaves table 2 AVAILABLE for other tests.
        rpc(m_t, QStringLiteral("reset_table_full($1)"), {table});
    }

    // Each row gives the store's tax list, the order lines with fixture keys and the expected
    // subtotal, tax and total as stored text.
    void totals_data()
    {
        QTest::addColumn<QString>("taxes");
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("subtotal");
        QTest::addColumn<QString>("tax");
        QTest::addColumn<QString>("total");

        // Two regular burgers: 2 × (10.00 + 0) = 20.00.
        const QString twoRegular = QStringLiteral("[{\"item_id\":\"T_BURGER\",\"quantity\":2,\"modifiers\":[{\"option_ids\":[\"T_REGULAR\"]}]}]");
        QTest::newRow("percent") << "[{\"name\":\"VAT\",\"type\":\"PERCENTAGE\",\"value\":8}]" << twoRegular << "20.00" << "1.60" << "21.60";
        // A value of 0.08 gives the same 1.60 as 8, so a percentage below 1 is read as a fraction.
        QTest::newRow("fraction") << "[{\"name\":\"VAT\",\"type\":\"PERCENTAGE\",\"value\":0.08}]" << twoRegular << "20.00" << "1.60" << "21.60";
        // A value of exactly 1 is taken as 1 percent: 20.00 × 1% = 0.20.
        QTest::newRow("one is one percent") << "[{\"name\":\"VAT\",\"type\":\"PERCENTAGE\",\"value\":1}]" << twoRegular << "20.00" << "0.20" << "20.20";
        QTest::newRow("fixed") << "[{\"name\":\"Cover\",\"type\":\"FIXED\",\"value\":2.5}]" << twoRegular << "20.00" << "2.50" << "22.50";
        QTest::newRow("no taxes") << "[]" << twoRegular << "20.00" << "0.00" << "20.00";
        // Burger 10.00 + Large 2.50 + Cheese 1.00 + Bacon 1.50 = 15.00, plus two sodas at 2.50 =
        // 20.00; GST 10% = 2.00 plus Cover 1.00 = 3.00 tax; total 23.00.
        QTest::newRow("options priced, percent and fixed")
            << "[{\"name\":\"GST\",\"type\":\"PERCENTAGE\",\"value\":10},{\"name\":\"Cover\",\"type\":\"FIXED\",\"value\":1}]"
            << "[{\"item_id\":\"T_BURGER\",\"quantity\":1,\"modifiers\":[{\"option_ids\":[\"T_LARGE\"]},{\"option_ids\":[\"T_CHEESE\",\"T_BACON\"]}]},"
               "{\"item_id\":\"T_SODA\",\"quantity\":2}]"
            << "20.00" << "3.00" << "23.00";
        // 2.50 × 8.875% = 0.221875, stored as 0.22, so the total is 2.72.
        QTest::newRow("rounded to cents") << "[{\"name\":\"Tax\",\"type\":\"PERCENTAGE\",\"value\":8.875}]"
                                          << "[{\"item_id\":\"T_SODA\",\"quantity\":1}]" << "2.50" << "0.22" << "2.72";
    }

    // Sets the store's taxes only for this order, then creates and checks it.
    void totals()
    {
        QFETCH(QString, taxes);
        QFETCH(QString, items);
        QFETCH(QString, subtotal);
        QFETCH(QString, tax);
        QFETCH(QString, total);

        sql(QStringLiteral("update merchants set taxes = $2 where id = $1"), {m_t.merchantId, taxes});
        const QString table = m_ids.value(QStringLiteral("T_TABLE3"));
        const QJsonObject r = rpc(m_t, QStringLiteral("merchant_create_order($1, $2, '')"), {table, resolve(items)});
        // The table reset and the tax restore run before any check, because a failed QVERIFY
        // returns early and would otherwise leave table 3 busy or the taxes set for later tests.
        rpc(m_t, QStringLiteral("reset_table_full($1)"), {table});
        sql(QStringLiteral("update merchants set taxes = '[]' where id = $1"), {m_t.merchantId});
        QVERIFY2(r.value(QStringLiteral("success")).toBool(), qPrintable(json(r)));
        const PgResult row = m_db->exec(QStringLiteral("select subtotal, tax_amount, total_amount, jsonb_array_length(tax_details) "
                                                       "from orders where id = $1"),
                                        {r.value(QStringLiteral("id")).toString()});
        QCOMPARE(row.value(0, 0), subtotal);
        QCOMPARE(row.value(0, 1), tax);
        QCOMPARE(row.value(0, 2), total);
        // tax_details holds one entry per configured tax, including zero entries for an empty
        // list.
        QCOMPARE(row.value(0, 3).toInt(), int(QJsonDocument::fromJson(taxes.toUtf8()).array().size()));
    }

    // Burger 10.00 + two sodas 5.00 = 15.00, with GST 10% = 1.50, gives 16.50. Cancelling the soda
    // line leaves 10.00 + 1.00 = 11.00.
    void cancellingALineRecomputesTotals()
    {
        sql(QStringLiteral("update merchants set taxes = '[{\"name\":\"GST\",\"type\":\"PERCENTAGE\",\"value\":10}]' where id = $1"),
            {m_t.merchantId});
        const QString table = m_ids.value(QStringLiteral("T_TABLE3"));
        QJsonArray lines = burger({QStringLiteral("T_REGULAR")});
        lines.append(QJsonObject{{QStringLiteral("item_id"), m_ids.value(QStringLiteral("T_SODA"))}, {QStringLiteral("quantity"), 2}});
        const QJsonObject r = rpc(m_t, QStringLiteral("merchant_create_order($1, $2, '')"), {table, json(lines)});
        rpc(m_t, QStringLiteral("reset_table_full($1)"), {table});
        sql(QStringLiteral("update merchants set taxes = '[]' where id = $1"), {m_t.merchantId});
        const QString orderId = r.value(QStringLiteral("id")).toString();
        QCOMPARE(sql(QStringLiteral("select total_amount from orders where id = $1"), {orderId}), QStringLiteral("16.50"));

        // Staff cancel the sodas the way the application does: a plain update of the line.
        const PgResult cancel = m_db->execAs(QStringLiteral("authenticated"), m_t.claims,
                                             QStringLiteral("update order_items set preparation_status = 'CANCELLED' "
                                                            "where order_id = $1 and item_name = 'Soda' returning id"),
                                             {orderId});
        // Row security must let store T update its own line, and returning id proves exactly one
        // line matched.
        QVERIFY2(cancel.ok && cancel.rows.size() == 1, qPrintable(cancel.error));
        QCOMPARE(sql(QStringLiteral("select subtotal || '/' || tax_amount || '/' || total_amount from orders where id = $1"), {orderId}),
                 QStringLiteral("10.00/1.00/11.00"));

        // A line change that costs nothing still moves the order's updated_at, which down-sync follows.
        m_db->exec(QStringLiteral("begin; alter table orders disable trigger stamp_row"));
        sql(QStringLiteral("update orders set updated_at = '2001-01-01T00:00:00Z' where id = $1"), {orderId});
        m_db->exec(QStringLiteral("alter table orders enable trigger stamp_row; commit"));
        const QString before = QStringLiteral("2001-01-01T00:00:00Z");
        // Marking the burger READY leaves every total as it was, yet updated_at must still move
        // past the back-dated value.
        QVERIFY(m_db->execAs(QStringLiteral("authenticated"), m_t.claims,
                             QStringLiteral("update order_items set preparation_status = 'READY' where order_id = $1 and item_name = 'Burger'"),
                             {orderId}).ok);
        QCOMPARE(sql(QStringLiteral("select updated_at > $2::timestamptz from orders where id = $1"), {orderId, before}), QStringLiteral("t"));
    }

    // Every row must be refused with this exact message, before anything is written.
    void lineValidation_data()
    {
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("message");

        // Size requires one choice, so a burger without modifiers fails on it.
        QTest::newRow("required group unchosen") << "[{\"item_id\":\"T_BURGER\",\"quantity\":1}]"
                                                 << "Please select at least 1 option(s) for \"Size\".";
        QTest::newRow("two sizes") << "[{\"item_id\":\"T_BURGER\",\"quantity\":1,\"modifiers\":[{\"option_ids\":[\"T_REGULAR\",\"T_LARGE\"]}]}]"
                                   << "Please select no more than 1 option(s) for \"Size\".";
        QTest::newRow("three extras")
            << "[{\"item_id\":\"T_BURGER\",\"quantity\":1,\"modifiers\":[{\"option_ids\":[\"T_REGULAR\"]},{\"option_ids\":[\"T_CHEESE\",\"T_BACON\",\"T_EGG\"]}]}]"
            << "Please select no more than 2 option(s) for \"Extras\".";
        QTest::newRow("option of an unlinked group")
            << "[{\"item_id\":\"T_BURGER\",\"quantity\":1,\"modifiers\":[{\"option_ids\":[\"T_REGULAR\",\"T_ORPHAN\"]}]}]"
            << "Invalid option for \"Burger\"";
        QTest::newRow("option on an item without groups")
            << "[{\"item_id\":\"T_SODA\",\"quantity\":1,\"modifiers\":[{\"option_ids\":[\"T_CHEESE\"]}]}]" << "Invalid option for \"Soda\"";
        QTest::newRow("unavailable item") << "[{\"item_id\":\"T_GONE\",\"quantity\":1}]" << "\"Gone\" is not available";
        QTest::newRow("another store's item") << "[{\"item_id\":\"B_ITEM\",\"quantity\":1}]" << "Item not found";
        QTest::newRow("quantity zero") << "[{\"item_id\":\"T_SODA\",\"quantity\":0}]" << "Invalid quantity";
        QTest::newRow("fractional quantity") << "[{\"item_id\":\"T_SODA\",\"quantity\":1.5}]" << "Invalid quantity";
        QTest::newRow("quantity as text") << "[{\"item_id\":\"T_SODA\",\"quantity\":\"2\"}]" << "Invalid quantity";
        // A text that is not a uuid is refused as an invalid item rather than reaching a cast
        // error or the SQL.
        QTest::newRow("item id not a uuid") << "[{\"item_id\":\"1; drop table orders\",\"quantity\":1}]" << "Invalid item";
        QTest::newRow("no items") << "[]" << "No items";
        // A valid first line does not get written when a later one fails.
        QTest::newRow("valid then invalid") << "[{\"item_id\":\"T_SODA\",\"quantity\":1},{\"item_id\":\"T_GONE\",\"quantity\":1}]"
                                            << "\"Gone\" is not available";
    }

    // Beyond the message, the line count of store T and table 1's status must not change, so a
    // refused order neither writes lines nor opens the table.
    void lineValidation()
    {
        QFETCH(QString, items);
        QFETCH(QString, message);

        const QString table = m_ids.value(QStringLiteral("T_TABLE1"));
        const QString before = sql(QStringLiteral("select count(*) from order_items where merchant_id = $1"), {m_t.merchantId});
        const QJsonObject r = rpc(m_t, QStringLiteral("merchant_create_order($1, $2, '')"), {table, resolve(items)});
        QCOMPARE(r.value(QStringLiteral("success")).toBool(), false);
        QCOMPARE(r.value(QStringLiteral("message")).toString(), message);
        QCOMPARE(sql(QStringLiteral("select count(*) from order_items where merchant_id = $1"), {m_t.merchantId}), before);
        QCOMPARE(sql(QStringLiteral("select status from tables where id = $1"), {table}), QStringLiteral("AVAILABLE"));
    }

    // The same client reference sent twice yields one round, and a call without a reference adds
    // another, so the order ends with two distinct rounds.
    void clientReferenceCreatesOnce()
    {
        const QString table = m_ids.value(QStringLiteral("T_TABLE1"));
        const QString lines = json(burger({QStringLiteral("T_REGULAR")}));
        const QString ref = QStringLiteral("7d1c0b4e-2f51-4a57-9c61-3d2f0a8e5b11");
        const QJsonObject first = rpc(m_t, QStringLiteral("merchant_create_order($1, $2, '', $3::uuid)"), {table, lines, ref});
        const QJsonObject replay = rpc(m_t, QStringLiteral("merchant_create_order($1, $2, '', $3::uuid)"), {table, lines, ref});
        // Named arguments leave out the note and the reference, relying on the function's
        // defaults.
        const QJsonObject other = rpc(m_t, QStringLiteral("merchant_create_order(p_table_id => $1, p_items => $2)"), {table, lines});
        const QString orderId = first.value(QStringLiteral("id")).toString();
        const QString rounds = sql(QStringLiteral("select count(distinct submission_round) from order_items where order_id = $1"), {orderId});
        // The reset runs before the checks, so table 1 is freed even when one of them fails.
        rpc(m_t, QStringLiteral("reset_table_full($1)"), {table});
        QVERIFY2(first.value(QStringLiteral("success")).toBool(), qPrintable(json(first)));
        QCOMPARE(replay.value(QStringLiteral("id")).toString(), orderId);
        QCOMPARE(replay.value(QStringLiteral("round")).toInt(), first.value(QStringLiteral("round")).toInt());
        QVERIFY2(replay.value(QStringLiteral("duplicate")).toBool(), "a replayed reference must say it is a duplicate");
        QCOMPARE(other.value(QStringLiteral("round")).toInt(), first.value(QStringLiteral("round")).toInt() + 1);
        QCOMPARE(rounds, QStringLiteral("2"));
    }

    // Prices come from the menu rows, not from the client: 10.00 + Large 2.50 + Egg 0.75 = 13.25
    // per burger, and 3 × 13.25 = 39.75.
    void linePricesFromTheDatabase()
    {
        const QString table = m_ids.value(QStringLiteral("T_TABLE1"));
        const QJsonObject r = rpc(m_t, QStringLiteral("merchant_create_order($1, $2, '')"),
                                  {table, json(burger({QStringLiteral("T_LARGE"), QStringLiteral("T_EGG")}, 3))});
        rpc(m_t, QStringLiteral("reset_table_full($1)"), {table});
        QVERIFY2(r.value(QStringLiteral("success")).toBool(), qPrintable(json(r)));
        const PgResult line = m_db->exec(QStringLiteral("select unit_price, line_total, jsonb_array_length(selected_modifiers), "
                                                        "selected_modifiers -> 0 ->> 'name', item_name from order_items where order_id = $1"),
                                         {r.value(QStringLiteral("id")).toString()});
        QCOMPARE(line.value(0, 0), QStringLiteral("13.25"));
        QCOMPARE(line.value(0, 1), QStringLiteral("39.75"));
        QCOMPARE(line.value(0, 2), QStringLiteral("2"));
        // Options are stored in the order they were chosen, so the first is Large.
        QCOMPARE(line.value(0, 3), QStringLiteral("Large"));
        QCOMPARE(line.value(0, 4), QStringLiteral("Burger"));
    }

    // TIMESTAMP numbers are KVO- followed by 17 digits; SEQUENTIAL numbers are KVO-, eight digits,
    // a dash and a counter.
    void orderNumbers_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("timestamp") << "TIMESTAMP" << "^KVO-\\d{17}$";
        QTest::newRow("sequential") << "SEQUENTIAL" << "^KVO-\\d{8}-(\\d+)$";
    }

    void orderNumbers()
    {
        QFETCH(QString, style);
        QFETCH(QString, pattern);

        // The store style is changed for two orders and set back to TIMESTAMP afterwards.
        sql(QStringLiteral("update merchants set order_number_type = $2 where id = $1"), {m_t.merchantId, style});
        QStringList numbers;
        for (int i = 0; i < 2; ++i) {
            const QString table = m_ids.value(QStringLiteral("T_TABLE3"));
            const QJsonObject r = rpc(m_t, QStringLiteral("merchant_create_order($1, $2, '')"),
                                      {table, json(burger({QStringLiteral("T_REGULAR")}))});
            rpc(m_t, QStringLiteral("reset_table_full($1)"), {table});
            numbers << r.value(QStringLiteral("order_number")).toString();
        }
        sql(QStringLiteral("update merchants set order_number_type = 'TIMESTAMP' where id = $1"), {m_t.merchantId});

        const QRegularExpression re(pattern);
        const auto first = re.match(numbers.at(0));
        const auto second = re.match(numbers.at(1));
        QVERIFY2(first.hasMatch() && second.hasMatch(), qPrintable(numbers.join(QLatin1Char(' '))));
        QVERIFY(numbers.at(0) != numbers.at(1));
        // For sequential numbers the counter of the second order is exactly one more than the
        // first.
        if (style == QLatin1String("SEQUENTIAL"))
            QCOMPARE(second.captured(1).toInt(), first.captured(1).toInt() + 1);
    }

    // Each row gives the store's zone name, a UTC instant and the calendar date expected in that
    // zone.
    void businessDate_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("instant");
        QTest::addColumn<QString>("date");

        // Kolkata is UTC+5:30, so 18:29:59.999Z is still 23:59:59.999 on 1 March there, and
        // 18:30:00Z is midnight of 2 March.
        QTest::newRow("Kolkata before its midnight") << "Asia/Kolkata" << "2026-03-01T18:29:59.999Z" << "2026-03-01";
        QTest::newRow("Kolkata at its midnight") << "Asia/Kolkata" << "2026-03-01T18:30:00Z" << "2026-03-02";
        QTest::newRow("Kolkata at UTC midnight") << "Asia/Kolkata" << "2026-03-02T00:00:00Z" << "2026-03-02";
        QTest::newRow("UTC before midnight") << "UTC" << "2026-03-01T23:59:59Z" << "2026-03-01";
        // Los Angeles is UTC−8 at this date, so 07:59:59Z on 2 March is 23:59:59 on 1 March there.
        QTest::newRow("Los Angeles behind UTC") << "America/Los_Angeles" << "2026-03-02T07:59:59Z" << "2026-03-01";
        // Blank and unknown zone names both fall back to UTC instead of raising an error.
        QTest::newRow("blank zone is UTC") << "  " << "2026-03-01T23:59:59Z" << "2026-03-01";
        QTest::newRow("unknown zone is UTC") << "Mars/Olympus" << "2026-03-01T23:59:59Z" << "2026-03-01";
    }

    void businessDate()
    {
        QFETCH(QString, zone);
        QFETCH(QString, instant);
        QFETCH(QString, date);
        QCOMPARE(sql(QStringLiteral("select kivo_private.business_date($1, $2::timestamptz)"), {zone, instant}), date);
    }

    // The order's business_date must match its creation time seen in the store's zone; the zone
    // goes back to UTC afterwards.
    void orderCarriesStoreBusinessDate()
    {
        sql(QStringLiteral("update merchants set timezone = 'Asia/Kolkata' where id = $1"), {m_t.merchantId});
        const QString table = m_ids.value(QStringLiteral("T_TABLE3"));
        const QJsonObject r = rpc(m_t, QStringLiteral("merchant_create_order($1, $2, '')"),
                                  {table, json(burger({QStringLiteral("T_REGULAR")}))});
        rpc(m_t, QStringLiteral("reset_table_full($1)"), {table});
        sql(QStringLiteral("update merchants set timezone = 'UTC' where id = $1"), {m_t.merchantId});
        QCOMPARE(sql(QStringLiteral("select business_date = (created_at at time zone 'Asia/Kolkata')::date from orders where id = $1"),
                     {r.value(QStringLiteral("id")).toString()}),
                 QStringLiteral("t"));
    }

    // The stored round only ever rises: a lower value or zero keeps it, and a negative value is
    // refused.
    void lastPrintedRound_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("round");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("after");

        QTest::newRow("raised") << 0 << 2 << true << 2;
        QTest::newRow("never lowered") << 3 << 1 << true << 3;
        QTest::newRow("zero keeps it") << 2 << 0 << true << 2;
        QTest::newRow("same value") << 2 << 2 << true << 2;
        QTest::newRow("negative refused") << 2 << -1 << false << 2;
    }

    void lastPrintedRound()
    {
        QFETCH(int, start);
        QFETCH(int, round);
        QFETCH(bool, success);
        QFETCH(int, after);

        const QString id = insertOrder(QStringLiteral("CONFIRMED"));
        // The starting round is written directly, without going through the function under test.
        sql(QStringLiteral("update orders set last_printed_round = $2 where id = $1"), {id, QString::number(start)});
        const QJsonObject r = rpc(m_t, QStringLiteral("update_order_last_printed_round($1, $2)"), {id, QString::number(round)});
        QCOMPARE(r.value(QStringLiteral("success")).toBool(), success);
        QCOMPARE(sql(QStringLiteral("select last_printed_round from orders where id = $1"), {id}).toInt(), after);
    }

    // An empty message means the payment is accepted; otherwise the function must refuse with
    // exactly that text.
    void payment_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("paid");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("message"); // empty: success

        QTest::newRow("cash closes the order") << "CONFIRMED" << false << "CASH" << "";
        // A completed but unpaid order can still be paid.
        QTest::newRow("completed unpaid") << "COMPLETED" << false << "CREDIT_CARD" << "";
        QTest::newRow("second payment") << "COMPLETED" << true << "CASH" << "Order is already paid";
        QTest::newRow("cancelled") << "CANCELLED" << false << "CASH" << "A cancelled order cannot be paid";
        QTest::newRow("unknown method") << "CONFIRMED" << false << "BITCOIN" << "Unknown payment method \"BITCOIN\"";
    }

    // A refused payment must leave status and paid unchanged; an accepted one returns the order
    // completed and paid, with its method and lines.
    void payment()
    {
        QFETCH(QString, status);
        QFETCH(bool, paid);
        QFETCH(QString, method);
        QFETCH(QString, message);

        const QString id = insertOrder(status, paid);
        const QJsonObject r = rpc(m_t, QStringLiteral("process_order_payment($1, $2)"), {id, method});
        QCOMPARE(r.value(QStringLiteral("success")).toBool(), message.isEmpty());
        if (!message.isEmpty()) {
            QCOMPARE(r.value(QStringLiteral("message")).toString(), message);
            QCOMPARE(sql(QStringLiteral("select status || '/' || paid from orders where id = $1"), {id}),
                     status + (paid ? QStringLiteral("/true") : QStringLiteral("/false")));
            return;
        }
        const QJsonObject order = r.value(QStringLiteral("order")).toObject();
        QCOMPARE(order.value(QStringLiteral("id")).toString(), id);
        QCOMPARE(order.value(QStringLiteral("paid")).toBool(), true);
        QCOMPARE(order.value(QStringLiteral("status")).toString(), QStringLiteral("COMPLETED"));
        QCOMPARE(order.value(QStringLiteral("payment_method")).toString(), method);
        QVERIFY(order.value(QStringLiteral("order_items")).isArray());
        // updated_at comes back as UTC with milliseconds, for example 2026-03-01T12:00:00.000Z.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                    .match(order.value(QStringLiteral("updated_at")).toString()).hasMatch());
    }

    // A store may be reset to another template only while it is less than seven days old; 6 and 8
    // days fall on either side.
    void resetRefusedAfterSevenDays_data()
    {
        QTest::addColumn<int>("ageDays");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("six days old") << 6 << true;
        QTest::newRow("eight days old") << 8 << false;
    }

    void resetRefusedAfterSevenDays()
    {
        QFETCH(int, ageDays);
        QFETCH(bool, allowed);

        // A fresh store per row, so the first row's reset does not affect the second.
        const Store s = newStore(kTemplateIds[0]);
        // Back-dates the store's creation so the age rule can be tested without waiting.
        sql(QStringLiteral("update merchants set created_at = now() - make_interval(days => $2::int) where id = $1"),
            {s.merchantId, QString::number(ageDays)});
        // A comma list of the store's item ids; commas + 1 gives their count, for example three
        // ids hold two commas.
        const QString oldItems = sql(QStringLiteral("select string_agg(id::text, ',') from items where merchant_id = $1"), {s.merchantId});
        const QJsonObject r = rpc(s, QStringLiteral("reset_my_store($1, 'Steakhouse', 'en-US', '[\"en-US\"]')"), {kTemplateIds[4]});
        QCOMPARE(r.value(QStringLiteral("success")).toBool(), allowed);
        // Retired means inactive and soft-deleted; the old rows stay in the table.
        const QString retired = sql(QStringLiteral("select count(*) from items where id = any(string_to_array($1, ',')::uuid[]) "
                                                   "and not is_active and deleted_at is not null"),
                                    {oldItems});
        if (allowed) {
            // An allowed reset retires every old item, switches the restaurant type, and loads at
            // least 15 active items from the new template.
            QCOMPARE(retired.toInt(), oldItems.count(QLatin1Char(',')) + 1);
            QCOMPARE(sql(QStringLiteral("select restaurant_type from merchants where id = $1"), {s.merchantId}), QStringLiteral("Steakhouse"));
            QVERIFY(sql(QStringLiteral("select count(*) from items where merchant_id = $1 and is_active"), {s.merchantId}).toInt() >= 15);
        } else {
            QVERIFY(r.value(QStringLiteral("message")).toString().contains(QStringLiteral("7 days")));
            QCOMPARE(retired, QStringLiteral("0"));
        }
    }

    void rowSecurity_data()
    {
        QTest::addColumn<QString>("who");   // A: merchant A's token; NONE: signed in without a store; ANON
        QTest::addColumn<QString>("query");
        // Keys such as 'B_MERCHANT' in query and expect are replaced with fixture ids by resolve
        // before use.
        QTest::addColumn<QString>("expect"); // a value of the first cell, or "denied" for SQLSTATE 42501

        // Reads: merchant A sees none of B's rows, in any table.
        for (const char* t : {"orders", "order_items", "tables", "table_sessions", "service_requests", "categories", "items",
                              "modifier_groups", "printers", "merchant_pos_integrations"})
            QTest::newRow(qPrintable(QStringLiteral("read B %1").arg(QLatin1String(t))))
                << "A" << QStringLiteral("select count(*) from %1 where merchant_id = 'B_MERCHANT'").arg(QLatin1String(t)) << "0";
        // The merchants table is also filtered, so A sees only its own store, as the next row
        // checks.
        QTest::newRow("read B store") << "A" << "select count(*) from merchants where id = 'B_MERCHANT'" << "0";
        QTest::newRow("read B options") << "A" << "select count(*) from modifier_options where group_id = 'B_GROUP'" << "0";
        QTest::newRow("read B links") << "A" << "select count(*) from item_modifier_groups where item_id = 'B_ITEM'" << "0";
        QTest::newRow("read own store") << "A" << "select count(*) from merchants" << "1";
        // Writes: hidden rows are untouched, foreign rows cannot be written.
        QTest::newRow("update B item") << "A" << "with u as (update items set base_price = 0 where id = 'B_ITEM' returning 1) select count(*) from u" << "0";
        QTest::newRow("update B table") << "A" << "with u as (update tables set status = 'RESERVED' where merchant_id = 'B_MERCHANT' returning 1) select count(*) from u" << "0";
        // Inserting a row for another store is refused with an error, while updates of hidden rows
        // just match nothing.
        QTest::newRow("insert into B") << "A" << "insert into categories (merchant_id, default_name) values ('B_MERCHANT', 'x') returning 1" << "denied";
        QTest::newRow("move own item to B") << "A" << "update items set merchant_id = 'B_MERCHANT' where id = 'A_ITEM' returning 1" << "denied";
        QTest::newRow("link own item to B group") << "A" << "insert into item_modifier_groups (item_id, modifier_group_id) values ('A_ITEM', 'B_GROUP') returning 1" << "denied";
        QTest::newRow("insert an order directly") << "A" << "insert into orders (merchant_id) values ('A_MERCHANT') returning 1" << "denied";
        // Reading the token column is refused outright, even for A's own integration.
        QTest::newRow("read provider tokens") << "A" << "select access_token_encrypted from merchant_pos_integrations" << "denied";
        QTest::newRow("read auth users") << "A" << "select count(*) from auth.users" << "denied";
        // Functions on B's rows.
        QTest::newRow("status of B order") << "A" << "select update_order_status_safe('B_ORDER', 'CANCELLED') ->> 'success'" << "false";
        QTest::newRow("cancel B order") << "A" << "select cancel_order('B_ORDER', 'x') ->> 'success'" << "false";
        QTest::newRow("pay B order") << "A" << "select process_order_payment('B_ORDER', 'CASH') ->> 'success'" << "false";
        QTest::newRow("print round of B order") << "A" << "select update_order_last_printed_round('B_ORDER', 5) ->> 'success'" << "false";
        QTest::newRow("reset B table") << "A" << "select reset_table_full('B_TABLE') ->> 'success'" << "false";
        // Validation runs inside the caller's store, so B's item is reported as not found rather
        // than ordered.
        QTest::newRow("order on B table") << "A" << "select merchant_create_order('B_TABLE', '[{\"item_id\":\"B_ITEM\",\"quantity\":1}]', '') ->> 'message'" << "Item not found";
        QTest::newRow("init data of B user") << "A" << "select get_merchant_init_data('B_USER') ->> 'success'" << "false";
        // The expected value is A's merchant id once resolved.
        QTest::newRow("init data of own user") << "A" << "select get_merchant_init_data('A_USER') -> 'merchant' ->> 'id'" << "A_MERCHANT";
        QTest::newRow("POS link of own store") << "A" << "select get_my_pos_integration_status('SQUARE') ->> 'connected'" << "true";
        // A signed-in user without a store sees nothing but the shared reference data.
        QTest::newRow("no store: orders") << "NONE" << "select count(*) from orders" << "0";
        // All eight active templates stay readable to a signed-in user without a store.
        QTest::newRow("no store: templates") << "NONE" << "select count(*) from merchant_templates where is_active" << "8";
        // Without a merchant_id in the claims, a store reset is refused.
        QTest::newRow("no store: reset") << "NONE" << "select reset_my_store('e1b10000-0000-4000-a000-000000000000') ->> 'success'" << "false";
        // Anon reaches no table and no merchant function, only the diner functions.
        QTest::newRow("anon table read") << "ANON" << "select count(*) from items" << "denied";
        QTest::newRow("anon templates") << "ANON" << "select count(*) from merchant_templates" << "denied";
        QTest::newRow("anon merchant function") << "ANON" << "select reset_table_full('B_TABLE')" << "denied";
        QTest::newRow("anon private function") << "ANON" << "select kivo_private.new_table_token()" << "denied";
        // Anonymous diners get only A's own store back from a valid table token.
        QTest::newRow("anon menu by token") << "ANON" << "select diner_get_menu('A_TOKEN') -> 'merchant' ->> 'id'" << "A_MERCHANT";
        QTest::newRow("anon menu bad token") << "ANON" << "select diner_get_menu('KVnotatable') ->> 'success'" << "false";
        QTest::newRow("anon order bad token") << "ANON" << "select diner_submit_order('KVnotatable', '[]') ->> 'message'" << "Table not found";
    }

    // Runs one query as the chosen caller and checks that it is denied with SQLSTATE 42501 or
    // returns the expected first cell. Afterwards, B's items and B_ORDER must be unchanged,
    // whatever the query tried.
    void rowSecurity()
    {
        QFETCH(QString, who);
        QFETCH(QString, query);
        QFETCH(QString, expect);

        QJsonObject claims = m_a.claims;
        QString role = QStringLiteral("authenticated");
        // NONE is signed in but carries no app_metadata, so no store is attached.
        if (who == QLatin1String("NONE")) {
            claims = QJsonObject{{QStringLiteral("sub"), QStringLiteral("00000000-0000-4000-8000-000000000009")},
                                 {QStringLiteral("role"), QStringLiteral("authenticated")}};
        } else if (who == QLatin1String("ANON")) {
            claims = QJsonObject{{QStringLiteral("role"), QStringLiteral("anon")}};
            role = QStringLiteral("anon");
        }
        // One md5 over every B item row as text catches a change to any column of any item.
        const QString bItems = sql(QStringLiteral("select md5(string_agg(i::text, '' order by id)) from items i where merchant_id = $1"), {m_b.merchantId});
        // The query is resolved and run through execAs, so it ends with a rollback on error and a
        // commit otherwise; a write that got through would therefore persist.
        const PgResult r = m_db->execAs(role, claims, resolve(query));
        if (expect == QLatin1String("denied")) {
            QVERIFY2(!r.ok, qPrintable(r.value()));
            // 42501 is PostgreSQL's insufficient_privilege code, raised by missing grants and by
            // row-security checks on inserted or updated rows.
            QCOMPARE(r.sqlState, QStringLiteral("42501"));
        } else {
            QVERIFY2(r.ok, qPrintable(r.error));
            QCOMPARE(r.value(), resolve(expect));
        }
        // Checked after every case, including the allowed reads.
        QCOMPARE(sql(QStringLiteral("select md5(string_agg(i::text, '' order by id)) from items i where merchant_id = $1"), {m_b.merchantId}), bItems);
        QCOMPARE(sql(QStringLiteral("select status || '/' || paid from orders where id = $1"), {m_ids.value(QStringLiteral("B_ORDER"))}),
                 QStringLiteral("CONFIRMED/false"));
    }

    // One row per template, named after it, pairing kTemplateIds[i] with names[i].
    void templates_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        const char* names[] = {"Fast Food (QSR)", "Fast Casual", "Casual Dining", "Diners & Breakfast",
                               "Steakhouse", "Pubs & Gastropubs", "BBQ Joints", "Fine Dining"};
        for (int i = 0; i < 8; ++i)
            QTest::newRow(names[i]) << kTemplateIds[i] << QString::fromUtf8(names[i]);
    }

    // Creates a store from each template and checks the shape of the result, that every item can
    // be ordered, and that a second template is refused.
    void templates()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);

        QCOMPARE(sql(QStringLiteral("select name from merchant_templates where id = $1 and is_active"), {id}), name);
        const Store s = newStore(id);
        QVERIFY(!s.merchantId.isEmpty());
        // Cells in order: categories, items, tables, distinct locals, distinct table shapes,
        // groups with a priced option, items with groups, tax count, printers, token format and
        // positive prices.
        const PgResult counts = m_db->exec(QStringLiteral(
            "select (select count(*) from categories where merchant_id = $1),"
            "       (select count(*) from items where merchant_id = $1),"
            "       (select count(*) from tables where merchant_id = $1),"
            "       (select count(distinct local) from tables where merchant_id = $1),"
            "       (select count(distinct table_shape) from tables where merchant_id = $1),"
            "       (select count(*) from modifier_groups g where merchant_id = $1"
            "          and exists (select 1 from modifier_options o where o.group_id = g.id and o.price_adjustment <> 0)),"
            "       (select count(*) from items i where merchant_id = $1"
            "          and exists (select 1 from item_modifier_groups l where l.item_id = i.id)),"
            "       (select jsonb_array_length(taxes) from merchants where id = $1),"
            "       (select string_agg(location || '@' || ip_address || ':' || port, ' ' order by port) from printers where merchant_id = $1),"
            "       (select bool_and(qr_code_token ~ '^KV[A-HJ-NP-Za-km-np-z2-9]{8}$') from tables where merchant_id = $1),"
            "       (select bool_and(base_price > 0) from items where merchant_id = $1)"),
                                              {s.merchantId});
        QVERIFY(counts.ok);
        const auto cell = [&](int c) { return counts.value(0, c).toInt(); };
        // Ranges rather than exact counts, so template contents can vary within them.
        QVERIFY2(cell(0) >= 3 && cell(0) <= 6, qPrintable(counts.value(0, 0)));
        QVERIFY2(cell(1) >= 15 && cell(1) <= 30, qPrintable(counts.value(0, 1)));
        QVERIFY2(cell(2) >= 8 && cell(2) <= 16, qPrintable(counts.value(0, 2)));
        QVERIFY(cell(3) >= 1 && cell(3) <= 3);
        QVERIFY(cell(4) >= 2);
        QVERIFY(cell(5) >= 2);
        QVERIFY(cell(6) >= 3);
        QVERIFY(cell(7) >= 1);
        // Every template gets the same two printers, ordered by port.
        QCOMPARE(counts.value(0, 8), QStringLiteral("FRONT@127.0.0.1:9101 KITCHEN@127.0.0.1:9102"));
        QCOMPARE(counts.value(0, 9), QStringLiteral("t"));
        QCOMPARE(counts.value(0, 10), QStringLiteral("t"));
        // Applying a template also writes the new merchant id into the user's app metadata, which
        // newStore mirrors into the claims.
        QCOMPARE(sql(QStringLiteral("select raw_app_meta_data ->> 'merchant_id' from auth.users where id = $1"), {s.userId}), s.merchantId);

        // Every item of the template can be ordered with its default choices.
        const QString table = sql(QStringLiteral("select id from tables where merchant_id = $1 limit 1"), {s.merchantId});
        // Builds one line per item with the first min_selections options of each linked group,
        // defaults first and then by sort order. A group with minimum 1 contributes one option; a
        // group with minimum 0 contributes none.
        const QString lines = sql(QStringLiteral(
            "select jsonb_agg(jsonb_build_object('item_id', i.id, 'quantity', 1, 'modifiers', jsonb_build_array(jsonb_build_object("
            "  'option_ids', coalesce((select jsonb_agg(o.id) from item_modifier_groups l"
            "    join modifier_groups g on g.id = l.modifier_group_id"
            "    join lateral (select o.id from modifier_options o where o.group_id = g.id"
            "                  order by o.is_default desc, o.sort_order limit greatest(g.min_selections, 0)) o on true"
            "    where l.item_id = i.id), '[]'::jsonb)))))"
            " from items i where i.merchant_id = $1"),
                                  {s.merchantId});
        // Succeeds only if every item is available and every default choice passes group
        // validation.
        const QJsonObject order = rpc(s, QStringLiteral("merchant_create_order($1, $2, '')"), {table, lines});
        QVERIFY2(order.value(QStringLiteral("success")).toBool(), qPrintable(json(order)));

        const PgResult again = m_db->execAs(QStringLiteral("authenticated"), s.claims,
                                            QStringLiteral("select apply_merchant_template($1)"), {id});
        QVERIFY(!again.ok);
        // The function raises an error, so execAs sees a failed statement, rolls back and returns
        // its primary message.
        QCOMPARE(again.error, QStringLiteral("This account already has a store"));
    }

    // Embedded selections follow foreign keys; each pair the application embeds needs exactly one.
    void embeddingRelations_data()
    {
        // Each row names two tables and the single foreign-key column expected between them, in
        // either direction.
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("column");
        QTest::newRow("orders with order_items") << "order_items" << "orders" << "order_id";
        QTest::newRow("orders with tables") << "orders" << "tables" << "table_id";
        QTest::newRow("service_requests with tables") << "service_requests" << "tables" << "table_id";
        QTest::newRow("items with categories") << "items" << "categories" << "category_id";
        QTest::newRow("items with item_modifier_groups") << "item_modifier_groups" << "items" << "item_id";
        QTest::newRow("item_modifier_groups with modifier_groups") << "item_modifier_groups" << "modifier_groups" << "modifier_group_id";
        QTest::newRow("modifier_groups with modifier_options") << "modifier_options" << "modifier_groups" << "group_id";
    }

    void embeddingRelations()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, column);
        // Finds foreign keys in both directions between the pair; two keys would give "a,b" and
        // none an empty string, and either fails the comparison.
        QCOMPARE(sql(QStringLiteral(
                     "select string_agg(a.attname, ',') from pg_constraint c"
                     " join pg_attribute a on a.attrelid = c.conrelid and a.attnum = any(c.conkey)"
                     " where c.contype = 'f' and ((c.conrelid = ('public.' || $1)::regclass and c.confrelid = ('public.' || $2)::regclass)"
                     "    or (c.conrelid = ('public.' || $2)::regclass and c.confrelid = ('public.' || $1)::regclass))"),
                     {from, to}),
                 column);
    }

    // 500 draws must all differ and, after the KV prefix, use exactly 55 distinct characters.
    void tableTokensAreFresh()
    {
        // A single query draws all 500 tokens and joins them with commas.
        const QStringList tokens = sql(QStringLiteral("select string_agg(kivo_private.new_table_token(), ',') from generate_series(1, 500)"))
                                       .split(QLatin1Char(','));
        QCOMPARE(QSet<QString>(tokens.cbegin(), tokens.cend()).size(), 500);
        // Every alphabet character turns up; a biased or truncated draw would miss some.
        QSet<QChar> seen;
        for (const QString& t : tokens)
            for (QChar c : t.mid(2))
                seen.insert(c);
        QCOMPARE(seen.size(), 55);
    }

    // The free-text request type becomes a code: known aliases are mapped, hyphens and spaces
    // become underscores, letters become upper case, and an empty type becomes GENERAL_SERVICE.
    void serviceCalls_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("code");
        QTest::newRow("alias") << "water" << "REFILL_WATER";
        QTest::newRow("hyphenated") << "request-bill" << "REQUEST_BILL";
        QTest::newRow("unknown kept") << "dessert menu" << "DESSERT_MENU";
        QTest::newRow("empty is general") << "" << "GENERAL_SERVICE";
    }

    void serviceCalls()
    {
        QFETCH(QString, type);
        QFETCH(QString, code);

        const QJsonObject anon{{QStringLiteral("role"), QStringLiteral("anon")}};
        const QString call = QStringLiteral("select diner_call_service($1, $2)");
        // The second identical call must return the first request's id with duplicate set, rather
        // than opening another request.
        const QJsonObject first = m_db->execAs(QStringLiteral("anon"), anon, call, {m_ids.value(QStringLiteral("T_TOKEN1")), type}).object();
        const QJsonObject repeat = m_db->execAs(QStringLiteral("anon"), anon, call, {m_ids.value(QStringLiteral("T_TOKEN1")), type}).object();
        QCOMPARE(first.value(QStringLiteral("request_type_code")).toString(), code);
        QCOMPARE(repeat.value(QStringLiteral("id")).toString(), first.value(QStringLiteral("id")).toString());
        QCOMPARE(repeat.value(QStringLiteral("duplicate")).toBool(), true);
        // The request records table 1's number and stays PENDING.
        QCOMPARE(sql(QStringLiteral("select table_number || '/' || status from service_requests where id = $1"),
                     {first.value(QStringLiteral("id")).toString()}),
                 QStringLiteral("1/PENDING"));
    }

    // A diner order and a table reset must emit kivo_changes notifications, each scoped to store
    // T, covering the order, its lines, the session and the table.
    void changeFeed()
    {
        PgConnection listener(m_cluster.conninfo(QStringLiteral("kivo_test")));
        QVERIFY(listener.isOpen());
        // The listener is a separate connection, because notifications are delivered only after
        // the sending transaction commits.
        QVERIFY(listener.exec(QStringLiteral("listen kivo_changes")).ok);

        const QString soda = json(QJsonArray{QJsonObject{{QStringLiteral("item_id"), m_ids.value(QStringLiteral("T_SODA"))},
                                                         {QStringLiteral("quantity"), 1}}});
        const QJsonObject r = m_db->execAs(QStringLiteral("anon"), QJsonObject{{QStringLiteral("role"), QStringLiteral("anon")}},
                                           QStringLiteral("select diner_submit_order($1, $2)"),
                                           {m_ids.value(QStringLiteral("T_TOKEN1")), soda}).object();
        QVERIFY(r.value(QStringLiteral("success")).toBool());
        // The reset produces the session and table UPDATE entries and frees table 1.
        rpc(m_t, QStringLiteral("reset_table_full($1)"), {m_ids.value(QStringLiteral("T_TABLE1"))});

        QStringList seen;
        // Polls up to 50 times and stops early once six distinct entries have been seen.
        for (int i = 0; i < 50 && seen.size() < 6; ++i) {
            listener.exec(QStringLiteral("select 1")); // lets libpq read what arrived
            for (const QString& payload : listener.takeNotifications(QStringLiteral("kivo_changes"))) {
                const QJsonObject n = QJsonDocument::fromJson(payload.toUtf8()).object();
                // Each notification carries the merchant id, so listeners can filter by store.
                QCOMPARE(n.value(QStringLiteral("merchant_id")).toString(), m_t.merchantId);
                QString entry = n.value(QStringLiteral("table")).toString() + QLatin1Char(' ') + n.value(QStringLiteral("op")).toString();
                // Line notifications also say which order they belong to, told apart here from any
                // other order.
                if (n.contains(QStringLiteral("order_id")))
                    entry += n.value(QStringLiteral("order_id")).toString() == r.value(QStringLiteral("order_id")).toString()
                                 ? QStringLiteral(" of the order") : QStringLiteral(" of another order");
                // Repeats of the same kind are counted once.
                if (!seen.contains(entry))
                    seen << entry;
            }
        }
        // Sorting makes the comparison independent of arrival order.
        seen.sort();
        QCOMPARE(seen, (QStringList{QStringLiteral("order_items INSERT of the order"), QStringLiteral("orders INSERT"),
                                    QStringLiteral("orders UPDATE"), QStringLiteral("table_sessions INSERT"),
                                    QStringLiteral("table_sessions UPDATE"), QStringLiteral("tables UPDATE")}));
    }
};

// Runs the test class without creating a GUI application.
QTEST_GUILESS_MAIN(TestSqlFunctions)
#include "tst_sql_functions.moc"
