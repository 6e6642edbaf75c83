#pragma once

// Shapes of the encoder tables that tablegen/EncodingTableGen.cpp writes from the index files in
// whatwg/. Every table is sorted by code point so the encoders can binary-search it.

#include <cstddef>
#include <cstdint>

namespace kivo::printers::whatwg {

enum class EncoderKind : std::uint8_t {
    Utf8,
    SingleByte,
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    Replacement, // no encoder of its own: output as UTF-8
    Utf16,       // no encoder of its own: output as UTF-8
    XUserDefined,
};

struct SingleByteEntry {
    std::uint16_t codePoint;
    std::uint8_t byte;
};

struct PointerEntry {
    std::uint32_t codePoint;
    std::uint16_t pointer;
};

struct EncodingEntry {
    const char *name;
    EncoderKind kind;
    const SingleByteEntry *singleByte; // only for EncoderKind::SingleByte
    std::size_t singleByteCount;
};

struct LabelEntry {
    const char *label; // ASCII lower case
    std::uint8_t encoding; // index into encodings
};

template <typename T>
struct Table {
    const T *data;
    std::size_t size;
    [[nodiscard]] const T *begin() const { return data; }
    [[nodiscard]] const T *end() const { return data + size; }
};

[[nodiscard]] Table<EncodingEntry> encodings();
[[nodiscard]] Table<LabelEntry> labels(); // sorted by label

// Code point -> pointer, already reduced to the pointer each encoder must use
// (first pointer; Big5 without the HKSCS range and with its six "last pointer" code points;
// Shift_JIS without pointers 8272 to 8835).
[[nodiscard]] Table<PointerEntry> gb18030Pointers();
// Rows of code point offsets; each row's `pointer` field is the row number for gb18030RangePointer().
[[nodiscard]] Table<PointerEntry> gb18030Ranges();
[[nodiscard]] std::uint32_t gb18030RangePointer(std::size_t row);
[[nodiscard]] Table<PointerEntry> big5Pointers();
[[nodiscard]] Table<PointerEntry> jis0208Pointers();
[[nodiscard]] Table<PointerEntry> shiftJisPointers();
[[nodiscard]] Table<PointerEntry> eucKrPointers();
[[nodiscard]] Table<std::uint16_t> iso2022JpKatakana(); // pointer -> code point, 63 entries

} // namespace kivo::printers::whatwg
