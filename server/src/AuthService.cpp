/*
 * Implements the email-and-password authentication endpoints: sign-up, password and refresh-token
 * grants, reading and updating the current user, password recovery, mailed-link verification and
 * logout. AuthService::handle builds a short-lived Handler around the configuration, the database
 * connection and the request, then dispatches on sub-path and HTTP method. Handler methods read
 * users through readUser and the shared kUserSelect column list, and write through auth.users,
 * auth.sessions and auth.refresh_tokens. Multi-step changes run inside BEGIN/COMMIT on the shared
 * connection, and dbError issues a ROLLBACK before answering 500. Every session goes out through
 * issueSession, which stores only SHA-256 hashes of refresh tokens and signs the access JWT with
 * the configured secret.
 */
#include "AuthService.h"

#include "Mailer.h"
#include "Password.h"
#include "kivo/Jwt.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <variant>

Q_LOGGING_CATEGORY(lcAuth, "kivo.backend.auth")

namespace kivo::backend {
namespace {

// Renders a timestamp column as UTC ISO-8601 text with milliseconds and a trailing Z. A NULL
// column stays NULL, which nullableText turns into a JSON null.
#define KIVO_TS(col) "to_char(" col " at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

// Column order is fixed and readUser reads by index: 0 id, 1 email, 2 to 5 the four optional
// timestamps, 6 and 7 the two metadata objects, 8 and 9 created/updated, 10 the password hash.
// Callers append their own where clause and any locking clause after the trailing space.
constexpr auto kUserSelect = "select id::text, email, " KIVO_TS("email_confirmed_at") ", " KIVO_TS(
    "confirmation_sent_at") ", " KIVO_TS("recovery_sent_at") ", " KIVO_TS("last_sign_in_at") ", raw_app_meta_data::text, "
                             "raw_user_meta_data::text, " KIVO_TS("created_at") ", " KIVO_TS("updated_at") ", "
                             "encrypted_password from auth.users ";

// Validity windows for mailed links. redeem only accepts a token whose matching *_sent_at lies
// within this many hours of now.
constexpr int kConfirmationHours = 24;
constexpr int kRecoveryHours = 1;

// One auth.users row as loaded by readUser. The timestamp fields that may be absent are
// QJsonValue, so a missing value serialises as JSON null instead of an empty string.
struct User
{
    QString id;
    QString email;
    QJsonValue confirmedAt;
    QJsonValue confirmationSentAt;
    QJsonValue recoverySentAt;
    QJsonValue lastSignInAt;
    QJsonObject appMeta;
    QJsonObject userMeta;
    QString createdAt;
    QString updatedAt;
    QByteArray passwordHash;

    // Builds the public user object. passwordHash is never included, and phone is always an empty
    // string.
    [[nodiscard]] QJsonObject toJson() const
    {
        // A single synthetic "email" identity whose identity, id and user_id all reuse the user
        // id. email_verified is true exactly when confirmedAt is non-null.
        QJsonObject identity{{QStringLiteral("identity_id"), id},
                             {QStringLiteral("id"), id},
                             {QStringLiteral("user_id"), id},
                             {QStringLiteral("provider"), QStringLiteral("email")},
                             {QStringLiteral("identity_data"),
                              QJsonObject{{QStringLiteral("email"), email},
                                          {QStringLiteral("sub"), id},
                                          {QStringLiteral("email_verified"), !confirmedAt.isNull()}}},
                             {QStringLiteral("created_at"), createdAt},
                             {QStringLiteral("updated_at"), updatedAt}};
        return {{QStringLiteral("id"), id},
                {QStringLiteral("aud"), QStringLiteral("authenticated")},
                {QStringLiteral("role"), QStringLiteral("authenticated")},
                {QStringLiteral("email"), email},
                {QStringLiteral("email_confirmed_at"), confirmedAt},
                {QStringLiteral("phone"), QString()},
                {QStringLiteral("confirmed_at"), confirmedAt},
                {QStringLiteral("confirmation_sent_at"), confirmationSentAt},
                {QStringLiteral("recovery_sent_at"), recoverySentAt},
                {QStringLiteral("last_sign_in_at"), lastSignInAt},
                {QStringLiteral("app_metadata"), appMeta},
                {QStringLiteral("user_metadata"), userMeta},
                {QStringLiteral("identities"), QJsonArray{identity}},
                {QStringLiteral("created_at"), createdAt},
                {QStringLiteral("updated_at"), updatedAt},
                {QStringLiteral("is_anonymous"), false}};
    }
};

// Maps a SQL NULL to JSON null and any other value to its text, so unset timestamps stay
// distinguishable from empty strings.
QJsonValue nullableText(const PgResult &r, int row, int col)
{
    return r.isNull(row, col) ? QJsonValue() : QJsonValue(r.text(row, col));
}

// Runs kUserSelect plus the given where clause and maps only the first row. It returns nullopt
// both on a query error and when no row matches. Callers that care check error.isSet() to tell the
// two apart.
std::optional<User> readUser(PgConnection &conn, const QByteArray &where, const PgParams &params, PgError &error)
{
    auto r = conn.exec(QByteArray(kUserSelect) + where, params, error);
    if (error.isSet() || r.rows() == 0)
        return std::nullopt;
    User u;
    u.id = r.text(0, 0);
    u.email = r.text(0, 1);
    u.confirmedAt = nullableText(r, 0, 2);
    u.confirmationSentAt = nullableText(r, 0, 3);
    u.recoverySentAt = nullableText(r, 0, 4);
    u.lastSignInAt = nullableText(r, 0, 5);
    // The metadata columns arrive as jsonb text. Text that does not parse into an object yields an
    // empty QJsonObject.
    u.appMeta = QJsonDocument::fromJson(r.bytes(0, 6)).object();
    u.userMeta = QJsonDocument::fromJson(r.bytes(0, 7)).object();
    u.createdAt = r.text(0, 8);
    u.updatedAt = r.text(0, 9);
    u.passwordHash = r.bytes(0, 10);
    return u;
}

// An HTTP status plus a machine-readable code and a human message.
struct AuthError
{
    int status;
    QString code;
    QString message;
};

// Per-request worker that holds references to the config, connection and request. It lives only
// for one AuthService::handle call, so all three must outlive it.
class Handler
{
public:
    Handler(const ServerConfig &config, PgConnection &conn, const HttpRequest &request)
        : m_config(config)
        , m_conn(conn)
        , m_request(request)
    {
    }

