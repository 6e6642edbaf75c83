#pragma once

#include "store/StoreTypes.h"
#include "views/RecordListModel.h"

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>
#include <QTimer>
#include <functional>

namespace kivo {

class LocalStore;
class OfflineReadyGate;
class NetworkStatus;

// A list read from the local store that re-runs by itself after every committed write to a table it
// reads. It waits for the offline-ready gate, and when its first value is empty while online it asks
// once per subscription for a recovery sync. A view with no merchant is disabled.
class LiveView : public RecordListModel, public QQmlParserStatus
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString merchantId READ merchantId WRITE setMerchantId NOTIFY merchantIdChanged)
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(bool staleData READ staleData WRITE setStaleData NOTIFY staleDataChanged)
    Q_PROPERTY(bool waitForBootstrap READ waitForBootstrap WRITE setWaitForBootstrap NOTIFY waitForBootstrapChanged)
    Q_PROPERTY(QVariantList initialData READ initialData WRITE setInitialData NOTIFY initialDataChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(bool isInitialLoading READ isInitialLoading NOTIFY stateChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY stateChanged)
    Q_PROPERTY(bool hasFirstValue READ hasFirstValue NOTIFY stateChanged)
    Q_PROPERTY(bool isBootstrapping READ isBootstrapping NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)

public:
    // Reads the store; an error text fails the run and keeps the last value.
    using Query = std::function<StoreResult<QList<QJsonObject>>(LocalStore &store)>;
    using EmptyCheck = std::function<bool(const QList<QJsonObject> &value)>;
    // Started at most once per subscription; its outcome is ignored, its writes re-run the query.
    using Recovery = std::function<QCoro::Task<>()>;

    explicit LiveView(QObject *parent = nullptr);
    ~LiveView() override;

    // The query and the local tables it reads.
    void setQuery(QStringList tables, Query query);
    void setEmptyCheck(EmptyCheck check) { m_emptyCheck = std::move(check); }
    void setEmptyRecovery(Recovery recovery) { m_recovery = std::move(recovery); }
    // Defaults: the published gate and the data service's store; set before start().
    void setGate(OfflineReadyGate *gate);
    void setStore(LocalStore *store);

    // What QML does on completion; views built in C++ call it once their properties are set.
    void start();
    void classBegin() override { }
    void componentComplete() override { start(); }

    [[nodiscard]] QString merchantId() const { return m_merchantId; }
    void setMerchantId(const QString &merchantId);
    [[nodiscard]] bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    [[nodiscard]] bool staleData() const { return m_staleData; }
    void setStaleData(bool staleData);
    [[nodiscard]] bool waitForBootstrap() const { return m_waitForBootstrap; }
    void setWaitForBootstrap(bool wait);
    [[nodiscard]] QVariantList initialData() const;
    void setInitialData(const QVariantList &data);
    void setInitialRecords(const QList<QJsonObject> &records);

    [[nodiscard]] bool isLoading() const { return m_initialLoading || m_refreshing; }
    [[nodiscard]] bool isInitialLoading() const { return m_initialLoading; }
    [[nodiscard]] bool isRefreshing() const { return m_refreshing; }
    [[nodiscard]] bool hasFirstValue() const { return m_hasFirstValue; }
    [[nodiscard]] bool isBootstrapping() const;
    [[nodiscard]] QString error() const { return m_error; }
    // Whether the view runs its query now: enabled, with a merchant, and past the gate when it waits.
    [[nodiscard]] bool isActive() const;
    [[nodiscard]] bool recoveryStarted() const { return m_recoveryStarted; }

    // The view's refresh operation; finishes when the sync it runs has ended.
    Q_INVOKABLE QCoro::QmlTask refetch(bool full = false);
    [[nodiscard]] virtual QCoro::Task<> refresh(bool full);

signals:
    void merchantIdChanged();
    void enabledChanged();
    void staleDataChanged();
    void waitForBootstrapChanged();
    void initialDataChanged();
    void stateChanged();

protected:
    // The values the query depends on changed: subscribe anew.
    void dependenciesChanged();
    [[nodiscard]] LocalStore *store() const;

private:
    void evaluate(bool resubscribe);
    void subscribe();
    void unsubscribe();
    void deactivate();
    void scheduleRun();
    void run();
    void maybeRecover();
    void onStoreChanged(const QStringList &tables);
    [[nodiscard]] bool gateOpen() const;
    [[nodiscard]] bool isOnline() const;

    QString m_merchantId;
    bool m_enabled = true;
    bool m_staleData = true;
    bool m_waitForBootstrap = true;
    QList<QJsonObject> m_initial;

    QStringList m_tables;
    Query m_query;
    EmptyCheck m_emptyCheck;
    Recovery m_recovery;

    QPointer<OfflineReadyGate> m_gate;
    QPointer<LocalStore> m_store;
    QPointer<NetworkStatus> m_network;
    bool m_started = false;

    bool m_subscribed = false;
    QMetaObject::Connection m_storeConnection;
    QTimer m_runTimer;
    bool m_initialLoading = true;
    bool m_refreshing = false;
    bool m_hasFirstValue = false;
    bool m_recoveryStarted = false;
    QString m_error;
};

} // namespace kivo
