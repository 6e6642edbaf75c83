/*
 * Moves a live list through a small lifecycle. start wires the gate and the network status.
 * evaluate then deactivates the view, holds it while it waits for the gate, or subscribes it. A
 * subscription listens to LocalStore::changed, and a change to a watched table schedules one
 * zero-delay run of the query. run publishes the records and loading flags, then maybeRecover may
 * start the empty-result sync once per subscription. Records fall back to the initial data on
 * deactivation, while waiting, and on resubscribe unless staleData is set.
 */
#include "views/LiveView.h"

#include "boot/OfflineReadyGate.h"
#include "client/NetworkStatus.h"
#include "data/DataService.h"
#include "store/LocalStore.h"

#include <QVariantMap>

namespace kivo {
namespace {
// An already-finished task, used by views whose refresh has nothing to do.
QCoro::Task<> nothing()
{
    co_return;
}
} // namespace

LiveView::LiveView(QObject *parent)
    : RecordListModel(parent)
{
    // Several writes in one turn of the event loop cost one re-run.
    m_runTimer.setSingleShot(true);
    m_runTimer.setInterval(0);
    connect(&m_runTimer, &QTimer::timeout, this, &LiveView::run);
    // The default treats only an empty list as empty; setEmptyCheck can replace it.
    m_emptyCheck = [](const QList<QJsonObject> &value) { return value.isEmpty(); };
}

LiveView::~LiveView() = default;

void LiveView::setQuery(QStringList tables, Query query)
{
    m_tables = std::move(tables);
    m_query = std::move(query);
}

void LiveView::setGate(OfflineReadyGate *gate)
{
    // Drops every connection from the old gate to this view before wiring the new one, so a
    // replaced gate no longer drives evaluate.
    if (m_gate)
        disconnect(m_gate, nullptr, this, nullptr);
    m_gate = gate;
    if (m_gate) {
        // When the gate opens, a waiting view subscribes, and stateChanged lets QML re-read
        // isBootstrapping.
        connect(m_gate, &OfflineReadyGate::offlineReady, this, [this] {
            emit stateChanged();
            evaluate(false);
            maybeRecover();
        });
    }
}

void LiveView::setStore(LocalStore *store)
{
    m_store = store;
}

void LiveView::start()
{
    if (m_started)
        return;
    m_started = true;
    // A gate set before start is kept; otherwise the published one is used.
    if (!m_gate)
        setGate(OfflineReadyGate::instance());
    m_network = NetworkStatus::instance();
    // Coming back online lets an empty-result recovery that was held back while offline start.
    if (m_network)
        connect(m_network, &NetworkStatus::onlineChanged, this, &LiveView::maybeRecover);
    evaluate(false);
}

LocalStore *LiveView::store() const
{
    if (m_store)
        return m_store;
    DataService *service = DataService::instance();
    return service ? service->localStore() : nullptr;
}

bool LiveView::gateOpen() const
{
    return m_gate && m_gate->isReady();
}

bool LiveView::isBootstrapping() const
{
    return !gateOpen();
}

bool LiveView::isOnline() const
{
    // Without a NetworkStatus the view counts as online, so recovery is not blocked.
    return !m_network || m_network->isOnline();
}

bool LiveView::isActive() const
{
    return m_started && m_enabled && !m_merchantId.isEmpty() && (!m_waitForBootstrap || gateOpen());
}

void LiveView::setMerchantId(const QString &merchantId)
{
    if (merchantId == m_merchantId)
        return;
    m_merchantId = merchantId;
    emit merchantIdChanged();
    // A new merchant forces a resubscribe, which clears the error and allows a fresh recovery.
    dependenciesChanged();
}

void LiveView::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
    evaluate(false);
}

void LiveView::setStaleData(bool staleData)
{
    if (staleData == m_staleData)
        return;
    m_staleData = staleData;
    emit staleDataChanged();
}

void LiveView::setWaitForBootstrap(bool wait)
{
    if (wait == m_waitForBootstrap)
        return;
    m_waitForBootstrap = wait;
    emit waitForBootstrapChanged();
    evaluate(false);
}

QVariantList LiveView::initialData() const
{
    QVariantList list;
    for (const QJsonObject &record : m_initial)
        list.append(record.toVariantMap());
    return list;
}

void LiveView::setInitialData(const QVariantList &data)
{
    QList<QJsonObject> records;
    for (const QVariant &entry : data)
        records.append(QJsonObject::fromVariantMap(entry.toMap()));
    setInitialRecords(records);
}

