#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QTimer>

#include <chrono>

namespace kivo {

class BackendClient;

// Whether the backend can be reached: it answered the last request. A request that got no answer
// marks it offline; a probe then asks again until an answer comes. The system's own network state
// only prompts a probe: a machine whose backend is on loopback may report no network at all.
// Offline writes go to the outgoing queue; the return starts a replay.
class NetworkStatus : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Published by the application at boot")
    Q_PROPERTY(bool online READ isOnline NOTIFY onlineChanged)

public:
    static constexpr std::chrono::milliseconds kDefaultProbeInterval { 5000 };

    // With a client, follows its answers and probes it; without one, only the system's state counts.
    explicit NetworkStatus(BackendClient *client = nullptr,
        std::chrono::milliseconds probeInterval = kDefaultProbeInterval, QObject *parent = nullptr);

    [[nodiscard]] bool isOnline() const { return m_backendReachable; }

    // The operating system reports a change (followed automatically when a network information backend
    // exists): the backend is asked again. Without a client the report is taken as it is.
    void setSystemReachable(bool reachable);
    // Every backend answer (true) or request without one (false).
    void reportBackendAnswer(bool answered);
    // Asks the backend once now; any HTTP answer counts as reachable.
    void probeNow();

    [[nodiscard]] static NetworkStatus *instance();
    static void setInstance(NetworkStatus *status);

signals:
    void onlineChanged(bool online);
    // Offline to online.
    void restored();

private:
    void update(bool backendReachable);

    QPointer<BackendClient> m_client;
    QTimer m_probeTimer;
    bool m_backendReachable = true;
    bool m_probing = false;
};

} // namespace kivo
