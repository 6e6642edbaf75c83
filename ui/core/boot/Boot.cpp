/*
 * Builds the application's long-lived services in dependency order and publishes them as
 * process-wide instances. When the offline database opens, it also wires the sync engine into the
 * data service through hook lambdas and sets up the resync triggers. Otherwise it falls back to
 * file-backed settings with no local data. It also installs logging and terminate hooks, registers
 * QML singletons and starts the initial sync, which opens the offline-ready gate when it finishes.
 */
#include "boot/Boot.h"

#include "auth/AuthScreen.h"
#include "client/BackendClient.h"
#include "client/NetworkStatus.h"
#include "boot/ResyncTriggers.h"
#include "events/Events.h"
#include "i18n/I18n.h"
#include "theme/Theme.h"
#include "data/BackendRemoteSource.h"
#include "data/DataService.h"
#include "settings/FileLocalSettings.h"
#include "router/Router.h"
#include "settings/LocalStoreSettings.h"
#include "store/LocalStore.h"
#include "store/Pruning.h"
#include "store/SyncEngine.h"
#include "store/SyncMetadata.h"

#include <kivo/Clock.h>
#include <kivo/Json.h>

#include <QDir>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QTimer>

#include <exception>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcBoot, "kivo.main")

QString dataFolder(const QString &given)
{
    // Precedence is the explicit folder, then KIVO_DATA_DIR, then Qt's per-application data
    // location.
    if (!given.isEmpty())
        return given;
    const QString fromEnvironment = qEnvironmentVariable("KIVO_DATA_DIR");
    return fromEnvironment.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : fromEnvironment;
}

QCoro::Task<> runSync(QPointer<sync::SyncEngine> engine, QString merchantId, bool force)
{
    if (!engine)
        co_return;
    sync::SyncOptions options;
    options.force = force;
    // announcePass invalidates the loaded views only when the pass actually ran.
    announcePass(co_await engine->fetchRemoteChanges(merchantId, options));
}

QCoro::Task<> runPrinterSync(QPointer<DataService> service, QString merchantId)
{
    if (service)
        co_await service->syncPrinters(merchantId);
}

// Both prunes run without suspending; the coroutine only gives the hook the same awaitable shape
// as the others.
QCoro::Task<> runPruning(LocalStore *store, std::shared_ptr<Clock> clock, int days)
{
    sync::pruneOldLocalServiceRequests(*store, *clock, days);
    sync::pruneOldLocalOrders(*store, *clock, days);
    co_return;
}

QCoro::Task<> runInitialSync(QPointer<DataService> service, QPointer<OfflineReadyGate> gate)
{
    QString failure;
    if (service) {
        const QJsonObject session = co_await service->checkAuth();
        // The merchant id comes from user.app_metadata.merchant_id in the session; any missing
        // level yields an empty string.
        const QString merchantId = session.value(QStringLiteral("user")).toObject()
                                       .value(QStringLiteral("app_metadata")).toObject()
                                       .value(QStringLiteral("merchant_id")).toString();
        // A forced fetch and then pruning of data older than kPruneDays (2) run only with a known
        // merchant and an installed hook, so a signed-out start syncs nothing but still opens the
        // gate.
        if (service && !merchantId.isEmpty() && service->hooks().fetchRemoteChanges) {
            co_await service->hooks().fetchRemoteChanges(merchantId, true);
            if (service && service->hooks().pruneOldLocalData)
                co_await service->hooks().pruneOldLocalData(Boot::kPruneDays);
        }
    } else {
        failure = QStringLiteral("data service not available");
        qCWarning(lcBoot).noquote() << "Sync Service Init Error:" << failure;
    }
    if (gate) {
        // An empty failure means success. If the timer has already opened the gate as timed out,
        // this call changes nothing.
        gate->open(false, failure);
        gate->cancelTimer();
    }
}

// Holds the handler that was installed before ours, so every message still reaches it.
QtMessageHandler g_previousHandler = nullptr;

void failureMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QLatin1String category(context.category ? context.category : "");
    const bool scriptError = (category == QLatin1String("qml") || category == QLatin1String("js"))
                             && type != QtDebugMsg && type != QtInfoMsg
                             && (message.contains(QLatin1String("Error:")) || message.contains(QLatin1String("TypeError"))
                                 || message.contains(QLatin1String("ReferenceError")));
    // For example, a qml warning "ReferenceError: x is not defined" is forwarded as
    // "[window.error] ReferenceError: ...". A qml debug message, or an ordinary warning from
    // another category, passes through unchanged. A critical message with empty text becomes
    // "[window.error] unknown".
    const QString text = (type == QtCriticalMsg || type == QtFatalMsg || scriptError)
                             ? QStringLiteral("[window.error] ") + (message.isEmpty() ? QStringLiteral("unknown") : message)
                             : message;
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

[[noreturn]] void onTerminate()
{
    QString reason = QStringLiteral("unknown");
    // Rethrowing the active exception is the only way to reach what(); a non-std exception, or no
    // exception at all, leaves the reason as "unknown".
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception &error) {
            reason = QString::fromLocal8Bit(error.what());
        } catch (...) {
            reason = QStringLiteral("unknown");
        }
    }
    qCCritical(lcBoot).noquote() << "[unhandledrejection]" << reason;
    std::abort();
}
} // namespace

Boot::Boot(Options options, QObject *parent)
    : QObject(parent)
{
    std::shared_ptr<Clock> clock = options.clock ? options.clock : Clock::system();
    // Published as the current config before any service below reads it.
    m_config = loadDeploymentConfig(options.configCandidates.isEmpty() ? defaultConfigCandidates() : options.configCandidates);
    DeploymentConfig::setCurrent(m_config.config);

    const QDir folder(dataFolder(options.dataDir));
    QDir().mkpath(folder.absolutePath());
    m_localStore = std::make_unique<LocalStore>(folder.filePath(QStringLiteral("KivoOfflineDB.sqlite")));
    const StoreOpenReport opened = m_localStore->open();
    if (opened.ok) {
        m_store = std::make_shared<LocalStoreSettings>(*m_localStore);
    } else {
        // Without the offline store the session and choices still persist, in a private file.
        qCWarning(lcBoot).noquote() << "Offline store unavailable:" << opened.reason;
        // Resetting makes localStore() null and skips the whole sync wiring further down.
        m_localStore.reset();
        m_store = std::make_shared<FileLocalSettings>(folder.filePath(QStringLiteral("local-state.json")));
    }

    BackendOptions backend;
    backend.url = m_config.config.url;
    backend.anonKey = m_config.config.anonKey;
    m_client = new BackendClient(backend, *m_store, clock, this);
    m_network = new NetworkStatus(m_client, NetworkStatus::kDefaultProbeInterval, this);

    m_router = new Router(this);
    m_service = new DataService(*m_client, *m_store, m_router, clock, this);
    m_service->setNetwork(m_network);

    m_gate = new OfflineReadyGate(this);
    // Counting starts here, so if the initial sync has not opened the gate within gateTimeout
    // (2000 ms by default), the gate opens as timed out.
    m_gate->startTimer(options.gateTimeout);

    // Legacy keys are removed from whichever settings backend was chosen above.
    for (const QString &key : localkeys::legacyKeys())
        m_store->remove(key);

    if (m_localStore) {
        m_remote = std::make_unique<BackendRemoteSource>(*m_client, m_network);
        m_syncEngine = new sync::SyncEngine(*m_localStore, *m_remote, clock, {}, {}, this);
        m_service->attachLocal(m_localStore.get(), m_syncEngine);
        LocalStore *store = m_localStore.get();
        // The hooks hold QPointers, so once the engine or service is deleted the run functions
        // return early instead of touching freed objects.
        QPointer<sync::SyncEngine> engine(m_syncEngine);
        DataServiceHooks &hooks = m_service->hooks();
        hooks.fetchRemoteChanges = [engine](QString merchantId, bool force) { return runSync(engine, merchantId, force); };
        hooks.pruneOldLocalData = [store, clock](int days) { return runPruning(store, clock, days); };
        hooks.resetSyncMetadata = [store] { sync::resetSyncMetadata(*store); };
        hooks.syncPrinters = [service = QPointer<DataService>(m_service)](QString merchantId) {
            return runPrinterSync(service, merchantId);
        };

        QPointer<DataService> service(m_service);
        // The merchant id is read at each trigger from the cached merchant; it is empty once the
        // service is gone, and then the triggers do nothing.
        m_resync = new ResyncTriggers(*m_syncEngine, Events::instance(), [service] {
            return service ? json::toText(service->cachedMerchant().value(QStringLiteral("id"))) : QString();
        }, this);
        m_resync->watchApplication();
        m_resync->watchNetwork(*m_network);
        connect(m_syncEngine, &sync::SyncEngine::queuedCallRefused, this,
            [](const QString &, const QString &orderId, const QString &orderNumber, const QString &reason) {
                showRefusalToast(orderNumber, orderId, reason);
                Events::instance().invalidate(events::kOrders);
            });
    }

    // Published last, so no one can reach a half-built service graph through the instances.
    DataService::setInstance(m_service);
    Router::setInstance(m_router);
    NetworkStatus::setInstance(m_network);
    OfflineReadyGate::setInstance(m_gate);
}

