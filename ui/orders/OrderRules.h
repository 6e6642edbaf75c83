#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

// The rules every order screen shares: which action an order offers, when it may be edited, how its
// lines group into rounds, which tax lines it shows and how money reads.
namespace kivo::orders {

inline const QString kPending = QStringLiteral("PENDING");
inline const QString kConfirmed = QStringLiteral("CONFIRMED");
inline const QString kCompleted = QStringLiteral("COMPLETED");
inline const QString kCancelled = QStringLiteral("CANCELLED");

// The warning shown when an edit is tried on a closed order.
inline const QString kCannotEditKey = QStringLiteral("order_detail.cannot_edit");

enum class ActionKind { None, Confirm, OpenCheckout, CompleteOrder };

// A button of an order card or detail. `labelKey` is a message key; when it is empty, `label` is shown
// as it is (an unknown status). `tone` names the Theme colour: "success" (green) or "muted" (grey).
struct OrderAction
{
    QString labelKey;
    QString label;
    ActionKind kind = ActionKind::None;
    bool enabled = true;
    QString tone;

    [[nodiscard]] QVariantMap toVariant() const;
};

[[nodiscard]] QString actionName(ActionKind kind);

// Statuses are compared trimmed and upper-cased, whatever the record holds.
[[nodiscard]] QString normalisedStatus(const QJsonValue &status);
// `paid` as a script would read it: true, a non-zero number or a non-empty text.
[[nodiscard]] bool isPaid(const QJsonObject &order);

[[nodiscard]] OrderAction primaryAction(const QJsonObject &order);
// Only open orders have one: complete a paid order, else proceed to payment.
[[nodiscard]] std::optional<OrderAction> secondaryAction(const QJsonObject &order);

// COMPLETED and CANCELLED orders take no edits from a detail view.
[[nodiscard]] bool isClosed(const QJsonObject &order);
[[nodiscard]] QString checkoutRoute(const QString &orderId);

// A line counts as cancelled whatever the case of its `preparation_status`.
[[nodiscard]] bool isLineCancelled(const QJsonObject &line);
// `submission_round`; missing or non-numeric counts as 1.
[[nodiscard]] int submissionRound(const QJsonObject &line);
// `last_printed_round`; missing or non-numeric counts as 0.
[[nodiscard]] int lastPrintedRound(const QJsonObject &order);

struct RoundGroup
{
    int round = 1;
    QDateTime time; // the latest submission (or creation) among the lines; invalid when none has one
    QList<QJsonObject> lines;
};

// Lowest round first with lines in their given order; or newest round first with the newest line first.
[[nodiscard]] QList<RoundGroup> groupByRound(const QJsonArray &lines, bool newestFirst = false);

struct TaxLine
{
    QString name; // empty when the entry has none
    QString type;
    std::optional<double> percent; // PERCENTAGE entries with a numeric value
    double amount = 0;

    // "VAT (8%)"; `fallbackName` (the translated "Tax") when the entry has no name.
    [[nodiscard]] QString label(const QString &fallbackName) const;
};

// A PERCENTAGE value strictly between 0 and 1 is a fraction: 0.08 means 8 %; 1 means 1 %.
[[nodiscard]] double percentRate(double value);
[[nodiscard]] QString percentText(double percent);

// The order's stored breakdown when asked for and present; else one line per store definition when the
// base is above 0; else none. Amounts are not rounded.
[[nodiscard]] QList<TaxLine> taxLines(
    const QJsonObject &order, const QJsonArray &definitions, double base, bool useStoredDetails);

// The currency symbol directly followed by the amount with two decimals, without separators.
[[nodiscard]] QString money(double amount, const QString &symbol);

} // namespace kivo::orders
