#pragma once

#include <QJsonValue>
#include <QString>

namespace kivo::printing {

// Records arrive as JSON from the backend with loose types (a port may be 9100 or "9100"); these
// read them the way the tickets need them.

// Text of a value: strings as they are, numbers in their shortest form, null and absent as empty.
[[nodiscard]] QString jsText(const QJsonValue &value);
// Number of a value: numbers as they are, numeric text parsed, empty text and null 0, else NaN.
[[nodiscard]] double jsNumber(const QJsonValue &value);
[[nodiscard]] QString numberText(double value);

} // namespace kivo::printing
