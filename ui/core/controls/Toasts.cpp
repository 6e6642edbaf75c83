/*
 * Keeps the app's toast list, which in practice holds at most one toast, and exposes it to QML as
 * a list of maps. Every toast's expiry is an absolute time on the injected monotonic clock. A
 * single-shot timer is re-armed after each change to wake at the earliest expiry, and `expireDue`
 * removes whatever is due. One shared instance serves QML via `create`, or the one published with
 * `setInstance`.
 */
#include "controls/Toasts.h"

#include <QRandomGenerator>

namespace kivo {
namespace {
QPointer<Toasts> g_instance;
}

Toasts::Toasts(std::shared_ptr<Clock> clock, QObject *parent)
    : QObject(parent)
    , m_clock(std::move(clock))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Toasts::expireDue);
}

QVariantList Toasts::items() const
{
    QVariantList list;
    for (const Toast &toast : m_toasts) {
        list.append(QVariantMap{{QStringLiteral("id"), toast.id},
                                {QStringLiteral("message"), toast.message},
                                {QStringLiteral("type"), toast.type}});
    }
    return list;
}

void Toasts::show(const QString &message, const QString &type)
{
    // The id is the wall time in milliseconds, '_', and a random hex number, e.g. "1234_3fa2c1".
    // Dismissals can therefore target one toast even when messages repeat.
    const QString id = QString::number(m_clock->wallNowMs()) + QLatin1Char('_')
                       + QString::number(QRandomGenerator::global()->generate(), 16);
    m_timer.stop();
    m_toasts = {Toast{id, message, type.isEmpty() ? QStringLiteral("info") : type,
                      m_clock->monotonicNow() + std::chrono::milliseconds(kDurationMs)}};
    armTimer();
    emit itemsChanged();
}

void Toasts::dismiss(const QString &id)
{
    // An unknown or already expired id removes nothing, and then neither the timer nor the
    // listeners are touched.
    const auto removed = m_toasts.removeIf([&id](const Toast &toast) { return toast.id == id; });
    if (removed == 0)
        return;
    armTimer();
    emit itemsChanged();
}

void Toasts::expireDue()
{
    const Clock::Monotonic now = m_clock->monotonicNow();
    const auto removed = m_toasts.removeIf([now](const Toast &toast) { return toast.expiresAt <= now; });
    // The timer is re-armed even when nothing was removed, because it may have fired before the
    // clock reached the expiry.
    armTimer();
    if (removed > 0)
        emit itemsChanged();
}

void Toasts::armTimer()
{
    m_timer.stop();
    if (m_toasts.isEmpty())
        return;
    Clock::Monotonic next = m_toasts.first().expiresAt;
    for (const Toast &toast : m_toasts)
        next = std::min(next, toast.expiresAt);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - m_clock->monotonicNow());
    // A negative wait means an expiry is already overdue. Clamping it to 0 makes the timer fire on
    // the next event-loop pass.
    m_timer.start(std::max<qint64>(0, wait.count()));
}

void Toasts::setInstance(Toasts *instance)
{
    g_instance = instance;
}

Toasts *Toasts::instance()
{
    return g_instance;
}

Toasts *Toasts::create(QQmlEngine *engine, QJSEngine *)
{
    // An instance published with `setInstance` is reused. Otherwise a new one is created with the
    // engine as its Qt parent.
    if (!g_instance)
        g_instance = new Toasts(Clock::system(), engine);
    // C++ ownership stops the QML garbage collector from deleting the shared instance.
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

} // namespace kivo
