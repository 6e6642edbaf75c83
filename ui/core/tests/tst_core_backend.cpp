/*
 * Integration tests that run the same controllers, DataService and app-link handling against a
 * real backend started by BackendFixture instead of a scripted server. App gives each test a
 * BackendClient and DataService sharing one in-memory settings store, a ManualClock and a
 * RecordingNavigator. Most tests set the manual clock's wall time to real time, since the
 * backend's tokens expire by the wall clock, and m_confirming is a second backend that signUp uses
 * for the row expecting e-mail confirmation. Outcomes are checked at the backend too, through the
 * fixture's SQL access and the mail outbox under its data directory.
 */
#include "BackendFixture.h"
#include "MemoryLocalSettings.h"
#include "auth/AppLinks.h"
#include "auth/ForgotPasswordController.h"
#include "auth/LoginController.h"
#include "auth/ResetPasswordController.h"
#include "config/DeploymentConfig.h"
#include "auth/RegisterController.h"
#include "client/AuthClient.h"
#include "client/BackendClient.h"
#include "data/DataService.h"
#include "router/Navigator.h"

#include <kivo/Clock.h>
#include <kivo/Json.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace kivo;
using kivo::test::BackendFixture;

namespace {
// Keeps the current route and a log in which replacing navigations carry a "replace:" prefix, e.g.
// navigate("/home", true) logs "replace:/home"; it starts at "/".
class RecordingNavigator : public Navigator
{
public:
    [[nodiscard]] QString currentRoute() const override { return route; }
    void navigate(const QString &to, bool replace) override
    {
        route = to;
        log.append(replace ? QStringLiteral("replace:") + to : to);
    }
    QString route = QStringLiteral("/");
    QStringList log;
};

// The application's client and data service on a fresh local settings store, against one backend.
struct App
{
    // Members are built in declaration order, so clock, settings and navigator exist before the
    // body creates the client and then the service, which is given a reference to that client;
    // being declared after the client, the service is also destroyed first.
    explicit App(const BackendFixture &backend)
    {
        BackendOptions options;
        options.url = backend.url();
        options.anonKey = backend.anonKey();
        options.autoRefreshToken = false;
        client = std::make_unique<BackendClient>(options, settings, clock);
        service = std::make_unique<DataService>(*client, settings, &navigator, clock);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    kivo::test::MemoryLocalSettings settings;
    RecordingNavigator navigator;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<DataService> service;
};
} // namespace

// The account flows and the merchant record against a real kivo-backend.
class TestCoreBackend : public QObject
{
    Q_OBJECT

    BackendFixture m_backend;
    // A second backend with its own options, used only where sign-up must require confirmation.
    BackendFixture m_confirming{BackendFixture::Options{true, 1048576}};
    BackendFixture::MerchantUser m_owner;

private slots:
    // Starts both backends once for the whole class and creates the shared merchant user; QVERIFY2
    // prints the fixture's error text on failure.
    void initTestCase()
    {
        // Real time: tokens the backend issues expire by the wall clock.
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        QVERIFY2(m_confirming.start(&error), qPrintable(error));
        const auto owner = m_backend.createMerchantUser(QStringLiteral("Trattoria Uno"), &error);
        QVERIFY2(owner, qPrintable(error));
        m_owner = *owner;
    }

    void signInWithATrimmedEmailLandsHome()
    {
        App app(m_backend);
        app.clock->setWall(QDateTime::currentDateTimeUtc());
        LoginController login;
        login.setService(app.service.get());
        // The e-mail has spaces on both sides; landing on /home with the cached merchant's name
        // and id shows it was trimmed and the merchant fetched.
        login.setEmail(QStringLiteral("  ") + m_owner.email + QStringLiteral(" "));
        login.setPassword(m_owner.password);
        QSignalSpy toasts(&login, &AuthScreen::toast);
        QCoro::waitFor(login.submitTask());
        QCOMPARE(login.error(), QString());
        QCOMPARE(app.navigator.log, QStringList{"replace:/home"});
        QCOMPARE(toasts.first().at(0).toString(), QStringLiteral("login.success"));
        QCOMPARE(app.service->cachedMerchant().value("name").toString(), QStringLiteral("Trattoria Uno"));
        QCOMPARE(app.service->cachedMerchant().value("id").toString(), m_owner.merchantId);
    }

