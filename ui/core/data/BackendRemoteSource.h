#pragma once

#include "store/RemoteSource.h"

namespace kivo {

class BackendClient;
class NetworkStatus;

// The down-sync and queue replay reach the backend through the application's backend client.
class BackendRemoteSource final : public sync::RemoteSource
{
public:
    explicit BackendRemoteSource(BackendClient &client, const NetworkStatus *network = nullptr)
        : m_client(client)
        , m_network(network)
    {
    }

    // Hosted backends cut every answer to a maximum number of rows (1,000 unless their owner changed it)
    // without a word, so a table is read in pages of that size, ordered by key, each after the last key
    // seen, until a page comes back short.
    static constexpr int kPageRows = 1000;

    // Without a watcher, connectivity shows only in the answers: a request that gets none has status 0.
    [[nodiscard]] bool isOnline() const override;
    [[nodiscard]] QCoro::Task<sync::RemoteRows> fetch(sync::RemoteQuery query) override;
    [[nodiscard]] QCoro::Task<sync::RemoteCallResult> rpc(QString name, QJsonObject args) override;

private:
    BackendClient &m_client;
    const NetworkStatus *m_network;
};

} // namespace kivo
