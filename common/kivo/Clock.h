#pragma once

#include <QDateTime>

#include <chrono>
#include <memory>

namespace kivo {

// Wall and monotonic time behind one seam, so timed behaviour can be tested without sleeping.
class Clock
{
public:
    using Monotonic = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    [[nodiscard]] virtual Monotonic monotonicNow() const = 0;
    [[nodiscard]] virtual QDateTime wallNow() const = 0;

    [[nodiscard]] qint64 wallNowMs() const { return wallNow().toMSecsSinceEpoch(); }

    // The process-wide real clock.
    [[nodiscard]] static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock
{
public:
    [[nodiscard]] Monotonic monotonicNow() const override { return std::chrono::steady_clock::now(); }
    [[nodiscard]] QDateTime wallNow() const override { return QDateTime::currentDateTimeUtc(); }
};

// A clock that only moves when told to.
class ManualClock final : public Clock
{
public:
    ManualClock()
        : m_monotonic(std::chrono::steady_clock::time_point{} + std::chrono::hours(1))
        , m_wall(QDateTime::fromMSecsSinceEpoch(1767225600000LL, Qt::UTC))
    {
    }

    [[nodiscard]] Monotonic monotonicNow() const override { return m_monotonic; }
    [[nodiscard]] QDateTime wallNow() const override { return m_wall; }

    void advance(std::chrono::milliseconds by)
    {
        m_monotonic += by;
        m_wall = m_wall.addMSecs(by.count());
    }
    void setWall(const QDateTime &wall) { m_wall = wall.toUTC(); }

private:
    Monotonic m_monotonic;
    QDateTime m_wall;
};

} // namespace kivo