    // A refused password must neither navigate nor leave an auth token in settings.
    void wrongPasswordShowsTheBackendMessage()
    {
        App app(m_backend);
        LoginController login;
        login.setService(app.service.get());
        login.setEmail(m_owner.email);
        login.setPassword(QStringLiteral("definitely not it"));
        QCoro::waitFor(login.submitTask());
        QCOMPARE(login.error(), QStringLiteral("Invalid login credentials"));
        QVERIFY(app.navigator.log.isEmpty());
        QVERIFY(!app.settings.value(keys::kAuthToken));
    }

    void signUp_data()
    {
        QTest::addColumn<bool>("confirmationRequired");
        QTest::newRow("session at once") << false;
        QTest::newRow("confirmation required") << true;
    }
    void signUp()
    {
        QFETCH(bool, confirmationRequired);
        // Each row runs against its own backend, and the address differs per row.
        BackendFixture &backend = confirmationRequired ? m_confirming : m_backend;
        App app(backend);
        app.clock->setWall(QDateTime::currentDateTimeUtc());
        RegisterController reg;
        reg.setService(app.service.get());
        reg.setRestaurantName(QStringLiteral(" Chez Nous "));
        reg.setEmail(QStringLiteral("new-%1@example.com").arg(confirmationRequired ? "c" : "a"));
        reg.setPassword(QStringLiteral("long enough password"));
        reg.setRegion(QStringLiteral("eu"));
        QCoro::waitFor(reg.submitTask());
        QCOMPARE(reg.error(), QString());
        QCOMPARE(reg.confirmationShown(), confirmationRequired);
        QCOMPARE(app.navigator.log, confirmationRequired ? QStringList{} : QStringList{"replace:/initialize"});
        // Reads the stored user metadata back as text and parses it, to check the trimmed
        // restaurant name and the region reached the backend.
        const QJsonArray users = backend.sql(QStringLiteral("select raw_user_meta_data::text as meta from auth.users where email = $1"),
                                             {reg.email().trimmed()});
        QCOMPARE(users.size(), 1);
        const QJsonObject meta = QJsonDocument::fromJson(users.first().toObject().value("meta").toString().toUtf8()).object();
        QCOMPARE(meta.value("restaurant_name").toString(), QStringLiteral("Chez Nous"));
        QCOMPARE(meta.value("region").toString(), QStringLiteral("eu"));
    }

    // The stored session expired ten seconds ago and its refresh token is unknown to the backend.
    void refusedStoredSessionSignsOutAndLandsOnLogin()
    {
        QJsonObject stale;
        stale.insert(QStringLiteral("access_token"), m_owner.accessToken);
        stale.insert(QStringLiteral("refresh_token"), QStringLiteral("revoked-or-unknown"));
        stale.insert(QStringLiteral("expires_in"), 3600);
        stale.insert(QStringLiteral("expires_at"), double(QDateTime::currentSecsSinceEpoch() - 10));
        stale.insert(QStringLiteral("user"), QJsonObject{{"id", m_owner.userId}});
        App restarted(m_backend);
        restarted.settings.setValue(keys::kAuthToken, json::compactText(stale));
        // Client and service are rebuilt after the token is stored, so they are created with it
        // already in settings.
        restarted.client = std::make_unique<BackendClient>(restarted.client->options(), restarted.settings, restarted.clock);
        restarted.service = std::make_unique<DataService>(*restarted.client, restarted.settings, &restarted.navigator, restarted.clock);
        restarted.clock->setWall(QDateTime::currentDateTimeUtc());
        // Starts away from /login so the forced, non-replacing navigation to /login is visible in
        // the log.
        restarted.navigator.route = QStringLiteral("/orders");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Session refresh failed: 400")));
        QVERIFY(QCoro::waitFor(restarted.service->checkAuth()).isEmpty());
        QCOMPARE(restarted.navigator.log, QStringList{"/login"});
        QVERIFY(!restarted.settings.value(keys::kAuthToken));
    }

