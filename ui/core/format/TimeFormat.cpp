/*
 * Formats instants as business dates, times of day, zone offsets and relative ages, resolving zone
 * names through QTimeZone. Every zone text passes through normaliseZone, and formatting falls back
 * to UTC for an unknown zone, so callers get UTC output rather than an error. The choosable zones
 * come from a fixed table whose offset labels are computed for a given instant.
 */
#include "format/TimeFormat.h"

#include <QLocale>
#include <QTimeZone>

namespace kivo::format {
namespace {
QTimeZone zoneFor(const QString &zone)
{
    // An unknown id yields an invalid QTimeZone, and formatting then uses UTC.
    const QTimeZone timeZone(normaliseZone(zone).toUtf8());
    return timeZone.isValid() ? timeZone : QTimeZone(QByteArrayLiteral("UTC"));
}

struct ZoneRow
{
    const char *value;
    const char *label;
};

// The options are listed in this order; the label is what the chooser shows, the value is what
// gets stored.
constexpr ZoneRow kZones[] = {
    {"UTC", "UTC"},
    {"America/St_Johns", "Newfoundland"},
    {"America/Halifax", "Atlantic"},
    {"America/New_York", "Eastern (US)"},
    {"America/Toronto", "Eastern (Canada)"},
    {"America/Chicago", "Central (US)"},
    {"America/Winnipeg", "Central (Canada)"},
    {"America/Denver", "Mountain (US)"},
    {"America/Edmonton", "Mountain (Canada)"},
    {"America/Phoenix", "Arizona (MST)"},
    {"America/Los_Angeles", "Pacific (US)"},
    {"America/Vancouver", "Pacific (Canada)"},
    {"America/Anchorage", "Alaska"},
    {"Pacific/Honolulu", "Hawaii"},
    {"America/Sao_Paulo", "Sao Paulo"},
    {"Europe/London", "Europe/London"},
    {"Europe/Paris", "Europe/Paris"},
    {"Europe/Berlin", "Europe/Berlin"},
    {"Africa/Johannesburg", "Africa/Johannesburg"},
    {"Asia/Dubai", "Asia/Dubai"},
    {"Asia/Kolkata", "Asia/Kolkata"},
    {"Asia/Shanghai", "Asia/Shanghai"},
    {"Asia/Hong_Kong", "Asia/Hong_Kong"},
    {"Asia/Singapore", "Asia/Singapore"},
    {"Asia/Tokyo", "Asia/Tokyo"},
    {"Australia/Sydney", "Australia/Sydney"},
    {"Pacific/Auckland", "Pacific/Auckland"},
};
} // namespace

QString normaliseZone(const QString &zone)
{
    const QString trimmed = zone.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("UTC") : trimmed;
}

QString deviceTimeZone()
{
    const QByteArray id = QTimeZone::systemTimeZoneId();
    return id.isEmpty() ? QStringLiteral("UTC") : QString::fromUtf8(id);
}

QString businessDate(const QDateTime &instant, const QString &zone)
{
    // The calendar date in the zone, not in UTC: an instant at 02:00 UTC is the previous day in
    // America/Chicago.
    return instant.toTimeZone(zoneFor(zone)).date().toString(QStringLiteral("yyyy-MM-dd"));
}

QString todayBusinessDate(const QDateTime &now, const QString &zone)
{
    return businessDate(now, zone);
}

QString yesterdayBusinessDate(const QDateTime &now, const QString &zone)
{
    // Subtracts exactly 24 hours rather than one calendar day, then reads the result in the zone.
    return businessDate(now.addMSecs(-24LL * 60 * 60 * 1000), zone);
}

QString timeOfDay(const QDateTime &instant, const QString &zone)
{
    // The locale's short form without seconds, hours always two digits.
    QString pattern = QLocale::system().timeFormat(QLocale::ShortFormat);
    // "h:mm:ss AP" becomes "h:mm AP" here and "hh:mm AP" below.
    pattern.remove(QStringLiteral(":ss")).remove(QStringLiteral(".ss"));
    // The "hh" check leaves an already two-digit pattern alone; replacing every 'h' in "hh" would
    // give "hhhh".
    if (!pattern.contains(QStringLiteral("hh")) && pattern.contains(QLatin1Char('h')))
        pattern.replace(QLatin1Char('h'), QStringLiteral("hh"));
    if (!pattern.contains(QStringLiteral("HH")) && pattern.contains(QLatin1Char('H')))
        pattern.replace(QLatin1Char('H'), QStringLiteral("HH"));
    return QLocale::system().toString(instant.toTimeZone(zoneFor(zone)).time(), pattern);
}

QString offsetLabel(const QString &zone, const QDateTime &at)
{
    // Unlike zoneFor, an unknown zone is labelled "(UTC+0)" rather than falling back to a real
    // zone.
    const QTimeZone timeZone(normaliseZone(zone).toUtf8());
    if (!timeZone.isValid())
        return QStringLiteral("(UTC+0)");
    const int offset = timeZone.offsetFromUtc(at);
    if (offset == 0)
        return QStringLiteral("(UTC)");
    // The offset in seconds becomes whole minutes: 19800 s gives 330 min, shown as "(UTC+5:30)",
    // and -18000 s gives "(UTC-5)".
    const int minutes = std::abs(offset) / 60;
    QString text = QStringLiteral("(UTC") + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                   + QString::number(minutes / 60);
    if (minutes % 60)
        text += QLatin1Char(':') + QStringLiteral("%1").arg(minutes % 60, 2, 10, QLatin1Char('0'));
    return text + QLatin1Char(')');
}

QList<TimeZoneOption> timeZoneOptions(const QDateTime &at)
{
    QList<TimeZoneOption> options;
    for (const ZoneRow &row : kZones) {
        const QString value = QString::fromLatin1(row.value);
        options.append({value, QString::fromLatin1(row.label), offsetLabel(value, at)});
    }
    return options;
}

QString relativeAge(const QDateTime &timestamp, const QDateTime &now)
{
    if (!timestamp.isValid())
        return QStringLiteral("Just now");
    // Whole minutes, truncated; a future timestamp gives a negative count and also reads "Just
    // now".
    const qint64 minutes = timestamp.msecsTo(now) / 60000;
    if (minutes < 1)
        return QStringLiteral("Just now");
    if (minutes == 1)
        return QStringLiteral("1 min ago");
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral(" min ago");
    // 60 to 119 minutes reads as one hour; 150 minutes gives "2 hours ago".
    if (minutes < 120)
        return QStringLiteral("1 hour ago");
    if (minutes < 24 * 60)
        return QString::number(minutes / 60) + QStringLiteral(" hours ago");
    // From 24 hours on, the date is shown in the device's local zone, not in a business zone.
    return QLocale::system().toString(timestamp.toLocalTime().date(), QLocale::ShortFormat);
}

} // namespace kivo::format
