/*
 * Integration tests of the backend's /auth/v1 endpoints over real HTTP: sign-up, password sign-in,
 * refresh-token rotation and reuse, reading the user and changing the password, recovery and
 * confirmation mail links, redirect checks and sign-out. Two fixtures start once in initTestCase,
 * one with default options and one with e-mail confirmation required, and all tests share them.
 * Each test therefore uses its own e-mail address, or ignores the failure of signing up again. The
 * signUp, signIn and refresh helpers send kVersioned, so error replies carry "code" and "message"
 * fields. Mail links are read from the .eml files the backend writes under its data directory.
 */
#include "BackendFixture.h"
#include "kivo/Jwt.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

using kivo::test::BackendFixture;
using kivo::test::HttpReply;

namespace {

// Sent by every helper; the error bodies checked throughout this file use the code/message shape
// that comes with it.
const QList<QPair<QByteArray, QByteArray>> kVersioned{{"X-Supabase-Api-Version", "2024-01-01"}};

// Body of a password sign-in, and of the sign-up sent without the version header.
QJsonObject credentials(const QString &email, const QString &password)
{
    return {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
}

// The newest mail in the outbox for `to`, with its link.
QString lastLinkFor(const BackendFixture &backend, const QString &to)
{
    // Files are listed in name order and read from the end, so the last-named file whose text
    // holds "To: " plus the address is used. Files that cannot be opened are skipped.
    QDir outbox(backend.dataDir() + QStringLiteral("/outbox"));
    const auto files = outbox.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
    for (auto it = files.crbegin(); it != files.crend(); ++it) {
        QFile f(outbox.filePath(*it));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(f.readAll());
        if (!text.contains(QStringLiteral("To: ") + to))
            continue;
        const auto match = QRegularExpression(QStringLiteral("(http://\\S+/auth/v1/verify\\S+)")).match(text);
        return match.captured(1);
    }
    return {};
}

QUrlQuery fragmentOf(const HttpReply &redirect)
{
    // The session rides after the last "#", behind any fragment the redirect address had already.
    const QString location = QString::fromUtf8(redirect.header("Location"));
    return QUrlQuery(location.mid(location.lastIndexOf(u'#') + 1));
}

} // namespace

class TestBackendAuth : public QObject
{
    Q_OBJECT

    BackendFixture m_backend;
    // Same upload limit as the default options; only confirmEmail differs from m_backend.
    BackendFixture m_confirming{BackendFixture::Options{true, 1048576}};

