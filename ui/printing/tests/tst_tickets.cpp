/*
 * Checks the ticket builders, the two printing coroutines and printRaw against a
 * ScriptedHostBridge, which records each host command with its arguments and can be scripted to
 * fail. Byte-level tests compare whole tickets, using visible() to turn control bytes into markers
 * so that data rows and failure messages stay readable. Printer tests run the coroutines to
 * completion with run() and then inspect host.calls(). Builder tests call buildKitchenTicket and
 * buildReceipt directly with the fixed time string "T", so no clock is involved. initTestCase pins
 * the default locale before any test runs.
 */
#include "PrintDispatcher.h"
#include "ScriptedHostBridge.h"
#include "TicketPrinter.h"

#include <kivo/Clock.h>

#include <QCoroTask>
#include <QJsonDocument>
#include <QTest>

using namespace kivo;
using namespace kivo::printing;

namespace {

// Malformed JSON gives an empty object, not an error, so a typo in a fixture shows up as missing
// fields.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Makes control bytes readable in a failure message.
QString visible(QString text)
{
    // The data rows of kitchenRounds and receiptTotals write their expected bytes with these same
    // markers, so both sides must go through this function before comparing.
    return text.replace(QChar(0x1b), QStringLiteral("<ESC>")).replace(QChar(0x1d), QStringLiteral("<GS>")).replace(QChar(0), QStringLiteral("<0>"));
}

template <typename T>
T run(QCoro::Task<T> task)
{
    // Blocks in a local event loop until the task finishes, which lets slots use coroutine results
    // synchronously.
    return QCoro::waitFor(std::move(task));
}

// The port and character set differ from the defaults (9100, UTF-8) so the test can show they are
// passed through to the host unchanged.
const QJsonObject kNetworkPrinter = json("{\"name\":\"Hot line\",\"connection_type\":\"NETWORK\",\"ip_address\":\"127.0.0.1\","
                                         "\"port\":\"9101\",\"character_set\":\"GBK\"}");

} // namespace

