/*
 * Support for integration tests that run the real backend binary against PostgreSQL.
 * testClusterUrl provides a cluster, either from KIVO_TEST_PG_URL or by starting a private one
 * once per process. ensureTemplate builds one migrated template database per schema hash, and each
 * BackendFixture clones it into a fresh randomly named database before launching "serve" on it.
 * request, requestJson and sql then talk to that server and database. stop shuts down the process
 * and drops the clone, and pauseServer and resumeServer restart the process on the same port.
 */
#include "BackendFixture.h"

#include "Pg.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QThread>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <cstdlib>

namespace kivo::test {
namespace {

using backend::PgConnection;
using backend::PgError;
using backend::PgParams;
using backend::quoteIdent;

QString withDatabase(const QString &clusterUrl, const QString &database)
{
    QUrl url(clusterUrl);
    url.setPath(u'/' + database);
    return url.toString();
}

// Produces twice as many hex characters as bytes: randomHex(8) gives 16.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (auto &c : raw)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().trimmed()) : QString();
}

// Names the template by what goes into it, so a changed migration or test schema gets a fresh template.
QString templateName()
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QDir sqlDir(QStringLiteral(KIVO_SQL_DIR));
    for (const auto &file : sqlDir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name)) {
        QFile f(sqlDir.filePath(file));
        if (f.open(QIODevice::ReadOnly)) {
            hash.addData(file.toUtf8());
            hash.addData(f.readAll());
        }
    }
    QFile fixture(QStringLiteral(KIVO_FIXTURE_SQL));
    if (fixture.open(QIODevice::ReadOnly))
        hash.addData(fixture.readAll());
    return QStringLiteral("kivo_tpl_") + QString::fromLatin1(hash.result().toHex().left(16));
}

struct Cluster
{
    QString url;
    QString dir;
    QString error;
};

// A function-local static, so every caller in the process shares one cluster record.
Cluster &cluster()
{
    static Cluster c;
    return c;
}

void stopPrivateCluster()
{
    if (cluster().dir.isEmpty())
        return;
    // Runs only when this process started the cluster itself; a cluster taken from the environment
    // is left alone.
    QProcess::execute(QStringLiteral(KIVO_PG_CLUSTER_SCRIPT), {QStringLiteral("destroy"), cluster().dir});
}

bool ensureTemplate(const QString &clusterUrl, const QString &name, QString &error)
{
    PgConnection admin(clusterUrl);
    if (!admin.isOk()) {
        error = admin.errorText();
        return false;
    }
    PgError e;
    // The advisory lock makes concurrent test processes take turns building templates. The
    // existence check runs after the lock is held, so a template finished by another process is
    // seen and reused.
    admin.command("select pg_advisory_lock(7302)", e);
    auto unlock = qScopeGuard([&admin] {
        PgError ignored;
        admin.command("select pg_advisory_unlock(7302)", ignored);
    });
    auto exists = admin.exec("select 1 from pg_database where datname = $1", {name.toUtf8()}, e);
    if (e.isSet()) {
        error = e.message;
        return false;
    }
    if (exists.rows() == 1)
        return true;
    // The template is built under a "_b" name and renamed only once it is complete, so a
    // half-built database never appears under the final name. A leftover "_b" from an earlier
    // failed run is dropped first.
    const QString building = name + QStringLiteral("_b");
    admin.command("drop database if exists " + quoteIdent(building), e);
    if (!admin.command("create database " + quoteIdent(building), e)) {
        error = e.message;
        return false;
    }
    QProcess migrate;
    // Migrations run through the backend's own "migrate" command, so the template gets exactly the
    // schema the server applies.
    migrate.start(QStringLiteral(KIVO_BACKEND_BIN),
                  {QStringLiteral("migrate"), QStringLiteral("--db"), withDatabase(clusterUrl, building)});
    if (!migrate.waitForFinished(120000) || migrate.exitCode() != 0) {
        error = QStringLiteral("migrations failed: ") + QString::fromUtf8(migrate.readAllStandardError());
        return false;
    }
    {
        PgConnection db(withDatabase(clusterUrl, building));
        QFile fixture(QStringLiteral(KIVO_FIXTURE_SQL));
        if (!db.isOk() || !fixture.open(QIODevice::ReadOnly) || !db.script(fixture.readAll(), e)) {
            error = QStringLiteral("test schema failed: ") + (db.isOk() ? e.message : db.errorText());
            return false;
        }
    }
    // Renaming is the final step; until it succeeds, other processes see no template and will try
    // to build one.
    if (!admin.command("alter database " + quoteIdent(building) + " rename to " + quoteIdent(name), e)) {
        error = e.message;
        return false;
    }
    return true;
}

} // namespace