    // Every error path funnels through here. The x-sb-error-code header carries the code in both
    // body shapes.
    HttpResponse error(int status, const QString &code, const QString &message) const
    {
        // Newer clients announce an API version and get {code, message}; older ones get the legacy shape.
        const QByteArray version = m_request.header("x-supabase-api-version");
        HttpResponse r;
        // The version header is compared bytewise. That orders ISO-style date strings correctly,
        // so any version at or after the threshold date gets the newer shape, and a missing header
        // gets the legacy one.
        if (!version.isEmpty() && version >= "2024-01-01") {
            r = HttpResponse::json(status, QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}});
            r.setHeader("X-Supabase-Api-Version", version);
        } else {
            r = HttpResponse::json(status, QJsonObject{{QStringLiteral("code"), status},
                                                       {QStringLiteral("error_code"), code},
                                                       {QStringLiteral("msg"), message}});
        }
        r.setHeader("x-sb-error-code", code.toUtf8());
        return r;
    }

    // Logs the database message, ends any transaction opened with BEGIN, and hides the detail from
    // the client behind a generic 500.
    HttpResponse dbError(const PgError &e) const
    {
        qCWarning(lcAuth).noquote() << "database error:" << e.message;
        rollback(m_conn);
        return error(500, QStringLiteral("unexpected_failure"), QStringLiteral("Database error"));
    }

    // Failure of the ROLLBACK itself is discarded, so this can be called whether or not a
    // transaction is open.
    static void rollback(PgConnection &conn)
    {
        PgError ignored;
        conn.command("ROLLBACK", ignored);
    }

    // A body that is missing or not a JSON object becomes an empty object. Lookups then return
    // undefined values, and the checks below treat those as empty.
    QJsonObject body() const
    {
        return QJsonDocument::fromJson(m_request.body).object();
    }

    // Used as the JWT "iss" claim.
    QString issuer() const { return m_config.publicUrl + QStringLiteral("/auth/v1"); }

    // A new refresh token in `sessionId` (a new session when empty) and an access token carrying the user's
    // current metadata.
    std::optional<QJsonObject> issueSession(const User &user, QString sessionId, const QByteArray &parentHash,
                                            PgError &e) const
    {
        // The first token of a new login creates its session row. A rotated refresh token passes
        // the existing session id and reuses it.
        if (sessionId.isEmpty()) {
            auto s = m_conn.exec("insert into auth.sessions(user_id) values ($1::uuid) returning id::text",
                                 {user.id.toUtf8()}, e);
            if (e.isSet())
                return std::nullopt;
            sessionId = s.text(0, 0);
        }
        // The client receives the raw token, but only its SHA-256 hex is stored. parent_hash links
        // a rotated token to the one it replaced and is NULL for the first token of a session.
        const QByteArray refresh = password::randomToken(32);
        m_conn.exec("insert into auth.refresh_tokens(token_hash, user_id, session_id, parent_hash) "
                    "values ($1, $2::uuid, $3::uuid, $4)",
                    {password::sha256Hex(refresh), user.id.toUtf8(), sessionId.toUtf8(),
                     parentHash.isEmpty() ? PgParam() : PgParam(parentHash)},
                    e);
        if (e.isSet())
            return std::nullopt;
        // Expiry is absolute seconds. For example, with now = 1000 and accessTokenSeconds = 3600,
        // exp and expires_at are 4600 and expires_in is 3600.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 exp = now + m_config.accessTokenSeconds;
        const QJsonObject claims{
            {QStringLiteral("iss"), issuer()},
            {QStringLiteral("aud"), QStringLiteral("authenticated")},
            {QStringLiteral("exp"), exp},
            {QStringLiteral("iat"), now},
            {QStringLiteral("sub"), user.id},
            {QStringLiteral("email"), user.email},
            {QStringLiteral("phone"), QString()},
            {QStringLiteral("app_metadata"), user.appMeta},
            {QStringLiteral("user_metadata"), user.userMeta},
            {QStringLiteral("role"), QStringLiteral("authenticated")},
            {QStringLiteral("aal"), QStringLiteral("aal1")},
            {QStringLiteral("amr"), QJsonArray{QJsonObject{{QStringLiteral("method"), QStringLiteral("password")},
                                                           {QStringLiteral("timestamp"), now}}}},
            {QStringLiteral("session_id"), sessionId},
            {QStringLiteral("is_anonymous"), false}};
        // Runs inside the caller's transaction. Nothing here commits, so the session and token
        // rows become visible only when the caller issues COMMIT.
        return QJsonObject{{QStringLiteral("access_token"), kivo::jwt::sign(claims, m_config.jwtSecret)},
                           {QStringLiteral("token_type"), QStringLiteral("bearer")},
                           {QStringLiteral("expires_in"), m_config.accessTokenSeconds},
                           {QStringLiteral("expires_at"), exp},
                           {QStringLiteral("refresh_token"), QString::fromLatin1(refresh)},
                           {QStringLiteral("user"), user.toJson()}};
    }

