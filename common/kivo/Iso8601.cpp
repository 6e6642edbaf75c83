/*
 * Converts between instants and ISO-8601 text. format always writes UTC with milliseconds and a
 * trailing Z. parse accepts a looser form, builds the date and time with the stated offset, and
 * returns the result converted to UTC. fromEpochMs and toEpochMs wrap these two for epoch
 * milliseconds.
 */
#include "kivo/Iso8601.h"

#include <QRegularExpression>


namespace kivo::iso8601 {

QString format(const QDateTime &instant)
{
    // Converting to UTC first keeps the literal Z in the pattern true whatever zone the input
    // carries.
    return instant.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString fromEpochMs(qint64 ms)
{
    return format(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}

std::optional<QDateTime> parse(const QString &text)
{
    // Anchored at both ends, so trailing text fails the match. Groups 1-3 hold the date and groups
    // 4-5 the hour and minute. Group 6 holds optional seconds, group 7 a fraction allowed only
    // after seconds, and group 8 the zone.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;

    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    QString fraction = match.captured(7);
    // Pads and then truncates to three digits without rounding: ".5" becomes 500 ms and ".123456"
    // becomes 123 ms.
    const int ms = fraction.isEmpty() ? 0 : QString(fraction + QStringLiteral("00")).left(3).toInt();
    // When seconds are absent, the empty capture converts to 0.
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    int offsetSeconds = 0;
    const QString zone = match.captured(8);
    // A missing zone counts as UTC. "+05:30" and "+0530" both give 19800 s, and "-03" gives -10800
    // s.
    if (!zone.isEmpty() && zone != u'Z') {
        const int sign = zone.startsWith(u'-') ? -1 : 1;
        QString digits = zone.mid(1);
        digits.remove(u':');
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() >= 4 ? digits.mid(2, 2).toInt() : 0;
        offsetSeconds = sign * (hours * 3600 + minutes * 60);
    }
    QDateTime result(date, time, Qt::OffsetFromUTC, offsetSeconds);
    if (!result.isValid())
        return std::nullopt;
    return result.toUTC();
}

std::optional<qint64> toEpochMs(const QString &text)
{
    const auto parsed = parse(text);
    if (!parsed)
        return std::nullopt;
    return parsed->toMSecsSinceEpoch();
}

} // namespace kivo::iso8601