class TicketsTest : public QObject
{
    Q_OBJECT

private slots:
    // Sets the locale that formatPrintTime uses, so time strings do not depend on the machine
    // running the tests.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void settingsTestPrintIsByteExact()
    {
        testing::ScriptedHostBridge host;
        auto clock = std::make_shared<ManualClock>();
        const QJsonObject order = json("{\"table_number\":\"TEST\",\"order_number\":\"TEST-123\",\"order_items\":"
                                       "[{\"item_name\":\"Test Item\",\"quantity\":1,\"submission_round\":1}]}");
        // The environment carries the ManualClock and no lookup, so every printer field comes from
        // kNetworkPrinter.
        const PrintResult result = run(printKitchenTicket(order, {std::nullopt, std::nullopt, kNetworkPrinter}, {clock, {}}));
        QVERIFY(result.success);
        QCOMPARE(host.calls().size(), 1);
        const QJsonObject args = host.calls().first().second;
        QCOMPARE(host.calls().first().first, QStringLiteral("print_to_network"));
        QCOMPARE(args.value(QStringLiteral("ip")).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(args.value(QStringLiteral("port")).toString(), QStringLiteral("9101"));
        QCOMPARE(args.value(QStringLiteral("encoding")).toString(), QStringLiteral("GBK"));

        // Built from separate pieces so each header and round line can be read on its own. "Order:
        // #TEST-123" shows that a two-part order number is kept whole. The time is rebuilt from
        // the same clock instead of being hard-coded.
        const QString expected = QStringLiteral("\x1b@") + QStringLiteral("\x1b" "a\x01") + QStringLiteral("\x1d!\x11")
            + QStringLiteral("\x1b" "E\x01") + QStringLiteral("TABLE # TEST\n") + QStringLiteral("\x1d!") + QChar(0)
            + QStringLiteral("\x1b" "E") + QChar(0) + QStringLiteral("Printer: Hot line\n")
            + QStringLiteral("Order: #TEST-123\n") + QStringLiteral("Time: ") + formatPrintTime(clock->wallNow())
            + QLatin1Char('\n') + QString(48, QLatin1Char('-')) + QStringLiteral("\n\n") + QStringLiteral("\x1b" "a")
            + QChar(0) + QStringLiteral("\x1b" "E\x01") + QStringLiteral("[ ROUND 1 ]\n") + QStringLiteral("\x1b" "E")
            + QChar(0) + QStringLiteral("1 x Test Item\n") + QStringLiteral("\n") + QString(48, QLatin1Char('-'))
            + QStringLiteral("\n\n\n\n") + QStringLiteral("\x1dV") + QChar(0);
        const QString actual = args.value(QStringLiteral("content")).toString();
        QVERIFY2(actual == expected, qPrintable(visible(actual) + QStringLiteral("\n---- expected\n") + visible(expected)));
    }

    void kitchenRounds_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("groups");   // JSON array, or empty for none
        QTest::addColumn<double>("targetRound"); // 0 for none
        QTest::addColumn<QString>("body");     // the ticket between the header and the closing separator

        // The items arrive in round order 3, 1, 2, and the round-2 item gives its round as the
        // string "2", so the test covers both sorting and string-to-number conversion.
        const char *rounds312 = "{\"table_number\":5,\"order_number\":\"a-b-0042\",\"order_items\":["
                                "{\"item_name\":\"Soup\",\"quantity\":1,\"submission_round\":3},"
                                "{\"item_name\":\"Rice\",\"quantity\":2,\"submission_round\":1,"
                                "\"selected_modifiers\":[{\"name\":\"Large\"}],\"special_instructions\":\"no onion\"},"
                                "{\"item_name\":\"Tea\",\"quantity\":1,\"submission_round\":\"2\",\"preparation_status\":\"cancelled\","
                                "\"selected_modifiers\":[{\"name\":\"Iced\"}],\"special_instructions\":\"hot\"}]}";
        const QString round = QStringLiteral("<ESC>a<0><ESC>E\x01[ ROUND %1 ]\n<ESC>E<0>");
        // Tea is cancelled, so round 2 still prints its header but has an empty body. Its modifier
        // and note are also left out, while Rice's modifier and bold note are printed.
        QTest::newRow("rounds 3, 1, 2 in order; cancelled line left out")
            << rounds312 << QString() << 0.0
            << round.arg(1) + QStringLiteral("2 x Rice\n  + Large\n<ESC>E\x01  NOTE: no onion\n<ESC>E<0>\n")
                   + round.arg(2) + QStringLiteral("\n") + round.arg(3) + QStringLiteral("1 x Soup\n\n");
        // With a target round of 3, only Soup's round is printed, and rounds 1 and 2 are skipped
        // entirely.
        QTest::newRow("target round") << rounds312 << QString() << 3.0 << round.arg(3) + QStringLiteral("1 x Soup\n\n");
        // An empty submission_round string is put into round 1.
        QTest::newRow("missing round counts as 1")
            << "{\"order_items\":[{\"item_name\":\"Dumplings\",\"quantity\":6,\"submission_round\":\"\"}]}" << QString() << 0.0
            << round.arg(1) + QStringLiteral("6 x Dumplings\n\n");
        // When grouped items are given they replace order_items: only the round-4 Cake prints,
        // even though the order holds rounds 1 to 3.
        QTest::newRow("grouped items win")
            << rounds312 << "[{\"round\":4,\"items\":[{\"item_name\":\"Cake\",\"quantity\":1}]}]" << 0.0
            << round.arg(4) + QStringLiteral("1 x Cake\n\n");
    }

    void kitchenRounds()
    {
        QFETCH(QString, order);
        QFETCH(QString, groups);
        QFETCH(double, targetRound);
        QFETCH(QString, body);
        KitchenTicketOptions options;
        if (!groups.isEmpty())
            options.groupedItems = QJsonDocument::fromJson(groups.toUtf8()).array();
        // A target of 0 in the table means the option is left unset, not set to round 0.
        if (targetRound != 0)
            options.targetRound = targetRound;
        const auto ticket = buildKitchenTicket(QJsonDocument::fromJson(order.toUtf8()).object(), options,
                                               QStringLiteral("Kitchen"), QStringLiteral("T"));
        QVERIFY(ticket);
        const QString separator(48, QLatin1Char('-'));
        const QString text = visible(*ticket);
        // Takes the text after the first separator and its blank line, up to the last separator.
        // This removes the header and the closing feed and cut, so each row lists only the round
        // blocks.
        const qsizetype start = text.indexOf(separator + QStringLiteral("\n\n")) + separator.size() + 2;
        const qsizetype end = text.lastIndexOf(separator);
        QCOMPARE(text.mid(start, end - start), body);
    }

