/*
 * Turns raw order JSON into what the orders screen shows. The normalised status decides the
 * primary and secondary actions, each a label key, action kind, enabled flag and tone; payment is
 * read loosely from several value types. Order lines are grouped by submission round with each
 * round's latest time, tax lines come either from stored tax_details or from definitions applied
 * to a base amount, and money is formatted with two decimals. numberOf and textOf let fields be
 * either numbers or text.
 */
#include "OrderRules.h"

#include <QMap>
#include <algorithm>
#include <cmath>
#include <kivo/Iso8601.h>

namespace kivo::orders {
namespace {

const QString kSuccessTone = QStringLiteral("success");
const QString kMutedTone = QStringLiteral("muted");

// Numbers and numeric text alike; nothing for anything else.
std::optional<double> numberOf(const QJsonValue &value)
{
    // NaN and infinities give nothing.
    if (value.isDouble())
        return std::isfinite(value.toDouble()) ? std::optional<double>(value.toDouble()) : std::nullopt;
    if (value.isString()) {
        bool ok = false;
        const double number = value.toString().trimmed().toDouble(&ok);
        if (ok && std::isfinite(number))
            return number;
    }
    return std::nullopt;
}

QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    // 15 significant digits give 3 as "3" and 12.5 as "12.5", so a numeric status compares as
    // plain text.
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 15);
    return {};
}

QDateTime lineTime(const QJsonObject &line)
{
    // submitted_at wins over created_at; if neither parses the result is an invalid QDateTime.
    for (const QString &field : { QStringLiteral("submitted_at"), QStringLiteral("created_at") }) {
        if (const auto parsed = iso8601::parse(line.value(field).toString()))
            return *parsed;
    }
    return {};
}

bool later(const QDateTime &a, const QDateTime &b)
{
    // An invalid time is never later, and any valid time is later than an invalid one, so timeless
    // lines sort last.
    if (!a.isValid())
        return false;
    return !b.isValid() || a > b;
}

OrderAction action(QString key, ActionKind kind, bool enabled, const QString &tone)
{
    // The label is left empty; only the key is set.
    return OrderAction { std::move(key), {}, kind, enabled, tone };
}

} // namespace

QVariantMap OrderAction::toVariant() const
{
    return QVariantMap { { QStringLiteral("labelKey"), labelKey }, { QStringLiteral("label"), label },
        { QStringLiteral("action"), actionName(kind) }, { QStringLiteral("enabled"), enabled },
        { QStringLiteral("tone"), tone } };
}

QString actionName(ActionKind kind)
{
    switch (kind) {
    case ActionKind::Confirm:
        return QStringLiteral("confirm");
    case ActionKind::OpenCheckout:
        return QStringLiteral("checkout");
    case ActionKind::CompleteOrder:
        return QStringLiteral("complete");
    case ActionKind::None:
        break;
    }
    // None, and any value outside the listed cases, give "none".
    return QStringLiteral("none");
}

QString normalisedStatus(const QJsonValue &status)
{
    return textOf(status).trimmed().toUpper();
}

bool isPaid(const QJsonObject &order)
{
    const QJsonValue paid = order.value(QStringLiteral("paid"));
    switch (paid.type()) {
    case QJsonValue::Bool:
        return paid.toBool();
    case QJsonValue::Double:
        // Any non-zero number counts, e.g. 1 or -1; 0 and NaN do not.
        return paid.toDouble() != 0 && !std::isnan(paid.toDouble());
    case QJsonValue::String:
        // Any non-empty string counts as paid, including "false".
        return !paid.toString().isEmpty();
    case QJsonValue::Array:
    case QJsonValue::Object:
        return true;
    default:
        return false;
    }
}

OrderAction primaryAction(const QJsonObject &order)
{
    const QString status = normalisedStatus(order.value(QStringLiteral("status")));
    if (status == kCancelled)
        return action(QStringLiteral("orders.status_cancelled"), ActionKind::None, false, kMutedTone);
    if (status == kCompleted) {
        if (isPaid(order))
            return action(QStringLiteral("orders.status_completed"), ActionKind::None, false, kMutedTone);
        return action(QStringLiteral("orders.action_pay"), ActionKind::OpenCheckout, true, kSuccessTone);
    }
    if (status == kConfirmed)
        return action(QStringLiteral("orders.action_complete_pay"), ActionKind::OpenCheckout, true, kSuccessTone);
    if (status == kPending)
        return action(QStringLiteral("orders.action_confirm"), ActionKind::Confirm, true, kSuccessTone);
    // An unrecognised status is shown as its own text with no label key and no action; an empty
    // one shows an em dash.
    return OrderAction { {}, status.isEmpty() ? QStringLiteral("\u2014") : status, ActionKind::None, true,
        kSuccessTone };
}

