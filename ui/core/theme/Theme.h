/*
 * Holds the QML palette and fixed metrics. Each colour getter passes a light and a dark RGB value
 * to pick(), which returns one of them according to m_dark. setMode and toggle change m_dark,
 * store the choice through the shared LocalSettings, and emit paletteChanged so every colour
 * binding re-reads its value. Radii, font sizes and spacing do not depend on the mode. setInstance
 * and instance publish one shared object, and create is the factory that QML_SINGLETON calls.
 */
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>

#include <memory>

namespace kivo {

class LocalSettings;

// Light and dark palettes and the shared sizes. The choice is stored under `theme`; "dark" means dark and
// anything else light, so a first start is light.
class Theme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY paletteChanged)
    Q_PROPERTY(bool dark READ isDark NOTIFY paletteChanged)

    Q_PROPERTY(QColor background READ background NOTIFY paletteChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY paletteChanged)
    Q_PROPERTY(QColor surfaceMuted READ surfaceMuted NOTIFY paletteChanged)
    Q_PROPERTY(QColor hover READ hover NOTIFY paletteChanged)
    Q_PROPERTY(QColor highlight READ highlight NOTIFY paletteChanged)
    Q_PROPERTY(QColor border READ border NOTIFY paletteChanged)
    Q_PROPERTY(QColor text READ text NOTIFY paletteChanged)
    Q_PROPERTY(QColor textMuted READ textMuted NOTIFY paletteChanged)
    Q_PROPERTY(QColor textSubtle READ textSubtle NOTIFY paletteChanged)
    Q_PROPERTY(QColor primary READ primary NOTIFY paletteChanged)
    Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT)
    Q_PROPERTY(QColor success READ success NOTIFY paletteChanged)
    Q_PROPERTY(QColor danger READ danger NOTIFY paletteChanged)
    Q_PROPERTY(QColor warning READ warning NOTIFY paletteChanged)
    Q_PROPERTY(QColor info READ info NOTIFY paletteChanged)
    Q_PROPERTY(QColor overlay READ overlay NOTIFY paletteChanged)

    Q_PROPERTY(int radiusSmall READ radiusSmall CONSTANT)
    Q_PROPERTY(int radius READ radius CONSTANT)
    Q_PROPERTY(int radiusLarge READ radiusLarge CONSTANT)
    Q_PROPERTY(int fontSmall READ fontSmall CONSTANT)
    Q_PROPERTY(int fontBody READ fontBody CONSTANT)
    Q_PROPERTY(int fontLarge READ fontLarge CONSTANT)
    Q_PROPERTY(int fontTitle READ fontTitle CONSTANT)
    Q_PROPERTY(int spacing READ spacing CONSTANT)

public:
    // The settings key under which setMode stores the chosen mode.
    static constexpr auto kStorageKey = "theme";

    explicit Theme(std::shared_ptr<LocalSettings> settings, QObject *parent = nullptr);

    [[nodiscard]] QString mode() const;
    [[nodiscard]] bool isDark() const { return m_dark; }
    // Applies and stores "dark" or "light"; other values are ignored.
    void setMode(const QString &mode);
    // Callable from QML, so a switch in the UI can flip the mode without building a mode string.
    Q_INVOKABLE void toggle();

    // White text sits on these: success green, error red, warning orange, info (and anything else) blue.
    Q_INVOKABLE QColor toastColor(const QString &type) const;
    // The confirm button of a confirmation dialog: "danger" red, "warning" orange, otherwise blue.
    Q_INVOKABLE QColor variantColor(const QString &variant) const;

    [[nodiscard]] QColor background() const;
    [[nodiscard]] QColor surface() const;
    [[nodiscard]] QColor surfaceMuted() const;
    [[nodiscard]] QColor hover() const;
    [[nodiscard]] QColor highlight() const;
    [[nodiscard]] QColor border() const;
    [[nodiscard]] QColor text() const;
    [[nodiscard]] QColor textMuted() const;
    [[nodiscard]] QColor textSubtle() const;
    [[nodiscard]] QColor primary() const;
    // Stays white in both palettes, so its property is CONSTANT and never re-read on a mode
    // change.
    [[nodiscard]] QColor onPrimary() const { return QColor(0xFF, 0xFF, 0xFF); }
    [[nodiscard]] QColor success() const;
    [[nodiscard]] QColor danger() const;
    [[nodiscard]] QColor warning() const;
    [[nodiscard]] QColor info() const;
    [[nodiscard]] QColor overlay() const;

    // These metrics are the same in both modes and are exposed as CONSTANT properties, so no
    // binding on them is ever re-evaluated.
    [[nodiscard]] int radiusSmall() const { return 6; }
    [[nodiscard]] int radius() const { return 8; }
    [[nodiscard]] int radiusLarge() const { return 12; }
    [[nodiscard]] int fontSmall() const { return 12; }
    [[nodiscard]] int fontBody() const { return 14; }
    [[nodiscard]] int fontLarge() const { return 16; }
    [[nodiscard]] int fontTitle() const { return 20; }
    [[nodiscard]] int spacing() const { return 8; }

    static void setInstance(Theme *instance);
    [[nodiscard]] static Theme *instance();
    static Theme *create(QQmlEngine *engine, QJSEngine *scriptEngine);

signals:
    // The NOTIFY signal of mode, dark and every mode-dependent colour, so one emission refreshes
    // all of those bindings together.
    void paletteChanged();
    // Carries the stored value after every applied change ("theme-changed").
    void themeChanged(const QString &theme);

private:
    // The only place the mode is consulted. For example, pick(0xFFFFFF, 0x000000) yields white
    // while m_dark is false and black once it is true.
    [[nodiscard]] QColor pick(QRgb light, QRgb dark) const { return QColor::fromRgb(m_dark ? dark : light); }

    // Shared ownership keeps the settings alive for as long as the theme can still write the mode.
    std::shared_ptr<LocalSettings> m_settings;
    // Starts false, so the light palette is in effect until a mode says otherwise.
    bool m_dark = false;
};

} // namespace kivo