    // Accepts a redirect only back to our own site or a loopback address, so mailed links cannot bounce a
    // fresh session to a foreign host.
    QString safeRedirect(const QString &requested) const
    {
        // The fallback target is siteUrl, or publicUrl when no site is configured. It is returned
        // for empty, invalid, non-http(s) and foreign redirects.
        const QUrl site(m_config.siteUrl.isEmpty() ? m_config.publicUrl : m_config.siteUrl);
        if (requested.isEmpty())
            return site.toString();
        const QUrl url(requested);
        // The desktop application's own link address opens only that program on the user's machine.
        if (url.isValid() && url.scheme() == QStringLiteral("kivo-merchant") && url.host() == QStringLiteral("app"))
            return requested;
        // Any other custom scheme, as well as relative or unparsable URLs, falls back to the site.
        if (!url.isValid() || (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https")))
            return site.toString();
        const QString host = url.host().toLower();
        // Loopback hosts are accepted on any port and with either http or https.
        if (host == QStringLiteral("127.0.0.1") || host == QStringLiteral("localhost") || host == QStringLiteral("::1"))
            return requested;
        // Scheme, host (case-insensitively) and port must all match the site. QUrl::port() is -1
        // when no port is written, so an explicit default port on one side and none on the other
        // do not match.
        if (url.scheme() == site.scheme() && host == site.host().toLower() && url.port() == site.port())
            return requested;
        return site.toString();
    }

    // Builds the link mailed for sign-up confirmation or recovery. It carries the raw token, whose
    // hash is what the database holds, and a redirect already filtered through safeRedirect.
    QString verifyLink(const QByteArray &token, const QString &type, const QString &redirect) const
    {
        QUrl url(m_config.publicUrl + QStringLiteral("/auth/v1/verify"));
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("token"), QString::fromLatin1(token));
        q.addQueryItem(QStringLiteral("type"), type);
        q.addQueryItem(QStringLiteral("redirect_to"), QString::fromUtf8(QUrl::toPercentEncoding(safeRedirect(redirect))));
        url.setQuery(q);
        return url.toString(QUrl::FullyEncoded);
    }

    // Registers an account. With confirmEmail it stores a hashed confirmation token and mails a
    // link, returning the user without a session. Without it the account is confirmed at once and
    // a session is returned.
    HttpResponse signup() const
    {
        const QJsonObject b = body();
        const QString email = b.value(QStringLiteral("email")).toString().trimmed().toLower();
        const QString pass = b.value(QStringLiteral("password")).toString();
        // Email is normalised to trimmed lower case before every lookup. The only format check is
        // the presence of an '@'.
        if (email.isEmpty() || !email.contains(u'@'))
            return error(400, QStringLiteral("validation_failed"), QStringLiteral("Unable to validate email address: invalid format"));
        // Length is counted in QString units, so six characters is the minimum accepted.
        if (pass.size() < 6)
            return weakPassword();
        const QJsonObject meta = b.value(QStringLiteral("data")).toObject();
        PgError e;
        // The transaction and the FOR UPDATE lock below keep two concurrent sign-ups for one
        // address from both taking the insert branch.
        if (!m_conn.command("BEGIN", e))
            return dbError(e);
        auto existing = readUser(m_conn, "where email = $1 for update", {email.toUtf8()}, e);
        if (e.isSet())
            return dbError(e);
        // Three cases for an existing row. Confirmed and confirmEmail on gives a disguised
        // success. confirmEmail off gives 422. Unconfirmed with confirmEmail on falls through and
        // re-registers the row with a new password and token.
        if (existing && (!existing->confirmedAt.isNull() || !m_config.confirmEmail)) {
            rollback(m_conn);
            if (!m_config.confirmEmail)
                return error(422, QStringLiteral("user_already_exists"), QStringLiteral("User already registered"));
            // Same answer as a fresh sign-up, so the form does not reveal which addresses have accounts.
            User fake = *existing;
            // The decoy keeps the real email and timestamps but gets a random id, no metadata and
            // an empty identities list.
            fake.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            fake.appMeta = {};
            fake.userMeta = {};
            QJsonObject json = fake.toJson();
            json.insert(QStringLiteral("identities"), QJsonArray());
            return HttpResponse::json(200, json);
        }
        // An empty hash means hashing failed. Storing it would leave an account no password could
        // open.
        const QByteArray hash = password::hash(pass);
        if (hash.isEmpty()) {
            rollback(m_conn);
            return error(500, QStringLiteral("unexpected_failure"), QStringLiteral("Password hashing failed"));
        }
        const QByteArray confirmToken = password::randomToken(24);
        // Provider metadata is written only on insert. The re-registration update leaves the
        // existing app metadata untouched.
        const QByteArray appMeta = R"({"provider":"email","providers":["email"]})";
        // This branch is reached only when confirmEmail is on, since an existing row with it off
        // returned above, so it always sets a fresh confirmation token and sent time.
        if (existing) {
            m_conn.exec("update auth.users set encrypted_password = $2, raw_user_meta_data = $3::jsonb, "
                        "confirmation_token = $4, confirmation_sent_at = now(), updated_at = now() where id = $1::uuid",
                        {existing->id.toUtf8(), hash, QJsonDocument(meta).toJson(QJsonDocument::Compact),
                         password::sha256Hex(confirmToken)},
                        e);
        } else {
            // $5 toggles which timestamp is set. Auto-confirm ("true") sets email_confirmed_at and
            // leaves confirmation_sent_at and the token NULL. Confirm mode ("false") does the
            // reverse and stores the token hash.
            m_conn.exec("insert into auth.users(email, encrypted_password, raw_user_meta_data, raw_app_meta_data, "
                        "email_confirmed_at, confirmation_token, confirmation_sent_at) values ($1, $2, $3::jsonb, "
                        "$4::jsonb, case when $5 then now() end, $6, case when not $5 then now() end)",
                        {email.toUtf8(), hash, QJsonDocument(meta).toJson(QJsonDocument::Compact), appMeta,
                         m_config.confirmEmail ? "false" : "true",
                         m_config.confirmEmail ? PgParam(password::sha256Hex(confirmToken)) : PgParam()},
                        e);
        }
        if (e.isSet())
            return dbError(e);
        // Re-read inside the transaction so the response reflects the just-written row, including
        // database-generated id and timestamps.
        auto user = readUser(m_conn, "where email = $1", {email.toUtf8()}, e);
        if (!user)
            return dbError(e);
        // The transaction is committed before mailing. A mail failure therefore does not undo the
        // account, and the confirmation token is already stored when the link is used.
        if (m_config.confirmEmail) {
            if (!m_conn.command("COMMIT", e))
                return dbError(e);
            const QString redirect = m_request.query.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded);
            Mailer(m_config.dataDir)
                .send(email, QStringLiteral("Confirm your signup"),
                      QStringLiteral("Follow this link to confirm your account:\n\n%1\n")
                          .arg(verifyLink(confirmToken, QStringLiteral("signup"), redirect)));
            return HttpResponse::json(200, user->toJson());
        }
        // Auto-confirmed sign-ups count as a sign-in. The timestamp, session and token rows all
        // commit together.
        m_conn.exec("update auth.users set last_sign_in_at = now() where id = $1::uuid", {user->id.toUtf8()}, e);
        auto session = issueSession(*user, {}, {}, e);
        if (!session || !m_conn.command("COMMIT", e))
            return dbError(e);
        return HttpResponse::json(200, *session);
    }