Boot::~Boot()
{
    // The engine is deleted first, by hand, because it refers to m_localStore and m_remote; those
    // members are destroyed before QObject deletes its children.
    delete m_syncEngine;
    m_syncEngine = nullptr;
    // Each instance is cleared only if it still points at this Boot's object, so a newer Boot's
    // published instance is left alone.
    if (DataService::instance() == m_service)
        DataService::setInstance(nullptr);
    if (Router::instance() == m_router)
        Router::setInstance(nullptr);
    if (NetworkStatus::instance() == m_network)
        NetworkStatus::setInstance(nullptr);
    if (OfflineReadyGate::instance() == m_gate)
        OfflineReadyGate::setInstance(nullptr);
}

void Boot::startInitialSync()
{
    // With this as the context, the continuation is dropped if Boot is destroyed while the sync is
    // still pending.
    QCoro::connect(initialSync(), this, [] {});
}

QCoro::Task<> Boot::initialSync()
{
    return runInitialSync(QPointer<DataService>(m_service), QPointer<OfflineReadyGate>(m_gate));
}

namespace boot {

void installFailureHooks()
{
    // The static flag stops repeat calls from chaining the handler onto itself.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    g_previousHandler = qInstallMessageHandler(failureMessageHandler);
    std::set_terminate(onTerminate);
}

Boot *install(QQmlEngine &engine)
{
    installFailureHooks();
    qCInfo(lcBoot).noquote() << "[html] boot";
    // Parented to the engine, so Boot and every service it owns live exactly as long as the QML
    // engine.
    auto *boot = new Boot(Boot::Options{}, &engine);
    // Language and theme keep their choices in the same local settings as the session and the region.
    I18n::setInstance(new I18n(boot->sharedStore(), &engine));
    Theme::setInstance(new Theme(boot->sharedStore(), &engine));
    // When no I18n instance exists, the key itself is shown as the text.
    AuthScreen::setTranslator([](const QString &key) {
        I18n *i18n = I18n::instance();
        return i18n ? i18n->t(key) : key;
    });
    // The gate and network status become the QML singletons OfflineReady and Network in Kivo.Core
    // 1.0.
    qmlRegisterSingletonInstance("Kivo.Core", 1, 0, "OfflineReady", &boot->gate());
    qmlRegisterSingletonInstance("Kivo.Core", 1, 0, "Network", &boot->network());
    boot->startInitialSync();
    qCInfo(lcBoot).noquote() << "[main] boot";
    return boot;
}

} // namespace boot
} // namespace kivo