QByteArray HttpReply::header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

QJsonValue HttpReply::json() const
{
    // Wrapping the body in brackets lets scalar bodies such as 42 or "x" parse too; an empty or
    // invalid body gives Undefined.
    const auto doc = QJsonDocument::fromJson("[" + body + "]");
    return doc.array().isEmpty() ? QJsonValue(QJsonValue::Undefined) : doc.array().first();
}

HttpReply httpRequest(const QByteArray &method, const QString &url, const QByteArray &body,
                      const QList<QPair<QByteArray, QByteArray>> &headers)
{
    // One manager for the whole process, created on first use and owned by the application object.
    static QNetworkAccessManager *manager = new QNetworkAccessManager(QCoreApplication::instance());
    QNetworkRequest request{QUrl(url)};
    // Redirects are not followed, so tests see 3xx responses and their Location headers directly.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(60000);
    for (const auto &[k, v] : headers)
        request.setRawHeader(k, v);
    QNetworkReply *reply = method == "HEAD" ? manager->head(request)
                                            : manager->sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Waits in a nested event loop, but only if the reply has not already finished; otherwise the
    // finished signal would have gone by before the loop started.
    if (!reply->isFinished())
        loop.exec();
    HttpReply out;
    // The status is 0 when no HTTP response arrived, for example when the connection was refused.
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    for (const auto &pair : reply->rawHeaderPairs())
        out.headers.append(pair);
    reply->deleteLater();
    return out;
}

QString testClusterUrl(QString *error)
{
    // The mutex keeps threads from starting two clusters at once.
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    const QString fromEnv = qEnvironmentVariable("KIVO_TEST_PG_URL");
    if (!fromEnv.isEmpty())
        return fromEnv;
    Cluster &c = cluster();
    // The start is tried at most once: a stored error is returned from then on without retrying.
    if (c.url.isEmpty() && c.error.isEmpty()) {
        c.dir = QDir::tempPath() + QStringLiteral("/kivo-test-pg-") + randomHex(6);
        QProcess script;
        script.start(QStringLiteral(KIVO_PG_CLUSTER_SCRIPT), {QStringLiteral("start"), c.dir, QStringLiteral("--fast")});
        if (!script.waitForFinished(120000) || script.exitCode() != 0) {
            c.error = QStringLiteral("cannot start PostgreSQL: ") + QString::fromUtf8(script.readAllStandardError());
        } else {
            // The cluster script's last output line is taken as the connection URL.
            c.url = QString::fromUtf8(script.readAllStandardOutput()).trimmed().split(u'\n').last();
            std::atexit(stopPrivateCluster);
        }
    }
    if (error)
        *error = c.error;
    return c.url;
}

BackendFixture::BackendFixture()
    : BackendFixture(Options{})
{
}

BackendFixture::BackendFixture(Options options)
    : m_options(options)
{
}

BackendFixture::~BackendFixture()
{
    stop();
}

bool BackendFixture::start(QString *error)
{
    QString problem;
    auto failed = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // A fixture with m_clusterUrl set uses that cluster; otherwise the shared one.
    const QString clusterUrl = m_clusterUrl.isEmpty() ? testClusterUrl(&problem) : m_clusterUrl;
    if (clusterUrl.isEmpty())
        return failed(problem);
    const QString tpl = templateName();
    if (!ensureTemplate(clusterUrl, tpl, problem))
        return failed(problem);
    // Each fixture gets its own randomly named clone of the template, so tests do not share data.
    m_databaseName = QStringLiteral("kivo_t_") + randomHex(8);
    {
        PgConnection admin(clusterUrl);
        PgError e;
        if (!admin.command("create database " + quoteIdent(m_databaseName) + " template " + quoteIdent(tpl), e))
            return failed(e.message);
    }
    m_databaseUrl = withDatabase(clusterUrl, m_databaseName);

    // Launching on port "0" lets the server pick a free port; launch then reads the real address.
    if (!launch(QStringLiteral("0"), problem))
        return failed(problem);
    // These key files are read only after the server is running, from the data folder passed to
    // it.
    m_anonKey = readText(m_dataDir.filePath(QStringLiteral("publishable-key")));
    m_serviceKey = readText(m_dataDir.filePath(QStringLiteral("secret-key")));
    m_jwtSecret = readText(m_dataDir.filePath(QStringLiteral("jwt-secret"))).toUtf8();
    return true;
}

