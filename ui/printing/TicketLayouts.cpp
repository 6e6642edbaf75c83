/*
 * Builds ESC/POS ticket text from order records. buildKitchenTicket groups the order's lines into
 * rounds and prints round headers, items, modifiers and notes. buildReceipt prints the store
 * header, the priced lines and the totals block. Both read fields through jsText and jsNumber,
 * skip cancelled lines, use displayOrderNumber for the order number and end with a feed and a cut.
 */
#include "TicketLayouts.h"

#include "JsValues.h"

#include <QMap>

#include <cmath>

namespace kivo::printing {

using namespace escpos;

namespace {

[[nodiscard]] bool isCancelled(const QJsonObject &line)
{
    // Case-insensitive: 'cancelled' and 'CANCELLED' both match; a missing status reads as empty
    // text and does not.
    return jsText(line.value(QStringLiteral("preparation_status"))).toUpper() == QStringLiteral("CANCELLED");
}

[[nodiscard]] QString modifierLines(const QJsonObject &line)
{
    QString text;
    for (const QJsonValue &modifier : line.value(QStringLiteral("selected_modifiers")).toArray())
        text += QStringLiteral("  + ") + jsText(modifier.toObject().value(QStringLiteral("name"))) + QLatin1Char('\n');
    return text;
}

// Round number of a line: missing, zero, empty or not a number count as round 1.
[[nodiscard]] double roundOf(const QJsonValue &value)
{
    const double round = jsNumber(value);
    // A missing field (NaN), null (0) or the text 'x' (NaN) all give round 1; '2' gives round 2.
    return (std::isnan(round) || round == 0) ? 1 : round;
}

} // namespace

QString displayOrderNumber(const QString &orderNumber)
{
    const QStringList parts = orderNumber.split(QLatin1Char('-'));
    // 'A-B-0042' shows as 0042; with fewer than three parts, or a last part of 8 or more
    // characters, the last 8 characters are shown upper-cased.
    if (parts.size() >= 3 && parts.last().size() < 8)
        return parts.last();
    return orderNumber.right(8).toUpper();
}

QString formatMoney(const QString &symbol, double amount)
{
    if (std::isnan(amount))
        return symbol + QStringLiteral("NaN");
    // -0.0 compares equal to 0, so this swaps it for +0.0 before formatting.
    if (amount == 0)
        amount = 0; // no "-0.00"
    return symbol + QString::number(amount, 'f', 2);
}

std::optional<QString> buildKitchenTicket(const QJsonObject &order, const KitchenTicketOptions &options,
                                          const QString &stationName, const QString &printTime)
{
    // QMap keeps its keys sorted ascending, so the ticket prints the lowest round first.
    QMap<double, QJsonArray> rounds;
    if (options.groupedItems) {
        // Caller-given groups are used as they are; a repeated round number keeps only the last
        // group's items.
        for (const QJsonValue &group : *options.groupedItems)
            rounds.insert(jsNumber(group.toObject().value(QStringLiteral("round"))),
                          group.toObject().value(QStringLiteral("items")).toArray());
    } else {
        for (const QJsonValue &line : order.value(QStringLiteral("order_items")).toArray()) {
            // operator[] creates the round's array on first use, and lines keep their given order
            // within a round.
            QJsonArray &round = rounds[roundOf(line.toObject().value(QStringLiteral("submission_round")))];
            round.append(line);
        }
    }
    if (options.targetRound) {
        // Only the target round survives; when it is absent, the map ends empty and no ticket is
        // built.
        const QJsonArray kept = rounds.value(*options.targetRound);
        const bool present = rounds.contains(*options.targetRound);
        rounds.clear();
        if (present)
            rounds.insert(*options.targetRound, kept);
    }
    // Nothing to print, such as an order without lines or a missing target round, gives no ticket.
    if (rounds.isEmpty())
        return std::nullopt;

    QString text = kInit;
    text += kAlignCentre + kDoubleSize + kBoldOn + QStringLiteral("TABLE # ") + jsText(order.value(QStringLiteral("table_number")))
        + QLatin1Char('\n') + kNormalSize + kBoldOff;
    text += QStringLiteral("Printer: ") + stationName + QLatin1Char('\n');
    text += QStringLiteral("Order: #") + displayOrderNumber(jsText(order.value(QStringLiteral("order_number")))) + QLatin1Char('\n');
    text += QStringLiteral("Time: ") + printTime + QLatin1Char('\n');
    text += kSeparator + QLatin1Char('\n') + QLatin1Char('\n');

    for (auto it = rounds.cbegin(); it != rounds.cend(); ++it) {
        // Round keys print through numberText, so round 2.0 reads 2.
        text += kAlignLeft + kBoldOn + QStringLiteral("[ ROUND ") + numberText(it.key()) + QStringLiteral(" ]\n") + kBoldOff;
        for (const QJsonValue &value : it.value()) {
            const QJsonObject line = value.toObject();
            // Cancelled lines are dropped, but their round header is still printed.
            if (isCancelled(line))
                continue;
            text += jsText(line.value(QStringLiteral("quantity"))) + QStringLiteral(" x ")
                + jsText(line.value(QStringLiteral("item_name"))) + QLatin1Char('\n');
            text += modifierLines(line);
            const QString note = jsText(line.value(QStringLiteral("special_instructions")));
            if (!note.isEmpty())
                text += kBoldOn + QStringLiteral("  NOTE: ") + note + QLatin1Char('\n') + kBoldOff;
        }
        text += QLatin1Char('\n');
    }
    text += kSeparator + QLatin1Char('\n');
    text += kFeed + kCut;
    return text;
}

QString buildReceipt(const QJsonObject &order, const ReceiptOptions &options, const QString &printTime)
{
    const QJsonObject &store = options.merchant;
    // Every amount on the receipt uses the caller's currency symbol.
    const auto money = [&](double amount) { return formatMoney(options.currencySymbol, amount); };

    QString text = kInit;
    text += kAlignCentre + kDoubleSize + kBoldOn + jsText(store.value(QStringLiteral("name"))) + QLatin1Char('\n')
        + kNormalSize + kBoldOff;
    const QString address = jsText(store.value(QStringLiteral("address")));
    if (!address.isEmpty())
        text += address + QLatin1Char('\n');
    const QString phone = jsText(store.value(QStringLiteral("phone")));
    if (!phone.isEmpty())
        text += QStringLiteral("Tel: ") + phone + QLatin1Char('\n');
    text += kSeparator + QLatin1Char('\n');
    text += kAlignCentre + kBoldOn + QStringLiteral("OFFICIAL RECEIPT\n") + kBoldOff;
    text += kAlignLeft + QStringLiteral("Table: ") + jsText(order.value(QStringLiteral("table_number"))) + QLatin1Char('\n');
    text += QStringLiteral("Order: #") + displayOrderNumber(jsText(order.value(QStringLiteral("order_number")))) + QLatin1Char('\n');
    text += QStringLiteral("Date: ") + printTime + QLatin1Char('\n');
    text += kSeparator + QLatin1Char('\n') + QLatin1Char('\n');

    for (const QJsonValue &value : order.value(QStringLiteral("order_items")).toArray()) {
        const QJsonObject line = value.toObject();
        if (isCancelled(line))
            continue;
        text += kAlignLeft + kBoldOn + jsText(line.value(QStringLiteral("item_name"))) + kBoldOff + QLatin1Char('\n');
        // Quantity and line total are right-aligned; alignment returns to left afterwards for
        // modifiers and notes.
        text += kAlignRight + jsText(line.value(QStringLiteral("quantity"))) + QStringLiteral(" x ")
            + money(jsNumber(line.value(QStringLiteral("line_total")))) + QLatin1Char('\n') + kAlignLeft;
        text += modifierLines(line);
        const QString note = jsText(line.value(QStringLiteral("special_instructions")));
        if (!note.isEmpty())
            text += QStringLiteral("  Note: ") + note + QLatin1Char('\n');
    }
    text += QLatin1Char('\n') + kSeparator + QLatin1Char('\n');

    text += kAlignRight;
    // A given subtotal wins; otherwise total_amount is the base for both the subtotal line and the
    // percentage taxes.
    const double base = options.subtotal ? *options.subtotal : jsNumber(order.value(QStringLiteral("total_amount")));
    text += QStringLiteral("Subtotal: ") + money(base) + QLatin1Char('\n');
    if (options.discount && *options.discount > 0)
        text += QStringLiteral("Discount: -") + money(*options.discount) + QLatin1Char('\n');

    const QJsonArray taxes = store.value(QStringLiteral("taxes")).toArray();
    if (!taxes.isEmpty()) {
        for (const QJsonValue &value : taxes) {
            const QJsonObject tax = value.toObject();
            // Only the exact upper-case type counts as a percentage; any other type prints its
            // value as a fixed amount.
            const bool percentage = jsText(tax.value(QStringLiteral("type"))) == QStringLiteral("PERCENTAGE");
            double number = jsNumber(tax.value(QStringLiteral("value")));
            if (std::isnan(number))
                number = 0;
            double amount = number;
            if (percentage) {
                // With base 200 and value 0.08: rate 8, amount 16.00; with value 10: rate 10,
                // amount 20.00.
                const double rate = (number > 0 && number < 1) ? number * 100 : number; // 0.08 means 8 %
                amount = base * rate / 100;
            }
            QString label = jsText(tax.value(QStringLiteral("name")));
            if (label.isEmpty())
                label = QStringLiteral("Tax");
            if (percentage)
                label += QStringLiteral(" (") + jsText(tax.value(QStringLiteral("value"))) + QStringLiteral("%)");
            text += label + QStringLiteral(": ") + money(amount) + QLatin1Char('\n');
        }
    } else if (options.tax && *options.tax > 0) {
        // Reached only when the store defines no taxes; the caller's single tax amount prints when
        // above 0.
        text += QStringLiteral("Tax: ") + money(*options.tax) + QLatin1Char('\n');
    }
    if (options.tipAmount && *options.tipAmount > 0)
        text += QStringLiteral("Tip: ") + money(*options.tipAmount) + QLatin1Char('\n');
    // TOTAL always comes from the order's total_amount, not from the lines or the amounts above.
    text += kBoldOn + QStringLiteral("TOTAL: ") + money(jsNumber(order.value(QStringLiteral("total_amount")))) + QLatin1Char('\n') + kBoldOff;
    if (options.paymentMethod && !options.paymentMethod->isEmpty())
        text += QLatin1Char('\n') + QStringLiteral("Paid via: ") + *options.paymentMethod + QLatin1Char('\n');
    text += QLatin1Char('\n') + kAlignCentre + QStringLiteral("Thank you for your visit!\n") + QStringLiteral("Please come again.\n");
    text += kFeed + kCut;
    return text;
}

} // namespace kivo::printing
