/*
 * Adapts the order rules to QML. Each invokable turns the incoming QVariantMap or QVariantList
 * into JSON, calls the matching kivo::orders function and turns the result back into maps and
 * lists. Round groups come back with their time as ISO-8601 text, and tax lines gain a label built
 * with the translated fallback name. Money falls back to the store's currency symbol. The object
 * keeps no state, so calls may come in any order.
 */
#include "OrderRulesQml.h"

#include "OrderRules.h"
#include "format/Formats.h"
#include "i18n/I18n.h"

#include <QJsonArray>
#include <QJsonObject>
#include <kivo/Iso8601.h>

namespace kivo {
namespace {
// Every wrapper reads its map through this, so QML values reach the rules as plain JSON strings,
// numbers, booleans and nulls.
QJsonObject objectOf(const QVariantMap &map)
{
    return QJsonObject::fromVariantMap(map);
}
} // namespace

OrderRulesQml::OrderRulesQml(QObject *parent)
    : QObject(parent)
{ }

QVariantMap OrderRulesQml::primaryAction(const QVariantMap &order) const
{
    return orders::primaryAction(objectOf(order)).toVariant();
}

QVariantMap OrderRulesQml::secondaryAction(const QVariantMap &order) const
{
    const auto action = orders::secondaryAction(objectOf(order));
    // A closed order has no secondary action, which QML receives as an empty map rather than null.
    return action ? action->toVariant() : QVariantMap();
}

bool OrderRulesQml::isClosed(const QVariantMap &order) const
{
    return orders::isClosed(objectOf(order));
}

QString OrderRulesQml::editRefusal(const QVariantMap &order) const
{
    // Returns the message key, not translated text; the screen translates it.
    return orders::isClosed(objectOf(order)) ? orders::kCannotEditKey : QString();
}

QString OrderRulesQml::checkoutRoute(const QString &orderId) const
{
    return orders::checkoutRoute(orderId);
}

bool OrderRulesQml::isLineCancelled(const QVariantMap &line) const
{
    return orders::isLineCancelled(objectOf(line));
}

int OrderRulesQml::submissionRound(const QVariantMap &line) const
{
    return orders::submissionRound(objectOf(line));
}

int OrderRulesQml::lastPrintedRound(const QVariantMap &order) const
{
    return orders::lastPrintedRound(objectOf(order));
}

QVariantList OrderRulesQml::roundGroups(const QVariantList &lines, bool newestFirst) const
{
    QVariantList groups;
    for (const orders::RoundGroup &group : orders::groupByRound(QJsonArray::fromVariantList(lines), newestFirst)) {
        QVariantList groupLines;
        for (const QJsonObject &line : group.lines)
            groupLines.append(line.toVariantMap());
        // An invalid time, as for lines with neither a submission nor a creation time, becomes
        // empty text instead of a formatted date.
        groups.append(QVariantMap { { QStringLiteral("round"), group.round },
            { QStringLiteral("time"), group.time.isValid() ? iso8601::format(group.time) : QString() },
            { QStringLiteral("lines"), groupLines } });
    }
    return groups;
}

QVariantList OrderRulesQml::taxLines(
    const QVariantMap &order, const QVariantList &definitions, double base, bool useStoredDetails) const
{
    const I18n *i18n = I18n::instance();
    // Without an I18n singleton the untranslated word is used for unnamed tax entries.
    const QString fallback = i18n ? i18n->t(QStringLiteral("tables.tax")) : QStringLiteral("Tax");
    QVariantList lines;
    for (const orders::TaxLine &line :
        orders::taxLines(objectOf(order), QJsonArray::fromVariantList(definitions), base, useStoredDetails)) {
        QVariantMap entry { { QStringLiteral("name"), line.name }, { QStringLiteral("label"), line.label(fallback) },
            { QStringLiteral("type"), line.type }, { QStringLiteral("amount"), line.amount } };
        // Entries without a percentage leave the key out, so QML reads `percent` as undefined.
        if (line.percent)
            entry.insert(QStringLiteral("percent"), *line.percent);
        lines.append(entry);
    }
    return lines;
}

QString OrderRulesQml::money(double amount, const QString &symbol) const
{
    if (!symbol.isEmpty())
        return orders::money(amount, symbol);
    // An empty symbol means the store's symbol from Formats, or a dollar sign when no Formats
    // instance exists.
    const Formats *formats = Formats::instance();
    return orders::money(amount, formats ? formats->getCurrencySymbol() : QStringLiteral("$"));
}

} // namespace kivo
