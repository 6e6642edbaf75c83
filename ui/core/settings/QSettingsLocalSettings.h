#pragma once

#include "settings/LocalSettings.h"

#include <QSettings>
#include <QUrl>

#include <memory>

namespace kivo {

// LocalSettings on an INI file under the user's config folder, until the offline store's key-value table
// takes over.
class QSettingsLocalSettings final : public LocalSettings
{
public:
    // Without a path, the application's per-user settings file.
    explicit QSettingsLocalSettings(const QString &path = {});

    [[nodiscard]] std::optional<QString> value(const QString &key) const override;
    bool setValue(const QString &key, const QString &value) override;
    void remove(const QString &key) override;

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace kivo