    void noMatchingRoundPrintsNothing()
    {
        testing::ScriptedHostBridge host;
        // The order has only round 1 and the target is 2, so nothing matches.
        KitchenTicketOptions options{std::nullopt, 2.0, kNetworkPrinter};
        const QJsonObject order = json("{\"order_items\":[{\"item_name\":\"Soup\",\"quantity\":1,\"submission_round\":1}]}");
        // Succeeds with zero host calls, which shows an empty ticket is not an error.
        QVERIFY(run(printKitchenTicket(order, options)).success);
        QVERIFY(host.calls().isEmpty());
    }

    void kitchenTarget_data()
    {
        QTest::addColumn<QString>("printer");
        QTest::addColumn<QString>("legacyIp");
        QTest::addColumn<QString>("command"); // empty: nothing sent
        QTest::addColumn<QString>("error");
        // A name alone is not enough: a NETWORK printer (the default type) with no address fails
        // before any ticket is built.
        QTest::newRow("no address") << "{\"name\":\"K\"}" << "" << "" << "Printer IP not configured";
        // The address comes only from the environment's printer_ip lookup. The lookup returns
        // empty for printer_name, so the station falls back to "Kitchen", which is checked below.
        QTest::newRow("legacy address") << "{}" << "10.0.0.9" << "print_to_network" << "";
        QTest::newRow("USB without name") << "{\"connection_type\":\"USB\"}" << "" << "" << "USB printer not selected";
        QTest::newRow("USB") << "{\"connection_type\":\"USB\",\"usb_system_name\":\"EPSON TM-T20\"}" << "" << "print_to_usb" << "";
    }

