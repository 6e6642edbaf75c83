/*
 * Holds the light or dark mode, stores it in LocalSettings under kStorageKey, and answers each
 * colour query by passing a light and a dark RGB value to pick. The shared Theme sits in
 * g_instance, which create fills on first use with QSettings-backed storage. setMode saves the
 * setting, emits paletteChanged only when the mode really changes, and always emits themeChanged.
 */
#include "theme/Theme.h"

#include "controls/IconImageProvider.h"
#include "settings/LocalSettings.h"
#include "settings/QSettingsLocalSettings.h"

namespace kivo {
namespace {
// QPointer clears itself when the Theme is destroyed, so instance() then returns null instead of a
// dangling pointer.
QPointer<Theme> g_instance;
}

Theme::Theme(std::shared_ptr<LocalSettings> settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    // Without settings the theme starts light, and any stored value other than "dark" also means
    // light.
    if (m_settings)
        m_dark = m_settings->value(QString::fromLatin1(kStorageKey)) == QStringLiteral("dark");
}

QString Theme::mode() const
{
    return m_dark ? QStringLiteral("dark") : QStringLiteral("light");
}

void Theme::setMode(const QString &mode)
{
    // Any other string is ignored, with nothing written and no signal.
    if (mode != QStringLiteral("dark") && mode != QStringLiteral("light"))
        return;
    const bool dark = mode == QStringLiteral("dark");
    if (m_settings)
        m_settings->setValue(QString::fromLatin1(kStorageKey), mode);
    const bool changed = dark != m_dark;
    m_dark = dark;
    // Setting "dark" while already dark emits themeChanged but not paletteChanged.
    if (changed)
        emit paletteChanged();
    emit themeChanged(mode);
}

void Theme::toggle()
{
    setMode(m_dark ? QStringLiteral("light") : QStringLiteral("dark"));
}

QColor Theme::toastColor(const QString &type) const
{
    if (type == QStringLiteral("success"))
        return success();
    if (type == QStringLiteral("error"))
        return danger();
    if (type == QStringLiteral("warning"))
        return warning();
    // Any unknown type falls back to the info colour.
    return info();
}

QColor Theme::variantColor(const QString &variant) const
{
    if (variant == QStringLiteral("danger"))
        return danger();
    if (variant == QStringLiteral("warning"))
        return warning();
    return primary();
}

QColor Theme::background() const { return pick(0xF9FAFB, 0x0B1120); }
QColor Theme::surface() const { return pick(0xFFFFFF, 0x1F2937); }
QColor Theme::surfaceMuted() const { return pick(0xF3F4F6, 0x111827); }
QColor Theme::hover() const { return pick(0xF3F4F6, 0x374151); }
QColor Theme::highlight() const { return pick(0xEFF6FF, 0x1E3A8A); }
QColor Theme::border() const { return pick(0xE5E7EB, 0x374151); }
QColor Theme::text() const { return pick(0x111827, 0xF9FAFB); }
QColor Theme::textMuted() const { return pick(0x6B7280, 0x9CA3AF); }
QColor Theme::textSubtle() const { return pick(0x9CA3AF, 0x6B7280); }
QColor Theme::primary() const { return pick(0x2563EB, 0x3B82F6); }
QColor Theme::success() const { return pick(0x16A34A, 0x22C55E); }
QColor Theme::danger() const { return pick(0xDC2626, 0xEF4444); }
QColor Theme::warning() const { return pick(0xF97316, 0xFB923C); }
QColor Theme::info() const { return pick(0x2563EB, 0x3B82F6); }

QColor Theme::overlay() const
{
    QColor colour(0, 0, 0);
    // Black at 60% opacity in dark mode and 40% in light mode.
    colour.setAlphaF(m_dark ? 0.6F : 0.4F);
    return colour;
}

void Theme::setInstance(Theme *instance)
{
    g_instance = instance;
}

Theme *Theme::instance()
{
    return g_instance;
}

Theme *Theme::create(QQmlEngine *engine, QJSEngine *)
{
    // Icons are coloured from the theme, so an engine that uses the theme gets the icon provider with it.
    IconImageProvider::installOn(engine);
    // An instance set earlier by setInstance or a previous create is reused, so only the first
    // engine becomes its parent.
    if (!g_instance)
        g_instance = new Theme(std::make_shared<QSettingsLocalSettings>(), engine);
    // CppOwnership stops the JS engine from deleting the shared object when it collects garbage.
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

} // namespace kivo
