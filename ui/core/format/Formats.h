#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QVariant>

#include <memory>

namespace kivo {

class Clock;
class LocalSettings;

// The shared formatters for screens: business dates and times in the store's zone, relative ages, the
// time-zone list and the store's currency symbol.
class Formats : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static constexpr auto kMerchantKey = "m_kivo_merchant";

    Formats(std::shared_ptr<Clock> clock, std::shared_ptr<LocalSettings> settings, QObject *parent = nullptr);

    Q_INVOKABLE QString getCurrencySymbol() const;
    Q_INVOKABLE QString deviceTimeZone() const;
    // Instants may be ISO-8601 text, epoch milliseconds or a date.
    Q_INVOKABLE QString businessDate(const QVariant &instant, const QString &zone) const;
    Q_INVOKABLE QString time(const QVariant &instant, const QString &zone) const;
    Q_INVOKABLE QString todayBusinessDate(const QString &zone) const;
    Q_INVOKABLE QString yesterdayBusinessDate(const QString &zone) const;
    Q_INVOKABLE QString relativeAge(const QVariant &timestamp) const;
    // Rows of `value`, `label` and `rightLabel`; the offsets are those of the day the list is first built.
    Q_INVOKABLE QVariantList timeZoneOptions() const;

    [[nodiscard]] static QDateTime toInstant(const QVariant &value);

    static void setInstance(Formats *instance);
    [[nodiscard]] static Formats *instance();
    static Formats *create(QQmlEngine *engine, QJSEngine *scriptEngine);

private:
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<LocalSettings> m_settings;
    mutable QVariantList m_timeZoneOptions;
};

} // namespace kivo
