#pragma once

#include <QString>

#include <optional>

namespace kivo {

// The small persistent key-value store of per-user choices and cached records (text by key). Services
// read and write through this seam so the backing store can change without touching them.
class LocalSettings
{
public:
    virtual ~LocalSettings() = default;

    [[nodiscard]] virtual std::optional<QString> value(const QString &key) const = 0;
    // Returns false when the value could not be stored.
    virtual bool setValue(const QString &key, const QString &value) = 0;
    virtual void remove(const QString &key) = 0;
};

} // namespace kivo
