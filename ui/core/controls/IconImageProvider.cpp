/*
 * Serves QML image requests for stroke icons by reading an SVG from a resource directory and
 * recolouring its `currentColor`. It then renders the SVG into a transparent image of the
 * requested size. An id arrives as "name?color=...": `parseId` splits it, `colouredSvg` checks the
 * name and rewrites the file, and `requestImage` paints the result.
 */
#include "controls/IconImageProvider.h"

#include <QDebug>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QUrlQuery>

namespace kivo {

IconImageProvider::IconImageProvider(QString directory)
    : QQuickImageProvider(QQuickImageProvider::Image)
    , m_directory(std::move(directory))
{
}

void IconImageProvider::installOn(QQmlEngine *engine)
{
    const QString id = QString::fromLatin1(kProviderId);
    // `addImageProvider` takes ownership of the new provider, which reads from the default icon
    // directory. A second call on the same engine does nothing.
    if (engine && !engine->imageProvider(id))
        engine->addImageProvider(id, new IconImageProvider);
}

void IconImageProvider::parseId(const QString &id, QString *name, QColor *colour)
{
    // The name is everything before the first '?'. For example "check?color=ff0000" gives the name
    // "check".
    const qsizetype query = id.indexOf(QLatin1Char('?'));
    *name = query < 0 ? id : id.left(query);
    *colour = QColor(0, 0, 0);
    if (query < 0)
        return;
    const QUrlQuery parameters(id.mid(query + 1));
    QString value = parameters.queryItemValue(QStringLiteral("color"), QUrl::FullyDecoded);
    if (value.isEmpty())
        return;
    // A bare hex value is accepted: "ff0000" becomes "#ff0000". An already-encoded "%23ff0000"
    // decodes to "#ff0000" and is left as is.
    if (!value.startsWith(QLatin1Char('#')))
        value.prepend(QLatin1Char('#'));
    const QColor parsed = QColor::fromString(value);
    // An unreadable value such as "zz" leaves the colour black. An eight-digit value such as
    // "#80ff0000" carries an alpha channel.
    if (parsed.isValid())
        *colour = parsed;
}

QByteArray IconImageProvider::colouredSvg(const QString &name, const QColor &colour) const
{
    // Names come from QML; only plain icon names may reach the file system.
    static const QRegularExpression plainName(QStringLiteral("^[a-z0-9]+(-[a-z0-9]+)*$"));
    // The pattern allows lower-case words joined by single hyphens, such as "arrow-left". It
    // rejects "../x", "Arrow" and "a--b", so no path separator can reach the file name.
    if (!plainName.match(name).hasMatch())
        return {};
    QFile file(m_directory + QLatin1Char('/') + name + QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    // `HexRgb` gives "#rrggbb" without alpha, so translucency has to be added separately below.
    svg.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    if (colour.alpha() < 255) {
        // For example an alpha of 128 gives an `alphaF` of about 0.502, written as
        // stroke-opacity="0.502" right after "<svg" in the root element.
        const QByteArray opacity = " stroke-opacity=\"" + QByteArray::number(colour.alphaF(), 'f', 3) + "\"";
        const qsizetype tagEnd = svg.indexOf("<svg") + 4;
        svg.insert(tagEnd, opacity);
    }
    return svg;
}

QImage IconImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QString name;
    QColor colour;
    parseId(id, &name, &colour);

    // Each dimension falls back to 24 on its own. A request of 48×0 yields a 48×24 image.
    const QSize target(requestedSize.width() > 0 ? requestedSize.width() : 24,
                       requestedSize.height() > 0 ? requestedSize.height() : 24);
    if (size)
        *size = target;
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    const QByteArray svg = colouredSvg(name, colour);
    if (svg.isEmpty()) {
        qWarning().noquote() << "Icon not found:" << name;
        // A missing icon still returns a transparent image of the target size, so QML shows blank
        // space rather than a broken image.
        return image;
    }
    QSvgRenderer renderer(svg);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The renderer scales the SVG's view box to the whole image.
    renderer.render(&painter);
    return image;
}

} // namespace kivo
