/*
 * Deletes each legacy key from the store, discarding every result.
 */
#include "store/LocalKeys.h"

#include "store/LocalStore.h"

namespace kivo::localkeys {

void removeLegacyKeys(LocalStore &store)
{
    for (const QString &key : legacyKeys())
        (void)store.removeValue(key);
}

} // namespace kivo::localkeys
