/*
 * Tracks whether the backend answers. The client's answered signal feeds reportBackendAnswer,
 * which hands the result to update. Going offline starts the probe timer, whose ticks call
 * probeNow; each probe is a bare request whose answer turns the state back through that same
 * signal. A change in system reachability only prompts a probe while a client exists. One
 * process-wide instance is kept in a file-level pointer that setInstance sets.
 */
#include "client/NetworkStatus.h"

#include "client/BackendClient.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QNetworkInformation>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcNetwork, "kivo.network")

NetworkStatus *g_status = nullptr;

// The answer itself does not matter: the client reports through `answered` whether one came.
QCoro::Task<> runProbe(QPointer<BackendClient> client)
{
    // The probe skips authorised, so it carries only the key and never waits on a token refresh.
    HttpRequest request;
    request.url = client->endpoint(QStringLiteral("/rest/v1/"));
    request.setHeader("apikey", client->options().anonKey.toUtf8());
    co_await client->send(std::move(request));
}
} // namespace

NetworkStatus::NetworkStatus(BackendClient *client, std::chrono::milliseconds probeInterval, QObject *parent)
    : QObject(parent)
    , m_client(client)
{
    m_probeTimer.setInterval(probeInterval);
    connect(&m_probeTimer, &QTimer::timeout, this, &NetworkStatus::probeNow);
    if (client)
        connect(client, &BackendClient::answered, this, &NetworkStatus::reportBackendAnswer);

    // Without a reachability backend no system reports arrive, and state changes only through
    // answers and explicit calls.
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        QNetworkInformation *info = QNetworkInformation::instance();
        const auto reachable = [](QNetworkInformation::Reachability r) {
            // Unknown means the backend cannot tell; the backend's own answers decide then.
            return r != QNetworkInformation::Reachability::Disconnected;
        };
        connect(info, &QNetworkInformation::reachabilityChanged, this,
            [this, reachable](QNetworkInformation::Reachability r) { setSystemReachable(reachable(r)); });
    }
}

void NetworkStatus::setSystemReachable(bool reachable)
{
    qCInfo(lcNetwork).noquote() << "system network" << (reachable ? "up" : "down");
    if (!m_client) {
        update(reachable);
        return;
    }
    probeNow();
}

void NetworkStatus::reportBackendAnswer(bool answered)
{
    update(answered);
}

void NetworkStatus::probeNow()
{
    // While a probe is in flight, further ticks and system reports are dropped; the flag clears
    // when the probe task finishes.
    if (!m_client || m_probing)
        return;
    m_probing = true;
    QCoro::connect(runProbe(m_client), this, [this] { m_probing = false; });
}

void NetworkStatus::update(bool backendReachable)
{
    // Captured before the assignment so that only a real transition emits. Example: while online,
    // a request gets no answer, so the timer starts and onlineChanged(false) fires; the next probe
    // that gets any status stops the timer and emits onlineChanged(true) and restored.
    const bool wasOnline = isOnline();
    m_backendReachable = backendReachable;
    if (m_client && !m_backendReachable) {
        if (!m_probeTimer.isActive())
            m_probeTimer.start();
    } else {
        m_probeTimer.stop();
    }
    const bool online = isOnline();
    if (online == wasOnline)
        return;
    qCInfo(lcNetwork).noquote() << (online ? "backend reachable again" : "backend unreachable: working offline");
    emit onlineChanged(online);
    if (online)
        emit restored();
}

NetworkStatus *NetworkStatus::instance()
{
    return g_status;
}

void NetworkStatus::setInstance(NetworkStatus *status)
{
    g_status = status;
}

} // namespace kivo
