/*
 * Checks that registerPrinterCommands adds the five printing and listing commands on the
 * host-command thread. It also checks that bad arguments are refused with the expected error
 * before anything is sent to a printer. Table rows give either an exact message or "key:NAME" for
 * a contract failure.
 */
#include "PrinterCommands.h"

#include <QJsonDocument>
#include <QTest>

using namespace kivo::host;

// The printing and discovery commands' argument contracts, checked before anything is printed.
class PrinterCommandsTest : public QObject
{
    Q_OBJECT

private slots:
    void registered()
    {
        HostCommandRegistry registry;
        registerPrinterCommands(registry);
        // Each of the five names must be registered.
        for (const char *name : {"print_to_network", "print_to_usb", "list_printers", "list_usb_printers",
                                 "get_printer_details_command"}) {
            const CommandSpec *command = registry.find(QString::fromLatin1(name));
            QVERIFY2(command, name);
            QCOMPARE(command->thread, CommandThread::HostCommand);
        }
    }

    void arguments_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("error"); // exact, or "key:NAME" for a contract failure naming NAME
        // The port must be a JSON string; the number 9100 breaks the contract.
        QTest::newRow("port as a number") << "print_to_network" << "{\"ip\":\"127.0.0.1\",\"port\":9100,\"content\":\"x\"}" << "key:port";
        QTest::newRow("content missing") << "print_to_network" << "{\"ip\":\"127.0.0.1\",\"port\":\"9100\"}" << "key:content";
        QTest::newRow("encoding as a number") << "print_to_network" << "{\"ip\":\"127.0.0.1\",\"port\":\"9100\",\"content\":\"x\",\"encoding\":1}" << "key:encoding";
        QTest::newRow("null encoding is not given")
            << "print_to_network" << "{\"ip\":\"192.168.001.010\",\"port\":\"9100\",\"content\":\"x\",\"encoding\":null}"
            << "Invalid address: 192.168.001.010:9100";
        QTest::newRow("printer name missing") << "print_to_usb" << "{\"content\":\"x\"}" << "key:printerName";
        // A whitespace-only name passes the type check but is refused by the command itself.
        QTest::newRow("blank printer name") << "print_to_usb" << "{\"printerName\":\"  \",\"content\":\"x\"}" << "Printer name is required";
    }

    void arguments()
    {
        QFETCH(QString, command);
        QFETCH(QString, args);
        QFETCH(QString, error);
        HostCommandRegistry registry;
        registerPrinterCommands(registry);
        const CommandResult result = registry.invokeHere(command, QJsonDocument::fromJson(args.toUtf8()).object());
        QVERIFY(!result.ok);
        if (error.startsWith(QStringLiteral("key:"))) {
            // A contract failure must name both the command and the key, and must not be an
            // address error, which would show that validation let the call through.
            QVERIFY2(result.error.contains(command) && result.error.contains(error.mid(4)), qPrintable(result.error));
            QVERIFY2(!result.error.startsWith(QStringLiteral("Invalid address")), qPrintable(result.error));
        } else {
            QCOMPARE(result.error, error);
        }
    }
};

QTEST_GUILESS_MAIN(PrinterCommandsTest)
#include "tst_printer_commands.moc"
