/*
 * Integration tests that print through a private CUPS scheduler. initTestCase starts a simulator
 * with GBK and a PrivateCupsd, points libcups at the scheduler, and creates two raw queues.
 * "kitchen-raw" goes to the simulator over a socket and is made the default. "counter-usb" is
 * served by the scheduler's script backend. The slots share these two objects across the whole
 * run. cleanupTestCase stops the scheduler, then the simulator.
 */
#include "PrinterDiscovery.h"
#include "PrinterSimProcess.h"
#include "PrivateCupsd.h"
#include "SpoolerPrinter.h"
#include "TextEncoder.h"

#include <QFile>
#include <QTest>

#include <memory>

using namespace kivo::printers;

namespace {

QByteArray waitForFile(const QString &path)
{
    QDeadlineTimer deadline(15000);
    QFile file(path);
    while (!deadline.hasExpired()) {
        if (file.exists() && file.size() > 0 && file.open(QIODevice::ReadOnly))
            return file.readAll();
        QThread::msleep(100);
    }
    return "<missing>";
}

// Sent through both queues; it mixes control characters, a trailing NUL, CJK text and the euro
// sign.
const QString kTicket = QStringLiteral("\x1b@TABLE # 5\n1 x 牛肉面 €\n\n\n\x1dV") + QChar(0);

} // namespace

// Spooler printing and discovery through a real CUPS scheduler that the test starts.
class SpoolerPrinterTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The simulator is started with encoding GBK, matching the raw test below.
        m_sim = std::make_unique<PrinterSimProcess>(QStringList(), QStringLiteral("GBK"));
        QVERIFY2(!m_sim->port().isEmpty(), "printer simulator did not start");
        m_cupsd = std::make_unique<PrivateCupsd>();
        // Missing CUPS programs or a scheduler that never comes up skip the whole class instead of
        // failing it.
        if (!m_cupsd->problem().isEmpty())
            QSKIP(qPrintable(m_cupsd->problem()));
        // libcups reads the scheduler address from the environment on first use.
        qputenv("CUPS_SERVER", m_cupsd->server().toLatin1());
        // -m raw makes each queue pass job bytes through without filtering, and -E enables the
        // queue to accept jobs. An empty result means lpadmin exited with 0.
        QCOMPARE(m_cupsd->lpadmin({QStringLiteral("-p"), QStringLiteral("kitchen-raw"), QStringLiteral("-E"),
                                   QStringLiteral("-v"), QStringLiteral("socket://127.0.0.1:") + m_sim->port(),
                                   QStringLiteral("-m"), QStringLiteral("raw")}),
                 QString());
        QCOMPARE(m_cupsd->lpadmin({QStringLiteral("-p"), QStringLiteral("counter-usb"), QStringLiteral("-E"),
                                   QStringLiteral("-v"), QStringLiteral("usb://Kivo/TM-80?serial=42"),
                                   QStringLiteral("-m"), QStringLiteral("raw")}),
                 QString());
        // -d makes kitchen-raw the default, which discovery later checks through isDefault.
        QCOMPARE(m_cupsd->lpadmin({QStringLiteral("-d"), QStringLiteral("kitchen-raw")}), QString());
    }

    void rawJobReachesThePrinterByteForByte()
    {
        // The saved bytes must equal TextEncoder's GBK encoding, so the raw queue must neither add
        // nor remove anything.
        const PrintOutcome outcome = printToSpooler(QStringLiteral("kitchen-raw"), kTicket, QStringLiteral("GBK"));
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        const QString job = m_sim->nextJob();
        QVERIFY2(!job.isEmpty(), "the raw queue delivered nothing to the printer");
        QFile bin(job + QStringLiteral(".bin"));
        QVERIFY(bin.open(QIODevice::ReadOnly));
        QCOMPARE(bin.readAll(), TextEncoder::forLabel(u"GBK").encode(kTicket));
    }

    void usbQueueGetsTheSameBytes()
    {
        // No encoding is given, so the usb backend's file must hold the ticket's UTF-8 bytes.
        const PrintOutcome outcome = printToSpooler(QStringLiteral("counter-usb"), kTicket, std::nullopt);
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        QCOMPARE(waitForFile(m_cupsd->folder() + QStringLiteral("/usb-job.bin")), kTicket.toUtf8());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("printer");
        QTest::addColumn<QString>("expected");
        // Names made only of whitespace, including U+3000, count as empty. Other names are used
        // unchanged, so trailing spaces make the queue lookup fail.
        QTest::newRow("empty name") << "" << "Printer name is required";
        QTest::newRow("white space only") << u" \t\u3000"_qs << "Printer name is required";
        QTest::newRow("unknown printer") << "no-such-printer" << "Failed to open printer 'no-such-printer' (Error code: 0x406)";
        QTest::newRow("trailing spaces kept") << "kitchen-raw  " << "Failed to open printer 'kitchen-raw  ' (Error code: 0x406)";
    }

    void failures()
    {
        QFETCH(QString, printer);
        QFETCH(QString, expected);
        const PrintOutcome outcome = printToSpooler(printer, QStringLiteral("x"), QStringLiteral("UTF-8"));
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error, expected);
    }

    void discoveryListsTheQueues()
    {
        const auto details = getPrinterDetails();
        QVERIFY2(details.ok, qPrintable(details.error));
        // Exactly the two queues from initTestCase, since the scheduler is private to the test.
        QCOMPARE(details.value.size(), 2);
        // Returns a default PrinterDetails for an absent name, so the checks below fail rather
        // than crash.
        const auto find = [&](const QString &name) {
            for (const PrinterDetails &d : details.value)
                if (d.name == name)
                    return d;
            return PrinterDetails{};
        };
        const PrinterDetails kitchen = find(QStringLiteral("kitchen-raw"));
        QCOMPARE(kitchen.portName, QStringLiteral("socket://127.0.0.1:") + m_sim->port());
        QVERIFY(kitchen.isDefault);
        QCOMPARE(kitchen.status, std::optional<QString>(QStringLiteral("Idle")));
        QCOMPARE(kitchen.network, std::optional<bool>(true));
        QCOMPARE(kitchen.local, std::optional<bool>(false));
        // Only the presence of a shared value is checked, not whether it is true or false.
        QVERIFY(kitchen.shared.has_value());
        const PrinterDetails usb = find(QStringLiteral("counter-usb"));
        QCOMPARE(usb.portName, QStringLiteral("usb://Kivo/TM-80?serial=42"));
        QVERIFY(!usb.isDefault);
        QCOMPARE(usb.local, std::optional<bool>(true));

        const auto usbOnly = listUsbPrinters();
        QVERIFY(usbOnly.ok);
        QCOMPARE(usbOnly.value.size(), 1);
        QCOMPARE(usbOnly.value.first().name, QStringLiteral("counter-usb"));

        const auto names = listPrinterNames();
        QVERIFY(names.ok);
        // Compared as sets, so the order of names does not matter.
        QCOMPARE(QSet<QString>(names.value.begin(), names.value.end()),
                 (QSet<QString>{QStringLiteral("kitchen-raw"), QStringLiteral("counter-usb")}));
    }

    void cleanupTestCase()
    {
        m_cupsd.reset();
        m_sim.reset();
    }

private:
    std::unique_ptr<PrinterSimProcess> m_sim;
    std::unique_ptr<PrivateCupsd> m_cupsd;
};

QTEST_GUILESS_MAIN(SpoolerPrinterTest)
#include "tst_spooler_printer.moc"
