#pragma once

#include <QString>

namespace kivo::printers {

// What a print command reports back: nothing on success, the user-facing failure text otherwise.
struct PrintOutcome {
    bool ok = true;
    QString error;

    [[nodiscard]] static PrintOutcome success() { return {}; }
    [[nodiscard]] static PrintOutcome failure(QString text) { return {false, std::move(text)}; }
};

} // namespace kivo::printers
