/*
 * Runs a subclass's load() on start, on any of its reload events, on a merchant change, and once
 * when the offline-ready gate opens. Each load is launched detached through QCoro::connect.
 * beginLoad and endLoad keep a counter, so isLoading stays true until every overlapping load has
 * ended.
 */
#include "views/LoadedView.h"

#include "boot/OfflineReadyGate.h"
#include "events/Events.h"

namespace kivo {
namespace {
QCoro::Task<> loadAgain(QPointer<LoadedView> view)
{
    // The view may be gone before the refresh resolves; then nothing is loaded.
    if (view)
        co_await view->load();
}
} // namespace

LoadedView::LoadedView(QStringList reloadEvents, QObject *parent)
    : RecordListModel(parent)
    , m_reloadEvents(std::move(reloadEvents))
{ }

LoadedView::~LoadedView() = default;

void LoadedView::setGate(OfflineReadyGate *gate)
{
    m_gate = gate;
}

void LoadedView::start()
{
    if (m_started)
        return;
    m_started = true;
    connect(&Events::instance(), &Events::event, this, [this](const QString &name) {
        if (m_reloadEvents.contains(name))
            reload();
    });
    if (!m_gate)
        m_gate = OfflineReadyGate::instance();
    // If the gate is already ready, no connection is made. Otherwise the single-shot connection
    // removes itself after the first signal, giving at most one gate-triggered reload.
    if (m_gate && !m_gate->isReady())
        connect(m_gate, &OfflineReadyGate::offlineReady, this, &LoadedView::reload, Qt::SingleShotConnection);
    // isLoading depends on m_started, which just changed, so QML is told to re-read it.
    emit loadingChanged();
    reload();
}

void LoadedView::setMerchantId(const QString &merchantId)
{
    if (merchantId == m_merchantId)
        return;
    m_merchantId = merchantId;
    emit merchantIdChanged();
    dependenciesChanged();
}

void LoadedView::dependenciesChanged()
{
    if (m_started)
        reload();
}

void LoadedView::reload()
{
    if (m_started)
        QCoro::connect(load(), this, [] {});
}

QCoro::QmlTask LoadedView::refetch(bool full)
{
    return refresh(full);
}

QCoro::Task<> LoadedView::refresh(bool)
{
    return loadAgain(this);
}

void LoadedView::beginLoad()
{
    // Only the 0 to 1 and 1 to 0 transitions emit. For example, two overlapping loads emit once
    // when the first begins and once when the second ends.
    if (++m_loading == 1)
        emit loadingChanged();
}

void LoadedView::endLoad()
{
    // The guard keeps the counter from going below zero on an unmatched endLoad.
    if (m_loading > 0 && --m_loading == 0)
        emit loadingChanged();
}

void LoadedView::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    emit errorChanged();
}

} // namespace kivo