    // Reuses error() for the chosen body shape, then re-parses the body to add
    // weak_password.reasons = ["length"].
    HttpResponse weakPassword() const
    {
        HttpResponse r = error(422, QStringLiteral("weak_password"), QStringLiteral("Password should be at least 6 characters."));
        auto obj = QJsonDocument::fromJson(r.body).object();
        obj.insert(QStringLiteral("weak_password"), QJsonObject{{QStringLiteral("reasons"), QJsonArray{QStringLiteral("length")}}});
        r.body = QJsonDocument(obj).toJson(QJsonDocument::Compact);
        return r;
    }

    // Exchanges email and password for a session. Unknown address and wrong password give the same
    // 400.
    HttpResponse passwordGrant() const
    {
        const QJsonObject b = body();
        const QString email = b.value(QStringLiteral("email")).toString().trimmed().toLower();
        const QString pass = b.value(QStringLiteral("password")).toString();
        PgError e;
        auto user = readUser(m_conn, "where email = $1", {email.toUtf8()}, e);
        if (e.isSet())
            return dbError(e);
        // Verify against a throwaway hash when there is no account, so timing does not tell the two apart.
        static const QByteArray dummy = password::hash(QStringLiteral("kivo-no-such-account"));
        // verify runs before the user check in both cases, so a missing account still costs one
        // hash verification. The dummy hash is computed once, on first use.
        const bool ok = password::verify(user ? user->passwordHash : dummy, pass) && user;
        if (!ok)
            return error(400, QStringLiteral("invalid_credentials"), QStringLiteral("Invalid login credentials"));
        // Checked only after the password matched, so only the owner of a correct password learns
        // the address is unconfirmed.
        if (user->confirmedAt.isNull())
            return error(400, QStringLiteral("email_not_confirmed"), QStringLiteral("Email not confirmed"));
        // The sign-in time, the new session and its refresh token commit together or not at all.
        if (!m_conn.command("BEGIN", e))
            return dbError(e);
        m_conn.exec("update auth.users set last_sign_in_at = now() where id = $1::uuid", {user->id.toUtf8()}, e);
        if (e.isSet())
            return dbError(e);
        // Re-read after the update so the returned user shows the new last_sign_in_at.
        auto fresh = readUser(m_conn, "where id = $1::uuid", {user->id.toUtf8()}, e);
        auto session = fresh ? issueSession(*fresh, {}, {}, e) : std::nullopt;
        if (!session || !m_conn.command("COMMIT", e))
            return dbError(e);
        return HttpResponse::json(200, *session);
    }