    void kitchenTarget()
    {
        QFETCH(QString, printer);
        QFETCH(QString, legacyIp);
        QFETCH(QString, command);
        QFETCH(QString, error);
        testing::ScriptedHostBridge host;
        TicketEnvironment environment;
        environment.legacyKey = [&](const QString &key) {
            return key == QStringLiteral("printer_ip") ? legacyIp : QString();
        };
        const QJsonObject order = json("{\"order_items\":[{\"item_name\":\"Soup\",\"quantity\":1}]}");
        // The kitchen path logs each configuration failure with the "Kitchen print: " prefix, so
        // the expected warning must be registered before the call or the test fails on it.
        if (!error.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Kitchen print: ") + error));
        const PrintResult result = run(printKitchenTicket(
            order, {std::nullopt, std::nullopt, QJsonDocument::fromJson(printer.toUtf8()).object()}, environment));
        QCOMPARE(result.error, error);
        QCOMPARE(result.success, error.isEmpty());
        QCOMPARE(host.calls().size(), command.isEmpty() ? 0 : 1);
        if (!command.isEmpty()) {
            QCOMPARE(host.calls().first().first, command);
            // None of the printer rows sets a character_set, so the default must reach the host.
            QCOMPARE(host.calls().first().second.value(QStringLiteral("encoding")).toString(), QStringLiteral("UTF-8"));
        }
        if (!legacyIp.isEmpty()) {
            QCOMPARE(host.calls().first().second.value(QStringLiteral("ip")).toString(), legacyIp);
            QVERIFY(host.calls().first().second.value(QStringLiteral("content")).toString().contains(QStringLiteral("Printer: Kitchen\n")));
        }
    }

    void receiptTotals()
    {
        const QJsonObject order = json(
            "{\"table_number\":\"12\",\"order_number\":\"ORD-20260101-0042\",\"total_amount\":61.5,\"order_items\":["
            "{\"item_name\":\"Noodles\",\"quantity\":2,\"line_total\":24,\"selected_modifiers\":[{\"name\":\"Spicy\"}],"
            "\"special_instructions\":\"extra chili\"},"
            "{\"item_name\":\"Tea\",\"quantity\":1,\"line_total\":3,\"preparation_status\":\"CANCELLED\"},"
            "{\"item_name\":\"Bun\",\"quantity\":1}]}");
        ReceiptOptions options;
        options.printer = kNetworkPrinter;
        options.merchant = json("{\"name\":\"Golden Wok\",\"address\":\"1 Main St\",\"phone\":\"555-0100\",\"taxes\":["
                                "{\"name\":\"GST\",\"type\":\"PERCENTAGE\",\"value\":0.08},"
                                "{\"name\":\"City\",\"type\":\"PERCENTAGE\",\"value\":\"8\"},"
                                "{\"name\":\"\",\"type\":\"FIXED\",\"value\":1.25}]}");
        options.paymentMethod = QStringLiteral("CASH");
        options.currencySymbol = QStringLiteral("€");
        // The stated subtotal of 50 is used for the Subtotal line and as the base for percentage
        // taxes. GST's value 0.08 and City's value "8" both print as €4.00, and each label keeps
        // the raw value, as in "(0.08%)". The unnamed FIXED tax prints as "Tax: €1.25". Discount 0
        // prints no line.
        options.subtotal = 50;
        // Not printed: when the merchant lists taxes, those lines replace the given tax.
        options.tax = 4;
        options.discount = 0;
        options.tipAmount = 2.5;
        const QString receipt = visible(buildReceipt(order, options, QStringLiteral("T")));
        // TOTAL shows the order's total_amount of 61.50 as given, not the sum of the printed
        // lines. The cancelled Tea is left out. The long order number is cut to "#0042".
        const QString expected = QStringLiteral(
            "<ESC>@<ESC>a\x01<GS>!\x11<ESC>E\x01Golden Wok\n<GS>!<0><ESC>E<0>1 Main St\nTel: 555-0100\n%1\n"
            "<ESC>a\x01<ESC>E\x01OFFICIAL RECEIPT\n<ESC>E<0><ESC>a<0>Table: 12\nOrder: #0042\nDate: T\n%1\n\n"
            "<ESC>a<0><ESC>E\x01Noodles<ESC>E<0>\n<ESC>a\x02" "2 x €24.00\n<ESC>a<0>  + Spicy\n  Note: extra chili\n"
            "<ESC>a<0><ESC>E\x01" "Bun<ESC>E<0>\n<ESC>a\x02" "1 x €NaN\n<ESC>a<0>"
            "\n%1\n<ESC>a\x02Subtotal: €50.00\nGST (0.08%): €4.00\nCity (8%): €4.00\nTax: €1.25\nTip: €2.50\n"
            "<ESC>E\x01TOTAL: €61.50\n<ESC>E<0>\nPaid via: CASH\n\n<ESC>a\x01Thank you for your visit!\nPlease come again.\n"
            "\n\n\n<GS>V<0>")
                                     .arg(QString(48, QLatin1Char('-')));
        QVERIFY2(receipt == expected, qPrintable(receipt + QStringLiteral("\n---- expected\n") + expected));
    }

    void receiptWithoutStoreTaxesUsesTheGivenTax()
    {
        ReceiptOptions options;
        options.tax = 3.2;
        options.discount = 1.5;
        // With no subtotal option, the Subtotal line takes total_amount (40). The discount prints
        // negated, and the currency symbol defaults to "$".
        const QString receipt = buildReceipt(json("{\"total_amount\":40}"), options, QStringLiteral("T"));
        QVERIFY(receipt.contains(QStringLiteral("Subtotal: $40.00\nDiscount: -$1.50\nTax: $3.20\n")));
        // Tip and payment lines appear only when those options are set.
        QVERIFY(!receipt.contains(QStringLiteral("Tip")));
        QVERIFY(!receipt.contains(QStringLiteral("Paid via")));
    }

    void displayOrderNumbers_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("shown");
        // Three hyphen-separated parts with a short last part show just that part.
        QTest::newRow("three parts, short tail") << "ORD-20260101-0042" << "0042";
        QTest::newRow("two parts") << "TEST-123" << "TEST-123";
        // Without hyphens, the rows show the last eight characters upper-cased.
        QTest::newRow("no hyphens") << "abcdef123456" << "EF123456";
        // A last part longer than eight characters is cut to its final eight and upper-cased.
        QTest::newRow("three parts, long tail") << "a-b-abcdefghij" << "CDEFGHIJ";
    }

