#pragma once

#include <QMutex>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace kivo::host {

// A mutex that remembers when a holder failed while holding it; later holders are refused
// instead of acting on state left half-written.
class PoisonableMutex
{
public:
    // Runs `fn` under the lock. Returns false, without running it, when the lock is poisoned.
    // An exception escaping `fn` poisons the lock and propagates.
    bool withLock(const std::function<void()> &fn)
    {
        QMutexLocker locker(&m_mutex);
        if (m_poisoned)
            return false;
        try {
            fn();
        } catch (...) {
            m_poisoned = true;
            throw;
        }
        return true;
    }

    [[nodiscard]] bool isPoisoned()
    {
        QMutexLocker locker(&m_mutex);
        return m_poisoned;
    }

private:
    QMutex m_mutex;
    bool m_poisoned = false;
};

// The process's readiness record: which halves have reported, and whether the window switch was scheduled.
struct SetupState
{
    using Instant = std::chrono::steady_clock::time_point;

    explicit SetupState(Instant startedAt)
        : started_at(startedAt)
    {
    }

    const Instant started_at;
    bool frontend_done = false;
    bool backend_done = false;
    bool switched = false;

    PoisonableMutex lock;
};

} // namespace kivo::host