bool BackendFixture::launch(const QString &port, QString &problem)
{
    // The launch arguments come from the fixture's options, followed by any extra arguments the
    // test supplied.
    QStringList args{QStringLiteral("serve"), QStringLiteral("--port"), port, QStringLiteral("--db"),
                     m_databaseUrl, QStringLiteral("--data-dir"), m_dataDir.path(), QStringLiteral("--max-upload-bytes"),
                     QString::number(m_options.maxUploadBytes)};
    if (m_options.confirmEmail)
        args.append(QStringLiteral("--confirm-email"));
    args.append(m_extraArgs);
    m_process = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    // Turns off the server's per-request info logging; entries in m_environment can override this.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kivo.backend.http.info=false"));
    for (const auto &[k, v] : m_environment)
        env.insert(k, v);
    m_process->setProcessEnvironment(env);
    // The server's stderr goes straight to the test output, while stdout is kept for the startup
    // line.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(KIVO_BACKEND_BIN), args);
    QByteArray out;
    QDeadlineTimer deadline(60000);
    // Reads stdout until a full line arrives, the process exits, or 60 seconds pass.
    while (!out.contains('\n') && !deadline.hasExpired()) {
        if (m_process->state() == QProcess::NotRunning)
            break;
        m_process->waitForReadyRead(200);
        out += m_process->readAllStandardOutput();
    }
    const qsizetype at = out.indexOf("listening on ");
    if (at < 0) {
        problem = QStringLiteral("kivo-backend did not start: ") + QString::fromUtf8(out);
        return false;
    }
    m_url = QString::fromUtf8(out.mid(at + 13, out.indexOf('\n', at) - at - 13)).trimmed();
    return true;
}

// Stops only the server process; the database and m_url stay, so resumeServer can start it again
// on the same port.
void BackendFixture::pauseServer()
{
    if (!m_process)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(10000))
        m_process->kill();
    m_process->waitForFinished(5000);
    m_process.reset();
}

bool BackendFixture::resumeServer(QString *error)
{
    // A server that is already running counts as resumed.
    if (m_process)
        return true;
    QString problem;
    const QString port = QString::number(QUrl(m_url).port());
    // The port was free a moment ago; another process may take it, so try for a little while.
    QDeadlineTimer deadline(10000);
    while (!launch(port, problem)) {
        if (deadline.hasExpired()) {
            if (error)
                *error = problem;
            return false;
        }
        QThread::msleep(200);
    }
    return true;
}

void BackendFixture::stop()
{
    if (m_process) {
        m_process->terminate();
        if (!m_process->waitForFinished(10000))
            m_process->kill();
        m_process->waitForFinished(5000);
        m_process.reset();
    }
    if (!m_databaseName.isEmpty()) {
        PgConnection admin(m_clusterUrl.isEmpty() ? testClusterUrl() : m_clusterUrl);
        PgError ignored;
        // "with (force)" also closes any sessions still connected, so the drop does not wait on
        // them. Errors are ignored.
        admin.command("drop database if exists " + quoteIdent(m_databaseName) + " with (force)", ignored);
        m_databaseName.clear();
    }
}

HttpReply BackendFixture::request(const QByteArray &method, const QString &path, const QByteArray &body,
                                  const QString &token, QList<QPair<QByteArray, QByteArray>> headers) const
{
    // Both headers are prepended, so they come before any given by the caller. apikey is always
    // the anon key, while Authorization carries the token when one is given and the anon key
    // otherwise.
    headers.prepend({"apikey", m_anonKey.toUtf8()});
    headers.prepend({"Authorization", "Bearer " + (token.isEmpty() ? m_anonKey : token).toUtf8()});
    if (!body.isEmpty()) {
        bool hasType = false;
        for (const auto &h : headers)
            hasType = hasType || h.first.compare("content-type", Qt::CaseInsensitive) == 0;
        // A non-empty body with no content type is sent as JSON.
        if (!hasType)
            headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }
    return httpRequest(method, m_url + path, body, headers);
}