    HttpReply signUp(BackendFixture &backend, const QString &email, const QString &password)
    {
        // The user metadata sent here comes back as user_metadata, which
        // signUpReturnsSessionWithClaims checks.
        return backend.requestJson("POST", QStringLiteral("/auth/v1/signup"),
                                   QJsonObject{{"email", email}, {"password", password},
                                               {"data", QJsonObject{{"restaurant_name", "Chez Test"}, {"region", "eu"}}}},
                                   {}, kVersioned);
    }
    HttpReply signIn(BackendFixture &backend, const QString &email, const QString &password)
    {
        return backend.requestJson("POST", QStringLiteral("/auth/v1/token?grant_type=password"), credentials(email, password), {}, kVersioned);
    }
    HttpReply refresh(const QString &token)
    {
        // Always aimed at m_backend, so refresh tokens from m_confirming cannot be used with it.
        return m_backend.requestJson("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                                     QJsonObject{{"refresh_token", token}}, {}, kVersioned);
    }

private slots:
    void initTestCase()
    {
        // Both servers start once for all tests. A failure here stops the whole run and prints the
        // fixture's reason.
        QString error;
        QVERIFY2(m_backend.start(&error), qPrintable(error));
        QVERIFY2(m_confirming.start(&error), qPrintable(error));
    }

    void signUpReturnsSessionWithClaims()
    {
        // The spaces and mixed case in the address make this test show that sign-up trims and
        // lowercases it, which the email comparison below expects.
        const HttpReply r = signUp(m_backend, QStringLiteral("  New.User@Example.COM "), QStringLiteral("secret-1"));
        QVERIFY2(r.status == 200, r.body.constData());
        const auto session = r.object();
        for (const char *key : {"access_token", "refresh_token", "expires_in", "expires_at", "user"})
            QVERIFY2(session.contains(QLatin1String(key)), key);
        QCOMPARE(session.value("token_type").toString(), QStringLiteral("bearer"));
        const auto user = session.value("user").toObject();
        QCOMPARE(user.value("email").toString(), QStringLiteral("new.user@example.com"));
        QCOMPARE(user.value("user_metadata").toObject().value("restaurant_name").toString(), QStringLiteral("Chez Test"));

        // Checked with the fixture's secret at the current time, so a wrong signature or an
        // already expired token makes ok() false.
        const auto verified = kivo::jwt::verify(session.value("access_token").toString(), m_backend.jwtSecret(), QDateTime::currentSecsSinceEpoch());
        QVERIFY(verified.ok());
        for (const char *claim : {"sub", "role", "aud", "exp", "iat", "email", "app_metadata", "user_metadata", "session_id"})
            QVERIFY2(verified.claims.contains(QLatin1String(claim)), claim);
        QCOMPARE(verified.claims.value("sub").toString(), user.value("id").toString());
        QCOMPARE(verified.claims.value("role").toString(), QStringLiteral("authenticated"));
        // The query returns a row only if the stored hash carries the argon2id prefix.
        QVERIFY(!m_backend.sql(QStringLiteral("select encrypted_password from auth.users where email = 'new.user@example.com' "
                                              "and encrypted_password like '$argon2id$%'")).isEmpty());
    }

    void duplicateSignUpRefused()
    {
        // The first sign-up must succeed, so this address cannot be used by any other test.
        QCOMPARE(signUp(m_backend, QStringLiteral("dup@example.com"), QStringLiteral("secret-1")).status, 200);
        const HttpReply again = signUp(m_backend, QStringLiteral("dup@example.com"), QStringLiteral("secret-2"));
        QCOMPARE(again.status, 422);
        QCOMPARE(again.object().value("code").toString(), QStringLiteral("user_already_exists"));
        QCOMPARE(again.object().value("message").toString(), QStringLiteral("User already registered"));
        // The same error code is also given in a response header.
        QCOMPARE(again.header("x-sb-error-code"), QByteArray("user_already_exists"));

        // Without the version header the legacy body shape comes back.
        const HttpReply legacy = m_backend.requestJson("POST", QStringLiteral("/auth/v1/signup"), credentials(QStringLiteral("dup@example.com"), QStringLiteral("secret-2")));
        QCOMPARE(legacy.object().value("error_code").toString(), QStringLiteral("user_already_exists"));
        QCOMPARE(legacy.object().value("msg").toString(), QStringLiteral("User already registered"));
    }

    void badCredentials_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("wrong password") << "known@example.com" << "wrong-pass";
        QTest::newRow("unknown e-mail") << "nobody@example.com" << "secret-1";
        // Addresses are normalised on sign-up but passwords are not, so a leading space makes the
        // password wrong.
        QTest::newRow("password with spaces differs") << "known@example.com" << " secret-1";
    }
    void badCredentials()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        // The result is ignored: from the second row on this sign-up gets 422, and only the
        // account's existence matters.
        signUp(m_backend, QStringLiteral("known@example.com"), QStringLiteral("secret-1"));
        const HttpReply r = signIn(m_backend, email, password);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.object().value("code").toString(), QStringLiteral("invalid_credentials"));
        QCOMPARE(r.object().value("message").toString(), QStringLiteral("Invalid login credentials"));
    }

    void refreshRotatesAndReuseRevokesFamily()
    {
        signUp(m_backend, QStringLiteral("rot@example.com"), QStringLiteral("secret-1"));
        const auto first = signIn(m_backend, QStringLiteral("rot@example.com"), QStringLiteral("secret-1")).object();
        const QString r1 = first.value("refresh_token").toString();

        // Each refresh rotates the token: r2 must be new and differ from r1.
        const HttpReply second = refresh(r1);
        QVERIFY2(second.status == 200, second.body.constData());
        const QString r2 = second.object().value("refresh_token").toString();
        QVERIFY(!r2.isEmpty() && r2 != r1);

        // r1 is already spent, so this reuse is refused with its own code rather than
        // refresh_token_not_found.
        const HttpReply reused = refresh(r1);
        QCOMPARE(reused.status, 400);
        QCOMPARE(reused.object().value("code").toString(), QStringLiteral("refresh_token_already_used"));

        // The leak ends the session: the newest token and the session's access token stop working.
        QCOMPARE(refresh(r2).status, 400);
        // The access token from the second reply belongs to the revoked session, so it is refused
        // with 403 session_not_found.
        const HttpReply user = m_backend.request("GET", QStringLiteral("/auth/v1/user"), {},
                                                 second.object().value("access_token").toString(), kVersioned);
        QCOMPARE(user.status, 403);
        QCOMPARE(user.object().value("code").toString(), QStringLiteral("session_not_found"));

        // A token that was never issued is told apart from a reused one by its error code.
        const HttpReply unknown = refresh(QStringLiteral("never-issued"));
        QCOMPARE(unknown.status, 400);
        QCOMPARE(unknown.object().value("code").toString(), QStringLiteral("refresh_token_not_found"));
    }

    void refreshCarriesCurrentAppMetadata()
    {
        auto merchant = m_backend.createMerchantUser(QStringLiteral("Meta Cafe"));
        QVERIFY(merchant);
        // createMerchantUser signs in again after creating the store, and the refresh must still
        // put the new merchant_id into app_metadata.
        const HttpReply r = refresh(merchant->refreshToken);
        // Only the claims are read here; the signature is not checked.
        const auto claims = kivo::jwt::decodeUnverified(r.object().value("access_token").toString());
        QVERIFY(claims);
        QCOMPARE(claims->value("app_metadata").toObject().value("merchant_id").toString(), merchant->merchantId);
    }

    void userReadAndPasswordChange()
    {
        const auto session = signUp(m_backend, QStringLiteral("pw@example.com"), QStringLiteral("secret-1")).object();
        const QString token = session.value("access_token").toString();
        const HttpReply me = m_backend.request("GET", QStringLiteral("/auth/v1/user"), {}, token, kVersioned);
        QCOMPARE(me.status, 200);
        QCOMPARE(me.object().value("email").toString(), QStringLiteral("pw@example.com"));

        // Setting the password to the current one is refused with 422 same_password.
        const HttpReply same = m_backend.requestJson("PUT", QStringLiteral("/auth/v1/user"), QJsonObject{{"password", "secret-1"}}, token, kVersioned);
        QCOMPARE(same.status, 422);
        QCOMPARE(same.object().value("code").toString(), QStringLiteral("same_password"));

        // After a successful change, the old password fails and the new one works.
        QCOMPARE(m_backend.requestJson("PUT", QStringLiteral("/auth/v1/user"), QJsonObject{{"password", "secret-2"}}, token, kVersioned).status, 200);
        QCOMPARE(signIn(m_backend, QStringLiteral("pw@example.com"), QStringLiteral("secret-1")).status, 400);
        QCOMPARE(signIn(m_backend, QStringLiteral("pw@example.com"), QStringLiteral("secret-2")).status, 200);

        // httpRequest is used because the fixture's request would send the anon key as bearer.
        // This call sends the apikey with no Authorization header, which gives 401
        // no_authorization.
        const HttpReply noToken = kivo::test::httpRequest("GET", m_backend.url() + QStringLiteral("/auth/v1/user"), {},
                                                          {{"apikey", m_backend.anonKey().toUtf8()}, {"X-Supabase-Api-Version", "2024-01-01"}});
        QCOMPARE(noToken.status, 401);
        QCOMPARE(noToken.object().value("code").toString(), QStringLiteral("no_authorization"));
    }

    void recoveryMailLeadsToPasswordReset()
    {
        signUp(m_backend, QStringLiteral("lost@example.com"), QStringLiteral("secret-1"));
        // redirect_to is percent-encoded so that its "#" and path reach the server as one
        // parameter value instead of ending the request URL.
        const HttpReply r = m_backend.requestJson("POST", QStringLiteral("/auth/v1/recover?redirect_to=") +
                                                              QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("http://127.0.0.1:5173/#/reset-password"))),
                                                  QJsonObject{{"email", "lost@example.com"}}, {}, kVersioned);
        QCOMPARE(r.status, 200);
        // The reply carries no data, only an empty JSON object.
        QCOMPARE(r.body, QByteArray("{}"));
        const QString link = lastLinkFor(m_backend, QStringLiteral("lost@example.com"));
        QVERIFY2(link.contains(QStringLiteral("type=recovery")), qPrintable(link));

        const HttpReply redirect = kivo::test::httpRequest("GET", link);
        // The verify link answers with the 303 itself, and the session comes back in the Location
        // fragment.
        QCOMPARE(redirect.status, 303);
        QVERIFY(redirect.header("Location").startsWith("http://127.0.0.1:5173/"));
        const QUrlQuery fragment = fragmentOf(redirect);
        QCOMPARE(fragment.queryItemValue("type"), QStringLiteral("recovery"));
        const QString token = fragment.queryItemValue("access_token");
        QVERIFY(!token.isEmpty() && !fragment.queryItemValue("refresh_token").isEmpty());

        // The access token from the recovery fragment is enough to set a new password.
        QCOMPARE(m_backend.requestJson("PUT", QStringLiteral("/auth/v1/user"), QJsonObject{{"password", "fresh-pass"}}, token, kVersioned).status, 200);
        QCOMPARE(signIn(m_backend, QStringLiteral("lost@example.com"), QStringLiteral("fresh-pass")).status, 200);

        // The link is single use.
        const HttpReply again = kivo::test::httpRequest("GET", link);
        // A second use of the link still redirects, but the fragment holds error_code otp_expired
        // instead of a session.
        QCOMPARE(fragmentOf(again).queryItemValue("error_code"), QStringLiteral("otp_expired"));

        // Unknown addresses get the same answer and no mail.
        const HttpReply unknown = m_backend.requestJson("POST", QStringLiteral("/auth/v1/recover"), QJsonObject{{"email", "ghost@example.com"}}, {}, kVersioned);
        // An unknown address gets the same 200, and no mail is written for it.
        QCOMPARE(unknown.status, 200);
        QVERIFY(lastLinkFor(m_backend, QStringLiteral("ghost@example.com")).isEmpty());
    }

    void foreignRedirectFallsBackToSite()
    {
        signUp(m_backend, QStringLiteral("redir@example.com"), QStringLiteral("secret-1"));
        // The requested redirect points at a foreign host. The mail link must still redirect, but
        // never to that host.
        m_backend.requestJson("POST", QStringLiteral("/auth/v1/recover?redirect_to=https%3A%2F%2Fevil.example%2Fsteal"),
                              QJsonObject{{"email", "redir@example.com"}}, {}, kVersioned);
        const HttpReply redirect = kivo::test::httpRequest("GET", lastLinkFor(m_backend, QStringLiteral("redir@example.com")));
        QCOMPARE(redirect.status, 303);
        QVERIFY2(!redirect.header("Location").contains("evil.example"), redirect.header("Location").constData());
    }

    void signOutEndsSession()
    {
        const auto session = signUp(m_backend, QStringLiteral("bye@example.com"), QStringLiteral("secret-1")).object();
        const QString token = session.value("access_token").toString();
        // A global sign-out answers 204. Then both the session's refresh token and its access
        // token are refused.
        QCOMPARE(m_backend.request("POST", QStringLiteral("/auth/v1/logout?scope=global"), {}, token, kVersioned).status, 204);
        QCOMPARE(refresh(session.value("refresh_token").toString()).status, 400);
        QCOMPARE(m_backend.request("GET", QStringLiteral("/auth/v1/user"), {}, token, kVersioned).status, 403);
    }

    void confirmationRequiredSignUp()
    {
        const HttpReply r = signUp(m_confirming, QStringLiteral("confirm@example.com"), QStringLiteral("secret-1"));
        QCOMPARE(r.status, 200);
        // With confirmation required, sign-up returns the user and confirmation_sent_at but no
        // session.
        QVERIFY2(!r.object().contains("access_token"), "no session before confirmation");
        QVERIFY(!r.object().value("confirmation_sent_at").isNull());

        const HttpReply early = signIn(m_confirming, QStringLiteral("confirm@example.com"), QStringLiteral("secret-1"));
        QCOMPARE(early.status, 400);
        // Signing in before the link is followed is refused with email_not_confirmed.
        QCOMPARE(early.object().value("code").toString(), QStringLiteral("email_not_confirmed"));

        const QString link = lastLinkFor(m_confirming, QStringLiteral("confirm@example.com"));
        QVERIFY2(link.contains(QStringLiteral("type=signup")), qPrintable(link));
        // Following the type=signup link confirms the address and returns a session in the
        // fragment, after which password sign-in works.
        const HttpReply redirect = kivo::test::httpRequest("GET", link);
        QCOMPARE(redirect.status, 303);
        QVERIFY(!fragmentOf(redirect).queryItemValue("access_token").isEmpty());
        QCOMPARE(signIn(m_confirming, QStringLiteral("confirm@example.com"), QStringLiteral("secret-1")).status, 200);
    }
};

// Runs the tests under a QCoreApplication without GUI, which provides the event loop the fixtures'
// processes and HTTP calls use.
QTEST_GUILESS_MAIN(TestBackendAuth)
#include "tst_backend_auth.moc"
