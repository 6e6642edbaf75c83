#include "MemoryLocalSettings.h"
#include "i18n/I18n.h"
#include "settings/QSettingsLocalSettings.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Kivo_CorePlugin)

using namespace kivo;
using kivo::test::MemoryLocalSettings;

namespace {
QStringList placeholdersOf(const QString &text)
{
    static const QRegularExpression placeholder(QStringLiteral("\\{[A-Za-z_]+\\}"));
    QStringList found;
    for (auto it = placeholder.globalMatch(text); it.hasNext();)
        found.append(it.next().captured());
    found.sort();
    return found;
}

MessageTable builtIn(const QString &code)
{
    QString error;
    const auto table = I18n::loadTable(I18n::resourcePath(code), &error);
    if (!table)
        qFatal("%s", qPrintable(error));
    return *table;
}
} // namespace

class TestCoreI18n : public QObject
{
    Q_OBJECT

private slots:
    void tablesHaveTheSameKeysAndPlaceholders_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("zh-CN") << QStringLiteral("zh-CN");
        QTest::newRow("fr-FR") << QStringLiteral("fr-FR");
    }

    void tablesHaveTheSameKeysAndPlaceholders()
    {
        QFETCH(QString, code);
        const MessageTable english = builtIn(QStringLiteral("en-US"));
        const MessageTable other = builtIn(code);
        // The 1,057 keys of the screens, plus the application's own: the refused offline change.
        QCOMPARE(english.size(), 1057 + 1);
        QVERIFY(english.contains(QStringLiteral("sync.change_refused")));

        QStringList missing;
        QStringList extra;
        QStringList placeholderMismatch;
        QStringList empty;
        for (auto it = english.constBegin(); it != english.constEnd(); ++it) {
            const auto found = other.constFind(it.key());
            if (found == other.constEnd()) {
                missing.append(it.key());
                continue;
            }
            if (placeholdersOf(*found) != placeholdersOf(*it))
                placeholderMismatch.append(it.key());
            if (found->isEmpty())
                empty.append(it.key());
        }
        for (auto it = other.constBegin(); it != other.constEnd(); ++it) {
            if (!english.contains(it.key()))
                extra.append(it.key());
        }
        QVERIFY2(missing.isEmpty(), qPrintable(code + QStringLiteral(" lacks: ") + missing.join(QStringLiteral(", "))));
        QVERIFY2(extra.isEmpty(), qPrintable(code + QStringLiteral(" has extra keys: ") + extra.join(QStringLiteral(", "))));
        QVERIFY2(placeholderMismatch.isEmpty(),
                 qPrintable(code + QStringLiteral(" placeholders differ for: ") + placeholderMismatch.join(QStringLiteral(", "))));
        QVERIFY2(empty.isEmpty(), qPrintable(code + QStringLiteral(" has empty texts for: ") + empty.join(QStringLiteral(", "))));
    }

    void everyAreaHasItsKeyCount()
    {
        const QHash<QString, int> expected{
            {QStringLiteral("about"), 11},        {QStringLiteral("cart"), 26},     {QStringLiteral("category"), 44},
            {QStringLiteral("checkout"), 62},     {QStringLiteral("common"), 111},  {QStringLiteral("forgot"), 16},
            {QStringLiteral("home"), 63},         {QStringLiteral("image_crop"), 3}, {QStringLiteral("init"), 11},
            {QStringLiteral("item"), 58},         {QStringLiteral("kanban"), 12},   {QStringLiteral("lang"), 4},
            {QStringLiteral("layout"), 18},       {QStringLiteral("login"), 17},    {QStringLiteral("menu"), 43},
            {QStringLiteral("modifier"), 28},     {QStringLiteral("order_detail"), 10}, {QStringLiteral("orders"), 51},
            {QStringLiteral("printer"), 53},      {QStringLiteral("profile"), 98},  {QStringLiteral("realtime"), 2},
            {QStringLiteral("register"), 20},     {QStringLiteral("reset_password"), 13}, {QStringLiteral("reset_store"), 22},
            {QStringLiteral("scan"), 50},         {QStringLiteral("services"), 20}, {QStringLiteral("settings"), 18},
            {QStringLiteral("square"), 56},       {QStringLiteral("table_manage"), 49}, {QStringLiteral("tables"), 61},
            {QStringLiteral("ui"), 7},
            // The application's own, beyond the screens' tables.
            {QStringLiteral("sync"), 1},
        };
        QHash<QString, int> counted;
        const MessageTable english = builtIn(QStringLiteral("en-US"));
        for (auto it = english.constBegin(); it != english.constEnd(); ++it)
            ++counted[it.key().section(QLatin1Char('.'), 0, 0)];
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
            QVERIFY2(counted.value(it.key()) == it.value(),
                     qPrintable(QStringLiteral("area %1 has %2 keys, expected %3").arg(it.key()).arg(counted.value(it.key())).arg(it.value())));
        QCOMPARE(counted.size(), expected.size());
    }

    void storedLanguage_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unsupported starts in English") << QStringLiteral("de-DE") << QStringLiteral("en-US");
        QTest::newRow("Chinese") << QStringLiteral("zh-CN") << QStringLiteral("zh-CN");
        QTest::newRow("French") << QStringLiteral("fr-FR") << QStringLiteral("fr-FR");
        QTest::newRow("empty") << QString() << QStringLiteral("en-US");
        QTest::newRow("case differs") << QStringLiteral("ZH-cn") << QStringLiteral("en-US");
    }

    void storedLanguage()
    {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        auto settings = std::make_shared<MemoryLocalSettings>(
            std::initializer_list<std::pair<const QString, QString>>{{QStringLiteral("app_language"), stored}});
        I18n i18n(settings);
        QCOMPARE(i18n.lang(), expected);
        QCOMPARE(i18n.t(QStringLiteral("lang.code")), expected);
    }

    void nothingStoredStartsInEnglish()
    {
        I18n i18n(std::make_shared<MemoryLocalSettings>());
        QCOMPARE(i18n.lang(), QStringLiteral("en-US"));
        QCOMPARE(i18n.t(QStringLiteral("login.welcome")), QStringLiteral("Welcome back"));
    }

    void unsupportedLanguageChangesNothing()
    {
        auto settings = std::make_shared<MemoryLocalSettings>();
        I18n i18n(settings);
        QSignalSpy changed(&i18n, &I18n::languageChanged);
        i18n.setLanguage(QStringLiteral("xx"));
        QCOMPARE(i18n.lang(), QStringLiteral("en-US"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(settings->writes(), 0);
        QVERIFY(!settings->value(QStringLiteral("app_language")));
    }

    void supportedLanguageSwitchesAndIsStored()
    {
        auto settings = std::make_shared<MemoryLocalSettings>();
        I18n i18n(settings);
        QSignalSpy changed(&i18n, &I18n::languageChanged);
        i18n.setLanguage(QStringLiteral("zh-CN"));
        QCOMPARE(i18n.lang(), QStringLiteral("zh-CN"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(settings->value(QStringLiteral("app_language")), std::optional<QString>(QStringLiteral("zh-CN")));
        QCOMPARE(i18n.t(QStringLiteral("login.sign_in")), QStringLiteral("登录"));
        QCOMPARE(i18n.localeName(), QStringLiteral("zh-CN"));

        I18n restarted(settings);
        QCOMPARE(restarted.lang(), QStringLiteral("zh-CN"));
    }

    void choiceSurvivesARestartInTheSettingsFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("local.ini"));
        {
            auto settings = std::make_shared<QSettingsLocalSettings>(path);
            I18n(settings).setLanguage(QStringLiteral("fr-FR"));
            QVERIFY(settings->setValue(QStringLiteral("desktop:order_cart:v1"), QStringLiteral("{\"lines\":[]}")));
            QVERIFY(settings->setValue(QStringLiteral("a/b"), QStringLiteral("slash")));
        }
        auto reopened = std::make_shared<QSettingsLocalSettings>(path);
        QCOMPARE(I18n(reopened).lang(), QStringLiteral("fr-FR"));
        QCOMPARE(reopened->value(QStringLiteral("desktop:order_cart:v1")), std::optional<QString>(QStringLiteral("{\"lines\":[]}")));
        QCOMPARE(reopened->value(QStringLiteral("a/b")), std::optional<QString>(QStringLiteral("slash")));
        QVERIFY(!reopened->value(QStringLiteral("a")));
        reopened->remove(QStringLiteral("a/b"));
        QVERIFY(!reopened->value(QStringLiteral("a/b")));
    }

    void missingKeyShowsTheKeyWithoutEnglishFallback()
    {
        QHash<QString, MessageTable> tables{
            {QStringLiteral("en-US"), {{QStringLiteral("a.only_english"), QStringLiteral("English text")}}},
            {QStringLiteral("zh-CN"), {}},
            {QStringLiteral("fr-FR"), {}},
        };
        I18n i18n(std::make_shared<MemoryLocalSettings>(), tables);
        QCOMPARE(i18n.t(QStringLiteral("a.only_english")), QStringLiteral("English text"));
        QCOMPARE(i18n.t(QStringLiteral("a.nowhere")), QStringLiteral("a.nowhere"));
        i18n.setLanguage(QStringLiteral("zh-CN"));
        QCOMPARE(i18n.t(QStringLiteral("a.only_english")), QStringLiteral("a.only_english"));
    }

    void fill_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariantMap>("params");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one") << QStringLiteral("Order marked as {status}")
                             << QVariantMap{{QStringLiteral("status"), QStringLiteral("CONFIRMED")}}
                             << QStringLiteral("Order marked as CONFIRMED");
        QTest::newRow("two") << QStringLiteral("Page {current} of {total}")
                             << QVariantMap{{QStringLiteral("current"), 2}, {QStringLiteral("total"), 7}}
                             << QStringLiteral("Page 2 of 7");
        QTest::newRow("first occurrence only") << QStringLiteral("{n} and {n}")
                                               << QVariantMap{{QStringLiteral("n"), 3}} << QStringLiteral("3 and {n}");
        QTest::newRow("unfilled stays") << QStringLiteral("Table {number} • {local}")
                                        << QVariantMap{{QStringLiteral("number"), QStringLiteral("A1")}}
                                        << QStringLiteral("Table A1 • {local}");
        QTest::newRow("no escaping") << QStringLiteral("Error: {message}")
                                     << QVariantMap{{QStringLiteral("message"), QStringLiteral("<b>{x}</b>")}}
                                     << QStringLiteral("Error: <b>{x}</b>");
    }

    void fill()
    {
        QFETCH(QString, text);
        QFETCH(QVariantMap, params);
        QFETCH(QString, expected);
        QCOMPARE(I18n::fill(text, params), expected);
    }

    void supportedLanguagesInOrderWithOwnNames()
    {
        I18n i18n(std::make_shared<MemoryLocalSettings>());
        const QVariantList languages = i18n.getSupportedLanguages();
        QCOMPARE(languages.size(), 3);
        const QStringList codes{QStringLiteral("en-US"), QStringLiteral("zh-CN"), QStringLiteral("fr-FR")};
        const QStringList names{QStringLiteral("English"), QStringLiteral("简体中文"), QStringLiteral("Français")};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(languages.at(i).toMap().value(QStringLiteral("code")).toString(), codes.at(i));
            QCOMPARE(languages.at(i).toMap().value(QStringLiteral("name")).toString(), names.at(i));
        }
    }

    void qmlBindingsFollowTheLanguage()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml")));
        auto settings = std::make_shared<MemoryLocalSettings>();
        I18n i18n(settings);
        I18n::setInstance(&i18n);

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Kivo.Core\nQtObject {\n"
                          "  property string plain: I18n.t(\"login.sign_in\")\n"
                          "  property string filled: I18n.t(\"menu.page_of\", { current: 2, total: 5 })\n"
                          "  property string lang: I18n.lang\n"
                          "}\n",
                          QUrl(QStringLiteral("qrc:/test/Bindings.qml")));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        QCOMPARE(object->property("plain").toString(), QStringLiteral("Sign in"));
        QCOMPARE(object->property("filled").toString(), QStringLiteral("Page 2 of 5"));

        i18n.setLanguage(QStringLiteral("fr-FR"));
        QCOMPARE(object->property("plain").toString(), QStringLiteral("Se connecter"));
        QCOMPARE(object->property("filled").toString(), QStringLiteral("Page 2 sur 5"));
        QCOMPARE(object->property("lang").toString(), QStringLiteral("fr-FR"));

        i18n.setLanguage(QStringLiteral("zh-CN"));
        QCOMPARE(object->property("plain").toString(), QStringLiteral("登录"));
        object.reset();
        I18n::setInstance(nullptr);
    }
};

QTEST_MAIN(TestCoreI18n)
#include "tst_core_i18n.moc"