HttpReply BackendFixture::requestJson(const QByteArray &method, const QString &path, const QJsonValue &body,
                                      const QString &token, QList<QPair<QByteArray, QByteArray>> headers) const
{
    // Any value that is not an array is sent as an object, so a scalar such as 5 goes as {}.
    const QByteArray text = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                           : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    return request(method, path, text, token, std::move(headers));
}

QJsonArray BackendFixture::sql(const QString &query, const QStringList &params) const
{
    PgConnection conn(m_databaseUrl);
    PgParams values;
    for (const auto &p : params)
        values.append(p.toUtf8());
    PgError e;
    const QString trimmed = query.trimmed().toLower();
    // A query counts as returning rows if it starts with "select" or contains "returning";
    // anything else runs and gives an empty array.
    const bool returnsRows = trimmed.startsWith(QStringLiteral("select")) || trimmed.contains(QStringLiteral("returning"));
    if (!returnsRows) {
        conn.exec(query.toUtf8(), values, e);
        if (e.isSet())
            qWarning("fixture sql failed: %s", qPrintable(e.message));
        return {};
    }
    // Wraps the query in a CTE and aggregates its rows into one JSON text, so "select 1 as a"
    // gives [{"a":1}] and no rows give [].
    auto result = conn.exec("with q as (" + query.toUtf8() + ") select coalesce(jsonb_agg(to_jsonb(q)), '[]')::text from q",
                            values, e);
    if (e.isSet()) {
        qWarning("fixture sql failed: %s", qPrintable(e.message));
        return {};
    }
    return QJsonDocument::fromJson(result.bytes(0, 0)).array();
}

std::optional<BackendFixture::MerchantUser> BackendFixture::createMerchantUser(const QString &merchantName, QString *error)
{
    auto failed = [&](const QString &why) -> std::optional<MerchantUser> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    MerchantUser user;
    // Random email and password, so repeated calls make separate users.
    user.email = QStringLiteral("merchant-%1@test.kivo").arg(randomHex(5));
    user.password = QStringLiteral("pw-") + randomHex(8);
    const auto signup = requestJson("POST", QStringLiteral("/auth/v1/signup"),
                                    QJsonObject{{QStringLiteral("email"), user.email},
                                                {QStringLiteral("password"), user.password},
                                                {QStringLiteral("data"), QJsonObject{{QStringLiteral("restaurant_name"), merchantName}}}});
    user.userId = signup.object().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();
    if (signup.status != 200 || user.userId.isEmpty())
        return failed(QStringLiteral("sign-up failed: %1 %2").arg(signup.status).arg(QString::fromUtf8(signup.body)));
    const auto merchant = sql(QStringLiteral("insert into public.merchants(name) values ($1) returning id::text as id"), {merchantName});
    user.merchantId = merchant.isEmpty() ? QString() : merchant.at(0).toObject().value(QStringLiteral("id")).toString();
    if (user.merchantId.isEmpty())
        return failed(QStringLiteral("could not create the merchant row"));
    // Stores merchant_id in the user's app metadata, the claim that storage's mayWrite checks
    // against the first path segment.
    sql(QStringLiteral("update auth.users set raw_app_meta_data = raw_app_meta_data || jsonb_build_object('merchant_id', $2::text) "
                       "where id = $1::uuid"),
        {user.userId, user.merchantId});
    // Sign-in comes after the metadata update, so the token is requested only once merchant_id is
    // in place.
    const auto signin = requestJson("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                    QJsonObject{{QStringLiteral("email"), user.email}, {QStringLiteral("password"), user.password}});
    user.accessToken = signin.object().value(QStringLiteral("access_token")).toString();
    user.refreshToken = signin.object().value(QStringLiteral("refresh_token")).toString();
    if (user.accessToken.isEmpty())
        return failed(QStringLiteral("sign-in failed: %1").arg(QString::fromUtf8(signin.body)));
    return user;
}

} // namespace kivo::test
