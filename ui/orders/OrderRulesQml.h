#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantList>
#include <QVariantMap>

namespace kivo {

// The shared order rules for QML screens, as plain maps and lists. Orders and lines are passed as
// they come from the data service.
class OrderRulesQml : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(OrderRules)
    QML_SINGLETON

public:
    explicit OrderRulesQml(QObject *parent = nullptr);

    // `labelKey`, `label`, `action` ("none", "confirm", "checkout", "complete"), `enabled`, `tone`.
    Q_INVOKABLE QVariantMap primaryAction(const QVariantMap &order) const;
    // Empty for a closed order.
    Q_INVOKABLE QVariantMap secondaryAction(const QVariantMap &order) const;
    Q_INVOKABLE bool isClosed(const QVariantMap &order) const;
    // The warning key for an edit of a closed order, or empty when the edit may go on.
    Q_INVOKABLE QString editRefusal(const QVariantMap &order) const;
    Q_INVOKABLE QString checkoutRoute(const QString &orderId) const;
    Q_INVOKABLE bool isLineCancelled(const QVariantMap &line) const;
    Q_INVOKABLE int submissionRound(const QVariantMap &line) const;
    Q_INVOKABLE int lastPrintedRound(const QVariantMap &order) const;
    // Each group: `round`, `time` (ISO-8601 text, empty when unknown) and `lines`.
    Q_INVOKABLE QVariantList roundGroups(const QVariantList &lines, bool newestFirst = false) const;
    // Each line: `name`, `label`, `type`, `percent` (or undefined), `amount`. `definitions` is the store's
    // `taxes`.
    Q_INVOKABLE QVariantList taxLines(
        const QVariantMap &order, const QVariantList &definitions, double base, bool useStoredDetails) const;
    // With an empty symbol, the store's own.
    Q_INVOKABLE QString money(double amount, const QString &symbol = {}) const;
};

} // namespace kivo