    void merchantRecordIsCachedAndFallsBack()
    {
        // Uses its own backend because it renames the merchant and stops the backend at the end.
        BackendFixture backend;
        QString error;
        QVERIFY2(backend.start(&error), qPrintable(error));
        const auto owner = backend.createMerchantUser(QStringLiteral("Before"), &error);
        QVERIFY2(owner, qPrintable(error));
        App app(backend);
        app.clock->setWall(QDateTime::currentDateTimeUtc());
        QVERIFY(QCoro::waitFor(app.client->auth().signInWithPassword(owner->email, owner->password)).ok());
        app.navigator.route = QStringLiteral("/home");

        QCOMPARE(QCoro::waitFor(app.service->ensureMerchantProfile()).value("name").toString(), QStringLiteral("Before"));
        backend.sql(QStringLiteral("update public.merchants set name = 'After' where id = $1::uuid"), {owner->merchantId});
        // Only the manual clock moves: after 29 minutes the cached "Before" is still returned,
        // after 31 the new name is read, so the cache lifetime lies between those two.
        app.clock->advance(std::chrono::minutes(29));
        QCOMPARE(QCoro::waitFor(app.service->ensureMerchantProfile()).value("name").toString(), QStringLiteral("Before"));
        app.clock->advance(std::chrono::minutes(2));
        QCOMPARE(QCoro::waitFor(app.service->ensureMerchantProfile()).value("name").toString(), QStringLiteral("After"));

        // The session is still within its lifetime; only the cached record is old.
        backend.stop();
        // Marks the cache two hours old with the backend down; the read fails, logs a warning and
        // falls back to the cached "After".
        app.settings.setValue(keys::kMerchantCachedAt, QString::number(app.clock->wallNowMs() - 2 * 3600 * 1000));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Merchant read failed:")));
        QCOMPARE(QCoro::waitFor(app.service->ensureMerchantProfile()).value("name").toString(), QStringLiteral("After"));
    }

    void merchantIdFromTheTokenWhenMetadataLacksIt()
    {
        App app(m_backend);
        app.clock->setWall(QDateTime::currentDateTimeUtc());
        const AuthResult signedIn = QCoro::waitFor(app.client->auth().signInWithPassword(m_owner.email, m_owner.password));
        QVERIFY(signedIn.ok());
        QJsonObject session = signedIn.session;
        QJsonObject user = session.value("user").toObject();
        // Only the user's app_metadata is replaced, leaving the access token unchanged; the
        // merchant id must still resolve.
        user.insert(QStringLiteral("app_metadata"), QJsonObject{{"provider", "email"}});
        session.insert(QStringLiteral("user"), user);
        App restarted(m_backend);
        restarted.settings.setValue(keys::kAuthToken, json::compactText(session));
        restarted.client = std::make_unique<BackendClient>(app.client->options(), restarted.settings, restarted.clock);
        restarted.service = std::make_unique<DataService>(*restarted.client, restarted.settings, &restarted.navigator, restarted.clock);
        restarted.clock->setWall(QDateTime::currentDateTimeUtc());
        QCOMPARE(QCoro::waitFor(restarted.service->ensureMerchantProfile()).value("id").toString(), m_owner.merchantId);
    }

    void initDataSyncStoresTheMerchant()
    {
        App app(m_backend);
        app.clock->setWall(QDateTime::currentDateTimeUtc());
        QVERIFY(QCoro::waitFor(app.client->auth().signInWithPassword(m_owner.email, m_owner.password)).ok());
        // Sync takes the user id; success must cache the merchant and stamp kSyncedAt.
        const StatusResult synced = QCoro::waitFor(app.service->syncMerchantData(m_owner.userId));
        QVERIFY2(synced.success, qPrintable(synced.error));
        QCOMPARE(app.service->cachedMerchant().value("id").toString(), m_owner.merchantId);
        QVERIFY(app.settings.value(keys::kSyncedAt));
    }

