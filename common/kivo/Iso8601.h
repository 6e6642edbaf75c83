#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace kivo::iso8601 {

// Row timestamps travel as UTC text with milliseconds and a "Z": 2026-01-02T03:04:05.678Z.
[[nodiscard]] QString format(const QDateTime &instant);
[[nodiscard]] QString fromEpochMs(qint64 ms);

// Accepts what backends write: "Z" or a numeric offset, 0 to 6 fraction digits, a space instead of "T".
[[nodiscard]] std::optional<QDateTime> parse(const QString &text);
[[nodiscard]] std::optional<qint64> toEpochMs(const QString &text);

} // namespace kivo::iso8601
