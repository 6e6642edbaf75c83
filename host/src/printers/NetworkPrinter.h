#pragma once

#include "PrintOutcome.h"

#include <QString>

#include <chrono>
#include <optional>

namespace kivo::printers {

struct NetworkPrintTimings {
    std::chrono::milliseconds connectTimeout{5000};
};

// print_to_network: encodes the content and sends it over one raw TCP connection to ip:port.
// Only numeric addresses are accepted (dotted IPv4 without leading zeros, or [IPv6]); nothing is
// resolved and nothing is read back from the printer.
[[nodiscard]] PrintOutcome printToNetwork(const QString &ip, const QString &port, const QString &content,
                                          const std::optional<QString> &encoding,
                                          NetworkPrintTimings timings = {});

} // namespace kivo::printers
