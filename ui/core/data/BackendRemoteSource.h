#pragma once

#include "store/RemoteSource.h"

namespace kivo {

class BackendClient;

// The down-sync and queue replay reach the backend through the application's backend client.
class BackendRemoteSource final : public sync::RemoteSource
{
public:
    explicit BackendRemoteSource(BackendClient &client) : m_client(client) {}

    // Connectivity shows in the answers: a request that gets none fails with status 0.
    [[nodiscard]] bool isOnline() const override { return true; }
    [[nodiscard]] QCoro::Task<sync::RemoteRows> fetch(sync::RemoteQuery query) override;
    [[nodiscard]] QCoro::Task<sync::RemoteCallResult> rpc(QString name, QJsonObject args) override;

private:
    BackendClient &m_client;
};

} // namespace kivo