    void displayOrderNumbers()
    {
        QFETCH(QString, number);
        QFETCH(QString, shown);
        QCOMPARE(displayOrderNumber(number), shown);
    }

    void dispatcher_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("hostFailure"); // empty: the host prints
        QTest::addColumn<QString>("expectedArgs");
        QTest::newRow("network defaults")
            << "{\"ip_address\":\"192.168.1.50\"}" << "print_to_network" << ""
            << "{\"ip\":\"192.168.1.50\",\"port\":\"9100\",\"content\":\"T\",\"encoding\":\"UTF-8\"}";
        // Accepts "ip" in place of "ip_address" and turns a numeric port into the string "9101" in
        // the host arguments.
        QTest::newRow("numeric port and ip key")
            << "{\"connection_type\":\"NETWORK\",\"ip\":\"10.0.0.2\",\"port\":9101,\"character_set\":\"Big5\"}" << "print_to_network" << ""
            << "{\"ip\":\"10.0.0.2\",\"port\":\"9101\",\"content\":\"T\",\"encoding\":\"Big5\"}";
        // An empty character_set still sends UTF-8, and a USB target sends printerName instead of
        // ip and port.
        QTest::newRow("USB")
            << "{\"connection_type\":\"USB\",\"usb_system_name\":\"POS-80\",\"character_set\":\"\"}" << "print_to_usb" << ""
            << "{\"printerName\":\"POS-80\",\"content\":\"T\",\"encoding\":\"UTF-8\"}";
        // A USB connection with an empty system name is still sent, but as a network print with an
        // empty ip and the default port. The host's error text becomes the result's error.
        QTest::newRow("USB without system name fails with the host's text")
            << "{\"connection_type\":\"USB\",\"usb_system_name\":\"\"}" << "print_to_network" << "Invalid address: :9100"
            << "{\"ip\":\"\",\"port\":\"9100\",\"content\":\"T\",\"encoding\":\"UTF-8\"}";
        QTest::newRow("network failure is a failure")
            << "{\"ip_address\":\"127.0.0.1\",\"port\":\"9\"}" << "print_to_network" << "Connection failed: Connection refused"
            << "{\"ip\":\"127.0.0.1\",\"port\":\"9\",\"content\":\"T\",\"encoding\":\"UTF-8\"}";
    }

    void dispatcher()
    {
        QFETCH(QString, connection);
        QFETCH(QString, command);
        QFETCH(QString, hostFailure);
        QFETCH(QString, expectedArgs);
        testing::ScriptedHostBridge host;
        if (!hostFailure.isEmpty()) {
            // Only scripted commands fail. The warning text is expected with quotes because
            // printRaw logs the error as a QString.
            host.script(command, HostReply::failure(hostFailure));
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Print failed: \"") + hostFailure + QLatin1Char('"')));
        }
        const PrintResult result = run(printRaw(QJsonDocument::fromJson(connection.toUtf8()).object(), QStringLiteral("T")));
        QCOMPARE(result.success, hostFailure.isEmpty());
        QCOMPARE(result.error, hostFailure);
        QCOMPARE(host.calls().size(), 1);
        QCOMPARE(host.calls().first().first, command);
        // Compares the whole argument object, so an extra or missing key fails the row.
        QCOMPARE(host.calls().first().second, QJsonDocument::fromJson(expectedArgs.toUtf8()).object());
    }

    void systemPrintersNeverFail()
    {
        testing::ScriptedHostBridge host;
        // A host failure yields an empty array instead of an error result.
        host.script(QStringLiteral("get_printer_details_command"), HostReply::failure(QStringLiteral("EnumPrinters first call failed, code: 5")));
        QCOMPARE(run(getSystemPrinters()), QJsonArray());
        // Re-scripting the same host replaces the earlier failure, so the second call sees the
        // one-printer list.
        host.script(QStringLiteral("get_printer_details_command"), HostReply::success(QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("P")}}}));
        QCOMPARE(run(getSystemPrinters()).size(), 1);
    }
};

// Runs without a GUI application object. The moc include is needed because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TicketsTest)
#include "tst_tickets.moc"
