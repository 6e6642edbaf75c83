#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstddef>

namespace kivo::printers {

// Encodes ticket text into a printer's character set the way the WHATWG Encoding Standard's
// "encode" does: a code point the encoding cannot represent becomes "&#<decimal>;".
class TextEncoder
{
public:
    // Label lookup as "get an encoding", then "get an output encoding": ASCII whitespace trimmed,
    // ASCII case-insensitive; an unknown or empty label, "replacement" and UTF-16 give UTF-8.
    [[nodiscard]] static TextEncoder forLabel(QStringView label);
    [[nodiscard]] static TextEncoder utf8();

    // The standard's name of the encoding used for output ("UTF-8", "windows-1252", "GBK", ...).
    [[nodiscard]] QString name() const;
    [[nodiscard]] QByteArray encode(QStringView text) const;

private:
    explicit TextEncoder(std::size_t encoding) : m_encoding(encoding) {}
    std::size_t m_encoding;
};

} // namespace kivo::printers