    // No one signs in, so the direct call is expected to fail locally with status 0 after both
    // warnings.
    void directCallWithoutSessionSendsNothing()
    {
        App app(m_backend);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Token refresh failed:")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no access token")));
        const EdgeResult result = QCoro::waitFor(
            app.service->invokeFunctionDirect("square-catalog-sync", QString(), QJsonObject(), DataService::DirectReply::Json));
        QCOMPARE(result.error, QStringLiteral("User not authenticated (missing token)"));
        QCOMPARE(result.status, 0);
    }

    // The whole way of a forgotten password on the desktop: the mail's link, followed by the user's
    // browser, comes back as an application link that opens the reset screen with a session.
    void mailedResetLinkOpensTheResetScreen()
    {
        App app(m_backend);
        app.clock->setWall(QDateTime::currentDateTimeUtc());
        // Points the deployment config at this backend before sending the reset mail.
        DeploymentConfig config = DeploymentConfig::builtinDefaults();
        config.url = m_backend.url();
        DeploymentConfig::setCurrent(config);
        const BackendFixture::MerchantUser user = *m_backend.createMerchantUser(QStringLiteral("Reset Bistro"));

        ForgotPasswordController forgot;
        forgot.setService(app.service.get());
        forgot.setEmail(user.email);
        QCoro::waitFor(forgot.sendTask());
        QCOMPARE(forgot.error(), QString());

        const QString verify = lastLinkFor(user.email);
        QVERIFY2(!verify.isEmpty(), "no reset mail in the outbox");
        // Follows the mailed verify link like a browser; a 303 must redirect to the application
        // scheme with tokens after a second '#'.
        const auto followed = kivo::test::httpRequest("GET", verify);
        QCOMPARE(followed.status, 303);
        const QString location = QString::fromUtf8(followed.header("Location"));
        QVERIFY2(location.startsWith(QStringLiteral("kivo-merchant://app/#/reset-password#")), qPrintable(location.left(40)));

        ResetPasswordController reset;
        reset.setService(app.service.get());
        QCoro::waitFor(reset.startTask());
        // Before the link is opened the reset screen has no session.
        QVERIFY(!reset.hasSession());

        QVERIFY(QCoro::waitFor(applinks::open(*app.service, app.navigator, location)));
        QCOMPARE(app.navigator.log.last(), QStringLiteral("replace:/reset-password"));
        // The session reaches the reset screen asynchronously, so the event loop is spun until it
        // shows up.
        QTRY_VERIFY(reset.hasSession());

        reset.setNewPassword(QStringLiteral("a brand new secret"));
        reset.setConfirmPassword(QStringLiteral("a brand new secret"));
        QCoro::waitFor(reset.submitTask());
        QCOMPARE(reset.error(), QString());
        // A fresh App signing in with the new password proves the change reached the backend.
        App later(m_backend);
        QVERIFY(QCoro::waitFor(later.client->auth().signInWithPassword(user.email, QStringLiteral("a brand new secret"))).ok());
    }

    // Only scheme kivo-merchant with host app is accepted; the route sits between the first and
    // second '#', tokens after the second. Other screens keep their route but are invalid; a wrong
    // scheme or host leaves route empty.
    void appLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("tokens");
        QTest::newRow("reset with session") << "kivo-merchant://app/#/reset-password#access_token=a&type=recovery" << true
                                            << "/reset-password" << "access_token=a&type=recovery";
        QTest::newRow("confirmation to login") << "kivo-merchant://app/#/login#access_token=b" << true << "/login" << "access_token=b";
        QTest::newRow("expired link") << "kivo-merchant://app/#/reset-password#error=access_denied&error_code=otp_expired"
                                      << true << "/reset-password" << "error=access_denied&error_code=otp_expired";
        QTest::newRow("any other screen") << "kivo-merchant://app/#/settings/reset-store" << false << "/settings/reset-store" << "";
        QTest::newRow("another scheme") << "https://app/#/reset-password#access_token=a" << false << "" << "";
        QTest::newRow("another host") << "kivo-merchant://elsewhere/#/login" << false << "" << "";
    }
    void appLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        QFETCH(QString, route);
        QFETCH(QString, tokens);
        const applinks::AppLink link = applinks::parse(url);
        QCOMPARE(link.valid, valid);
        QCOMPARE(link.route, route);
        QCOMPARE(link.tokens, tokens);
    }

private:
    // The newest mail in the backend's outbox for `to`: its verification link.
    QString lastLinkFor(const QString &to) const
    {
        // Lists the .eml files sorted by name and walks them from the last backwards, skipping
        // files that cannot be opened; the first that names the recipient gives its first verify
        // URL, and an empty string means no match.
        QDir outbox(m_backend.dataDir() + QStringLiteral("/outbox"));
        const auto files = outbox.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
        for (auto it = files.crbegin(); it != files.crend(); ++it) {
            QFile file(outbox.filePath(*it));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QString text = QString::fromUtf8(file.readAll());
            if (text.contains(QStringLiteral("To: ") + to))
                return QRegularExpression(QStringLiteral("(http://\\S+/auth/v1/verify\\S+)")).match(text).captured(1);
        }
        return {};
    }
};

// Runs the tests under a non-GUI application; the moc include is needed because the Q_OBJECT class
// is defined in this .cpp.
QTEST_GUILESS_MAIN(TestCoreBackend)
#include "tst_core_backend.moc"
