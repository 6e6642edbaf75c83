#pragma once

#include "PrintResult.h"
#include "TicketLayouts.h"

#include <QCoroTask>
#include <QDateTime>

#include <functional>
#include <memory>

namespace kivo {
class Clock;
}

namespace kivo::printing {

// What the ticket printers read besides their arguments.
struct TicketEnvironment {
    // Wall clock for the "Time:"/"Date:" line; the system clock when null.
    std::shared_ptr<Clock> clock;
    // The legacy local keys printer_ip, printer_port and printer_name, read by the kitchen ticket as
    // last fallbacks; none when empty.
    std::function<QString(const QString &key)> legacyKey;
};

// Builds the kitchen ticket for the order's rounds and sends it with printRaw. Succeeds without
// printing when no round matches.
[[nodiscard]] QCoro::Task<PrintResult> printKitchenTicket(QJsonObject order, KitchenTicketOptions options,
                                                          TicketEnvironment environment = {});

// Builds the customer receipt and sends it with printRaw.
[[nodiscard]] QCoro::Task<PrintResult> printReceipt(QJsonObject order, ReceiptOptions options,
                                                    TicketEnvironment environment = {});

// The print time as the tickets show it: the local date and time in the locale's short format.
[[nodiscard]] QString formatPrintTime(const QDateTime &when);

} // namespace kivo::printing
