/*
 * Tests the shared UI controls in two ways: C++ helpers directly, and QML components loaded from
 * the statically linked Kivo.Core module. SelectNavigator and Toasts receive a shared ManualClock,
 * so type-ahead pauses and toast expiry are driven by advance() instead of real time. Theme reads
 * from and writes to a MemoryLocalSettings, which also counts writes. IconImageProvider is checked
 * for recolouring, id parsing, name containment and bundled icon names. The QML tests set an I18n
 * instance before creating components and destroy the components before clearing it, and any
 * warning mentioning a .qml file fails them.
 */
#include "MemoryLocalSettings.h"
#include "controls/IconImageProvider.h"
#include "controls/SelectNavigator.h"
#include "controls/Toasts.h"
#include "i18n/I18n.h"
#include "theme/Theme.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <kivo/Clock.h>

// Registers the statically linked Kivo.Core plugin, so the inline QML below can import Kivo.Core.
Q_IMPORT_QML_PLUGIN(Kivo_CorePlugin)

using namespace kivo;
using namespace std::chrono_literals;
using kivo::test::MemoryLocalSettings;

namespace {
// Each option's value is its label lower-cased, and it is disabled only when its label appears in
// the disabled list.
QVariantList fruit(const QStringList &labels, const QStringList &disabled = {})
{
    QVariantList options;
    for (const QString &label : labels) {
        options.append(QVariantMap{{QStringLiteral("value"), label.toLower()},
                                   {QStringLiteral("label"), label},
                                   {QStringLiteral("disabled"), disabled.contains(label)}});
    }
    return options;
}
} // namespace

class TestCoreControls : public QObject
{
    Q_OBJECT

private slots:
    // Keys are typed one by one; "+N" lets N ms pass, "^x" is x with Ctrl held.
    void selectTypeAhead_data()
    {
        // The row columns are: option labels, which of them are disabled, the starting highlight,
        // the key script, the expected highlight, and the expected buffer afterwards.
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("disabled");
        QTest::addColumn<int>("start");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("buffer");

        const QStringList abc{QStringLiteral("Apple"), QStringLiteral("Avocado"), QStringLiteral("Banana")};
        // A single character searches from the option after the highlight, so "a" on Apple moves
        // to Avocado.
        QTest::newRow("a moves past the highlight") << abc << QStringList() << 0 << QStringList{"a"} << 1 << "a";
        // "av" still matches the highlighted Avocado, so a longer prefix can stay where it is.
        QTest::newRow("a then v keeps Avocado") << abc << QStringList() << 0 << QStringList{"a", "+100", "v"} << 1 << "av";
        QTest::newRow("b finds Banana") << abc << QStringList() << 0 << QStringList{"b"} << 2 << "b";
        QTest::newRow("upper case is lowered") << abc << QStringList() << 0 << QStringList{"B"} << 2 << "b";
        // A pause of 500 ms resets the buffer, so the second "a" is a fresh search from Avocado
        // that wraps round to Apple.
        QTest::newRow("a again after the pause wraps to Apple")
            << abc << QStringList() << 0 << QStringList{"a", "+500", "a"} << 0 << "a";
        // At 499 ms the buffer becomes "aa", which matches nothing. The search falls back to the
        // last key, "a", which wraps from Avocado to Apple.
        QTest::newRow("aa within the pause has no match, falls back to a")
            << abc << QStringList() << 0 << QStringList{"a", "+499", "a"} << 0 << "a";
        QTest::newRow("ab falls back to b") << abc << QStringList() << 0 << QStringList{"a", "b"} << 2 << "b";
        // With no match the highlight stays put, but the typed key is still kept in the buffer.
        QTest::newRow("no match keeps the highlight") << abc << QStringList() << 0 << QStringList{"x"} << 0 << "x";
        // With Avocado disabled, the next "a" after Apple wraps back to Apple itself.
        QTest::newRow("disabled options are skipped")
            << abc << QStringList{"Avocado"} << 0 << QStringList{"a"} << 0 << "a";
        QTest::newRow("nothing highlighted starts at the top") << abc << QStringList() << -1 << QStringList{"a"} << 0 << "a";
        // A Ctrl chord is refused and leaves the buffer empty.
        QTest::newRow("Ctrl is not type-ahead") << abc << QStringList() << 0 << QStringList{"^b"} << 0 << "";
    }

