/*
 * Forwards each call to the matching key-value method of the referenced LocalStore, which must
 * outlive this adapter. remove discards the store's result.
 */
#include "settings/LocalStoreSettings.h"

#include "store/LocalStore.h"

namespace kivo {

std::optional<QString> LocalStoreSettings::value(const QString &key) const
{
    return m_store.value(key);
}

bool LocalStoreSettings::setValue(const QString &key, const QString &value)
{
    return m_store.setValue(key, value);
}

void LocalStoreSettings::remove(const QString &key)
{
    m_store.removeValue(key);
}

} // namespace kivo
