/*
 * Creates or finds the demo account and its store, after the migrations have brought the database
 * schema up to date. The password is kept in a file in the data folder. If the file exists it is
 * reused; if it is missing, a new random password is made and also written into the user row. When
 * the user has no merchant id in its app metadata, the store is built by calling the schema's
 * apply_merchant_template function. That call runs inside a transaction that acts as the user
 * through the role and request.jwt.claims settings, and the merchant id is read back afterwards.
 * Each failure returns an error text; success returns an empty string and fills `out`.
 */
#include "DemoSeeder.h"

#include "AuthService.h"
#include "Catalog.h"
#include "Migrations.h"
#include "Password.h"
#include "RestService.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kivo::backend {
namespace {

// The user is found by this address, so every run meets the same row instead of creating another.
const QString kDemoEmail = QStringLiteral("demo@kivo.local");
const QString kCasualDiningTemplate = QStringLiteral("e1b10000-0000-4000-a000-000000000003");

} // namespace

QString seedDemo(const ServerConfig &config, DemoAccount &out)
{
    // Each call opens its own connection, separate from any connection the server uses for
    // requests.
    PgConnection conn(config.databaseUrl);
    if (!conn.isOk())
        return QStringLiteral("cannot connect to the database: %1").arg(conn.errorText());
    // Migrations run before anything else so that the auth tables and the template function used
    // below are in place.
    if (QString error = applyMigrations(conn); !error.isEmpty())
        return error;

    const QString passwordFile = config.dataDir + QStringLiteral("/demo-password");
    QString pass;
    QFile f(passwordFile);
    // A missing or unreadable file leaves `pass` empty, and below that means a new password is
    // made.
    if (f.open(QIODevice::ReadOnly))
        pass = QString::fromUtf8(f.readAll().trimmed());
    f.close();

    PgError e;
    auto existing = conn.exec("select id::text, raw_app_meta_data ->> 'merchant_id' from auth.users where email = $1",
                              {kDemoEmail.toUtf8()}, e);
    if (e.isSet())
        return e.message;
    QString userId;
    QString merchantId;
    AuthService auth(config);
    // Exactly one row means the user already exists. Its merchant id can still be empty if an
    // earlier run stopped before the store was made, and the store step below then runs again.
    if (existing.rows() == 1) {
        userId = existing.text(0, 0);
        merchantId = existing.text(0, 1);
        if (pass.isEmpty()) {
            // The stored password was lost: set a new one so the account stays usable.
            pass = QString::fromLatin1(password::randomToken(12));
            conn.exec("update auth.users set encrypted_password = $2 where id = $1::uuid",
                      {userId.toUtf8(), password::hash(pass)}, e);
            if (e.isSet())
                return e.message;
        }
    } else {
        // Only a fresh user gets a new password here; the readable file is rewritten below in
        // every case.
        pass = QString::fromLatin1(password::randomToken(12));
        QString error;
        auto id = auth.createConfirmedUser(conn, kDemoEmail, pass,
                                           QJsonObject{{QStringLiteral("restaurant_name"), QStringLiteral("Kivo Demo Bistro")},
                                                       {QStringLiteral("region"), QStringLiteral("us")}},
                                           error);
        if (!id)
            return error;
        userId = *id;
    }
    // Written on every run, even when unchanged; the trailing newline is removed again by the
    // trimmed() read above.
    if (!writePrivateFile(passwordFile, pass.toUtf8() + '\n'))
        return QStringLiteral("cannot write %1").arg(passwordFile);

    if (merchantId.isEmpty()) {
        auto catalog = Catalog::load(conn, e);
        if (!catalog)
            return e.message;
        const auto functions = catalog->functions(QStringLiteral("apply_merchant_template"));
        if (functions.isEmpty())
            return QStringLiteral("the schema has no apply_merchant_template function; demo store not created");
        // Only the first overload is used. Its declared argument list decides which of the four
        // values are sent and which type each is cast to.
        const FunctionInfo *fn = functions.first();
        const QJsonObject args{{QStringLiteral("p_template_id"), kCasualDiningTemplate},
                               {QStringLiteral("p_restaurant_type"), QStringLiteral("Casual Dining")},
                               {QStringLiteral("p_language_code"), QStringLiteral("en-US")},
                               {QStringLiteral("p_supported_languages"), QJsonArray{QStringLiteral("en-US")}}};
        PgParams params;
        QList<QByteArray> callArgs;
        // Each argument that the function declares and `args` holds becomes a named parameter,
        // numbered in the order found. For example, the third match becomes "name => $3::type". A
        // json type or a [] suffix changes how pgTextFor renders the value.
        for (const auto &a : fn->args) {
            if (!args.contains(a.name))
                continue;
            params.append(pgTextFor(args.value(a.name), a.type.startsWith(QStringLiteral("json")),
                                    a.type.endsWith(QStringLiteral("[]"))));
            callArgs.append(quoteIdent(a.name) + " => $" + QByteArray::number(params.size()) + "::" + a.type.toUtf8());
        }
        auto user = conn.exec("select raw_app_meta_data::text, email from auth.users where id = $1::uuid", {userId.toUtf8()}, e);
        if (e.isSet())
            return e.message;
        // The claims copy what a signed-in user's token carries, so the function sees the demo
        // user as its caller.
        const QJsonObject claims{{QStringLiteral("sub"), userId},
                                 {QStringLiteral("role"), QStringLiteral("authenticated")},
                                 {QStringLiteral("email"), user.text(0, 1)},
                                 {QStringLiteral("app_metadata"), QJsonDocument::fromJson(user.bytes(0, 0)).object()}};
        // set_config with true lasts only until the transaction ends, so the role and claims need
        // this explicit BEGIN to stay in force for the template call.
        if (!conn.command("BEGIN", e))
            return e.message;
        conn.exec("select set_config('role', 'authenticated', true), set_config('request.jwt.claims', $1, true)",
                  {QJsonDocument(claims).toJson(QJsonDocument::Compact)}, e);
        // If setting the role failed, the template call is skipped and the error drops through to
        // the rollback.
        auto result = e.isSet() ? PgResult()
                                : conn.exec("select to_jsonb(public.apply_merchant_template(" + callArgs.join(", ") + "))::text",
                                            params, e);
        if (e.isSet()) {
            PgError ignored;
            conn.command("ROLLBACK", ignored);
            return QStringLiteral("apply_merchant_template failed: %1").arg(e.message);
        }
        if (!conn.command("COMMIT", e))
            return e.message;
        const QJsonObject reply = QJsonDocument::fromJson(result.bytes(0, 0)).object();
        // A reply without a success key counts as success; only an explicit false stops here.
        if (reply.contains(QStringLiteral("success")) && !reply.value(QStringLiteral("success")).toBool())
            return QStringLiteral("apply_merchant_template refused: %1").arg(QString::fromUtf8(result.bytes(0, 0)));
        // The merchant id is taken from the user's metadata after the commit, not from the
        // function's reply.
        auto after = conn.exec("select raw_app_meta_data ->> 'merchant_id' from auth.users where id = $1::uuid",
                               {userId.toUtf8()}, e);
        if (e.isSet())
            return e.message;
        merchantId = after.text(0, 0);
    }
    out = {kDemoEmail, pass, merchantId};
    return {};
}

} // namespace kivo::backend
