/*
 * Keeps the process-wide bridge pointer in an atomic, so install and instance may run on different
 * threads.
 */
#include "bridge/HostBridge.h"

#include <atomic>

namespace kivo {
namespace {
std::atomic<HostBridge *> g_bridge{nullptr};
}

HostBridge *HostBridge::instance()
{
    return g_bridge.load();
}

void HostBridge::install(HostBridge *bridge)
{
    g_bridge.store(bridge);
}

} // namespace kivo