    void selectTypeAhead()
    {
        QFETCH(QStringList, labels);
        QFETCH(QStringList, disabled);
        QFETCH(int, start);
        QFETCH(QStringList, keys);
        QFETCH(int, expected);
        QFETCH(QString, buffer);

        auto clock = std::make_shared<ManualClock>();
        SelectNavigator navigator;
        navigator.setClock(clock);
        navigator.setOptions(fruit(labels, disabled));
        navigator.setHighlightedIndex(start);
        // "+N" only advances the shared clock, "^x" must be refused, and every other key must be
        // accepted by typeAhead.
        for (const QString &key : keys) {
            if (key.startsWith(QLatin1Char('+')))
                clock->advance(std::chrono::milliseconds(key.mid(1).toInt()));
            else if (key.startsWith(QLatin1Char('^')))
                QVERIFY(!navigator.typeAhead(key.mid(1), Qt::ControlModifier));
            else
                QVERIFY(navigator.typeAhead(key));
        }
        QCOMPARE(navigator.highlightedIndex(), expected);
        QCOMPARE(navigator.buffer(), buffer);
    }

    // Arrows wrap at both ends, from 0 up to 2 and from 2 down to 0, and they can land on the
    // disabled "Two". canChoose is what stops Enter from picking it, and -1 is never choosable.
    void selectArrowsWrapAround()
    {
        SelectNavigator navigator;
        navigator.setOptions(fruit({QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")}, {QStringLiteral("Two")}));
        navigator.setHighlightedIndex(0);
        navigator.moveUp();
        QCOMPARE(navigator.highlightedIndex(), 2);
        navigator.moveDown();
        QCOMPARE(navigator.highlightedIndex(), 0);
        navigator.moveDown();
        QCOMPARE(navigator.highlightedIndex(), 1);
        QVERIFY2(!navigator.canChoose(1), "Enter chose a disabled option");
        QVERIFY(navigator.canChoose(2));
        QVERIFY(!navigator.canChoose(-1));
    }

    // A second show() replaces the first toast, and a missing type defaults to "info". Timeline:
    // first at 0 ms, second at 1000 ms. At 3000 ms only the first toast's deadline has passed. The
    // second goes at exactly 4000 ms, 3000 ms after it appeared, and not at 3999.
    void toastReplacesThePreviousOne()
    {
        auto clock = std::make_shared<ManualClock>();
        Toasts toasts(clock);
        toasts.show(QStringLiteral("first"), QStringLiteral("success"));
        clock->advance(1000ms);
        toasts.show(QStringLiteral("second"));

        QCOMPARE(toasts.items().size(), 1);
        QCOMPARE(toasts.items().first().toMap().value(QStringLiteral("message")).toString(), QStringLiteral("second"));
        QCOMPARE(toasts.items().first().toMap().value(QStringLiteral("type")).toString(), QStringLiteral("info"));

        // The first toast's dismissal (due at 3000 ms) must not take the second one with it.
        clock->advance(2000ms);
        toasts.expireDue();
        QVERIFY2(toasts.items().size() == 1, "second toast dismissed on the first toast's schedule");
        clock->advance(999ms);
        toasts.expireDue();
        QCOMPARE(toasts.items().size(), 1);
        clock->advance(1ms);
        toasts.expireDue();
        QVERIFY2(toasts.items().isEmpty(), "second toast still shown 3000 ms after it appeared");
    }

    // Dismissing an unknown id changes nothing and emits nothing, so the two itemsChanged signals
    // come from show() and the real dismissal.
    void toastDismissedByClick()
    {
        auto clock = std::make_shared<ManualClock>();
        Toasts toasts(clock);
        QSignalSpy changed(&toasts, &Toasts::itemsChanged);
        toasts.show(QStringLiteral("saved"), QStringLiteral("success"));
        const QString id = toasts.items().first().toMap().value(QStringLiteral("id")).toString();
        // The id is a fixed numeric prefix, an underscore, then lower-case hex digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^1767225600000_[0-9a-f]+$")).match(id).hasMatch(), qPrintable(id));
        toasts.dismiss(QStringLiteral("other"));
        QCOMPARE(toasts.items().size(), 1);
        toasts.dismiss(id);
        QVERIFY(toasts.items().isEmpty());
        QCOMPARE(changed.count(), 2);
    }

    // Only "dark" starts dark. Unknown or missing values start light.
    void storedTheme_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << QStringLiteral("dark") << true;
        QTest::newRow("light") << QStringLiteral("light") << false;
        QTest::newRow("blue starts light") << QStringLiteral("blue") << false;
        QTest::newRow("nothing stored starts light") << QString() << false;
    }

    void storedTheme()
    {
        QFETCH(QString, stored);
        QFETCH(bool, dark);
        auto settings = std::make_shared<MemoryLocalSettings>();
        // A null string means the key is never written, as distinct from storing an empty value.
        if (!stored.isNull())
            settings->setValue(QStringLiteral("theme"), stored);
        Theme theme(settings);
        QCOMPARE(theme.isDark(), dark);
        QCOMPARE(theme.mode(), dark ? QStringLiteral("dark") : QStringLiteral("light"));
    }

    // toggle() must store the new mode, emit themeChanged once carrying "dark", and switch the
    // palette.
    void themeChangeIsStoredAndBroadcast()
    {
        auto settings = std::make_shared<MemoryLocalSettings>();
        Theme theme(settings);
        const QColor lightText = theme.text();
        QSignalSpy broadcast(&theme, &Theme::themeChanged);
        theme.toggle();
        QVERIFY(theme.isDark());
        QCOMPARE(settings->value(QStringLiteral("theme")), std::optional<QString>(QStringLiteral("dark")));
        QCOMPARE(broadcast.count(), 1);
        QCOMPARE(broadcast.first().first().toString(), QStringLiteral("dark"));
        QVERIFY2(theme.text() != lightText, "dark palette kept the light text colour");

        // An unknown mode such as "blue" is ignored entirely: the theme stays dark and the write
        // count does not change.
        const int writes = settings->writes();
        theme.setMode(QStringLiteral("blue"));
        QVERIFY(theme.isDark());
        QCOMPARE(settings->writes(), writes);
    }

    void iconIsRecoloured()
    {
        IconImageProvider provider;
        // The bundled stroke of currentColor is replaced with the lower-case hex of the requested
        // colour.
        const QByteArray svg = provider.colouredSvg(QStringLiteral("home"), QColor(0xFF, 0x00, 0x00));
        QVERIFY2(svg.contains("stroke=\"#ff0000\""), svg.constData());
        QVERIFY(!svg.contains("currentColor"));

        QSize size;
        // "%23" is an encoded '#', so the x icon is asked for in green. The reported size is the
        // requested 48×48.
        const QImage image = provider.requestImage(QStringLiteral("x?color=%2300ff00"), &size, QSize(48, 48));
        QCOMPARE(size, QSize(48, 48));
        bool green = false;
        // Scans until it finds one mostly opaque, clearly green pixel, which shows the stroke was
        // drawn in the parsed colour.
        for (int y = 0; y < image.height() && !green; ++y) {
            for (int x = 0; x < image.width() && !green; ++x) {
                const QColor pixel = image.pixelColor(x, y);
                green = pixel.alpha() > 200 && pixel.green() > 200 && pixel.red() < 60;
            }
        }
        QVERIFY2(green, "the x icon was not drawn in green");
    }

    // Relative parent paths, absolute paths, unknown names and empty names must all yield an empty
    // result rather than some other file.
    void iconNamesCannotLeaveTheIconFolder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent folder") << QStringLiteral("../i18n/en-US");
        QTest::newRow("absolute") << QStringLiteral("/etc/passwd");
        QTest::newRow("unknown") << QStringLiteral("no-such-icon");
        QTest::newRow("empty") << QString();
    }

    void iconNamesCannotLeaveTheIconFolder()
    {
        QFETCH(QString, name);
        IconImageProvider provider;
        QVERIFY(provider.colouredSvg(name, Qt::black).isEmpty());
    }

    // The colour follows "?color=", with or without an encoded '#'. A missing or unparsable colour
    // comes back as opaque black.
    void iconIdColour_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("plain hex") << QStringLiteral("home?color=2563eb") << QStringLiteral("home") << QColor(0x25, 0x63, 0xEB);
        QTest::newRow("encoded hash") << QStringLiteral("sun?color=%23ffffff") << QStringLiteral("sun") << QColor(0xFF, 0xFF, 0xFF);
        QTest::newRow("no colour") << QStringLiteral("moon") << QStringLiteral("moon") << QColor(0, 0, 0);
        QTest::newRow("bad colour") << QStringLiteral("moon?color=zz") << QStringLiteral("moon") << QColor(0, 0, 0);
    }

