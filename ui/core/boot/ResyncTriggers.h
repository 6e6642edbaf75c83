#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWindow;

namespace kivo {

class Events;
class NetworkStatus;

namespace sync {
class SyncEngine;
struct PassResult;
}

// Keeps the local copy and the backend in step while the counter screen sits unattended: the window
// gaining focus or becoming visible again and the network returning each catch up (a throttled
// down-sync, a replay of the outgoing queue, every view invalidated); the gateway's "CONNECTED" replays
// the queue. Queued work also never waits for a click: the engine's own back-off timer covers that.
class ResyncTriggers : public QObject
{
    Q_OBJECT

public:
    // The merchant id is read at each trigger; nothing runs while it is unknown.
    using MerchantId = std::function<QString()>;

    ResyncTriggers(sync::SyncEngine &engine, Events &events, MerchantId merchantId, QObject *parent = nullptr);

    // Follows the application's focus and the window's visibility.
    void watchApplication();
    void watchWindow(QWindow *window);
    void watchNetwork(NetworkStatus &network);

    // The actions, public so the gateway client and tests can start them.
    void onFocus() { resync(QStringLiteral("window focus")); }
    void onVisible() { resync(QStringLiteral("visibility")); }
    void onNetworkRestored() { resync(QStringLiteral("network restored")); }
    void onGatewayConnected();

    // How many catch-ups ran (each trigger with a known merchant), for the logs and tests.
    [[nodiscard]] int runs() const { return m_runs; }

private:
    void resync(const QString &why);

    QPointer<sync::SyncEngine> m_engine;
    Events &m_events;
    MerchantId m_merchantId;
    bool m_wasHidden = false;
    int m_runs = 0;
};

// After a down-sync pass that ran: the loaded views (orders, tables, home counters) reload, since
// a pass may have brought rows they show. Live views need nothing.
void announcePass(const sync::PassResult &pass);

// The toast that tells staff a change made offline was refused by the backend, naming the order.
void showRefusalToast(const QString &orderNumber, const QString &orderId, const QString &reason);

} // namespace kivo