    // Rotates a refresh token: the presented token is revoked and a new one is issued in the same
    // session with it as parent.
    HttpResponse refreshGrant() const
    {
        const QByteArray token = body().value(QStringLiteral("refresh_token")).toString().toLatin1();
        if (token.isEmpty())
            return error(400, QStringLiteral("validation_failed"), QStringLiteral("refresh_token required"));
        // Tokens are looked up only by hash, matching what issueSession stored.
        const QByteArray hash = password::sha256Hex(token);
        PgError e;
        if (!m_conn.command("BEGIN", e))
            return dbError(e);
        // FOR UPDATE OF t locks just the token row. Two concurrent refreshes with the same token
        // are then serialised, and the second sees it already revoked.
        auto r = m_conn.exec("select t.revoked, t.user_id::text, t.session_id::text, s.revoked_at is not null "
                             "from auth.refresh_tokens t join auth.sessions s on s.id = t.session_id "
                             "where t.token_hash = $1 for update of t",
                             {hash}, e);
        if (e.isSet())
            return dbError(e);
        if (r.rows() == 0) {
            rollback(m_conn);
            return error(400, QStringLiteral("refresh_token_not_found"),
                         QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
        }
        // Booleans come back in PostgreSQL text form, where "t" is true.
        const bool revoked = r.text(0, 0) == QStringLiteral("t");
        const QString userId = r.text(0, 1);
        const QString sessionId = r.text(0, 2);
        const bool sessionRevoked = r.text(0, 3) == QStringLiteral("t");
        if (revoked || sessionRevoked) {
            // A used token coming back means it leaked: end the whole session, every token of its family.
            m_conn.exec("update auth.refresh_tokens set revoked = true where session_id = $1::uuid", {sessionId.toUtf8()}, e);
            m_conn.exec("update auth.sessions set revoked_at = coalesce(revoked_at, now()) where id = $1::uuid",
                        {sessionId.toUtf8()}, e);
            // The revocations are committed even though the request fails, so the ended session
            // stays ended.
            if (e.isSet() || !m_conn.command("COMMIT", e))
                return dbError(e);
            if (revoked)
                qCWarning(lcAuth).noquote() << "refresh token reused; session" << sessionId << "revoked";
            // A live token in an already revoked session reports session_not_found. Any revoked
            // token reports already_used.
            return sessionRevoked && !revoked
                ? error(400, QStringLiteral("session_not_found"), QStringLiteral("Session not found"))
                : error(400, QStringLiteral("refresh_token_already_used"),
                        QStringLiteral("Invalid Refresh Token: Already Used"));
        }
        // Revoking the presented token in the same transaction as issuing its successor makes the
        // old token single-use.
        m_conn.exec("update auth.refresh_tokens set revoked = true where token_hash = $1", {hash}, e);
        auto user = readUser(m_conn, "where id = $1::uuid", {userId.toUtf8()}, e);
        if (!user)
            return dbError(e);
        // Passing sessionId keeps the new token in the same family, and hash becomes its
        // parent_hash.
        auto session = issueSession(*user, sessionId, hash, e);
        if (!session || !m_conn.command("COMMIT", e))
            return dbError(e);
        return HttpResponse::json(200, *session);
    }

    // Result of authenticating the bearer token. When failure is set it is the response to return
    // and user may be empty. Otherwise user is present.
    struct Caller
    {
        std::optional<User> user;
        QString sessionId;
        std::optional<HttpResponse> failure;
    };

    // Authenticates the request in four stages, each with its own error: a bearer header, a valid
    // unexpired JWT with a non-empty sub, a live session for its session_id claim, and an existing
    // user for sub.
    Caller caller() const
    {
        Caller c;
        const QByteArray auth = m_request.header("authorization");
        // Only these two spellings of the scheme are recognised. mid(7) below strips exactly the
        // seven characters of "Bearer ".
        if (!auth.startsWith("Bearer ") && !auth.startsWith("bearer ")) {
            c.failure = error(401, QStringLiteral("no_authorization"),
                              QStringLiteral("This endpoint requires a valid Bearer token"));
            return c;
        }
        // The verifier is given the current time so it can reject expired tokens. The expired case
        // gets its own message below.
        const auto verified = kivo::jwt::verify(QString::fromLatin1(auth.mid(7).trimmed()), m_config.jwtSecret,
                                                QDateTime::currentSecsSinceEpoch());
        if (!verified.ok() || verified.claims.value(QStringLiteral("sub")).toString().isEmpty()) {
            c.failure = error(403, QStringLiteral("bad_jwt"),
                              verified.error == kivo::jwt::VerifyError::Expired
                                  ? QStringLiteral("invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired")
                                  : QStringLiteral("invalid JWT: unable to parse or verify signature, signature is invalid"));
            return c;
        }
        // A query error here, including one caused by an unusable session_id value, is treated the
        // same as a missing or revoked session.
        c.sessionId = verified.claims.value(QStringLiteral("session_id")).toString();
        PgError e;
        // This makes logout take effect for access tokens at once, before their exp is reached.
        auto s = m_conn.exec("select 1 from auth.sessions where id = $1::uuid and revoked_at is null",
                             {c.sessionId.toUtf8()}, e);
        if (e.isSet() || s.rows() == 0) {
            c.failure = error(403, QStringLiteral("session_not_found"),
                              QStringLiteral("Session from session_id claim in JWT does not exist"));
            return c;
        }
        // The user is loaded fresh from the database rather than from claims, so metadata reflects
        // the latest update.
        c.user = readUser(m_conn, "where id = $1::uuid", {verified.claims.value(QStringLiteral("sub")).toString().toUtf8()}, e);
        if (!c.user)
            c.failure = error(403, QStringLiteral("user_not_found"), QStringLiteral("User from sub claim in JWT does not exist"));
        return c;
    }

    // Returns the caller's current user object, or the failure produced by caller().
    HttpResponse getUser() const
    {
        auto c = caller();
        if (c.failure)
            return *c.failure;
        return HttpResponse::json(200, c.user->toJson());
    }

    // Updates the caller's password and/or merges user metadata, without an explicit transaction.
    // Each UPDATE stands on its own.
    HttpResponse updateUser() const
    {
        auto c = caller();
        if (c.failure)
            return *c.failure;
        const QJsonObject b = body();
        PgError e;
        // A password key present but not a string reads as empty and fails the length check.
        if (b.contains(QStringLiteral("password"))) {
            const QString pass = b.value(QStringLiteral("password")).toString();
            if (pass.size() < 6)
                return weakPassword();
            // Rejects a new password that verifies against the current hash.
            if (password::verify(c.user->passwordHash, pass))
                return error(422, QStringLiteral("same_password"),
                             QStringLiteral("New password should be different from the old password."));
            const QByteArray hash = password::hash(pass);
            m_conn.exec("update auth.users set encrypted_password = $2, updated_at = now() where id = $1::uuid",
                        {c.user->id.toUtf8(), hash}, e);
        }
        // jsonb || is a shallow merge: top-level keys in "data" replace the stored ones and all
        // others are kept. This step is skipped if the password update failed.
        if (!e.isSet() && b.value(QStringLiteral("data")).isObject())
            m_conn.exec("update auth.users set raw_user_meta_data = raw_user_meta_data || $2::jsonb, updated_at = now() "
                        "where id = $1::uuid",
                        {c.user->id.toUtf8(),
                         QJsonDocument(b.value(QStringLiteral("data")).toObject()).toJson(QJsonDocument::Compact)},
                        e);
        if (e.isSet())
            return dbError(e);
        // Re-read so the response shows both changes and the new updated_at.
        auto user = readUser(m_conn, "where id = $1::uuid", {c.user->id.toUtf8()}, e);
        return user ? HttpResponse::json(200, user->toJson()) : dbError(e);
    }

    // Starts password recovery by mailing a one-hour link carrying a fresh token whose hash is
    // stored.
    HttpResponse recover() const
    {
        const QString email = body().value(QStringLiteral("email")).toString().trimmed().toLower();
        PgError e;
        auto user = readUser(m_conn, "where email = $1", {email.toUtf8()}, e);
        if (e.isSet())
            return dbError(e);
        // Only a database error changes the response. Known and unknown addresses both get 200
        // with an empty object, so the form does not reveal which addresses have accounts.
        if (user) {
            const QByteArray token = password::randomToken(24);
            m_conn.exec("update auth.users set recovery_token = $2, recovery_sent_at = now() where id = $1::uuid",
                        {user->id.toUtf8(), password::sha256Hex(token)}, e);
            if (e.isSet())
                return dbError(e);
            const QString redirect = m_request.query.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded);
            Mailer(m_config.dataDir)
                .send(email, QStringLiteral("Reset your password"),
                      QStringLiteral("Follow this link to reset the password for your account:\n\n%1\n")
                          .arg(verifyLink(token, QStringLiteral("recovery"), redirect)));
        }
        // The reply is sent after the mail call returns.
        return HttpResponse::json(200, QJsonObject{});
    }

