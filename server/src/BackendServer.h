#pragma once

#include "AuthService.h"
#include "Catalog.h"
#include "Config.h"
#include "EdgeFunctions.h"
#include "Gateway.h"
#include "Http.h"
#include "RequestContext.h"
#include "StorageService.h"

#include <QHttpServer>
#include <QMutex>
#include <QObject>
#include <QThreadPool>

#include <memory>
#include <variant>

namespace kivo::backend {

// The HTTP front: copies each request off the socket, runs it on a worker with that thread's own
// database connection, and writes the answer back on the socket's thread.
class BackendServer : public QObject
{
    Q_OBJECT

public:
    explicit BackendServer(ServerConfig config, QObject *parent = nullptr);
    ~BackendServer() override;

    // Applies migrations, reads the catalogue and starts listening. Returns an error text, empty on success.
    [[nodiscard]] QString start();
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] const ServerConfig &config() const { return m_config; }

    [[nodiscard]] QString reloadCatalog();

    // Runs one request synchronously (worker threads call this).
    [[nodiscard]] HttpResponse process(const HttpRequest &request);

private:
    [[nodiscard]] std::shared_ptr<const Catalog> catalog() const;
    [[nodiscard]] PgConnection &connection();
    // The caller's role and claims, or the answer refusing the request.
    [[nodiscard]] std::variant<RequestContext, HttpResponse> authenticate(const HttpRequest &request, bool forRest) const;

    ServerConfig m_config;
    QHttpServer m_http;
    QThreadPool m_pool;
    quint16 m_port = 0;
    mutable QMutex m_catalogMutex;
    std::shared_ptr<const Catalog> m_catalog;
    AuthService m_auth;
    StorageService m_storage;
    EdgeFunctions m_functions;
    std::unique_ptr<Gateway> m_gateway;
};

} // namespace kivo::backend