std::optional<OrderAction> secondaryAction(const QJsonObject &order)
{
    // Completed and cancelled orders get no second action.
    if (isClosed(order))
        return std::nullopt;
    if (isPaid(order))
        return action(QStringLiteral("orders.action_complete_order"), ActionKind::CompleteOrder, true, kSuccessTone);
    return action(QStringLiteral("orders.action_proceed_payment"), ActionKind::OpenCheckout, true, kSuccessTone);
}

bool isClosed(const QJsonObject &order)
{
    const QString status = normalisedStatus(order.value(QStringLiteral("status")));
    return status == kCompleted || status == kCancelled;
}

QString checkoutRoute(const QString &orderId)
{
    return QStringLiteral("/checkout/") + orderId;
}

bool isLineCancelled(const QJsonObject &line)
{
    return normalisedStatus(line.value(QStringLiteral("preparation_status"))) == kCancelled;
}

int submissionRound(const QJsonObject &line)
{
    const auto round = numberOf(line.value(QStringLiteral("submission_round")));
    // Missing or non-numeric rounds count as 1; 2.7 truncates to 2.
    return round ? int(*round) : 1;
}

int lastPrintedRound(const QJsonObject &order)
{
    const auto round = numberOf(order.value(QStringLiteral("last_printed_round")));
    return round ? int(*round) : 0;
}

QList<RoundGroup> groupByRound(const QJsonArray &lines, bool newestFirst)
{
    // QMap keeps rounds in ascending order, so values() lists round 1 first.
    QMap<int, RoundGroup> groups;
    for (const QJsonValue &value : lines) {
        const QJsonObject line = value.toObject();
        const int round = submissionRound(line);
        RoundGroup &group = groups[round];
        group.round = round;
        group.lines.append(line);
        const QDateTime time = lineTime(line);
        // Each round keeps the latest valid time of its lines.
        if (later(time, group.time))
            group.time = time;
    }
    QList<RoundGroup> ordered = groups.values();
    if (!newestFirst)
        return ordered;
    // Newest first reverses the rounds and sorts each round's lines latest first; otherwise lines
    // keep input order.
    std::reverse(ordered.begin(), ordered.end());
    for (RoundGroup &group : ordered) {
        std::stable_sort(group.lines.begin(), group.lines.end(),
            [](const QJsonObject &a, const QJsonObject &b) { return later(lineTime(a), lineTime(b)); });
    }
    return ordered;
}

QString TaxLine::label(const QString &fallbackName) const
{
    QString text = name.isEmpty() ? fallbackName : name;
    // For example name "VAT" with percent 7 gives "VAT (7%)".
    if (percent)
        text += QStringLiteral(" (") + percentText(*percent) + QStringLiteral("%)");
    return text;
}

double percentRate(double value)
{
    // Values strictly between 0 and 1 are read as fractions: 0.07 becomes 7, while 7 and 1 stay as
    // they are.
    return value > 0 && value < 1 ? value * 100 : value;
}

QString percentText(double percent)
{
    // Twelve significant digits hide the binary noise of 0.07 * 100 and keep 8.25 as it is.
    return QString::number(percent, 'g', 12);
}

QList<TaxLine> taxLines(const QJsonObject &order, const QJsonArray &definitions, double base, bool useStoredDetails)
{
    QList<TaxLine> lines;
    const QJsonArray stored = order.value(QStringLiteral("tax_details")).toArray();
    // Stored details are used only when asked for and present; otherwise the definitions are
    // applied to base.
    const bool fromStored = useStoredDetails && !stored.isEmpty();
    // Without definitions, or with a base that is not positive (NaN included), no lines are made.
    if (!fromStored && (definitions.isEmpty() || !(base > 0)))
        return lines;
    for (const QJsonValue &value : fromStored ? stored : definitions) {
        const QJsonObject entry = value.toObject();
        TaxLine line;
        line.name = textOf(entry.value(QStringLiteral("name")));
        line.type = textOf(entry.value(QStringLiteral("type"))).trimmed().toUpper();
        const auto number = numberOf(entry.value(QStringLiteral("value")));
        const bool percentage = line.type == QLatin1String("PERCENTAGE");
        if (percentage && number)
            line.percent = percentRate(*number);
        // A stored amount is taken as is, 0 when missing.
        if (fromStored)
            line.amount = numberOf(entry.value(QStringLiteral("amount"))).value_or(0);
        else if (percentage)
            line.amount = base * line.percent.value_or(0) / 100;
        else
            line.amount = number.value_or(0);
        lines.append(line);
    }
    return lines;
}

QString money(double amount, const QString &symbol)
{
    // NaN and infinities print as 0.00 after the symbol.
    if (!std::isfinite(amount))
        amount = 0;
    return symbol + QString::number(amount, 'f', 2);
}

} // namespace kivo::orders