    // Redeems a mailed token; returns the session or an error.
    std::variant<QJsonObject, HttpResponse> redeem(const QString &type, const QByteArray &token) const
    {
        // "signup" and "email" both redeem confirmation tokens. Only "recovery" uses the recovery
        // column and the one-hour window.
        const bool recovery = type == QStringLiteral("recovery");
        if (!recovery && type != QStringLiteral("signup") && type != QStringLiteral("email"))
            return error(400, QStringLiteral("validation_failed"), QStringLiteral("Unsupported verification type"));
        // The column name spliced into the SQL below comes only from these two literals, never
        // from the request.
        const QByteArray column = recovery ? "recovery" : "confirmation";
        const int hours = recovery ? kRecoveryHours : kConfirmationHours;
        PgError e;
        if (!m_conn.command("BEGIN", e))
            return dbError(e);
        // Matches the token hash and a sent time inside the window. For example, a recovery link
        // sent 70 minutes ago fails the one-hour test and yields otp_expired.
        auto user = readUser(m_conn,
                             "where " + column + "_token = $1 and " + column + "_sent_at > now() - make_interval(hours => "
                                 + QByteArray::number(hours) + ") for update",
                             {password::sha256Hex(token)}, e);
        if (e.isSet())
            return dbError(e);
        // An empty token is refused even if a row matched.
        if (!user || token.isEmpty()) {
            rollback(m_conn);
            return error(403, QStringLiteral("otp_expired"), QStringLiteral("Email link is invalid or has expired"));
        }
        // Clearing the token makes each link single-use. Redeeming either kind also confirms the
        // email if it was not yet confirmed, and records a sign-in.
        m_conn.exec("update auth.users set " + column + "_token = null, email_confirmed_at = coalesce(email_confirmed_at, now()), "
                        "last_sign_in_at = now() where id = $1::uuid",
                    {user->id.toUtf8()}, e);
        // A new session is issued from the re-read row, in the same transaction that consumed the
        // token.
        auto fresh = readUser(m_conn, "where id = $1::uuid", {user->id.toUtf8()}, e);
        auto session = fresh ? issueSession(*fresh, {}, {}, e) : std::nullopt;
        if (!session || !m_conn.command("COMMIT", e))
            return dbError(e);
        return *session;
    }

