#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>

namespace kivo {

namespace events {
inline const QString kOfflineReady = QStringLiteral("offline-ready");
inline const QString kThemeChanged = QStringLiteral("theme-changed");
inline const QString kMerchantCreateOrder = QStringLiteral("merchantCreateOrder");

// The view keys; a view with key K reloads on "invalidate-" + K.
inline const QString kOrders = QStringLiteral("orders");
inline const QString kTables = QStringLiteral("tables");
inline const QString kHomeStats = QStringLiteral("home-stats");
inline const QString kServiceRequests = QStringLiteral("service-requests");
inline const QString kCategories = QStringLiteral("categories");
inline const QString kItems = QStringLiteral("items");
inline const QString kPrinters = QStringLiteral("printers");
inline const QString kModifierGroups = QStringLiteral("modifier-groups");

[[nodiscard]] inline QStringList viewKeys()
{
    return { kOrders, kTables, kHomeStats, kServiceRequests, kCategories, kItems, kPrinters, kModifierGroups };
}
[[nodiscard]] inline QString invalidation(const QString &key) { return QStringLiteral("invalidate-") + key; }
} // namespace events

// The process-wide change events, by name: the gateway, the resync handler and screens send them,
// views listen. Delivery is synchronous, on the interface thread.
class Events : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Events(QObject *parent = nullptr);
    ~Events() override;

    Q_INVOKABLE void send(const QString &name);
    // "invalidate-" + key
    Q_INVOKABLE void invalidate(const QString &key) { send(events::invalidation(key)); }
    // Every view key at once.
    Q_INVOKABLE void invalidateAll();

    // The process-wide instance; created on first use so tests need no boot.
    [[nodiscard]] static Events &instance();
    static Events *create(QQmlEngine *engine, QJSEngine *scriptEngine);

signals:
    void event(const QString &name);
};

} // namespace kivo
