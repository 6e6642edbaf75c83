/*
 * Table-driven QTest checks for the order rules and their QML adapter. Each `_data` slot adds
 * columns and rows, and the matching slot fetches one row at a time, builds JSON records from the
 * fixture text and compares each field of the result. Most cases call the kivo::orders functions
 * directly. secondaryActionAndClosedGuard and qmlFacadeSpeaksMaps also go through OrderRulesQml,
 * so the map-based results are checked as well.
 */
#include "OrderRules.h"
#include "OrderRulesQml.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <kivo/Iso8601.h>

using namespace kivo;
using namespace kivo::orders;

namespace {
// Fixtures are written with single quotes, which read better in C++ text.
QString q(const char *text)
{
    // Every single quote becomes a double quote, so a fixture cannot hold a literal apostrophe
    // inside a string value.
    return QString::fromUtf8(text).replace(u'\'', u'"');
}

QJsonObject object(const QString &json)
{
    // Text that does not parse gives a null document whose object() is empty, so a broken fixture
    // shows up as a mismatched field rather than a crash.
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

QJsonArray array(const QString &json)
{
    // Same as object(), for top-level arrays; unparsable text yields an empty array.
    return QJsonDocument::fromJson(json.toUtf8()).array();
}
} // namespace

class TestOrderRules : public QObject
{
    Q_OBJECT

private slots:
    void primaryAction_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("labelKey");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("tone");

        // Closed orders show their status as a disabled, muted button with no action.
        QTest::newRow("cancelled, paid") << q("{'status':'CANCELLED','paid':true}") << "orders.status_cancelled"
                                         << ""
                                         << "none" << false << "muted";
        QTest::newRow("completed, paid") << q("{'status':'COMPLETED','paid':true}") << "orders.status_completed"
                                         << ""
                                         << "none" << false << "muted";
        // A completed but unpaid order still offers checkout, so a closed status alone does not
        // disable the primary action.
        QTest::newRow("completed, unpaid") << q("{'status':'COMPLETED','paid':false}") << "orders.action_pay"
                                           << ""
                                           << "checkout" << true << "success";
        // A paid confirmed order still leads to checkout, under the combined complete-and-pay
        // label.
        QTest::newRow("confirmed, paid") << q("{'status':'CONFIRMED','paid':true}") << "orders.action_complete_pay"
                                         << ""
                                         << "checkout" << true << "success";
        QTest::newRow("pending") << q("{'status':'PENDING'}") << "orders.action_confirm"
                                 << ""
                                 << "confirm" << true << "success";
        // The status is trimmed and upper-cased first, so ' pending ' acts like PENDING.
        QTest::newRow("lower-case pending, padded") << q("{'status':' pending '}") << "orders.action_confirm"
                                                    << ""
                                                    << "confirm" << true << "success";
        // An unknown status gives no message key: the upper-cased status itself is the label, and
        // the button stays enabled but does nothing.
        QTest::newRow("unknown status") << q("{'status':'ready'}") << ""
                                        << "READY"
                                        << "none" << true << "success";
        // A record without any status shows a dash as its label.
        QTest::newRow("no status") << q("{}") << ""
                                   << "\u2014"
                                   << "none" << true << "success";
    }
    void primaryAction()
    {
        QFETCH(QString, order);
        QFETCH(QString, labelKey);
        QFETCH(QString, label);
        QFETCH(QString, action);
        QFETCH(bool, enabled);
        QFETCH(QString, tone);
        const OrderAction result = orders::primaryAction(QJsonDocument::fromJson(order.toUtf8()).object());
        QCOMPARE(result.labelKey, labelKey);
        QCOMPARE(result.label, label);
        QCOMPARE(actionName(result.kind), action);
        QCOMPARE(result.enabled, enabled);
        QCOMPARE(result.tone, tone);
    }

    void secondaryActionAndClosedGuard_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("labelKey");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("closed");