    // Handles a click on a mailed link. It always answers 303 to the filtered redirect target and
    // puts the outcome in the URL fragment.
    HttpResponse verifyGet() const
    {
        const QString type = m_request.query.queryItemValue(QStringLiteral("type"));
        const QByteArray token = m_request.query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toLatin1();
        const QString target =
            safeRedirect(m_request.query.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded));
        auto outcome = redeem(type, token);
        // Fragment values are not sent to the server by browsers when the target page loads, so
        // the tokens reach only the page's script.
        QUrlQuery fragment;
        if (auto *session = std::get_if<QJsonObject>(&outcome)) {
            fragment.addQueryItem(QStringLiteral("access_token"), session->value(QStringLiteral("access_token")).toString());
            fragment.addQueryItem(QStringLiteral("expires_at"), QString::number(session->value(QStringLiteral("expires_at")).toInteger()));
            fragment.addQueryItem(QStringLiteral("expires_in"), QString::number(session->value(QStringLiteral("expires_in")).toInteger()));
            fragment.addQueryItem(QStringLiteral("refresh_token"), session->value(QStringLiteral("refresh_token")).toString());
            fragment.addQueryItem(QStringLiteral("token_type"), QStringLiteral("bearer"));
            fragment.addQueryItem(QStringLiteral("type"), type);
        } else {
            // Every failure, including an unsupported type or a database error, is reported to the
            // page as otp_expired.
            fragment.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
            fragment.addQueryItem(QStringLiteral("error_code"), QStringLiteral("otp_expired"));
            fragment.addQueryItem(QStringLiteral("error_description"), QStringLiteral("Email+link+is+invalid+or+has+expired"));
        }
        // 303 makes the browser follow with a GET.
        HttpResponse r = HttpResponse::empty(303);
        r.setHeader("Location", (target + u'#' + fragment.toString(QUrl::FullyEncoded)).toUtf8());
        return r;
    }

    // JSON form of verification. It returns the session body directly, or the HttpResponse error
    // from redeem.
    HttpResponse verifyPost() const
    {
        const QJsonObject b = body();
        // token_hash is preferred when non-empty. Whichever field is used is hashed again in
        // redeem, so both must carry the raw mailed token.
        const QString token = b.value(QStringLiteral("token_hash")).toString().isEmpty()
            ? b.value(QStringLiteral("token")).toString()
            : b.value(QStringLiteral("token_hash")).toString();
        auto outcome = redeem(b.value(QStringLiteral("type")).toString(), token.toLatin1());
        if (auto *session = std::get_if<QJsonObject>(&outcome))
            return HttpResponse::json(200, *session);
        return std::get<HttpResponse>(outcome);
    }

    // Revokes sessions of the caller and all their refresh tokens, chosen by the scope query
    // parameter.
    HttpResponse logout() const
    {
        auto c = caller();
        if (c.failure)
            return *c.failure;
        // Default clause: any scope value other than global, empty or others revokes only the
        // current session.
        const QString scope = m_request.query.queryItemValue(QStringLiteral("scope"));
        QByteArray where = "user_id = $1::uuid and id = $2::uuid";
        // Global references $2 only in a trivially true test, so every variant uses both bound
        // parameters. For example, with sessions A (current), B and C: global revokes all three,
        // others revokes B and C, and any other scope revokes A.
        if (scope == QStringLiteral("global") || scope.isEmpty())
            where = "user_id = $1::uuid and $2::uuid is not null";
        else if (scope == QStringLiteral("others"))
            where = "user_id = $1::uuid and id <> $2::uuid";
        PgError e;
        // One statement revokes the sessions and then the refresh tokens of exactly those
        // sessions. Sessions already revoked are skipped and their tokens left as they are.
        m_conn.exec("with s as (update auth.sessions set revoked_at = now() where revoked_at is null and " + where
                        + " returning id) update auth.refresh_tokens set revoked = true where session_id in (select id from s)",
                    {c.user->id.toUtf8(), c.sessionId.toUtf8()}, e);
        if (e.isSet())
            return dbError(e);
        // Success has no body. The caller's access token stops working at once because caller()
        // checks the session.
        return HttpResponse::empty(204);
    }

