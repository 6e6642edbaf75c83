#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kivo::test {

struct HttpReply
{
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;

    [[nodiscard]] QByteArray header(const QByteArray &name) const;
    [[nodiscard]] QJsonValue json() const;
    [[nodiscard]] QJsonObject object() const { return json().toObject(); }
    [[nodiscard]] QJsonArray array() const { return json().toArray(); }
};

// Blocking HTTP for tests, over a real socket (QNetworkAccessManager, nested event loop).
HttpReply httpRequest(const QByteArray &method, const QString &url, const QByteArray &body = {},
                      const QList<QPair<QByteArray, QByteArray>> &headers = {});

// The PostgreSQL cluster of this test run: KIVO_TEST_PG_URL when set (./kivo test starts one), otherwise a
// private cluster started on first use and stopped when the process exits.
QString testClusterUrl(QString *error = nullptr);

// A running kivo-backend on a free loopback port, on a fresh database cloned from a template that holds the
// migrations plus the test schema. Reusable by any integration test of the repository.
class BackendFixture
{
public:
    struct Options
    {
        bool confirmEmail = false;
        qint64 maxUploadBytes = 1048576;
    };

    struct MerchantUser
    {
        QString email;
        QString password;
        QString userId;
        QString merchantId;
        QString accessToken;
        QString refreshToken;
    };

    BackendFixture();
    explicit BackendFixture(Options options);
    ~BackendFixture();
    BackendFixture(const BackendFixture &) = delete;
    BackendFixture &operator=(const BackendFixture &) = delete;

    // More `serve` options and environment for the server process; call before start().
    void setServerOptions(const QStringList &arguments, const QList<QPair<QString, QString>> &environment)
    {
        m_extraArgs = arguments;
        m_environment = environment;
    }

    // Before start(): extra KEY=VALUE entries for the server's environment, and another PostgreSQL cluster
    // than the test run's (e.g. one that a test restarts).
    void setEnvironment(const QStringList &entries)
    {
        for (const QString &entry : entries)
            m_environment.append({entry.section(u'=', 0, 0), entry.section(u'=', 1)});
    }
    void setClusterUrl(const QString &url) { m_clusterUrl = url; }

    // Creates the database and starts the server; false with a reason in `error` when that fails.
    bool start(QString *error = nullptr);
    void stop();
    // Ends the server process only (the database stays), as an outage does; resume starts it again
    // on the same address.
    void pauseServer();
    bool resumeServer(QString *error = nullptr);

    [[nodiscard]] QString url() const { return m_url; }
    [[nodiscard]] QString anonKey() const { return m_anonKey; }
    [[nodiscard]] QString serviceKey() const { return m_serviceKey; }
    [[nodiscard]] QByteArray jwtSecret() const { return m_jwtSecret; }
    [[nodiscard]] QString databaseUrl() const { return m_databaseUrl; }
    [[nodiscard]] QString dataDir() const { return m_dataDir.path(); }

    // Signs up a user, gives it a new store named `merchantName` and signs in again so the token carries it.
    [[nodiscard]] std::optional<MerchantUser> createMerchantUser(const QString &merchantName = QStringLiteral("Test Bistro"),
                                                                 QString *error = nullptr);

    // A request to the backend with the anon key, and `token` (else the key) as bearer.
    HttpReply request(const QByteArray &method, const QString &path, const QByteArray &body = {},
                      const QString &token = {}, QList<QPair<QByteArray, QByteArray>> headers = {}) const;
    HttpReply requestJson(const QByteArray &method, const QString &path, const QJsonValue &body,
                          const QString &token = {}, QList<QPair<QByteArray, QByteArray>> headers = {}) const;

    // Runs SQL as the database owner (row security does not apply); each row comes back as a JSON object.
    QJsonArray sql(const QString &query, const QStringList &params = {}) const;

private:
    bool launch(const QString &port, QString &problem);

    Options m_options;
    QStringList m_extraArgs;
    QList<QPair<QString, QString>> m_environment;
    QString m_clusterUrl;
    QString m_databaseName;
    QString m_databaseUrl;
    QString m_url;
    QString m_anonKey;
    QString m_serviceKey;
    QByteArray m_jwtSecret;
    QTemporaryDir m_dataDir;
    std::unique_ptr<QProcess> m_process;
};

} // namespace kivo::test
