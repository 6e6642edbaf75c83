/*
 * Unit tests for the conversions in PrinterDiscovery, with no scheduler involved. Each
 * fromCupsDestination row fills only the given CUPS option keys of a destination named "Bar". It
 * then checks the resulting status, the local, network and shared flags, and the port name. Other
 * tests check that blank names give no record, the JSON key order and null output, and which port
 * names usbPrintersOnly keeps.
 */
#include "PrinterDiscovery.h"

#include <QTest>

using namespace kivo::printers;

// Lets std::optional values be stored in QTest data columns and read back with QFETCH.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<bool>)

// How a CUPS destination becomes a printer record, and which records count as USB printers.
class PrinterDiscoveryTest : public QObject
{
    Q_OBJECT

private slots:
    void fromCupsDestination_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("sharedText");
        QTest::addColumn<std::optional<QString>>("status");
        QTest::addColumn<std::optional<bool>>("local");
        QTest::addColumn<std::optional<bool>>("shared");

        // Empty optionals for rows where the field must stay unset.
        const std::optional<QString> none;
        const std::optional<bool> unknown;
        // The rows expect printer-state 3, 4 and 5 to give Idle, Printing and Stopped Printing,
        // and any other value, such as 9, to give no status. usb and parallel URIs count as local;
        // socket and ipps URIs do not.
        QTest::newRow("idle usb") << "3" << "usb://Epson/TM-T20" << "false" << std::optional(QStringLiteral("Idle")) << std::optional(true) << std::optional(false);
        QTest::newRow("printing socket") << "4" << "socket://10.0.0.5:9100" << "true" << std::optional(QStringLiteral("Printing")) << std::optional(false) << std::optional(true);
        QTest::newRow("stopped ipp") << "5" << "ipps://printer.local/ipp/print" << "" << std::optional(QStringLiteral("Stopped Printing")) << std::optional(false) << unknown;
        QTest::newRow("other state") << "9" << "parallel:/dev/lp0" << "" << none << std::optional(true) << unknown;
        QTest::newRow("no state, no uri") << "" << "" << "" << none << unknown << unknown;
    }

    void fromCupsDestination()
    {
        QFETCH(QString, state);
        QFETCH(QString, uri);
        QFETCH(QString, sharedText);
        QFETCH(std::optional<QString>, status);
        QFETCH(std::optional<bool>, local);
        QFETCH(std::optional<bool>, shared);
        // Options are added only for non-empty columns, so an empty cell means the key is absent,
        // not present and blank.
        CupsDestinationInfo info{QStringLiteral("Bar"), false, {}};
        if (!state.isEmpty())
            info.options.insert(QStringLiteral("printer-state"), state);
        if (!uri.isEmpty())
            info.options.insert(QStringLiteral("device-uri"), uri);
        if (!sharedText.isEmpty())
            info.options.insert(QStringLiteral("printer-is-shared"), sharedText);
        const auto details = detailsFromCupsDestination(info);
        QVERIFY(details);
        QCOMPARE(details->status, status);
        QCOMPARE(details->local, local);
        // network must be the opposite of local when local is known, and unset when it is not.
        QCOMPARE(details->network, local ? std::optional<bool>(!*local) : std::nullopt);
        QCOMPARE(details->shared, shared);
        // A missing device-uri gives port "Unknown"; no row supplies a driver, so driverName is
        // always "Unknown".
        QCOMPARE(details->portName, uri.isEmpty() ? QStringLiteral("Unknown") : uri);
        QCOMPARE(details->driverName, QStringLiteral("Unknown"));
    }

    void blankNamesAreSkipped()
    {
        // A name of only spaces produces no record at all.
        QVERIFY(!detailsFromCupsDestination({QStringLiteral("   "), false, {}}));
    }

    void jsonKeepsFieldOrder()
    {
        // Fields left unset come out as null, and portName defaults to "Unknown". The expected
        // string also fixes the key order.
        PrinterDetails details;
        details.name = QStringLiteral("Kitchen");
        details.driverName = QStringLiteral("Generic");
        details.isDefault = true;
        details.shared = false;
        QCOMPARE(details.toJsonText(),
                 QByteArray("{\"name\":\"Kitchen\",\"driver_name\":\"Generic\",\"port_name\":\"Unknown\",\"printer_type\":null,"
                            "\"is_default\":true,\"status\":null,\"shared\":false,\"local\":null,\"network\":null}"));
    }

    void usbFilter()
    {
        const QStringList ports{QStringLiteral("USB001"), QStringLiteral("usb002"), QStringLiteral("LPT1:"),
                                QStringLiteral("IP_192.168.1.20"), QStringLiteral("Unknown"),
                                QStringLiteral("usb://Star/TSP100")};
        QList<PrinterDetails> printers;
        for (const QString &port : ports) {
            PrinterDetails details;
            details.name = port;
            details.portName = port;
            printers.append(details);
        }
        QStringList kept;
        for (const PrinterDetails &details : usbPrintersOnly(printers))
            kept.append(details.name);
        QCOMPARE(kept, (QStringList{QStringLiteral("USB001"), QStringLiteral("usb002"), QStringLiteral("usb://Star/TSP100")}));
    }
};

QTEST_GUILESS_MAIN(PrinterDiscoveryTest)
#include "tst_printer_discovery.moc"