private:
    // Non-owning references. Handler is constructed and used within a single handle() call.
    const ServerConfig &m_config;
    PgConnection &m_conn;
    const HttpRequest &m_request;
};

} // namespace

// Keeps only the server configuration. The connection and request arrive per call to handle().
AuthService::AuthService(const ServerConfig &config)
    : m_config(config)
{
}

// Routes a request below the auth prefix by sub-path and HTTP method. The token endpoint chooses
// its grant from the grant_type query parameter, not the body.
HttpResponse AuthService::handle(PgConnection &conn, const HttpRequest &request, const QString &subPath) const
{
    // A Handler is built per request so its methods share the same config, connection and request
    // without passing them around.
    Handler h(m_config, conn, request);
    const QByteArray &m = request.method;
    if (subPath == QStringLiteral("signup") && m == "POST")
        return h.signup();
    if (subPath == QStringLiteral("token") && m == "POST") {
        const QString grant = request.query.queryItemValue(QStringLiteral("grant_type"));
        if (grant == QStringLiteral("password"))
            return h.passwordGrant();
        if (grant == QStringLiteral("refresh_token"))
            return h.refreshGrant();
        return h.error(400, QStringLiteral("unsupported_grant_type"), QStringLiteral("Unsupported grant type"));
    }
    if (subPath == QStringLiteral("user") && m == "GET")
        return h.getUser();
    if (subPath == QStringLiteral("user") && m == "PUT")
        return h.updateUser();
    if (subPath == QStringLiteral("recover") && m == "POST")
        return h.recover();
    if (subPath == QStringLiteral("verify") && m == "GET")
        return h.verifyGet();
    if (subPath == QStringLiteral("verify") && m == "POST")
        return h.verifyPost();
    if (subPath == QStringLiteral("logout") && m == "POST")
        return h.logout();
    // mailer_autoconfirm is the inverse of confirmEmail, telling clients whether a sign-up returns
    // a session immediately.
    if (subPath == QStringLiteral("settings") && m == "GET")
        return HttpResponse::json(200, QJsonObject{{QStringLiteral("external"), QJsonObject{{QStringLiteral("email"), true}}},
                                                   {QStringLiteral("disable_signup"), false},
                                                   {QStringLiteral("mailer_autoconfirm"), !m_config.confirmEmail}});
    // Unmatched paths and methods are answered in the same error format as other failures.
    return h.error(404, QStringLiteral("not_found"), QStringLiteral("Not found"));
}

// Inserts an already-confirmed account and returns its id. It runs outside any transaction and
// issues no session. It also skips the email and length checks that signup applies.
std::optional<QString> AuthService::createConfirmedUser(PgConnection &conn, const QString &email,
                                                        const QString &pass, const QJsonObject &userMeta,
                                                        QString &errorText) const
{
    PgError e;
    auto r = conn.exec("insert into auth.users(email, encrypted_password, raw_user_meta_data, raw_app_meta_data, "
                       "email_confirmed_at) values ($1, $2, $3::jsonb, '{\"provider\":\"email\",\"providers\":[\"email\"]}', "
                       "now()) returning id::text",
                       {email.trimmed().toLower().toUtf8(), password::hash(pass),
                        QJsonDocument(userMeta).toJson(QJsonDocument::Compact)},
                       e);
    // On failure the database message goes to errorText for the caller, instead of being logged
    // here.
    if (e.isSet()) {
        errorText = e.message;
        return std::nullopt;
    }
    return r.text(0, 0);
}

} // namespace kivo::backend
