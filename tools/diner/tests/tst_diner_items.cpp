/*
 * Data-driven Qt tests for two functions. parseItemChoice turns text such as "Iced Tea:3" into an
 * ItemChoice. buildOrderItems resolves a list of ItemChoice against a menu JSON object and returns
 * either the order lines as a QJsonArray or a QString error. Each test reads its table columns
 * with QFETCH, in the same order its _data function added them.
 */
#include "DinerClient.h"

#include <QJsonDocument>
#include <QTest>

using namespace kivo::diner;

namespace {

// A menu as diner_get_menu answers it: a burger with a required doneness (default Medium) and optional extras.
QJsonObject menu()
{
    // The burger has two groups. The required "g-done" has o-medium as its default. The optional
    // "g-extra" also has a default (o-egg), and the rows below show that this default is not
    // applied. Iced Tea has an empty modifier_groups list, so its lines carry no "modifiers" key.
    return QJsonDocument::fromJson("{\"success\":true,\"items\":["
        "      {\"id\":\"i-burger\",\"default_name\":\"House Burger\",\"is_available\":true,\"modifier_groups\":["
        "        {\"id\":\"g-done\",\"name\":\"Cooked To\",\"is_required\":true,\"min_selections\":0,\"options\":["
        "          {\"id\":\"o-rare\",\"name\":\"Rare\",\"is_default\":false},{\"id\":\"o-medium\",\"name\":\"Medium\",\"is_default\":true}]},"
        "        {\"id\":\"g-extra\",\"name\":\"Add-ons\",\"is_required\":false,\"min_selections\":0,\"options\":["
        "          {\"id\":\"o-bacon\",\"name\":\"Bacon\",\"is_default\":false},{\"id\":\"o-egg\",\"name\":\"Egg\",\"is_default\":true}]}]},"
        "      {\"id\":\"i-tea\",\"default_name\":\"Iced Tea\",\"is_available\":true,\"modifier_groups\":[]}]}")
        .object();
}

} // namespace

class TestDinerItems : public QObject
{
    Q_OBJECT

private slots:
    // A quantity is split off only when the text after the last colon is a number. "Tea: Earl
    // Grey" stays a single name with quantity 1. The rows show 3 and 12 accepted, 0 and 1000
    // rejected, and whitespace-only text rejected.
    void parsesItemChoices_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("quantity");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "Iced Tea" << "Iced Tea" << 1 << true;
        QTest::newRow("quantity") << "Iced Tea:3" << "Iced Tea" << 3 << true;
        QTest::newRow("spaced quantity") << "Iced Tea : 12" << "Iced Tea" << 12 << true;
        QTest::newRow("colon inside the name") << "Tea: Earl Grey" << "Tea: Earl Grey" << 1 << true;
        // For rejected rows the name and quantity columns are placeholders, because
        // parsesItemChoices only reads them when valid is true.
        QTest::newRow("zero") << "Iced Tea:0" << "" << 0 << false;
        QTest::newRow("too many") << "Iced Tea:1000" << "" << 0 << false;
        QTest::newRow("empty") << "  " << "" << 0 << false;
    }

    void parsesItemChoices()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QFETCH(int, quantity);
        QFETCH(bool, valid);
        const auto parsed = parseItemChoice(text);
        // The variant holds an ItemChoice exactly when parsing succeeded, so this one comparison
        // covers both accepted and rejected rows.
        QCOMPARE(std::holds_alternative<ItemChoice>(parsed), valid);
        if (valid) {
            QCOMPARE(std::get<ItemChoice>(parsed).name, name);
            QCOMPARE(std::get<ItemChoice>(parsed).quantity, quantity);
        }
    }

    void buildsOrderLines_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("expected"); // compact JSON of the lines, or "error"
        // Item names match regardless of case, as "house burger" and "HOUSE BURGER" show. Option
        // names do too ("rare" selects o-rare). Each group contributes one modifiers entry in menu
        // order, and the optional group contributes nothing when none of its options was chosen.
        QTest::newRow("no choices: required group takes its default, optional stays empty")
            << "house burger" << QStringList{}
            << "[{\"item_id\":\"i-burger\",\"modifiers\":[{\"option_ids\":[\"o-medium\"]}],\"quantity\":1}]";
        QTest::newRow("chosen option replaces the default, extras by name")
            << "HOUSE BURGER" << QStringList{"rare", "Bacon"}
            << "[{\"item_id\":\"i-burger\",\"modifiers\":[{\"option_ids\":[\"o-rare\"]},{\"option_ids\":[\"o-bacon\"]}],\"quantity\":1}]";
        QTest::newRow("item without groups") << "Iced Tea" << QStringList{} << "[{\"item_id\":\"i-tea\",\"quantity\":1}]";
        QTest::newRow("unknown item") << "Milkshake" << QStringList{} << "error";
        QTest::newRow("unknown option") << "House Burger" << QStringList{"Cheese"} << "error";
        // Options are looked up only within the chosen item's groups. Bacon exists on the menu,
        // but Iced Tea has no group offering it.
        QTest::newRow("option of another item") << "Iced Tea" << QStringList{"Bacon"} << "error";
    }

    void buildsOrderLines()
    {
        QFETCH(QString, item);
        QFETCH(QStringList, options);
        QFETCH(QString, expected);
        // Every row builds a single choice with quantity 1, which is why each expected line ends
        // in "quantity":1.
        const auto built = buildOrderItems(menu(), {ItemChoice{item, 1, options}});
        if (expected == QStringLiteral("error")) {
            QVERIFY(std::holds_alternative<QString>(built));
            return;
        }
        const auto *why = std::get_if<QString>(&built);
        // When the variant holds an error string, that text becomes the failure message; otherwise
        // the message is empty.
        QVERIFY2(!why, why ? qPrintable(*why) : "");
        // QJsonObject stores keys in sorted order. That is why the compact text always lists
        // item_id, modifiers and quantity in that order, and the expected strings must be written
        // the same way.
        QCOMPARE(QString::fromUtf8(QJsonDocument(std::get<QJsonArray>(built)).toJson(QJsonDocument::Compact)), expected);
    }
};

// Runs the tests under a QCoreApplication, so no display or GUI platform is needed.
QTEST_GUILESS_MAIN(TestDinerItems)
#include "tst_diner_items.moc"
