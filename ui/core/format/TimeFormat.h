#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

namespace kivo::format {

// Zone texts are trimmed first; an empty or unknown zone is UTC.
[[nodiscard]] QString normaliseZone(const QString &zone);
[[nodiscard]] QString deviceTimeZone();

// Year-month-day of the instant in the zone's calendar.
[[nodiscard]] QString businessDate(const QDateTime &instant, const QString &zone);
[[nodiscard]] QString todayBusinessDate(const QDateTime &now, const QString &zone);
// The business date of now minus 24 hours.
[[nodiscard]] QString yesterdayBusinessDate(const QDateTime &now, const QString &zone);
// Two-digit hour and minute in the zone, in the system locale's short time form.
[[nodiscard]] QString timeOfDay(const QDateTime &instant, const QString &zone);

// The zone's offset at the instant as "(UTC)", "(UTC-5)" or "(UTC+5:30)"; "(UTC+0)" for an unknown zone.
[[nodiscard]] QString offsetLabel(const QString &zone, const QDateTime &at);

struct TimeZoneOption
{
    QString value;
    QString label;
    QString rightLabel;
};

// The zones a store may choose, with offsets as of `at`.
[[nodiscard]] QList<TimeZoneOption> timeZoneOptions(const QDateTime &at);

// English age of a timestamp: "Just now", "1 min ago", "5 min ago", "1 hour ago", "3 hours ago", else the
// system's short date. An invalid timestamp reads "Just now".
[[nodiscard]] QString relativeAge(const QDateTime &timestamp, const QDateTime &now);

} // namespace kivo::format
