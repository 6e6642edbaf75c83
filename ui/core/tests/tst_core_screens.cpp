#include "bridge/HostWindow.h"
#include "MemoryLocalSettings.h"
#include "i18n/I18n.h"
#include "router/Router.h"

#include <QQuickTextDocument>

#include <QCoroQml>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

Q_IMPORT_QML_PLUGIN(Kivo_CorePlugin)

using namespace kivo;

namespace {
QStringList g_qmlProblems;
QtMessageHandler g_previous = nullptr;

void collectQmlProblems(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String("qrc:/qt/qml/Kivo/")))
        g_qmlProblems.append(message);
    g_previous(type, context, message);
}
} // namespace

// The account screens load from the router into the main window's body without QML errors.
class TestCoreScreens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QCoro::Qml::registerTypes();
        g_previous = qInstallMessageHandler(collectQmlProblems);
        m_router = new Router(this);
        Router::setInstance(m_router);
        // The language choice stays in memory, not in the user's settings.
        I18n::setInstance(new I18n(std::make_shared<kivo::test::MemoryLocalSettings>(), this));
        m_hostWindow = new HostWindow(this);
        HostWindow::setInstance(m_hostWindow);
        m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        m_view = new QQuickView(&m_engine, nullptr);
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        m_view->resize(1200, 800);
        m_view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Kivo/Core/qml/AppRoot.qml")));
        QCOMPARE(m_view->status(), QQuickView::Ready);
        m_view->show();
    }

    void cleanupTestCase()
    {
        delete m_view;
        qInstallMessageHandler(g_previous);
    }

    void qmlSeesThePublishedServices()
    {
        QCOMPARE(m_engine.singletonInstance<Router *>(qmlTypeId("Kivo.Core", 1, 0, "Router")), m_router);
        QCOMPARE(m_engine.singletonInstance<HostWindow *>(qmlTypeId("Kivo.Core", 1, 0, "HostWindow")), m_hostWindow);
    }

    void routeShowsItsScreen_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("screen");
        QTest::newRow("sign-in") << "/" << "loginPage";
        QTest::newRow("registration") << "/register" << "registerPage";
        QTest::newRow("password reset") << "/reset-password" << "resetPasswordPage";
        QTest::newRow("login again") << "/login" << "loginPage";
        QTest::newRow("application route") << "/orders" << "placeholderPage";
    }
    void routeShowsItsScreen()
    {
        QFETCH(QString, route);
        QFETCH(QString, screen);
        g_qmlProblems.clear();
        m_router->navigate(route);
        QQuickItem *root = m_view->rootObject();
        QTRY_VERIFY2(root->findChild<QQuickItem *>(screen), qPrintable(screen + QStringLiteral(" not shown for ") + route));
        QVERIFY2(g_qmlProblems.isEmpty(), qPrintable(g_qmlProblems.join(QLatin1Char('\n'))));
    }

    void resetScreenWithoutSessionShowsOnlyTheExpiredView()
    {
        m_router->navigate(QStringLiteral("/reset-password"));
        QQuickItem *root = m_view->rootObject();
        QQuickItem *expired = nullptr;
        QTRY_VERIFY((expired = root->findChild<QQuickItem *>(QStringLiteral("expiredView"))));
        QTRY_VERIFY(expired->isVisible());
        QQuickItem *field = root->findChild<QQuickItem *>(QStringLiteral("newPasswordField"));
        QVERIFY(field);
        QVERIFY2(!field->isVisible(), "no input field without a recovery session");
    }

    void languageSwitchChangesTheScreenAtOnce()
    {
        m_router->navigate(QStringLiteral("/login"));
        QQuickItem *root = m_view->rootObject();
        QQuickItem *button = nullptr;
        QTRY_VERIFY((button = root->findChild<QQuickItem *>(QStringLiteral("signInButton"))));
        I18n *i18n = m_engine.singletonInstance<I18n *>(qmlTypeId("Kivo.Core", 1, 0, "I18n"));
        QVERIFY(i18n);
        const QString english = i18n->t(QStringLiteral("login.sign_in"));
        QCOMPARE(button->property("text").toString(), english);
        i18n->setLanguage(QStringLiteral("fr-FR"));
        QCOMPARE(button->property("text").toString(), i18n->t(QStringLiteral("login.sign_in")));
        QVERIFY(button->property("text").toString() != english);
        i18n->setLanguage(QStringLiteral("en-US"));
    }

    // Enter from a control that is not a text field (the show/hide toggle) still submits the form,
    // and only when the button could.
    void enterAnywhereInTheFormSubmits()
    {
        m_router->navigate(QStringLiteral("/login"));
        QQuickItem *root = m_view->rootObject();
        QObject *login = nullptr;
        QTRY_VERIFY((login = root->findChild<QObject *>(QStringLiteral("loginController"))));
        QQuickItem *page = root->findChild<QQuickItem *>(QStringLiteral("loginPage"));
        QQuickItem *toggle = page->findChild<QQuickItem *>(QStringLiteral("revealToggle"));
        QVERIFY(toggle);
        QSignalSpy submitted(login, SIGNAL(stateChanged()));

        login->setProperty("email", QString());
        login->setProperty("password", QString());
        submitted.clear();
        toggle->forceActiveFocus();
        QTest::keyClick(m_view, Qt::Key_Return);
        QCOMPARE(submitted.count(), 0);

        login->setProperty("email", QStringLiteral("owner@example.com"));
        login->setProperty("password", QStringLiteral("secret"));
        QVERIFY(login->property("canSubmit").toBool());
        submitted.clear();
        toggle->forceActiveFocus();
        QTest::keyClick(m_view, Qt::Key_Return);
        QTRY_VERIFY(login->property("submitting").toBool());
    }

    void publicLayoutEndsWithTheClosingNotice()
    {
        m_router->navigate(QStringLiteral("/login"));
        QQuickItem *notice = nullptr;
        QTRY_VERIFY((notice = m_view->rootObject()->findChild<QQuickItem *>(QStringLiteral("closingNotice"))));
        const QString text = notice->property("text").toString();
        QVERIFY2(text.startsWith(QStringLiteral("© ")) && text.endsWith(QStringLiteral("All rights reserved.")), qPrintable(text));
    }

    void forgotPasswordDialogTakesTheTrimmedEmail()
    {
        m_router->navigate(QStringLiteral("/login"));
        QQuickItem *root = m_view->rootObject();
        QObject *login = nullptr;
        QTRY_VERIFY((login = root->findChild<QObject *>(QStringLiteral("loginController"))));
        login->setProperty("email", QStringLiteral("  owner@example.com "));
        QQuickItem *link = root->findChild<QQuickItem *>(QStringLiteral("forgotPasswordButton"));
        QVERIFY(link);
        QMetaObject::invokeMethod(link, "activated");
        QObject *dialog = nullptr;
        QTRY_VERIFY((dialog = m_view->contentItem()->findChild<QObject *>(QStringLiteral("forgotPasswordDialog"))));
        QTRY_VERIFY(dialog->property("open").toBool());
        QObject *field = dialog->findChild<QObject *>(QStringLiteral("forgotEmailField"));
        QVERIFY(field);
        QCOMPARE(field->property("text").toString(), QStringLiteral("owner@example.com"));
        QMetaObject::invokeMethod(dialog, "close");
        QVERIFY(!dialog->property("open").toBool());
        QCOMPARE(field->property("text").toString(), QString());
    }

private:
    QQmlEngine m_engine;
    QQuickView *m_view = nullptr;
    Router *m_router = nullptr;
    HostWindow *m_hostWindow = nullptr;
};

QTEST_MAIN(TestCoreScreens)
#include "tst_core_screens.moc"
