/*
 * Returns one shared SystemClock, created on the first call, to every caller.
 */
#include "kivo/Clock.h"

namespace kivo {

std::shared_ptr<Clock> Clock::system()
{
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

} // namespace kivo
