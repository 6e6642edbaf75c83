#pragma once

#include <QString>

#include <optional>

namespace kivo::format {

// "$" for USD and any code without a symbol of its own; the code is upper-cased first.
[[nodiscard]] QString currencySymbol(const QString &currencyCode);
// The symbol for the cached merchant record's `currency_code` (USD when absent); "$" when the record is
// missing or unreadable.
[[nodiscard]] QString currencySymbolForMerchant(const std::optional<QString> &merchantJson);

} // namespace kivo::format
