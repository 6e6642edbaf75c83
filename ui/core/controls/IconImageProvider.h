#pragma once

#include <QColor>
#include <QQmlEngine>
#include <QQuickImageProvider>

namespace kivo {

// Serves "image://icon/<lucide-name>?color=rrggbb": the named stroke icon drawn in the colour at the
// requested size (24 px when none is asked for). Install it on the engine under the id "icon".
class IconImageProvider final : public QQuickImageProvider
{
public:
    static constexpr auto kProviderId = "icon";

    explicit IconImageProvider(QString directory = QStringLiteral(":/kivo/icons"));

    // Adds a provider to the engine unless it already has one under "icon".
    static void installOn(QQmlEngine *engine);

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // The SVG with its stroke colour replaced; empty when the name is not a plain icon name or unknown.
    [[nodiscard]] QByteArray colouredSvg(const QString &name, const QColor &colour) const;
    // Splits "name?color=..." into the icon name and its colour (black when absent or unreadable).
    static void parseId(const QString &id, QString *name, QColor *colour);

private:
    QString m_directory;
};

} // namespace kivo
