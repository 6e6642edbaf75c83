/*
 * Checks what EscPosPaper makes of hand-built byte jobs. Table rows compare the transcript for
 * header commands, a cut, an unhandled command and a non-UTF-8 character set. A single receipt
 * checks the line structure and the shape of the rendered picture.
 */
#include "EscPosPaper.h"

#include <QGuiApplication>
#include <QTest>

// What the simulator makes of a job: the transcript and the paper.
class EscPosPaperTest : public QObject
{
    Q_OBJECT

private slots:
    void transcript_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("transcript");
        QTest::newRow("header")
            << QByteArray::fromHex("1b40 1b6101 1d2111 1b4501") + "TABLE # 5\n" + QByteArray::fromHex("1d2100 1b4500")
            << "UTF-8" << "[INIT][ALIGN CENTRE][SIZE 2x2][BOLD ON]TABLE # 5\n[SIZE 1x1][BOLD OFF]";
        QTest::newRow("cut") << QByteArray("x\n\n\n\n") + QByteArray::fromHex("1d5600") << "UTF-8" << "x\n\n\n\n[CUT]";
        // Only the two-byte ESC t pair is shown as a command. Its parameter 0x10 is then handled
        // as a separate control byte, so it gets its own brackets.
        QTest::newRow("unknown command as hex") << QByteArray::fromHex("1b7410") + "a" << "UTF-8" << "[1B 74][10]a";
        // Checks that the encoding label reaches the decoder.
        QTest::newRow("printer character set") << QByteArray::fromHex("d6d0cec4") << "GBK" << u"中文"_qs;
    }

    void transcript()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(QString, transcript);
        QCOMPARE(EscPosPaper::parse(bytes, encoding).transcript(), transcript);
    }

    void paperLayout()
    {
        const QByteArray job = QByteArray::fromHex("1b40 1b6101 1d2111") + "TABLE # 5\n" + QByteArray::fromHex("1d2100 1b6100")
            + "1 x Soup\n\n\n\n" + QByteArray::fromHex("1d5600");
        const EscPosPaper paper = EscPosPaper::parse(job, QStringLiteral("UTF-8"));
        const auto &lines = paper.lines();
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0].align, EscPosPaper::Align::Centre);
        QCOMPARE(lines[0].height, 2);
        QCOMPARE(lines[1].align, EscPosPaper::Align::Left);
        QVERIFY(lines.last().cut);
        const QImage image = paper.render();
        QVERIFY(!image.isNull());
        // A loose shape check that does not depend on exact font metrics.
        QVERIFY2(image.width() > 48 * 8 && image.height() > image.width() / 4, "paper picture has the wrong shape");
    }
};

int main(int argc, char *argv[])
{
    // Rendering draws text with fonts, so the tests need a QGuiApplication.
    QGuiApplication app(argc, argv);
    EscPosPaperTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_escpos_paper.moc"
