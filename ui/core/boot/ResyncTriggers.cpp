/*
 * Turns application focus, window visibility, network restoration and gateway connection into sync
 * runs against one engine. Each trigger reads the merchant id through the supplied callback. A
 * catch-up fetches remote changes, announces the pass and then replays the outgoing queue. A
 * gateway connection with no merchant only replays the queue. It also provides the pass
 * announcement and the refusal toast used at boot.
 */
#include "boot/ResyncTriggers.h"

#include "client/NetworkStatus.h"
#include "controls/Toasts.h"
#include "events/Events.h"
#include "i18n/I18n.h"
#include "store/SyncEngine.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QWindow>

namespace kivo {
namespace {
Q_LOGGING_CATEGORY(lcResync, "kivo.sync")

QCoro::Task<> catchUp(QPointer<sync::SyncEngine> engine, QString merchantId)
{
    if (!engine)
        co_return;
    // The down-sync runs before the replay, and the engine is checked again after each await
    // because it may have been deleted in between.
    const sync::PassResult pass = co_await engine->fetchRemoteChanges(merchantId);
    announcePass(pass);
    if (engine)
        co_await engine->triggerUpSync();
}

QCoro::Task<> replay(QPointer<sync::SyncEngine> engine)
{
    if (engine)
        co_await engine->triggerUpSync();
}
} // namespace

ResyncTriggers::ResyncTriggers(sync::SyncEngine &engine, Events &events, MerchantId merchantId, QObject *parent)
    : QObject(parent)
    , m_engine(&engine)
    , m_events(events)
    , m_merchantId(std::move(merchantId))
{
}

void ResyncTriggers::watchApplication()
{
    // Under a non-GUI application, such as a console test runner, there is no focus signal to
    // follow.
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app) {
        qCWarning(lcResync).noquote() << "[Resync] focus listener unavailable: no GUI application";
        return;
    }
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            onFocus();
    });
}

void ResyncTriggers::watchWindow(QWindow *window)
{
    if (!window)
        return;
    // The initial state comes from the window itself, so a window that starts unexposed or
    // minimised triggers a resync the first time it is shown.
    m_wasHidden = !window->isExposed() || window->visibility() == QWindow::Hidden
        || window->visibility() == QWindow::Minimized;
    connect(window, &QWindow::visibilityChanged, this, [this](QWindow::Visibility visibility) {
        const bool hidden = visibility == QWindow::Hidden || visibility == QWindow::Minimized;
        // Only a hidden-to-shown transition counts; a change between two visible states, such as
        // windowed to maximised, does nothing.
        if (m_wasHidden && !hidden)
            onVisible();
        m_wasHidden = hidden;
    });
}

void ResyncTriggers::watchNetwork(NetworkStatus &network)
{
    connect(&network, &NetworkStatus::restored, this, &ResyncTriggers::onNetworkRestored);
}

void ResyncTriggers::onGatewayConnected()
{
    if (!m_engine)
        return;
    const QString merchantId = m_merchantId ? m_merchantId() : QString();
    qCInfo(lcResync).noquote() << "[Resync] gateway connected: replaying queued changes";
    // Without a merchant there is nothing to fetch, but the queued changes can still be replayed.
    if (merchantId.isEmpty()) {
        QCoro::connect(replay(m_engine), this, [] {});
        return;
    }
    QCoro::connect(catchUp(m_engine, merchantId), this, [] {});
}

void ResyncTriggers::resync(const QString &why)
{
    const QString merchantId = m_merchantId ? m_merchantId() : QString();
    if (merchantId.isEmpty() || !m_engine)
        return;
    // Counted only after the guard, so a trigger with an unknown merchant does not raise runs.
    ++m_runs;
    qCInfo(lcResync).noquote() << "[Resync]" << why << "- syncing";
    QCoro::connect(catchUp(m_engine, merchantId), this, [] {});
    // Every view is invalidated right away, without waiting for the catch-up to finish.
    m_events.invalidateAll();
}

void announcePass(const sync::PassResult &pass)
{
    if (pass.outcome != sync::PassResult::Outcome::Ran)
        return;
    // Live views follow the store by themselves; the loaded ones reload on their events only.
    Events &events = Events::instance();
    for (const QString &key : { events::kOrders, events::kTables, events::kHomeStats })
        events.invalidate(key);
}

void showRefusalToast(const QString &orderNumber, const QString &orderId, const QString &reason)
{
    Toasts *toasts = Toasts::instance();
    if (!toasts)
        return;
    // With no order number, the first eight characters of the id are shown in upper case; for
    // example, "abcd1234-..." becomes "ABCD1234".
    const QString order = orderNumber.isEmpty() ? orderId.left(8).toUpper() : orderNumber;
    QVariantMap params;
    params.insert(QStringLiteral("order"), order);
    params.insert(QStringLiteral("reason"), reason);
    const I18n *i18n = I18n::instance();
    // Without I18n the toast falls back to fixed English text with the same two values.
    const QString message = i18n ? i18n->t(QStringLiteral("sync.change_refused"), params)
                                 : QStringLiteral("Order %1: the change made offline was refused (%2)").arg(order, reason);
    toasts->show(message, QStringLiteral("error"));
}

} // namespace kivo
