/*
 * Qt Test suite for formatting helpers: business dates in a given zone, time of day, UTC offset
 * labels, a timezone option list, the currency symbol and relative ages. The free functions in
 * format take explicit instants, so their tests pass fixed UTC times. Formats reads "now" from an
 * injected ManualClock and the cached merchant record from MemoryLocalSettings, so its tests pin
 * the wall time and the stored text before calling it.
 */
#include "MemoryLocalSettings.h"
#include "format/Currency.h"
#include "format/Formats.h"
#include "format/TimeFormat.h"

#include <QLocale>
#include <QTimeZone>
#include <QTest>

#include <kivo/Clock.h>

using namespace kivo;
using kivo::test::MemoryLocalSettings;

namespace {
// Parses ISO text with optional milliseconds and normalises it to UTC, so each test instant is
// zone-independent.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs).toUTC();
}
} // namespace

class TestCoreFormat : public QObject
{
    Q_OBJECT

private slots:
    // 20:00 UTC + 5:30 is 01:30 next day in Kolkata; 03:00 UTC − 5 is 22:00 the day before in New
    // York; blank or unknown zones fall back to UTC; whitespace around a zone is trimmed; 11:00
    // UTC + 13 is midnight on 2 January in Auckland.
    void businessDate_data()
    {
        QTest::addColumn<QDateTime>("instant");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Kolkata is already tomorrow") << utc("2026-01-01T20:00:00Z") << QStringLiteral("Asia/Kolkata")
                                                     << QStringLiteral("2026-01-02");
        QTest::newRow("New York is still yesterday") << utc("2026-01-01T03:00:00Z") << QStringLiteral("America/New_York")
                                                     << QStringLiteral("2025-12-31");
        QTest::newRow("empty zone is UTC") << utc("2026-01-01T23:59:59Z") << QStringLiteral("   ")
                                           << QStringLiteral("2026-01-01");
        QTest::newRow("zone is trimmed") << utc("2026-01-01T20:00:00Z") << QStringLiteral(" Asia/Kolkata ")
                                         << QStringLiteral("2026-01-02");
        QTest::newRow("unknown zone is UTC") << utc("2026-01-01T23:00:00Z") << QStringLiteral("Mars/Olympus")
                                             << QStringLiteral("2026-01-01");
        QTest::newRow("Auckland in summer") << utc("2026-01-01T11:00:00Z") << QStringLiteral("Pacific/Auckland")
                                            << QStringLiteral("2026-01-02");
    }

    void businessDate()
    {
        QFETCH(QDateTime, instant);
        QFETCH(QString, zone);
        QFETCH(QString, expected);
        QCOMPARE(format::businessDate(instant, zone), expected);
    }

    // At 02:30 UTC on 10 March, Los Angeles is already on daylight time (UTC−7), so it is 19:30 on
    // 9 March there, and yesterday is the 8th.
    void todayAndYesterday()
    {
        auto clock = std::make_shared<ManualClock>();
        clock->setWall(utc("2026-03-10T02:30:00Z"));
        Formats formats(clock, std::make_shared<MemoryLocalSettings>());
        QCOMPARE(formats.todayBusinessDate(QStringLiteral("UTC")), QStringLiteral("2026-03-10"));
        QCOMPARE(formats.yesterdayBusinessDate(QStringLiteral("UTC")), QStringLiteral("2026-03-09"));
        QCOMPARE(formats.todayBusinessDate(QStringLiteral("America/Los_Angeles")), QStringLiteral("2026-03-09"));
        QCOMPARE(formats.yesterdayBusinessDate(QStringLiteral("America/Los_Angeles")), QStringLiteral("2026-03-08"));
        // businessDate also accepts an ISO string with milliseconds.
        QCOMPARE(formats.businessDate(QStringLiteral("2026-01-01T20:00:00.000Z"), QStringLiteral("Asia/Kolkata")),
                 QStringLiteral("2026-01-02"));
    }

    void timeOfDayUsesTheZone()
    {
        // 20:05 UTC + 5:30 = 01:35.
        const QString text = format::timeOfDay(utc("2026-01-01T20:05:00Z"), QStringLiteral("Asia/Kolkata"));
        // 01:35 the next day in Kolkata, in whatever short form the system locale writes.
        QVERIFY2(text.contains(QStringLiteral("01:35")) || text.contains(QStringLiteral("1:35")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("35")), qPrintable(text));
    }

