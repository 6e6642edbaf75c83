#include "settings/QSettingsLocalSettings.h"

namespace kivo {
namespace {
// Keys such as "desktop:order_cart:v1" hold characters QSettings treats as structure; keep them in one
// group under a percent-encoded name so every key round-trips unchanged.
QString storedName(const QString &key)
{
    return QStringLiteral("local/") + QString::fromLatin1(QUrl::toPercentEncoding(key));
}
} // namespace

QSettingsLocalSettings::QSettingsLocalSettings(const QString &path)
    : m_settings(path.isEmpty() ? std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                              QStringLiteral("Kivo"), QStringLiteral("kivo-merchant"))
                                : std::make_unique<QSettings>(path, QSettings::IniFormat))
{
}

std::optional<QString> QSettingsLocalSettings::value(const QString &key) const
{
    const QVariant stored = m_settings->value(storedName(key));
    if (!stored.isValid())
        return std::nullopt;
    return stored.toString();
}

bool QSettingsLocalSettings::setValue(const QString &key, const QString &value)
{
    m_settings->setValue(storedName(key), value);
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

void QSettingsLocalSettings::remove(const QString &key)
{
    m_settings->remove(storedName(key));
    m_settings->sync();
}

} // namespace kivo
