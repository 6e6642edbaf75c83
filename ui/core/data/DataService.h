#pragma once

#include "client/BackendClient.h"
#include "data/ServiceResults.h"
#include "store/LocalKeys.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>

#include <functional>
#include <memory>

namespace kivo {

class Clock;
class LocalSettings;
class LocalStore;
class Navigator;
class NetworkStatus;

namespace sync {
class SyncEngine;
}

namespace keys = localkeys;

// Options of `getOrders`: statuses compare exactly (upper case); an empty list keeps every status.
struct OrderQuery
{
    QStringList statuses;
    QString tableId;
    int limit = 30;
    int offset = 0;
};

// The seams to the offline store, printers and notifier, which other parts of the interface install.
// Unset hooks are skipped.
struct DataServiceHooks
{
    std::function<QCoro::Task<>(QString merchantId, bool force)> fetchRemoteChanges;
    std::function<QCoro::Task<>(QString merchantId)> syncPrinters;
    std::function<void()> resetSyncMetadata;
    std::function<QCoro::Task<>(int days)> pruneOldLocalData;
    std::function<void(QString message, QString type, QString sound)> notify;
};

// The process-wide data service (`api`): every screen reaches the backend and the cached merchant
// through it. Operations never throw for an expected failure; they return the documented result shape.
// Operations live in one source file per area (auth, merchant, functions, ...).
class DataService : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kMerchantCacheMs = 1800 * 1000;

    DataService(BackendClient &client, LocalSettings &store, Navigator *navigator, std::shared_ptr<Clock> clock,
                QObject *parent = nullptr);

    // The published instance; null before boot.
    [[nodiscard]] static DataService *instance();
    static void setInstance(DataService *service);

    void setHooks(DataServiceHooks hooks) { m_hooks = std::move(hooks); }
    [[nodiscard]] DataServiceHooks &hooks() { return m_hooks; }
    void setNavigator(Navigator *navigator) { m_navigator = navigator; }
    [[nodiscard]] Navigator *navigator() const { return m_navigator; }

    [[nodiscard]] BackendClient &getClient() { return m_client; }
    [[nodiscard]] LocalSettings &store() { return m_store; }
    [[nodiscard]] const std::shared_ptr<Clock> &clock() const { return m_clock; }

    // The current session, or an empty object on any error.
    [[nodiscard]] QCoro::Task<QJsonObject> getSession();

    // Auth (AuthOperations.cpp).
    [[nodiscard]] QCoro::Task<QJsonObject> checkAuth();
    [[nodiscard]] QCoro::Task<> logout();

    // Merchant (MerchantOperations.cpp).
    [[nodiscard]] QCoro::Task<StatusResult> syncMerchantData(QString authUserId);
    // The merchant record, or an empty object when there is none.
    [[nodiscard]] QCoro::Task<QJsonObject> ensureMerchantProfile();
    [[nodiscard]] QCoro::Task<BackendResult> updateMerchantProfile(QString merchantId, QJsonObject patch);
    // The cached record as stored, without any call; empty when absent or unreadable.
    [[nodiscard]] QJsonObject cachedMerchant() const;

    // Server functions called with a freshly refreshed token (EdgeFunctions.cpp).
    enum class DirectReply { TextThenJson, Json, JsonOrPlainSuccess };
    [[nodiscard]] QCoro::Task<EdgeResult> invokeFunctionDirect(QString name, QString subPath, QJsonValue body,
                                                               DirectReply reply);
    // The merchant id of a session: app_metadata first, then the access token's payload.
    [[nodiscard]] static QString merchantIdOf(const QJsonObject &session);

    // The offline side, attached at boot; both null when the application runs without a local store.
    void attachLocal(LocalStore *store, sync::SyncEngine *engine)
    {
        m_localStore = store;
        m_syncEngine = engine;
    }
    [[nodiscard]] LocalStore *localStore() const { return m_localStore; }
    [[nodiscard]] sync::SyncEngine *syncEngine() const { return m_syncEngine; }
    void setNetwork(NetworkStatus *network) { m_network = network; }
    // Whether the backend is reachable now; true when nothing watches the network.
    [[nodiscard]] bool isOnline() const;

    // Orders (OrderOperations.cpp). Lists come from the local copy; single orders from the backend.
    [[nodiscard]] QList<QJsonObject> getOrders(const QString &merchantId, const OrderQuery &options = {});
    [[nodiscard]] QCoro::Task<BackendResult> getOrder(QString orderId);
    [[nodiscard]] QCoro::Task<BackendResult> getLatestOrderOfSession(QString sessionId);
    [[nodiscard]] QCoro::Task<ServiceResult> updateOrderStatus(QString orderId, QString status);
    [[nodiscard]] QCoro::Task<ServiceResult> cancelOrder(QString orderId, QString reason = {});
    [[nodiscard]] QCoro::Task<BackendResult> updateOrderItemPreparationStatus(QString orderItemId, QString status);
    [[nodiscard]] QCoro::Task<BackendResult> cancelOrderItem(QString orderItemId);
    // `tableId`, `items` (each with `item_id`, `quantity`, optional `modifiers`) and `kitchenNotes`.
    [[nodiscard]] QCoro::Task<ServiceResult> merchantCreateOrder(QJsonObject request);
    [[nodiscard]] QCoro::Task<ServiceResult> processOrderPayment(QString orderId, QString method);
    [[nodiscard]] QCoro::Task<ServiceResult> updateOrderLastPrintedRound(QString orderId, int round);

    // Printers (PrinterOperations.cpp).
    [[nodiscard]] QCoro::Task<QList<QJsonObject>> getPrinters(QString merchantId, bool force = false);
    [[nodiscard]] QCoro::Task<QList<QJsonObject>> syncPrinters(QString merchantId);
    [[nodiscard]] QCoro::Task<BackendResult> createPrinter(QJsonObject record);
    [[nodiscard]] QCoro::Task<BackendResult> updatePrinter(QString id, QJsonObject fields);
    [[nodiscard]] QCoro::Task<BackendResult> deletePrinter(QString id);

    // Tables and counters (TableOperations.cpp).
    [[nodiscard]] QCoro::Task<QList<QJsonObject>> getTables(QString merchantId, bool includeInactive = false);
    // `activeTables`, `todayIncompleteOrders`, `todayCompletedOrders`, `pendingServiceRequests`;
    // empty without a merchant id.
    [[nodiscard]] QCoro::Task<QJsonObject> getHomeStats(QString merchantId);

private:
    void cacheMerchant(const QJsonObject &merchant);

    BackendClient &m_client;
    LocalSettings &m_store;
    Navigator *m_navigator;
    std::shared_ptr<Clock> m_clock;
    DataServiceHooks m_hooks;
    LocalStore *m_localStore = nullptr;
    sync::SyncEngine *m_syncEngine = nullptr;
    NetworkStatus *m_network = nullptr;
};

// The service every screen calls; asserts that boot published it.
[[nodiscard]] DataService &api();

} // namespace kivo
