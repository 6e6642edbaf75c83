/*
 * Checks how link clicks are routed and how the UI reports that it is ready, with a scripted host
 * bridge recording each host call. The table-driven test gives `decideLink` many clicks and checks
 * which ones go to the system. `Links::activate` either sends the URL to the
 * `plugin:opener|open_url` host call and returns true, or emits `navigateRequested` and returns
 * false. `ReadinessReporter`, once attached to a `QQuickView` whose root has loaded, makes one
 * `set_complete` call for task `frontend` and emits `reportFinished(ok, message)`.
 */
#include "ScriptedHostBridge.h"
#include "bridge/LinkPolicy.h"
#include "bridge/ReadinessReporter.h"

#include <QFile>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
// A QML file in a folder that lives as long as the test.
QUrl qmlFile(QTemporaryDir &dir, const QString &name, const QByteArray &source)
{
    // The QFile is destroyed on return, which closes and flushes it, so the QML source is on disk
    // before the view loads the returned URL; the temporary directory must outlive the view.
    QFile file(dir.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write(source);
    return QUrl::fromLocalFile(file.fileName());
}
} // namespace

using namespace kivo;

class TestCoreBridge : public QObject
{
    Q_OBJECT

private slots:
    // Each row is one click. Only left clicks on `_blank` targets with http(s), mailto or tel, or
    // left clicks with Ctrl or Shift held, are expected to go to the system.
    void linkDisposition_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("toSystem");
        const int left = Qt::LeftButton;
        QTest::newRow("blank https") << "https://example.com/a" << "_blank" << left << 0 << true;
        QTest::newRow("blank mailto") << "mailto:help@example.com" << "_blank" << left << 0 << true;
        QTest::newRow("blank tel") << "tel:+331234" << "_blank" << left << 0 << true;
        // A `_blank` target alone is not enough: an ftp URL or an app-internal `kivo:` route stays
        // inside the app.
        QTest::newRow("blank other scheme") << "ftp://example.com/f" << "_blank" << left << 0 << false;
        QTest::newRow("blank app route") << "kivo:/orders" << "_blank" << left << 0 << false;
        QTest::newRow("same window https") << "https://example.com" << "" << left << 0 << false;
        // Ctrl or Shift sends the click to the system even when the target is empty, which would
        // otherwise mean the same window.
        QTest::newRow("ctrl held") << "https://example.com" << "" << left << int(Qt::ControlModifier) << true;
        QTest::newRow("shift held") << "http://example.com" << "" << left << int(Qt::ShiftModifier) << true;
        // Meta or Alt with a `_blank` target keeps the link in the app, so these modifiers
        // override the target instead of adding to it.
        QTest::newRow("meta held") << "https://example.com" << "_blank" << left << int(Qt::MetaModifier) << false;
        QTest::newRow("alt held") << "https://example.com" << "_blank" << left << int(Qt::AltModifier) << false;
        QTest::newRow("middle button") << "https://example.com" << "_blank" << int(Qt::MiddleButton) << 0 << false;
        QTest::newRow("empty url") << "" << "_blank" << left << 0 << false;
    }
    void linkDisposition()
    {
        QFETCH(QString, url);
        QFETCH(QString, target);
        QFETCH(int, button);
        QFETCH(int, modifiers);
        QFETCH(bool, toSystem);
        // Builds the click from the row; the last field is false in every row.
        const LinkClick click{QUrl(url), target, Qt::MouseButton(button), Qt::KeyboardModifiers(modifiers), false};
        QCOMPARE(decideLink(click) == LinkDisposition::System, toSystem);
    }

    void systemLinkGoesToOpenerAndDoesNotNavigate()
    {
        testing::ScriptedHostBridge bridge;
        Links links;
        QSignalSpy navigations(&links, &Links::navigateRequested);
        QVERIFY(links.activate(QStringLiteral("https://example.com/help"), QStringLiteral("_blank")));
        // QTRY_COMPARE polls, because the opener call may be recorded after `activate` has already
        // returned.
        QTRY_COMPARE(bridge.calls().size(), 1);
        QCOMPARE(bridge.calls().first().first, QStringLiteral("plugin:opener|open_url"));
        QCOMPARE(bridge.calls().first().second.value(QStringLiteral("url")).toString(), QStringLiteral("https://example.com/help"));
        QCOMPARE(navigations.size(), 0);

        // A link that is not for the system returns false and becomes exactly one in-app
        // navigation, with no new bridge call.
        QVERIFY(!links.activate(QStringLiteral("ftp://example.com"), QStringLiteral("_blank")));
        QCOMPARE(navigations.size(), 1);
        QCOMPARE(bridge.calls().size(), 1);
    }

    void readinessReportedOnceWhenRootMounts()
    {
        QTemporaryDir dir;
        testing::ScriptedHostBridge bridge;
        QQuickView view;
        ReadinessReporter reporter;
        QSignalSpy finished(&reporter, &ReadinessReporter::reportFinished);
        view.setSource(qmlFile(dir, QStringLiteral("Root.qml"), "import QtQuick\nItem {}\n"));
        // The source is set before attaching, so this test covers a root that has already loaded
        // when the reporter starts watching.
        reporter.attach(&view);
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(bridge.calls().size(), 1);
        QCOMPARE(bridge.calls().first().first, QStringLiteral("set_complete"));
        QCOMPARE(bridge.calls().first().second.value(QStringLiteral("task")).toString(), QStringLiteral("frontend"));
        // Loading a second root and waiting 20 ms shows that the report is not sent again when the
        // root changes.
        view.setSource(qmlFile(dir, QStringLiteral("Other.qml"), "import QtQuick\nRectangle {}\n"));
        QTest::qWait(20);
        QCOMPARE(bridge.calls().size(), 1);
    }

    void failedReportIsSurfaced()
    {
        QTemporaryDir dir;
        testing::ScriptedHostBridge bridge;
        // Scripting a failure for `set_complete` checks that the host's error text reaches the
        // signal unchanged as its second argument, with false as its first.
        bridge.script(QStringLiteral("set_complete"), HostReply::failure(QStringLiteral("poisoned lock: another task failed inside")));
        QQuickView view;
        view.setSource(qmlFile(dir, QStringLiteral("Root.qml"), "import QtQuick\nItem {}\n"));
        ReadinessReporter reporter;
        QSignalSpy finished(&reporter, &ReadinessReporter::reportFinished);
        reporter.attach(&view);
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toBool(), false);
        QCOMPARE(finished.first().at(1).toString(), QStringLiteral("poisoned lock: another task failed inside"));
    }
};

QTEST_MAIN(TestCoreBridge)
#include "tst_core_bridge.moc"