    void iconIdColour()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QColor, colour);
        QString parsedName;
        QColor parsedColour;
        IconImageProvider::parseId(id, &parsedName, &parsedColour);
        QCOMPARE(parsedName, name);
        QCOMPARE(parsedColour, colour);
    }

    // Lists the icon names the shell refers to; each must resolve to a non-empty SVG.
    void everyIconTheShellNamesIsBundled_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : {"home", "book-open-text", "table-2", "receipt", "bell-ring", "sun", "moon", "layers",
                                 "zap", "layout-dashboard", "printer", "qr-code", "utensils-crossed", "coffee", "wine",
                                 "beer", "cake", "cookie", "apple", "salad", "soup", "pizza", "croissant", "chef-hat",
                                 "check", "chevron-down", "x"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void everyIconTheShellNamesIsBundled()
    {
        QFETCH(QString, name);
        QVERIFY2(!IconImageProvider().colouredSvg(name, Qt::black).isEmpty(), qPrintable(name + QStringLiteral(" missing")));
    }

    // Keys reach the open list: type-ahead moves the highlight, Enter chooses, a disabled option is not chosen.
    void selectKeyboardChoosesAnOption()
    {
        // Turns any QML warning into a failure. The I18n instance is set before the component is
        // created, because the controls are created against it.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml")));
        I18n i18n(std::make_shared<MemoryLocalSettings>());
        I18n::setInstance(&i18n);
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // Avocado is disabled, and onChange both records the chosen value and takes it as the new
        // value.
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Kivo.Core\n"
                          "Window {\n"
                          "  width: 400; height: 400\n"
                          "  property alias select: select\n"
                          "  property var chosen: []\n"
                          "  Select {\n"
                          "    id: select\n"
                          "    width: 200\n"
                          "    options: [{ value: 1, label: \"Apple\" }, { value: 2, label: \"Avocado\", disabled: true },\n"
                          "              { value: 3, label: \"Banana\" }]\n"
                          "    value: 1\n"
                          "    onChange: v => { chosen = chosen.concat([v]); value = v }\n"
                          "  }\n"
                          "}\n",
                          QUrl(QStringLiteral("qrc:/test/SelectKeys.qml")));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        window->show();
        window->requestActivate();
        // The window must be active before key clicks will reach the open list.
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto *select = object->property("select").value<QObject *>();

        QMetaObject::invokeMethod(select, "openList");
        QTRY_VERIFY(select->property("isOpen").toBool());
        // "B" moves the highlight to Banana, and Return chooses value 3 and closes the list.
        QTest::keyClick(window, Qt::Key_B, Qt::NoModifier);
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY2(!select->property("isOpen").toBool(), "choosing did not close the list");
        QCOMPARE(object->property("chosen").toList(), QVariantList{3});

        QMetaObject::invokeMethod(select, "openList");
        QTRY_VERIFY(select->property("isOpen").toBool());
        // Up from Banana lands on the disabled Avocado. Return must leave the list open, and
        // Escape closes it without adding to chosen.
        QTest::keyClick(window, Qt::Key_Up);
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY2(select->property("isOpen").toBool(), "Enter on a disabled option closed the list");
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!select->property("isOpen").toBool());
        QCOMPARE(object->property("chosen").toList(), QVariantList{3});
        // The window is destroyed while the I18n instance is still set and alive, and only then is
        // the instance cleared.
        object.reset();
        I18n::setInstance(nullptr);
    }

    // Dragging by the top strip moves the panel; on release it is put back inside the window.
    void modalDragIsClampedInsideTheWindow()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml")));
        I18n i18n(std::make_shared<MemoryLocalSettings>());
        I18n::setInstance(&i18n);
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Kivo.Core\n"
                          "Window {\n"
                          "  width: 800; height: 600\n"
                          "  property alias dialog: dialog\n"
                          "  ModalDialog { id: dialog; open: true; title: \"Edit Table\"; Item { width: 100; height: 200 } }\n"
                          "}\n",
                          QUrl(QStringLiteral("qrc:/test/Drag.qml")));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *dialog = object->property("dialog").value<QObject *>();
        // Waits until the opening slide has finished, so the panel's position is stable before the
        // drag starts.
        QTRY_COMPARE(dialog->property("slide").toReal(), 0.0);
        auto *panel = object->findChild<QQuickItem *>(QStringLiteral("modalPanel"));
        QVERIFY(panel);

        // The point (60, 12) in panel coordinates lies in the top strip that starts a drag.
        const QPoint grab = panel->mapToScene(QPointF(60, 12)).toPoint();
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, grab);
        // Ten steps of 30 px carry the pointer 300 px right and 300 px down. Before release the
        // panel follows freely, so x must exceed 400.
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(window, grab + QPoint(step * 30, step * 30));
        QVERIFY2(panel->x() > 400, "the panel did not follow the pointer");
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, grab + QPoint(300, 300));

        QVERIFY2(panel->x() >= 0 && panel->x() + panel->width() <= window->width(), "panel left the window sideways");
        QVERIFY2(panel->y() >= 0 && panel->y() + panel->height() <= window->height(), "panel left the window downwards");
        // After release the panel is clamped so that its right edge meets the window's right edge
        // exactly.
        QCOMPARE(panel->x() + panel->width(), qreal(window->width()));
        object.reset();
        I18n::setInstance(nullptr);
    }

    // The shared controls load, and a busy dialog ignores Escape and overlay clicks.
    void confirmDialogHoldsWhileLoading()
    {
        // An image provider warning would mean an icon failed to load, so it fails the test like
        // any QML warning.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("image provider")));
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml")));
        I18n i18n(std::make_shared<MemoryLocalSettings>());
        I18n::setInstance(&i18n);
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Kivo.Core\n"
                          "Window {\n"
                          "  width: 800; height: 600\n"
                          "  property alias dialog: dialog\n"
                          "  property int closeAsks: 0\n"
                          "  property int cancels: 0\n"
                          "  ToastHost {}\n"
                          "  Select { objectName: \"select\"; options: [{ value: 1, label: \"One\" }]; value: 1 }\n"
                          "  Spinner {}\n"
                          "  LoadingBlock { message: \"Loading...\" }\n"
                          "  PageLoading {}\n"
                          "  ConfirmDialog {\n"
                          "    id: dialog\n"
                          "    open: true\n"
                          "    title: \"Delete Item?\"\n"
                          "    description: \"Gone for good\"\n"
                          "    variant: \"danger\"\n"
                          "    onOpenChange: open => { if (!open) closeAsks++ }\n"
                          "    onCancel: cancels++\n"
                          "  }\n"
                          "}\n",
                          QUrl(QStringLiteral("qrc:/test/Controls.qml")));
        std::unique_ptr<QObject> window(component.create());
        QVERIFY2(window, qPrintable(component.errorString()));
        auto *dialog = window->property("dialog").value<QObject *>();
        QVERIFY(dialog);
        // confirmText defaults to the translated "Confirm" of the current language.
        QCOMPARE(dialog->property("confirmText").toString(), QStringLiteral("Confirm"));

        // While isLoading is set, requestClose is ignored and openChange is not emitted.
        dialog->setProperty("isLoading", true);
        QMetaObject::invokeMethod(dialog, "requestClose");
        QCOMPARE(window->property("closeAsks").toInt(), 0);

        // Once loading ends, requestClose emits openChange(false) once without emitting cancel.
        dialog->setProperty("isLoading", false);
        QMetaObject::invokeMethod(dialog, "requestClose");
        QCOMPARE(window->property("closeAsks").toInt(), 1);
        QCOMPARE(window->property("cancels").toInt(), 0);

        // Changing the language updates the bound confirmText at once.
        i18n.setLanguage(QStringLiteral("fr-FR"));
        QCOMPARE(dialog->property("confirmText").toString(), QStringLiteral("Confirmer"));
        window.reset();
        I18n::setInstance(nullptr);
    }
};

// The QML tests create windows, so a full GUI application is needed.
QTEST_MAIN(TestCoreControls)
#include "tst_core_controls.moc"
