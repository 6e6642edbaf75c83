/*
 * Holds the data service's construction, its process-wide instance and the connectivity and
 * session queries. Domain operations are defined in the other source files. The instance pointer
 * is a plain global set by `setInstance`, and `api()` reads it.
 */
#include "data/DataService.h"

#include "client/AuthClient.h"
#include "client/NetworkStatus.h"
#include "settings/LocalSettings.h"

#include <kivo/Clock.h>

namespace kivo {
namespace {
DataService *g_instance = nullptr;
}

DataService::DataService(BackendClient &client, LocalSettings &store, Navigator *navigator, std::shared_ptr<Clock> clock,
                         QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_store(store)
    , m_navigator(navigator)
    , m_clock(std::move(clock))
{
}

DataService *DataService::instance()
{
    return g_instance;
}

void DataService::setInstance(DataService *service)
{
    g_instance = service;
}

DataService &api()
{
    // `Q_ASSERT_X` is compiled out in release builds, so calling `api()` before boot dereferences
    // null.
    Q_ASSERT_X(g_instance, "api()", "the data service is published at boot");
    return *g_instance;
}

bool DataService::isOnline() const
{
    return !m_network || m_network->isOnline();
}

QCoro::Task<QJsonObject> DataService::getSession()
{
    const AuthResult result = co_await m_client.auth().getSession();
    // Any auth error, whether transport or server, reads as "no session".
    if (result.error)
        co_return QJsonObject();
    co_return result.session;
}

} // namespace kivo
