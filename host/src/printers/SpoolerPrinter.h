#pragma once

#include "PrintOutcome.h"

#include <QString>

#include <optional>

namespace kivo::printers {

// Every spooler job carries this document name and is sent as raw data, one page.
inline constexpr char kSpoolerDocumentName[] = "Tavisk ESC/POS Print";

// print_to_usb: one raw job to an installed printer, opened by its name exactly as given.
// Windows: the print spooler, with the system error code in failures. Linux and macOS: CUPS, with
// the IPP status code in failures.
[[nodiscard]] PrintOutcome printToSpooler(const QString &printerName, const QString &content,
                                          const std::optional<QString> &encoding);

} // namespace kivo::printers
