#pragma once

#include <QString>

namespace kivo::uuid {

// A random version-4 UUID in lower case, without braces.
[[nodiscard]] QString v4();

[[nodiscard]] bool isValid(const QString &text);

} // namespace kivo::uuid
