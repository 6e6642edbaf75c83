#pragma once

#include "store/StoreTypes.h"

namespace kivo {
class Clock;
class LocalStore;
} // namespace kivo

namespace kivo::sync {

// Deletes closed, synced orders last changed before now minus `days` calendar days.
StoreResult<int> pruneOldLocalOrders(LocalStore &store, const Clock &clock, int days = 2);
// Deletes service requests created before the cut-off, whatever their status.
StoreResult<int> pruneOldLocalServiceRequests(LocalStore &store, const Clock &clock, int days = 2);

} // namespace kivo::sync
