#pragma once

#include "client/BackendTypes.h"
#include "client/QueryBuilder.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <memory>

class QNetworkAccessManager;

namespace kivo {

class AuthClient;
class BackendClient;
class Clock;
class LocalSettings;

struct BackendOptions
{
    QString url;      // project address, e.g. http://127.0.0.1:54321
    QString anonKey;  // the publishable key
    QString sessionStorageKey = QStringLiteral("m_kivo_sb_auth_token");
    bool persistSession = true;
    bool autoRefreshToken = true;
    int transferTimeoutMs = 30000;
};

// Server functions under /functions/v1/, called with the client's own credentials.
class FunctionsClient
{
public:
    explicit FunctionsClient(BackendClient *client) : m_client(client) {}

    // A JSON object or array goes out as application/json, a string as text/plain. Non-2xx answers
    // fail with the status and keep the raw body in `error.details`.
    [[nodiscard]] QCoro::Task<BackendResult> invoke(QString name, QJsonValue body,
                                                    QHash<QByteArray, QByteArray> headers = {}) const;

private:
    BackendClient *m_client;
};

// One storage bucket.
class StorageBucket
{
public:
    StorageBucket(BackendClient *client, QString bucket) : m_client(client), m_bucket(std::move(bucket)) {}

    [[nodiscard]] QCoro::Task<BackendResult> list(QString prefix, int limit = 100, int offset = 0) const;
    [[nodiscard]] QCoro::Task<BackendResult> upload(QString path, QByteArray bytes, QString contentType,
                                                    bool upsert = false, int cacheSeconds = 3600) const;
    [[nodiscard]] QString publicUrl(const QString &path) const;

private:
    BackendClient *m_client;
    QString m_bucket;
};

// The one client of the backend: REST tables, database functions, server functions, storage and auth.
class BackendClient : public QObject
{
    Q_OBJECT

public:
    BackendClient(BackendOptions options, LocalSettings &store, std::shared_ptr<Clock> clock,
                  QObject *parent = nullptr);
    ~BackendClient() override;

    [[nodiscard]] const BackendOptions &options() const { return m_options; }
    [[nodiscard]] AuthClient &auth() { return *m_auth; }
    [[nodiscard]] QNetworkAccessManager *network() const { return m_network; }

    [[nodiscard]] QueryBuilder from(const QString &table) { return QueryBuilder(this, table); }
    [[nodiscard]] QCoro::Task<BackendResult> rpc(QString name, QJsonObject args = {});
    [[nodiscard]] FunctionsClient functions() { return FunctionsClient(this); }
    [[nodiscard]] StorageBucket storage(const QString &bucket) { return StorageBucket(this, bucket); }

    // The address of a service path under the project, e.g. "/rest/v1/orders".
    [[nodiscard]] QUrl endpoint(const QString &path) const;

    // apikey, Authorization (the session's token, refreshed when due, or the key) and client info.
    [[nodiscard]] QCoro::Task<HttpRequest> authorised(HttpRequest request);

    // Sends as is; never throws. Transport failures come back with status 0.
    [[nodiscard]] QCoro::Task<HttpResponse> send(HttpRequest request);

signals:
    // After every request: whether the backend answered at all (any HTTP status counts).
    void answered(bool reached);

private:
    BackendOptions m_options;
    QNetworkAccessManager *m_network;
    AuthClient *m_auth;
};

// Reads a REST error body into the error shape: JSON bodies give code, message, details, hint;
// others become the message.
[[nodiscard]] BackendError restError(const HttpResponse &response);

} // namespace kivo
