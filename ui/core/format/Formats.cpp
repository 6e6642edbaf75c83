/*
 * Exposes the format helpers to QML as a singleton, binding each call to an injected clock for
 * "now" and to local settings for the cached merchant record. Instants from QML arrive as variants
 * and pass through toInstant before formatting. The application may install its own object with
 * setInstance; create builds a default with the system clock and QSettings storage only when none
 * is set, and keeps it C++-owned.
 */
#include "format/Formats.h"

#include "format/Currency.h"
#include "format/TimeFormat.h"
#include "settings/LocalSettings.h"
#include "settings/QSettingsLocalSettings.h"

#include <kivo/Clock.h>
#include <kivo/Iso8601.h>

namespace kivo {
namespace {
// A QPointer, so instance() returns null once the object is destroyed.
QPointer<Formats> g_instance;
}

Formats::Formats(std::shared_ptr<Clock> clock, std::shared_ptr<LocalSettings> settings, QObject *parent)
    : QObject(parent)
    , m_clock(std::move(clock))
    , m_settings(std::move(settings))
{
}

QString Formats::getCurrencySymbol() const
{
    // Without settings the symbol is "$", as for a missing merchant record.
    return format::currencySymbolForMerchant(m_settings ? m_settings->value(QString::fromLatin1(kMerchantKey))
                                                        : std::nullopt);
}

QString Formats::deviceTimeZone() const
{
    return format::deviceTimeZone();
}

QString Formats::businessDate(const QVariant &instant, const QString &zone) const
{
    return format::businessDate(toInstant(instant), zone);
}

QString Formats::time(const QVariant &instant, const QString &zone) const
{
    return format::timeOfDay(toInstant(instant), zone);
}

QString Formats::todayBusinessDate(const QString &zone) const
{
    return format::todayBusinessDate(m_clock->wallNow(), zone);
}

QString Formats::yesterdayBusinessDate(const QString &zone) const
{
    return format::yesterdayBusinessDate(m_clock->wallNow(), zone);
}

QString Formats::relativeAge(const QVariant &timestamp) const
{
    return format::relativeAge(toInstant(timestamp), m_clock->wallNow());
}

QVariantList Formats::timeZoneOptions() const
{
    // Built on the first call and kept; later calls reuse offsets computed for that day, even
    // after a daylight-saving change.
    if (m_timeZoneOptions.isEmpty()) {
        for (const format::TimeZoneOption &option : format::timeZoneOptions(m_clock->wallNow())) {
            m_timeZoneOptions.append(QVariantMap{{QStringLiteral("value"), option.value},
                                                 {QStringLiteral("label"), option.label},
                                                 {QStringLiteral("rightLabel"), option.rightLabel}});
        }
    }
    return m_timeZoneOptions;
}

QDateTime Formats::toInstant(const QVariant &value)
{
    // Numbers are epoch milliseconds read in UTC, so 0 is the epoch's midnight UTC; unparsable
    // text and other types give an invalid QDateTime, which relativeAge reads as "Just now".
    switch (value.typeId()) {
    case QMetaType::QDateTime:
        return value.toDateTime();
    case QMetaType::QString:
        return iso8601::parse(value.toString()).value_or(QDateTime());
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::LongLong:
        return QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC);
    default:
        return {};
    }
}

void Formats::setInstance(Formats *instance)
{
    g_instance = instance;
}

Formats *Formats::instance()
{
    return g_instance;
}

Formats *Formats::create(QQmlEngine *engine, QJSEngine *)
{
    // The default object is parented to the engine that asked first.
    if (!g_instance)
        g_instance = new Formats(Clock::system(), std::make_shared<QSettingsLocalSettings>(), engine);
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

} // namespace kivo
