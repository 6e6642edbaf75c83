#pragma once

#include "boot/OfflineReadyGate.h"
#include "config/DeploymentConfig.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>

class QQmlEngine;

namespace kivo {

class BackendClient;
class Clock;
class DataService;
class LocalSettings;
class LocalStore;
class NetworkStatus;
class ResyncTriggers;
class Router;

namespace sync {
class SyncEngine;
}
class BackendRemoteSource;

// The interface's long-lived services, created once at start in a fixed order and kept for the life
// of the main window: configuration, local key-value store, backend client, router, data service and
// the offline-ready gate.
class Boot : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QStringList configCandidates;                   // empty: the standard places
        QString dataDir;                                // empty: $KIVO_DATA_DIR, else the user's data folder
        std::chrono::milliseconds gateTimeout = OfflineReadyGate::kDefaultTimeout;
        std::shared_ptr<Clock> clock;                   // null: the system clock
    };

    explicit Boot(Options options, QObject *parent = nullptr);
    ~Boot() override;

    [[nodiscard]] const LoadedConfig &config() const { return m_config; }
    [[nodiscard]] LocalSettings &store() { return *m_store; }
    // Shared with the other services that keep per-user choices (language, theme).
    [[nodiscard]] std::shared_ptr<LocalSettings> sharedStore() const { return m_store; }
    [[nodiscard]] BackendClient &client() { return *m_client; }
    [[nodiscard]] DataService &service() { return *m_service; }
    [[nodiscard]] Router &router() { return *m_router; }
    [[nodiscard]] OfflineReadyGate &gate() { return *m_gate; }
    // Null when the offline store could not be opened; the application then runs without local data.
    [[nodiscard]] LocalStore *localStore() const { return m_localStore.get(); }
    [[nodiscard]] sync::SyncEngine *syncEngine() const { return m_syncEngine; }
    [[nodiscard]] NetworkStatus &network() { return *m_network; }
    // Null without an offline store.
    [[nodiscard]] ResyncTriggers *resync() const { return m_resync; }

    // The initial synchronisation behind the gate; rendering does not wait for it.
    void startInitialSync();
    [[nodiscard]] QCoro::Task<> initialSync();

    static constexpr int kPruneDays = 2;

private:
    LoadedConfig m_config;
    std::unique_ptr<LocalStore> m_localStore;
    std::shared_ptr<LocalSettings> m_store;
    std::unique_ptr<BackendRemoteSource> m_remote;
    sync::SyncEngine *m_syncEngine = nullptr;
    BackendClient *m_client = nullptr;
    NetworkStatus *m_network = nullptr;
    ResyncTriggers *m_resync = nullptr;
    Router *m_router = nullptr;
    DataService *m_service = nullptr;
    OfflineReadyGate *m_gate = nullptr;
};

namespace boot {

// Failure hooks: Qt's critical messages and uncaught script errors log "[window.error] ...", an
// exception nobody caught logs "[unhandledrejection] ..." before the process ends.
void installFailureHooks();

// Builds the services, publishes them to QML and starts the initial sync. Call once before the main
// view loads.
Boot *install(QQmlEngine &engine);

} // namespace boot
} // namespace kivo