    // A zero offset in a known zone is written "(UTC)", while an unknown zone gives "(UTC+0)";
    // half-hour offsets add ":30", with the sign kept for negative ones.
    void offsetLabel_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QDateTime>("at");
        QTest::addColumn<QString>("expected");
        const QDateTime winter = utc("2026-01-15T12:00:00Z");
        const QDateTime summer = utc("2026-07-15T12:00:00Z");
        QTest::newRow("UTC") << QStringLiteral("UTC") << winter << QStringLiteral("(UTC)");
        QTest::newRow("London in winter") << QStringLiteral("Europe/London") << winter << QStringLiteral("(UTC)");
        QTest::newRow("London in summer") << QStringLiteral("Europe/London") << summer << QStringLiteral("(UTC+1)");
        QTest::newRow("New York in winter") << QStringLiteral("America/New_York") << winter << QStringLiteral("(UTC-5)");
        QTest::newRow("New York in summer") << QStringLiteral("America/New_York") << summer << QStringLiteral("(UTC-4)");
        QTest::newRow("half hour") << QStringLiteral("Asia/Kolkata") << winter << QStringLiteral("(UTC+5:30)");
        QTest::newRow("negative half hour") << QStringLiteral("America/St_Johns") << winter << QStringLiteral("(UTC-3:30)");
        QTest::newRow("unknown") << QStringLiteral("Nowhere/Else") << winter << QStringLiteral("(UTC+0)");
    }

    void offsetLabel()
    {
        QFETCH(QString, zone);
        QFETCH(QDateTime, at);
        QFETCH(QString, expected);
        QCOMPARE(format::offsetLabel(zone, at), expected);
    }

    // The list has 27 entries, New York fourth and Auckland last, labelled with offsets taken at
    // the clock's time when first built; every zone must exist in the local zone database.
    void timeZoneListIsBuiltOnce()
    {
        auto clock = std::make_shared<ManualClock>();
        clock->setWall(utc("2026-01-15T12:00:00Z"));
        Formats formats(clock, std::make_shared<MemoryLocalSettings>());
        const QVariantList options = formats.timeZoneOptions();
        QCOMPARE(options.size(), 27);
        const QVariantMap eastern = options.at(3).toMap();
        QCOMPARE(eastern.value(QStringLiteral("value")).toString(), QStringLiteral("America/New_York"));
        QCOMPARE(eastern.value(QStringLiteral("label")).toString(), QStringLiteral("Eastern (US)"));
        QCOMPARE(eastern.value(QStringLiteral("rightLabel")).toString(), QStringLiteral("(UTC-5)"));
        QCOMPARE(options.last().toMap().value(QStringLiteral("value")).toString(), QStringLiteral("Pacific/Auckland"));
        for (const QVariant &option : options) {
            const QString zone = option.toMap().value(QStringLiteral("value")).toString();
            QVERIFY2(QTimeZone(zone.toUtf8()).isValid(), qPrintable(zone + QStringLiteral(" is not a known zone here")));
        }

        // Daylight saving later in the year does not relabel a list already built.
        clock->setWall(utc("2026-07-15T12:00:00Z"));
        // Still "(UTC−5)" in July, so the list is built on first call and then reused.
        QCOMPARE(formats.timeZoneOptions().at(3).toMap().value(QStringLiteral("rightLabel")).toString(),
                 QStringLiteral("(UTC-5)"));
    }

    // Codes match case-insensitively; CHF, a missing code, no record and unparseable text all give
    // "$".
    void currencySymbol_data()
    {
        QTest::addColumn<QVariant>("merchant");
        QTest::addColumn<QString>("expected");
        QTest::newRow("lower-case gbp") << QVariant(QStringLiteral("{\"currency_code\":\"gbp\"}")) << QStringLiteral("£");
        QTest::newRow("CHF has no symbol of its own") << QVariant(QStringLiteral("{\"currency_code\":\"CHF\"}"))
                                                      << QStringLiteral("$");
        QTest::newRow("EUR") << QVariant(QStringLiteral("{\"currency_code\":\"EUR\"}")) << QStringLiteral("€");
        QTest::newRow("JPY") << QVariant(QStringLiteral("{\"currency_code\":\"JPY\"}")) << QStringLiteral("¥");
        QTest::newRow("KRW") << QVariant(QStringLiteral("{\"currency_code\":\"krw\"}")) << QStringLiteral("₩");
        QTest::newRow("no code is USD") << QVariant(QStringLiteral("{\"name\":\"Cafe\"}")) << QStringLiteral("$");
        QTest::newRow("no cached merchant") << QVariant() << QStringLiteral("$");
        QTest::newRow("unreadable record") << QVariant(QStringLiteral("{not json")) << QStringLiteral("$");
    }

    void currencySymbol()
    {
        QFETCH(QVariant, merchant);
        QFETCH(QString, expected);
        auto settings = std::make_shared<MemoryLocalSettings>();
        // The "no cached merchant" row leaves the key absent instead of storing empty text.
        if (merchant.isValid())
            settings->setValue(QStringLiteral("m_kivo_merchant"), merchant.toString());
        Formats formats(std::make_shared<ManualClock>(), settings);
        QCOMPARE(formats.getCurrencySymbol(), expected);
    }

    // Under 60 s, including future stamps, reads "Just now"; minutes and hours are rounded down,
    // so 119 s is "1 min" and 90 min is "1 hour", up to 23 hours.
    void relativeAge_data()
    {
        QTest::addColumn<qint64>("ageSeconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("now") << qint64(0) << QStringLiteral("Just now");
        QTest::newRow("59 s") << qint64(59) << QStringLiteral("Just now");
        QTest::newRow("in the future") << qint64(-300) << QStringLiteral("Just now");
        QTest::newRow("1 min") << qint64(60) << QStringLiteral("1 min ago");
        QTest::newRow("1 min 59 s") << qint64(119) << QStringLiteral("1 min ago");
        QTest::newRow("45 min") << qint64(45 * 60) << QStringLiteral("45 min ago");
        QTest::newRow("59 min") << qint64(59 * 60 + 59) << QStringLiteral("59 min ago");
        QTest::newRow("60 min") << qint64(60 * 60) << QStringLiteral("1 hour ago");
        QTest::newRow("90 min") << qint64(90 * 60) << QStringLiteral("1 hour ago");
        QTest::newRow("2 hours") << qint64(120 * 60) << QStringLiteral("2 hours ago");
        QTest::newRow("23 h 59 min") << qint64(24 * 3600 - 60) << QStringLiteral("23 hours ago");
    }

    void relativeAge()
    {
        QFETCH(qint64, ageSeconds);
        QFETCH(QString, expected);
        const QDateTime now = utc("2026-01-10T12:00:00Z");
        // The stamp is built as now minus the age, so negative ages land in the future.
        QCOMPARE(format::relativeAge(now.addSecs(-ageSeconds), now), expected);
    }

    void oldTimestampsReadAsADate()
    {
        const QDateTime now = utc("2026-01-10T12:00:00Z");
        // 30 hours is past the hourly band, so the stamp is shown as the system locale's short
        // date of its local day with no "ago".
        const QDateTime stamp = now.addSecs(-30 * 3600);
        QCOMPARE(format::relativeAge(stamp, now), QLocale::system().toString(stamp.toLocalTime().date(), QLocale::ShortFormat));
        QVERIFY(!format::relativeAge(stamp, now).contains(QStringLiteral("ago")));
    }

    void relativeAgeThroughTheService()
    {
        auto clock = std::make_shared<ManualClock>();
        clock->setWall(utc("2026-01-10T12:00:00Z"));
        Formats formats(clock, std::make_shared<MemoryLocalSettings>());
        // 10:30 to 12:00 is 90 minutes, so "1 hour ago"; a null value reads "Just now"; a number
        // is treated as epoch milliseconds, here five minutes back.
        QCOMPARE(formats.relativeAge(QStringLiteral("2026-01-10T10:30:00.000Z")), QStringLiteral("1 hour ago"));
        QCOMPARE(formats.relativeAge(QVariant()), QStringLiteral("Just now"));
        QCOMPARE(formats.relativeAge(QVariant::fromValue(clock->wallNowMs() - 5 * 60000)), QStringLiteral("5 min ago"));
    }
};

// Runs the suite with a non-GUI application object; the moc include is needed for the Q_OBJECT
// class in this file.
QTEST_GUILESS_MAIN(TestCoreFormat)
#include "tst_core_format.moc"
