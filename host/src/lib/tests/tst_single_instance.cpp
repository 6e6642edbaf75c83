/*
 * Tests the local-socket hand-over. A second SingleInstance on the same name refuses to listen,
 * and a forwarded link reaches the first one's received signal unchanged; forwarding with nobody
 * listening fails. Each test uses a fresh UUID name, so runs never collide with each other or with
 * a running app.
 */
#include "SingleInstance.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUuid>

using kivo::host::SingleInstance;

class TestSingleInstance : public QObject
{
    Q_OBJECT

    static QString uniqueName() { return QStringLiteral("kivo-test-") + QUuid::createUuid().toString(QUuid::Id128); }

private slots:
    void aSecondLaunchHandsItsLinkToTheFirst()
    {
        const QString name = uniqueName();
        SingleInstance first(name);
        QVERIFY(first.listen());
        QSignalSpy received(&first, &SingleInstance::received);

        SingleInstance second(name);
        // The first instance answers the probe, so the second listen returns false.
        QVERIFY(!second.listen());

        // The link carries '#' and '&' and must arrive unchanged.
        const QString link = QStringLiteral("kivo-merchant://app/#/reset-password#access_token=a&type=recovery");
        bool sent = false;
        // The sender blocks; the receiver needs its event loop, so send from a timer turn.
        QTimer::singleShot(0, this, [&] { sent = SingleInstance::forward(name, link); });
        QTRY_COMPARE(received.count(), 1);
        QVERIFY(sent);
        QCOMPARE(received.first().first().toString(), link);
    }

    void nobodyListeningMeansNoHandOver()
    {
        // A 200 ms timeout keeps the failing case short.
        QVERIFY(!SingleInstance::forward(uniqueName(), QStringLiteral("kivo-merchant://app/#/login"), 200));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
