/*
 * Unit tests for the sign-in, registration, forgotten-password and reset-password controllers and
 * for the router, run against a ScriptedBackend whose HTTP server answers from routes each test
 * scripts and records what was sent. Each test builds a fresh backend, adds routes with server.on,
 * hands b.service to a controller, drives it to completion with QCoro::waitFor on one of its
 * tasks, then checks the recorded requests, the navigator's log, the settings store and the toast
 * signals. Data-driven tests pair a _data slot that adds named rows with a slot that reads them
 * back by column name. The router tests use a bare Router and no backend.
 */
#include "ScriptedBackend.h"
#include "auth/ForgotPasswordController.h"
#include "auth/LoginController.h"
#include "auth/RegisterController.h"
#include "auth/ResetPasswordController.h"
#include "config/DeploymentConfig.h"
#include "router/Router.h"

#include <kivo/Json.h>

#include <QCoroTask>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace kivo;
using kivo::testing::ScriptedBackend;
using Request = kivo::testing::ScriptedHttpServer::Request;
using Response = kivo::testing::ScriptedHttpServer::Response;

namespace {
// Builds a metadata object holding only merchant_id; the tests pass it as the first argument of
// b.session to get a session for a user with store "m1".
QJsonObject withMerchant(const QString &id)
{
    QJsonObject metadata;
    metadata.insert(QStringLiteral("merchant_id"), id);
    return metadata;
}

// Password and refresh grants answer with sessions; the init-data call with `initReply`.
void scriptSignIn(ScriptedBackend &b, const QJsonObject &session, int initStatus, const QJsonObject &initReply)
{
    // A password grant whose body carries any password other than "right pw" gets the 400
    // invalid_credentials failure; every other token request, refresh grants included, gets the
    // scripted session. The lambda holds b by reference, which is sound because the route lives
    // inside b.server.
    b.server.on("POST", "/auth/v1/token", [&b, session](const Request &r) {
        if (r.queryValue("grant_type") == QLatin1String("password") && r.json().value("password").toString() != QLatin1String("right pw"))
            return ScriptedBackend::authFailure(400, "invalid_credentials", "Invalid login credentials");
        return Response::json(200, session);
    });
    // Answers the init-data RPC with the given status and body whatever was sent, so a test can
    // make the sync after sign-in fail (500) while sign-in itself succeeds.
    b.server.on("POST", "/rest/v1/rpc/get_merchant_init_data",
                [initStatus, initReply](const Request &) { return Response::json(initStatus, initReply); });
    // The merchants table read always comes back as an empty array.
    b.server.on("GET", "/rest/v1/merchants", [](const Request &) { return Response::json(200, QJsonArray()); });
}

// Lists grant_type of each recorded token request in arrival order, e.g. {"password",
// "refresh_token"} after a sign-in followed by one refresh.
QStringList grants(const ScriptedBackend &b)
{
    QStringList list;
    for (const Request &r : b.server.requestsTo("/auth/v1/token"))
        list.append(r.queryValue("grant_type"));
    return list;
}
} // namespace

