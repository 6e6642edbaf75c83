#pragma once

#include "settings/LocalSettings.h"

namespace kivo {

class LocalStore;

// LocalSettings on the offline store's key-value table, so every local entry lives in one file.
class LocalStoreSettings final : public LocalSettings
{
public:
    explicit LocalStoreSettings(LocalStore &store) : m_store(store) {}

    [[nodiscard]] std::optional<QString> value(const QString &key) const override;
    bool setValue(const QString &key, const QString &value) override;
    void remove(const QString &key) override;

private:
    LocalStore &m_store;
};

} // namespace kivo
