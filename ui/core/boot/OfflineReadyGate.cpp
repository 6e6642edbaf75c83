/*
 * Implements the once-only gate. A single-shot timer opens it as timed out, open latches the ready
 * flag and the result, and wait suspends on offlineReady until the gate opens.
 */
#include "boot/OfflineReadyGate.h"

#include <QCoroSignal>

namespace kivo {
namespace {
OfflineReadyGate *g_gate = nullptr;
}

OfflineReadyGate::OfflineReadyGate(QObject *parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { open(true); });
}

void OfflineReadyGate::startTimer(std::chrono::milliseconds timeout)
{
    if (m_ready)
        return;
    m_timer.start(timeout);
}

void OfflineReadyGate::cancelTimer()
{
    m_timer.stop();
}

void OfflineReadyGate::open(bool timedOut, const QString &error)
{
    // After the first open, a late timer or sync result cannot overwrite timedOut or error.
    if (m_ready)
        return;
    m_ready = true;
    m_timedOut = timedOut;
    m_error = error;
    m_timer.stop();
    emit offlineReady();
}

QCoro::Task<> OfflineReadyGate::wait()
{
    if (m_ready)
        co_return;
    co_await qCoro(this, &OfflineReadyGate::offlineReady);
}

OfflineReadyGate *OfflineReadyGate::instance()
{
    return g_gate;
}

void OfflineReadyGate::setInstance(OfflineReadyGate *gate)
{
    g_gate = gate;
}

} // namespace kivo
