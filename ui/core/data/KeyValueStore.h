#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace kivo {

// The small persistent text store beside the offline store (session, cached merchant, region, ...).
// Failures are reported as false/nullopt; callers of the region and legacy keys ignore them.
class KeyValueStore
{
public:
    virtual ~KeyValueStore() = default;
    [[nodiscard]] virtual std::optional<QString> value(const QString &key) const = 0;
    virtual bool setValue(const QString &key, const QString &value) = 0;
    virtual bool remove(const QString &key) = 0;
};

// In memory only: tests, and the fallback when no data folder is writable.
class MemoryKeyValueStore final : public KeyValueStore
{
public:
    [[nodiscard]] std::optional<QString> value(const QString &key) const override
    {
        const auto it = m_values.constFind(key);
        if (it == m_values.constEnd())
            return std::nullopt;
        return *it;
    }
    bool setValue(const QString &key, const QString &value) override
    {
        m_values.insert(key, value);
        return true;
    }
    bool remove(const QString &key) override
    {
        m_values.remove(key);
        return true;
    }

private:
    QHash<QString, QString> m_values;
};

// One JSON file, rewritten atomically on every change and readable by its owner only, because it
// holds the session's refresh token.
class FileKeyValueStore final : public KeyValueStore
{
public:
    explicit FileKeyValueStore(QString path);

    [[nodiscard]] std::optional<QString> value(const QString &key) const override;
    bool setValue(const QString &key, const QString &value) override;
    bool remove(const QString &key) override;

    [[nodiscard]] const QString &path() const { return m_path; }

private:
    bool save();

    QString m_path;
    QHash<QString, QString> m_values;
};

} // namespace kivo
