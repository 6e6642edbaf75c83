/*
 * Implements LocalSettings in memory. Values seeded through the initializer-list constructor do
 * not count as writes, so a test that seeds its settings can still assert that the code under test
 * stored nothing.
 */
#pragma once

#include <settings/LocalSettings.h>

#include <QHash>

namespace kivo::test {

// LocalSettings in memory, with a count of writes so tests can prove nothing was stored.
class MemoryLocalSettings final : public LocalSettings
{
public:
    MemoryLocalSettings() = default;
    MemoryLocalSettings(std::initializer_list<std::pair<const QString, QString>> values)
    {
        for (const auto &[key, value] : values)
            m_values.insert(key, value);
    }

    [[nodiscard]] std::optional<QString> value(const QString &key) const override
    {
        const auto found = m_values.constFind(key);
        return found == m_values.constEnd() ? std::nullopt : std::optional<QString>(*found);
    }
    bool setValue(const QString &key, const QString &value) override
    {
        // Every set and every remove counts, even one that stores an unchanged value or removes a
        // missing key. setValue always reports success.
        ++m_writes;
        m_values.insert(key, value);
        return true;
    }
    void remove(const QString &key) override
    {
        ++m_writes;
        m_values.remove(key);
    }

    [[nodiscard]] int writes() const { return m_writes; }

private:
    QHash<QString, QString> m_values;
    int m_writes = 0;
};

} // namespace kivo::test