        // Completed counts as closed even when unpaid, so there is no secondary action and
        // editRefusal returns the warning key.
        QTest::newRow("completed") << q("{'status':'COMPLETED','paid':false}") << ""
                                   << "" << true;
        // Closed-status matching ignores case, as cancelled in lower case shows.
        QTest::newRow("cancelled, lower case") << q("{'status':'cancelled'}") << ""
                                               << "" << true;
        // Open orders get a secondary action: a paid one completes the order, an unpaid one
        // proceeds to payment through checkout.
        QTest::newRow("confirmed, paid") << q("{'status':'CONFIRMED','paid':true}") << "orders.action_complete_order"
                                         << "complete" << false;
        QTest::newRow("pending, unpaid") << q("{'status':'PENDING','paid':false}") << "orders.action_proceed_payment"
                                         << "checkout" << false;
    }
    void secondaryActionAndClosedGuard()
    {
        QFETCH(QString, order);
        QFETCH(QString, labelKey);
        QFETCH(QString, action);
        QFETCH(bool, closed);
        const QJsonObject record = QJsonDocument::fromJson(order.toUtf8()).object();
        const auto secondary = secondaryAction(record);
        // An empty expected key means no secondary action is expected, so has_value must match it.
        QCOMPARE(secondary.has_value(), !labelKey.isEmpty());
        if (secondary) {
            QCOMPARE(secondary->labelKey, labelKey);
            QCOMPARE(actionName(secondary->kind), action);
        }
        QCOMPARE(isClosed(record), closed);
        // The QML adapter is built directly, outside any engine, so its editRefusal can be checked
        // against isClosed for the same record.
        OrderRulesQml rules;
        QCOMPARE(
            rules.editRefusal(record.toVariantMap()), closed ? QStringLiteral("order_detail.cannot_edit") : QString());
    }

    void lineAndRoundFields_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<int>("round");
        QTest::addColumn<int>("lastPrinted");

        // An empty record gives the defaults: not cancelled, round 1, last printed round 0.
        QTest::newRow("bare") << "{}" << false << 1 << 0;
        QTest::newRow("lower-case cancelled") << q("{'preparation_status':'cancelled'}") << true << 1 << 0;
        // Numeric text is parsed, so '3' reads as round 3 and '2' as last printed round 2.
        QTest::newRow("numeric text") << q("{'submission_round':'3','last_printed_round':'2'}") << false << 3 << 2;
        // Text that is not a number falls back to round 1, and null to last printed round 0.
        QTest::newRow("non-numeric") << q("{'submission_round':'two','last_printed_round':null}") << false << 1 << 0;
        QTest::newRow("numbers") << q("{'preparation_status':'READY','submission_round':2,'last_printed_round':4}")
                                 << false << 2 << 4;
    }
    void lineAndRoundFields()
    {
        QFETCH(QString, record);
        QFETCH(bool, cancelled);
        QFETCH(int, round);
        QFETCH(int, lastPrinted);
        const QJsonObject row = QJsonDocument::fromJson(record.toUtf8()).object();
        QCOMPARE(isLineCancelled(row), cancelled);
        QCOMPARE(submissionRound(row), round);
        QCOMPARE(lastPrintedRound(row), lastPrinted);
    }

    void roundsGroup_data()
    {
        QTest::addColumn<bool>("newestFirst");
        QTest::addColumn<QString>("expected"); // rounds and line ids, e.g. "1:a,c 2:b"
        QTest::addColumn<QStringList>("times");

        // Round 1 collects a, c and d in their given order, and its time is the latest among them,
        // d's creation time; round 2 holds only b.
        QTest::newRow("lowest round first, lines as given")
            << false << "1:a,c,d 2:b" << QStringList { "2026-01-01T10:20:00.000Z", "2026-01-01T10:30:00.000Z" };
        // Reversed: round 2 comes first, and within round 1 the lines run d, c, a; each group
        // keeps its own time.
        QTest::newRow("newest round first, newest line first")
            << true << "2:b 1:d,c,a" << QStringList { "2026-01-01T10:30:00.000Z", "2026-01-01T10:20:00.000Z" };
    }
    void roundsGroup()
    {
        QFETCH(bool, newestFirst);
        QFETCH(QString, expected);
        QFETCH(QStringList, times);
        // Round 1 holds a line without a round and one with a non-numeric round; "d" has only created_at.
        const QJsonArray lines = array(q("[ {'id':'a','submission_round':1,'submitted_at':'2026-01-01T10:00:00.000Z'}, "
                                         "{'id':'b','submission_round':2,'submitted_at':'2026-01-01T10:30:00.000Z'}, "
                                         "{'id':'c','submitted_at':'2026-01-01T10:10:00.000Z'}, "
                                         "{'id':'d','submission_round':'x','created_at':'2026-01-01T10:20:00.000Z'}]"));
        QStringList shown;
        QStringList groupTimes;
        for (const RoundGroup &group : groupByRound(lines, newestFirst)) {
            QStringList ids;
            for (const QJsonObject &line : group.lines)
                ids.append(line.value("id").toString());
            shown.append(QString::number(group.round) + u':' + ids.join(u','));
            // Group times are compared as formatted text, so the expected strings must match
            // iso8601::format output exactly.
            groupTimes.append(iso8601::format(group.time));
        }
        QCOMPARE(shown.join(u' '), expected);
        QCOMPARE(groupTimes, times);
    }

    void taxLines_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("definitions");
        QTest::addColumn<double>("base");
        QTest::addColumn<bool>("useStored");
        QTest::addColumn<QStringList>("expected"); // "label=amount"

        // With base 200: VAT's 0.08 is a fraction, so 8 % gives 16.00; City's value 1 is 1 % and
        // gives 2.00 despite its lower-case type; the unnamed 10 % entry takes the fallback name
        // and gives 20.00; the fixed Bag adds 0.50 whatever the base.
        const QString defs
            = q("[{'name':'VAT','type':'PERCENTAGE','value':0.08}, {'name':'City','type':'percentage','value':1}, "
                "{'type':'PERCENTAGE','value':10}, {'name':'Bag','type':'FIXED','value':0.5}]");
        QTest::newRow("definitions: fraction, one percent, unnamed, fixed")
            << QStringLiteral("{}") << defs << 200.0 << false
            << QStringList { "VAT (8%)=16.00", "City (1%)=2.00", "Tax (10%)=20.00", "Bag=0.50" };
        // A zero base yields no lines at all, not even the fixed Bag entry.
        QTest::newRow("zero base gives none") << QStringLiteral("{}") << defs << 0.0 << false << QStringList {};
        // The stored entry's own amount 1.25 is shown; here it also equals 5 % of 25.
        QTest::newRow("stored details win when asked for")
            << q("{'tax_details':[{'name':'GST','type':'PERCENTAGE','value':5,'amount':1.25}]}") << defs << 25.0 << true
            << QStringList { "GST (5%)=1.25" };
        // Without useStored the definitions apply: 8 % of 10 is 0.80, and the stored GST line is
        // not shown.
        QTest::newRow("stored details ignored when not asked for")
            << q("{'tax_details':[{'name':'GST','type':'PERCENTAGE','value':5,'amount':1.25}]}")
            << q("[{'name':'VAT','type':'PERCENTAGE','value':8}]") << 10.0 << false << QStringList { "VAT (8%)=0.80" };
        // An empty tax_details list counts as absent, so the definition applies: 8.25 % of 100 is
        // 8.25, and the label keeps both decimals.
        QTest::newRow("empty stored list falls back")
            << q("{'tax_details':[]}") << q("[{'name':'VAT','type':'PERCENTAGE','value':8.25}]") << 100.0 << true
            << QStringList { "VAT (8.25%)=8.25" };
        // No definitions and no stored details give an empty list.
        QTest::newRow("no definitions") << QStringLiteral("{}") << QStringLiteral("[]") << 50.0 << false
                                        << QStringList {};
    }
    void taxLines()
    {
        QFETCH(QString, order);
        QFETCH(QString, definitions);
        QFETCH(double, base);
        QFETCH(bool, useStored);
        QFETCH(QStringList, expected);
        QStringList shown;
        // Amounts are printed with two decimals only for the comparison; each line holds the
        // unrounded product.
        for (const TaxLine &line : orders::taxLines(QJsonDocument::fromJson(order.toUtf8()).object(),
                 QJsonDocument::fromJson(definitions.toUtf8()).array(), base, useStored))
            shown.append(line.label(QStringLiteral("Tax")) + u'=' + QString::number(line.amount, 'f', 2));
        QCOMPARE(shown, expected);
    }

    void amountsAreNotRoundedBeforeDisplay()
    {
        // 10.05 × 0.07 = 0.7035 must come back as it is, not as 0.70.
        const auto lines
            = orders::taxLines({}, array(q("[{'name':'VAT','type':'PERCENTAGE','value':0.07}]")), 10.05, false);
        QCOMPARE(lines.size(), 1);
        // A fuzzy compare is used because the product is a floating-point value.
        QVERIFY(qFuzzyCompare(lines.first().amount, 0.7035));
    }

    void money_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("expected");
        // Two decimals and no grouping: 1234.5 reads $1234.50.
        QTest::newRow("thousands, no separator") << 1234.5 << "$"
                                                 << "$1234.50";
        // 0.7035 is rounded to 0.70 only here, at formatting.
        QTest::newRow("euro") << 0.7035 << "\u20AC"
                              << "\u20AC0.70";
        QTest::newRow("zero") << 0.0 << "\u00A5"
                              << "\u00A50.00";
    }
    void money()
    {
        QFETCH(double, amount);
        QFETCH(QString, symbol);
        QFETCH(QString, expected);
        QCOMPARE(orders::money(amount, symbol), expected);
    }

    void qmlFacadeSpeaksMaps()
    {
        OrderRulesQml rules;
        const QVariantMap action = rules.primaryAction(object(q("{'status':'pending'}")).toVariantMap());
        QCOMPARE(action.value("action").toString(), QStringLiteral("confirm"));
        QVERIFY(rules.secondaryAction(object(q("{'status':'COMPLETED'}")).toVariantMap()).isEmpty());
        // A line without any time gives a group whose time is empty text.
        const QVariantList groups = rules.roundGroups(array(q("[{'id':'x','submission_round':2}]")).toVariantList());
        QCOMPARE(groups.size(), 1);
        QCOMPARE(groups.first().toMap().value("round").toInt(), 2);
        QCOMPARE(groups.first().toMap().value("time").toString(), QString());
        // The fraction 0.08 is reported as percent 8, and the unnamed entry's label uses the
        // fallback name.
        const QVariantList taxes
            = rules.taxLines({}, array(q("[{'type':'PERCENTAGE','value':0.08}]")).toVariantList(), 50, false);
        QCOMPARE(taxes.first().toMap().value("label").toString(), QStringLiteral("Tax (8%)"));
        QCOMPARE(taxes.first().toMap().value("percent").toDouble(), 8.0);
        QCOMPARE(rules.money(3, QStringLiteral("\u00A3")), QStringLiteral("\u00A33.00"));
        // The route is the checkout path followed by the raw id.
        QCOMPARE(rules.checkoutRoute(QStringLiteral("o-1")), QStringLiteral("/checkout/o-1"));
    }
};

QTEST_GUILESS_MAIN(TestOrderRules)
#include "tst_order_rules.moc"
