#pragma once

#include "client/BackendClient.h"
#include "data/ServiceResults.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>

#include <functional>
#include <memory>

namespace kivo {

class Clock;
class LocalSettings;
class Navigator;

namespace keys {
inline const QString kMerchant = QStringLiteral("m_kivo_merchant");
inline const QString kMerchantCachedAt = QStringLiteral("m_kivo_merchant_cached_at");
inline const QString kSyncedAt = QStringLiteral("m_kivo_synced_at");
inline const QString kAuthToken = QStringLiteral("m_kivo_sb_auth_token");
} // namespace keys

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

private:
    void cacheMerchant(const QJsonObject &merchant);

    BackendClient &m_client;
    LocalSettings &m_store;
    Navigator *m_navigator;
    std::shared_ptr<Clock> m_clock;
    DataServiceHooks m_hooks;
};

// The service every screen calls; asserts that boot published it.
[[nodiscard]] DataService &api();

} // namespace kivo