class TestCoreAuth : public QObject
{
    Q_OBJECT

private slots:
    // The e-mail is judged after trimming (three spaces disable the button) but the password is
    // not (a single space enables it).
    void signInButton_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("both") << "a@b.c" << "pw" << true;
        QTest::newRow("blank e-mail") << "   " << "pw" << false;
        QTest::newRow("no password") << "a@b.c" << "" << false;
        QTest::newRow("space password counts") << "a@b.c" << " " << true;
    }
    void signInButton()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(bool, enabled);
        LoginController login;
        login.setEmail(email);
        login.setPassword(password);
        QCOMPARE(login.canSubmit(), enabled);
        // The idle button key is the same whether or not the form can be sent.
        QCOMPARE(login.buttonKey(), QStringLiteral("login.sign_in"));
    }

    // destination is the one navigator log entry expected; a failed init-data call is expected to
    // land on /initialize just like an account without a store.
    void signInNavigates_data()
    {
        QTest::addColumn<bool>("hasStore");
        QTest::addColumn<int>("initStatus");
        QTest::addColumn<QString>("destination");
        QTest::newRow("store") << true << 200 << "replace:/home";
        QTest::newRow("no store yet") << false << 200 << "replace:/initialize";
        QTest::newRow("init data fails") << false << 500 << "replace:/initialize";
    }
    void signInNavigates()
    {
        QFETCH(bool, hasStore);
        QFETCH(int, initStatus);
        QFETCH(QString, destination);
        ScriptedBackend b;
        QJsonObject initReply;
        initReply.insert("success", true);
        if (hasStore)
            initReply.insert("merchant", QJsonObject{{"id", "m1"}, {"name", "Luigi"}});
        // On failure the reply becomes an error body; its message is what the warning below must
        // contain.
        if (initStatus != 200)
            initReply = QJsonObject{{"code", "XX000"}, {"message", "init exploded"}};
        scriptSignIn(b, b.session(hasStore ? withMerchant("m1") : QJsonObject()), initStatus, initReply);
        // ignoreMessage both hides the warning and makes the test fail if the controller never
        // logs it.
        if (initStatus != 200)
            QTest::ignoreMessage(QtWarningMsg, "Login sync failed: init exploded");

        LoginController login;
        login.setService(b.service.get());
        // Padding includes a tab; the token request below must carry the address trimmed.
        login.setEmail(QStringLiteral("  owner@example.com \t"));
        login.setPassword(QStringLiteral("right pw"));
        // Region is given in upper case and is expected in settings as "eu" under auth_region.
        login.setRegion(QStringLiteral("EU"));
        QSignalSpy toasts(&login, &AuthScreen::toast);
        QStringList buttonStates;
        // Records the button key at every state change, giving the sequence signing_in, syncing,
        // then sign_in again.
        connect(&login, &LoginController::stateChanged, this, [&] { buttonStates.append(login.buttonKey()); });
        QCoro::waitFor(login.submitTask());

        const Request signIn = b.server.requestsTo("/auth/v1/token").first();
        QCOMPARE(signIn.json().value("email").toString(), QStringLiteral("owner@example.com"));
        // A sign-in is expected to make a password grant and then a refresh_token grant.
        QCOMPARE(grants(b), (QStringList{"password", "refresh_token"}));
        // The RPC must receive the session user's id as p_auth_user_id.
        QCOMPARE(b.server.requestsTo("/rest/v1/rpc/get_merchant_init_data").first().json().value("p_auth_user_id").toString(),
                 QString::fromLatin1(ScriptedBackend::kUserId));
        QCOMPARE(b.navigator.log(), QStringList{destination});
        QCOMPARE(b.store.value("auth_region").value_or(QString()), QStringLiteral("eu"));
        QCOMPARE(toasts.size(), 1);
        // Toast arguments are read by position: 0 is the text key, 1 the message, 2 the kind.
        QCOMPARE(toasts.first().at(0).toString(), QStringLiteral("login.success"));
        QCOMPARE(toasts.first().at(2).toString(), QStringLiteral("success"));
        QCOMPARE(buttonStates, (QStringList{"login.signing_in", "login.syncing", "login.sign_in"}));
        QVERIFY(!login.submitting());
    }

    // The service's message is shown as is in error() and as toast argument 1; nothing navigates
    // and the form keeps its fields so it can be sent again.
    void wrongPasswordShowsTheServiceMessage()
    {
        ScriptedBackend b;
        scriptSignIn(b, b.session(), 200, QJsonObject());
        LoginController login;
        login.setService(b.service.get());
        login.setEmail(QStringLiteral("owner@example.com"));
        login.setPassword(QStringLiteral("wrong"));
        QSignalSpy toasts(&login, &AuthScreen::toast);
        QCoro::waitFor(login.submitTask());
        QCOMPARE(login.error(), QStringLiteral("Invalid login credentials"));
        QCOMPARE(toasts.size(), 1);
        QCOMPARE(toasts.first().at(0).toString(), QStringLiteral("login.error_message"));
        QCOMPARE(toasts.first().at(1).toString(), QStringLiteral("Invalid login credentials"));
        QCOMPARE(toasts.first().at(2).toString(), QStringLiteral("error"));
        QVERIFY(b.navigator.log().isEmpty());
        QVERIFY2(login.canSubmit(), "the form stays filled and can be sent again");
        QCOMPARE(login.email(), QStringLiteral("owner@example.com"));
    }

    // A restored session plus a cached merchant stamped with the clock's current time; no routes
    // are scripted, so any request would get 404, yet start is expected to go to /home.
    void openingWithASessionMovesOn()
    {
        ScriptedBackend b;
        b.restoreSession(b.session(withMerchant("m1")));
        b.store.setValue(keys::kMerchant, QStringLiteral("{\"id\":\"m1\"}"));
        b.store.setValue(keys::kMerchantCachedAt, QString::number(b.clock->wallNowMs()));
        LoginController login;
        login.setService(b.service.get());
        QCoro::waitFor(login.startTask());
        QCOMPARE(b.navigator.log(), QStringList{"replace:/home"});
    }

    // Every token request is refused as an already used refresh token; start must not navigate and
    // must leave no auth token in the store.
    void openingWithARefusedSessionSignsOutAndStays()
    {
        ScriptedBackend b;
        b.restoreSession(b.session({}, {}, 5));
        b.server.on("POST", "/auth/v1/token", [](const Request &) {
            return ScriptedBackend::authFailure(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        });
        LoginController login;
        login.setService(b.service.get());
        QCoro::waitFor(login.startTask());
        QVERIFY(b.navigator.log().isEmpty());
        QVERIFY(!b.store.value(keys::kAuthToken));
    }

    void registration_data()
    {
        QTest::addColumn<bool>("confirmationRequired");
        QTest::newRow("session at once") << false;
        QTest::newRow("e-mail confirmation") << true;
    }
    // The sign-up route reads confirmationRequired by reference at call time and answers either a
    // full session or a bare user with confirmation_sent_at.
    void registration()
    {
        QFETCH(bool, confirmationRequired);
        ScriptedBackend b;
        DeploymentConfig config = DeploymentConfig::builtinDefaults();
        config.merchantUrl = QStringLiteral("https://merchant.example.com/");
        // The deployment config is process-wide; its merchant address ends in a slash and the
        // expected redirect_to below does not double it.
        DeploymentConfig::setCurrent(config);
        const QJsonObject session = b.session();
        b.server.on("POST", "/auth/v1/signup", [&](const Request &) {
            return confirmationRequired ? Response::json(200, QJsonObject{{"id", "u2"}, {"confirmation_sent_at", "x"}})
                                        : Response::json(200, session);
        });
        RegisterController reg;
        reg.setService(b.service.get());
        // Name and e-mail are padded; the request body must carry both trimmed.
        reg.setRestaurantName(QStringLiteral("  Luigi's Pizza "));
        reg.setEmail(QStringLiteral(" new@example.com "));
        // Blocked only because no password is set yet.
        QVERIFY(!reg.canSubmit());
        reg.setPassword(QStringLiteral("a"));
        reg.setRegion(QStringLiteral("as"));
        QVERIFY2(reg.canSubmit(), "no password rule and no e-mail syntax check");
        QSignalSpy toasts(&reg, &AuthScreen::toast);
        QCoro::waitFor(reg.submitTask());

        const Request r = b.server.requestsTo("/auth/v1/signup").first();
        QCOMPARE(r.json().value("email").toString(), QStringLiteral("new@example.com"));
        QCOMPARE(r.json().value("data").toObject(), (QJsonObject{{"restaurant_name", "Luigi's Pizza"}, {"region", "as"}}));
        QCOMPARE(r.queryValue("redirect_to"), QStringLiteral("https://merchant.example.com/#/login"));
        QCOMPARE(toasts.size(), 1);
        if (confirmationRequired) {
            QVERIFY(reg.confirmationShown());
            QVERIFY(b.navigator.log().isEmpty());
            QCOMPARE(toasts.first().at(0).toString(), QStringLiteral("register.check_email_verify"));
        } else {
            QVERIFY(!reg.confirmationShown());
            QCOMPARE(b.navigator.log(), QStringList{"replace:/initialize"});
            QCOMPARE(toasts.first().at(0).toString(), QStringLiteral("register.account_created"));
            QCOMPARE(b.store.value("auth_region").value_or(QString()), QStringLiteral("as"));
        }
        // Restores the default config so later tests do not see the custom merchant address.
        DeploymentConfig::setCurrent(DeploymentConfig::builtinDefaults());
    }

    // A 422 user_already_exists failure shows its message and returns the button to the
    // create-account key.
    void registrationFailure()
    {
        ScriptedBackend b;
        b.server.on("POST", "/auth/v1/signup",
                    [](const Request &) { return ScriptedBackend::authFailure(422, "user_already_exists", "User already registered"); });
        RegisterController reg;
        reg.setService(b.service.get());
        reg.setRestaurantName("A");
        reg.setEmail("a@b.c");
        reg.setPassword("p");
        QSignalSpy toasts(&reg, &AuthScreen::toast);
        QCoro::waitFor(reg.submitTask());
        QCOMPARE(reg.error(), QStringLiteral("User already registered"));
        QCOMPARE(toasts.first().at(0).toString(), QStringLiteral("register.error_message"));
        QCOMPARE(reg.buttonKey(), QStringLiteral("login.create_account"));
    }

    void forgotPasswordRedirect_data()
    {
        QTest::addColumn<QString>("merchantUrl");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("expected");
        QTest::newRow("merchant address") << "https://m.example.com///" << "" << "https://m.example.com/#/reset-password";
        QTest::newRow("origin fallback") << "" << "http://127.0.0.1:1420/" << "http://127.0.0.1:1420/#/reset-password";
        QTest::newRow("nothing") << "" << "" << "";
        QTest::newRow("the application's own link") << "" << "kivo-merchant://app" << "kivo-merchant://app/#/reset-password";
    }
    void forgotPasswordRedirect()
    {
        QFETCH(QString, merchantUrl);
        QFETCH(QString, origin);
        QFETCH(QString, expected);
        QCOMPARE(ForgotPasswordController::redirectAddress(merchantUrl, origin), expected);
    }

    void forgotPasswordFlow()
    {
        ScriptedBackend b;
        int status = 200;
        // status is read by reference, so changing it later switches the reply to a 429 rate-limit
        // failure.
        b.server.on("POST", "/auth/v1/recover", [&](const Request &) {
            return status == 200 ? Response::json(200, QJsonObject())
                                 : ScriptedBackend::authFailure(429, "over_email_send_rate_limit", "Email rate limit exceeded");
        });
        ForgotPasswordController forgot;
        forgot.setService(b.service.get());
        forgot.setEmail(QStringLiteral("   "));
        QVERIFY(!forgot.canSend());
        // Sending a blank address still runs the task but only sets an error key; the zero request
        // count shows nothing reached the server.
        QCoro::waitFor(forgot.sendTask());
        QCOMPARE(forgot.errorKey(), QStringLiteral("forgot.error.empty_email"));
        QCOMPARE(b.server.requests().size(), 0);

        forgot.setEmail(QStringLiteral(" owner@example.com "));
        // Each real send logs its redirect at info level; the pattern matches only the start of
        // that line.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Supabase resetPasswordForEmail redirectTo:")));
        QCoro::waitFor(forgot.sendTask());
        QVERIFY(forgot.sent());
        QCOMPARE(forgot.sentTo(), QStringLiteral("owner@example.com"));
        QCOMPARE(b.server.requests().first().json().value("email").toString(), QStringLiteral("owner@example.com"));
        // reset() clears both the sent flag and the typed address.
        forgot.reset();
        QVERIFY(!forgot.sent());
        QCOMPARE(forgot.email(), QString());

        status = 429;
        forgot.setEmail(QStringLiteral("owner@example.com"));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Supabase resetPasswordForEmail redirectTo:")));
        QCoro::waitFor(forgot.sendTask());
        QVERIFY(!forgot.sent());
        // A refused send leaves sent() false and exposes the service's message.
        QCOMPARE(forgot.error(), QStringLiteral("Email rate limit exceeded"));
    }

    // With no stored session the check finishes without a session, matching passwords still cannot
    // be sent, and submitting only sets the expired-link key without any request.
    void resetPasswordWithoutSessionShowsExpired()
    {
        ScriptedBackend b;
        ResetPasswordController reset;
        reset.setService(b.service.get());
        QCoro::waitFor(reset.startTask());
        QVERIFY(!reset.checking());
        QVERIFY(!reset.hasSession());
        reset.setNewPassword("abc");
        reset.setConfirmPassword("abc");
        QVERIFY(!reset.canSubmit());
        QCoro::waitFor(reset.submitTask());
        QCOMPARE(reset.errorKey(), QStringLiteral("reset_password.link_expired_desc"));
        QCOMPARE(b.server.requests().size(), 0);
    }

    void resetPasswordMatchLine_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("matchKey");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("differ") << "abc" << "abd" << "reset_password.passwords_not_match" << false;
        QTest::newRow("equal") << "abc" << "abc" << "reset_password.passwords_match" << true;
        // When either field is empty the match key is empty rather than a mismatch.
        QTest::newRow("one empty") << "abc" << "" << "" << false;
    }
    void resetPasswordMatchLine()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, matchKey);
        QFETCH(bool, enabled);
        ScriptedBackend b;
        b.restoreSession(b.session());
        ResetPasswordController reset;
        reset.setService(b.service.get());
        QCoro::waitFor(reset.startTask());
        QVERIFY(reset.hasSession());
        reset.setNewPassword(first);
        reset.setConfirmPassword(second);
        QCOMPARE(reset.matchKey(), matchKey);
        QCOMPARE(reset.canSubmit(), enabled);
    }

    void resetPasswordUpdates()
    {
        ScriptedBackend b;
        b.restoreSession(b.session());
        // The password update is a PUT to the user endpoint; success toasts and replaces the route
        // with /login.
        b.server.on("PUT", "/auth/v1/user", [](const Request &) { return Response::json(200, QJsonObject{{"id", "u1"}}); });
        ResetPasswordController reset;
        reset.setService(b.service.get());
        QCoro::waitFor(reset.startTask());
        reset.setNewPassword("n3w pass");
        reset.setConfirmPassword("n3w pass");
        QSignalSpy toasts(&reset, &AuthScreen::toast);
        QCoro::waitFor(reset.submitTask());
        QCOMPARE(b.server.requests().first().json().value("password").toString(), QStringLiteral("n3w pass"));
        QCOMPARE(toasts.first().at(0).toString(), QStringLiteral("reset_password.updated"));
        QCOMPARE(b.navigator.log(), QStringList{"replace:/login"});
    }

    void routerTable_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("landed");
        QTest::addColumn<QString>("layout");
        QTest::newRow("login") << "/login" << "/login" << "public";
        // The hash form "#/register" lands on the same route as the plain path.
        QTest::newRow("hash form") << "#/register" << "/register" << "public";
        QTest::newRow("payment") << "/payment/o-1" << "/payment/o-1" << "application";
        // Unknown paths and "/t/..." fall back to "/" with the public layout.
        QTest::newRow("unknown") << "/nowhere" << "/" << "public";
        QTest::newRow("table link has no screen") << "/t/abc" << "/" << "public";
    }
    void routerTable()
    {
        QFETCH(QString, route);
        QFETCH(QString, landed);
        QFETCH(QString, layout);
        Router router(nullptr);
        // Navigates to /home first so each row starts from a second history entry.
        router.navigate(QStringLiteral("/home"));
        router.navigate(route);
        QCOMPARE(router.currentRoute(), landed);
        QCOMPARE(router.layout(), layout);
        if (landed == QLatin1String("/"))
            QCOMPARE(router.history(), (QStringList{"/", "/"}));
    }

    void routerParamsAndBack()
    {
        Router router(nullptr);
        router.navigate("/checkout/o-9");
        QCOMPARE(router.params().value("orderId").toString(), QStringLiteral("o-9"));
        // A replacing navigation swaps the checkout entry for /home, so history stays two long and
        // one back step reaches the first entry.
        router.navigate("/home", true);
        QCOMPARE(router.history(), (QStringList{"/", "/home"}));
        router.back();
        QCOMPARE(router.currentRoute(), QStringLiteral("/"));
        QVERIFY(!router.canGoBack());
    }

    // A screen created by a route change that navigates at once (a stored session on the sign-in
    // screen) gets its route after the change settles, in order.
    void navigationDuringARouteChangeFollowsIt()
    {
        Router router(nullptr);
        QStringList seen;
        // The handler navigates again while a route change is in progress.
        connect(&router, &Router::routeChanged, &router, [&] {
            seen << router.currentRoute();
            if (router.currentRoute() == QStringLiteral("/login"))
                router.navigate(QStringLiteral("/home"), true);
        });
        router.navigate(QStringLiteral("/login"));
        // Right after navigate returns, only /login has been seen; the nested navigation has not
        // run yet.
        QCOMPARE(seen, QStringList{QStringLiteral("/login")});
        // QTRY_COMPARE spins the event loop until the deferred navigation lands; history then
        // shows /login replaced by /home.
        QTRY_COMPARE(router.currentRoute(), QStringLiteral("/home"));
        QCOMPARE(seen, (QStringList{QStringLiteral("/login"), QStringLiteral("/home")}));
        QCOMPARE(router.history(), (QStringList{QStringLiteral("/"), QStringLiteral("/home")}));
    }
};

// Runs the tests under a non-GUI application; the moc include is needed because the Q_OBJECT class
// is defined in this .cpp.
QTEST_GUILESS_MAIN(TestCoreAuth)
#include "tst_core_auth.moc"
