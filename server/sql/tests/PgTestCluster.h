// A throwaway PostgreSQL cluster on a loopback port, and a small libpq connection for tests.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

struct pg_conn;

namespace kivo::test {

struct PgResult {
    bool ok = false;
    QString error;
    QString sqlState;
    QList<QStringList> rows;
    int affected = 0;

    QString value(int row = 0, int column = 0) const;
    // The first column of the first row parsed as a JSON object.
    QJsonObject object() const;
};

class PgConnection {
public:
    explicit PgConnection(const QString& conninfo);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    bool isOpen() const;
    QString lastError() const;

    // Text parameters; a null QString is sent as SQL NULL.
    PgResult exec(const QString& sql, const QStringList& params = {});
    // Runs one statement in its own transaction as `role` ("anon", "authenticated", "service_role")
    // with the token claims set, as the HTTP service does per request.
    PgResult execAs(const QString& role, const QJsonObject& claims, const QString& sql,
                    const QStringList& params = {});
    // Notifications received so far on LISTENed channels: their payloads.
    QStringList takeNotifications(const QString& channel);

private:
    pg_conn* m_conn = nullptr;
};

class PgTestCluster {
public:
    PgTestCluster() = default;
    ~PgTestCluster();
    PgTestCluster(const PgTestCluster&) = delete;
    PgTestCluster& operator=(const PgTestCluster&) = delete;

    // initdb + pg_ctl start on a free 127.0.0.1 port; as an unprivileged user when run as root.
    bool start();
    void stop();
    QString errorText() const { return m_error; }

    QString conninfo(const QString& database) const;
    bool createDatabase(const QString& name);
    // Applies every NNNN_*.sql of the folder in name order, each in one transaction.
    bool applyMigrations(const QString& database, const QString& folder);

private:
    bool run(const QString& program, const QStringList& args);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_binDir;
    QString m_runAs;
    quint16 m_port = 0;
    bool m_running = false;
    QString m_error;
};

} // namespace kivo::test
