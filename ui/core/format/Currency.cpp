/*
 * Maps currency codes to display symbols, directly or from the cached merchant record's JSON text;
 * every unknown or unreadable case falls back to "$".
 */
#include "format/Currency.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace kivo::format {

QString currencySymbol(const QString &currencyCode)
{
    static const QHash<QString, QString> symbols{
        {QStringLiteral("USD"), QStringLiteral("$")},      {QStringLiteral("EUR"), QStringLiteral("\u20AC")},
        {QStringLiteral("GBP"), QStringLiteral("\u00A3")}, {QStringLiteral("CNY"), QStringLiteral("\u00A5")},
        {QStringLiteral("JPY"), QStringLiteral("\u00A5")}, {QStringLiteral("KRW"), QStringLiteral("\u20A9")},
        {QStringLiteral("HKD"), QStringLiteral("$")},      {QStringLiteral("SGD"), QStringLiteral("$")},
        {QStringLiteral("CAD"), QStringLiteral("$")},      {QStringLiteral("AUD"), QStringLiteral("$")},
    };
    // Upper-casing makes the lookup case-insensitive: "eur" gives the euro sign, while "CHF",
    // absent from the table, gives "$".
    return symbols.value(currencyCode.toUpper(), QStringLiteral("$"));
}

QString currencySymbolForMerchant(const std::optional<QString> &merchantJson)
{
    if (!merchantJson)
        return QStringLiteral("$");
    const QJsonDocument document = QJsonDocument::fromJson(merchantJson->toUtf8());
    if (!document.isObject())
        return QStringLiteral("$");
    const QJsonValue code = document.object().value(QStringLiteral("currency_code"));
    // A missing or null code means USD, while a present non-string code, such as a number, goes
    // straight to "$"; both end as "$".
    if (code.isUndefined() || code.isNull())
        return currencySymbol(QStringLiteral("USD"));
    return code.isString() ? currencySymbol(code.toString()) : QStringLiteral("$");
}

} // namespace kivo::format
