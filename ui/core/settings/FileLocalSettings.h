#pragma once

#include "settings/LocalSettings.h"

#include <QHash>
#include <QString>

namespace kivo {

// LocalSettings in one JSON file, rewritten atomically on every change and readable by its owner only,
// because it holds the session's refresh token.
class FileLocalSettings final : public LocalSettings
{
public:
    explicit FileLocalSettings(QString path);

    [[nodiscard]] std::optional<QString> value(const QString &key) const override;
    bool setValue(const QString &key, const QString &value) override;
    void remove(const QString &key) override;

    [[nodiscard]] const QString &path() const { return m_path; }

private:
    bool save();

    QString m_path;
    QHash<QString, QString> m_values;
};

} // namespace kivo