void LiveView::setInitialRecords(const QList<QJsonObject> &records)
{
    if (records == m_initial)
        return;
    m_initial = records;
    emit initialDataChanged();
    // Initial data shows only until the first query value. After that it appears again only on
    // deactivation, while waiting, or on a resubscribe without staleData.
    if (!m_hasFirstValue)
        setRecords(m_initial);
}

void LiveView::dependenciesChanged()
{
    evaluate(true);
}

void LiveView::evaluate(bool resubscribe)
{
    if (!m_started)
        return;
    const bool enabled = m_enabled && !m_merchantId.isEmpty();
    if (!enabled) {
        deactivate();
        return;
    }
    if (m_waitForBootstrap && !gateOpen()) {
        // Nothing is read before the initial sync had its chance.
        unsubscribe();
        m_initialLoading = true;
        setRecords(m_initial);
        emit stateChanged();
        return;
    }
    // evaluate(false) keeps an existing subscription; only dependencyChanged forces a new one.
    if (!m_subscribed || resubscribe)
        subscribe();
}

void LiveView::subscribe()
{
    m_error.clear();
    m_recoveryStarted = false;
    // With staleData false, the previous rows vanish at once and the initial data shows until the
    // new run lands.
    if (!m_staleData && m_hasFirstValue)
        setRecords(m_initial);
    if (m_hasFirstValue)
        m_refreshing = true;
    else
        m_initialLoading = true;
    // unsubscribe also stops any pending run, so the run scheduled below is the only one.
    unsubscribe();
    m_subscribed = true;
    if (LocalStore *local = store())
        m_storeConnection = connect(local, &LocalStore::changed, this, &LiveView::onStoreChanged);
    emit stateChanged();
    scheduleRun();
}

void LiveView::unsubscribe()
{
    m_subscribed = false;
    disconnect(m_storeConnection);
    m_runTimer.stop();
}

void LiveView::deactivate()
{
    unsubscribe();
    setRecords(m_initial);
    m_initialLoading = false;
    m_refreshing = false;
    m_hasFirstValue = false;
    m_recoveryStarted = false;
    m_error.clear();
    emit stateChanged();
}

void LiveView::onStoreChanged(const QStringList &tables)
{
    for (const QString &table : tables) {
        if (m_tables.contains(table)) {
            scheduleRun();
            return;
        }
    }
}

void LiveView::scheduleRun()
{
    // A timer that is already running is not restarted, so the run happens once when control
    // returns to the event loop.
    if (!m_runTimer.isActive())
        m_runTimer.start();
}

void LiveView::run()
{
    // A run still queued when the view unsubscribed is ignored.
    if (!m_subscribed)
        return;
    LocalStore *local = store();
    StoreResult<QList<QJsonObject>> result;
    if (!local)
        result.error = QStringLiteral("The offline store is not available");
    else if (!m_query)
        result.error = QStringLiteral("The view has no query");
    else
        result = m_query(*local);
    // On failure the records and hasFirstValue stay as they were; only the error and the loading
    // flags change.
    if (!result.ok()) {
        m_error = result.error;
        m_initialLoading = false;
        m_refreshing = false;
        emit stateChanged();
        return;
    }
    setRecords(result.value);
    m_hasFirstValue = true;
    m_initialLoading = false;
    m_refreshing = false;
    m_error.clear();
    emit stateChanged();
    maybeRecover();
}

void LiveView::maybeRecover()
{
    if (m_recoveryStarted || !m_recovery || !m_subscribed || !m_enabled || m_merchantId.isEmpty())
        return;
    // Recovery needs an open gate even when waitForBootstrap is false, plus a first value and a
    // network connection. For example, an offline start with no rows retries when onlineChanged
    // fires.
    if (!gateOpen() || !m_hasFirstValue || m_initialLoading || !isOnline())
        return;
    if (!m_emptyCheck || !m_emptyCheck(records()))
        return;
    // Set before the sync starts and cleared only by subscribe or deactivate, so runs caused by
    // the sync's own writes cannot start a second one.
    m_recoveryStarted = true;
    // The task is detached, and its result is discarded.
    QCoro::connect(m_recovery(), this, [] {});
}

QCoro::QmlTask LiveView::refetch(bool full)
{
    return refresh(full);
}

QCoro::Task<> LiveView::refresh(bool)
{
    return nothing();
}

} // namespace kivo
