#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kivo::printing {

// The ESC/POS ticket texts, 48 columns. Pure functions: the printers and the dispatcher are elsewhere.
namespace escpos {
inline const QString kInit = QStringLiteral("\x1b@");
inline const QString kAlignLeft = QStringLiteral("\x1b" "a") + QChar(0);
inline const QString kAlignCentre = QStringLiteral("\x1b" "a\x01");
inline const QString kAlignRight = QStringLiteral("\x1b" "a\x02");
inline const QString kBoldOn = QStringLiteral("\x1b" "E\x01");
inline const QString kBoldOff = QStringLiteral("\x1b" "E") + QChar(0);
inline const QString kDoubleSize = QStringLiteral("\x1d!\x11");
inline const QString kNormalSize = QStringLiteral("\x1d!") + QChar(0);
inline const QString kFeed = QStringLiteral("\n\n\n");
inline const QString kCut = QStringLiteral("\x1dV") + QChar(0);
inline const QString kSeparator = QString(48, QLatin1Char('-'));
} // namespace escpos

// The short order number both tickets show.
[[nodiscard]] QString displayOrderNumber(const QString &orderNumber);

struct KitchenTicketOptions {
    std::optional<QJsonArray> groupedItems; // [{round, items}]
    std::optional<double> targetRound;
    QJsonObject printer;
};

// The kitchen ticket, or nothing when no round is left to print.
[[nodiscard]] std::optional<QString> buildKitchenTicket(const QJsonObject &order, const KitchenTicketOptions &options,
                                                        const QString &stationName, const QString &printTime);

struct ReceiptOptions {
    QJsonObject printer;
    QJsonObject merchant;
    std::optional<QString> paymentMethod;
    QString currencySymbol = QStringLiteral("$");
    std::optional<double> subtotal;
    std::optional<double> tax;
    std::optional<double> discount;
    std::optional<double> tipAmount;
};

[[nodiscard]] QString buildReceipt(const QJsonObject &order, const ReceiptOptions &options, const QString &printTime);

// Symbol followed by the amount with two decimals, no grouping.
[[nodiscard]] QString formatMoney(const QString &symbol, double amount);

} // namespace kivo::printing
