#pragma once

#include "PrintResult.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace kivo::printing {

// Sends one finished ticket to one printer through the host: `print_to_usb` for an installed
// printer with a system name, `print_to_network` otherwise. A failed host print is a failure for
// every kind of printer; nothing else is tried.
//
// `connection` is a printer record or a record with connection_type, ip_address (or ip), port,
// usb_system_name and character_set.
[[nodiscard]] QCoro::Task<PrintResult> printRaw(QJsonObject connection, QString text);

// The installed printers for the printer editor; never fails (empty on any failure).
[[nodiscard]] QCoro::Task<QJsonArray> getSystemPrinters();

} // namespace kivo::printing
