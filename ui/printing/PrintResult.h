#pragma once

#include <QString>

namespace kivo::printing {

// What a print reports to its caller: success, or the text to show.
struct PrintResult {
    bool success = true;
    QString error;

    [[nodiscard]] static PrintResult ok() { return {}; }
    [[nodiscard]] static PrintResult failure(QString text) { return {false, std::move(text)}; }
};

} // namespace kivo::printing
