/*
 * Turns text into bytes for one encoding picked by label, with code points the encoding cannot
 * hold written as decimal character references. forLabel and utf8 only store an index into the
 * generated encodings() table. encode walks the UTF-16 input, joins surrogate pairs into scalar
 * values and feeds each one to a short-lived Encoder. The Encoder dispatches on the entry's kind
 * and binary-searches the sorted code point tables. Its ISO-2022-JP shift state lasts for one
 * encode call, so finish() must follow the last put().
 */
#include "TextEncoder.h"

#include "WhatwgTables.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kivo::printers {

using namespace whatwg;

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

[[nodiscard]] bool isAsciiWhitespace(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x09 || u == 0x0A || u == 0x0C || u == 0x0D || u == 0x20;
}

// Searched once and cached in a function-local static; if no entry is named "UTF-8", index 0 is
// used.
[[nodiscard]] std::size_t utf8Index()
{
    static const std::size_t index = [] {
        const auto all = encodings();
        for (std::size_t i = 0; i < all.size; ++i)
            if (std::strcmp(all.data[i].name, "UTF-8") == 0)
                return i;
        return std::size_t{0};
    }();
    return index;
}

// Requires the table sorted by code point; lower_bound gives the first entry not below codePoint,
// so anything but an exact match means the code point is unmapped.
[[nodiscard]] std::optional<std::uint32_t> lookup(Table<PointerEntry> table, char32_t codePoint)
{
    const auto *it = std::lower_bound(table.begin(), table.end(), codePoint,
                                      [](const PointerEntry &e, char32_t cp) { return e.codePoint < cp; });
    if (it == table.end() || it->codePoint != codePoint)
        return std::nullopt;
    return it->pointer;
}

// Surrogates never reach here because encode replaces them first. Example: U+20AC takes the
// three-byte branch and gives E2 82 AC.
void appendUtf8(QByteArray &out, char32_t cp)
{
    if (cp < 0x80) {
        out.append(char(cp));
    } else if (cp < 0x800) {
        out.append(char(0xC0 | (cp >> 6)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(char(0xE0 | (cp >> 12)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else {
        out.append(char(0xF0 | (cp >> 18)));
        out.append(char(0x80 | ((cp >> 12) & 0x3F)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    }
}

// Example: U+4E00 becomes "&#19968;".
void appendCharacterReference(QByteArray &out, char32_t cp)
{
    out.append("&#");
    out.append(QByteArray::number(uint(cp)));
    out.append(';');
}

void appendBytes(QByteArray &out, std::initializer_list<unsigned> bytes)
{
    for (const unsigned b : bytes)
        out.append(char(b));
}

// The gb18030 encoder's fixed two-byte mappings that keep GB18030-2005 compatibility.
[[nodiscard]] std::optional<std::uint16_t> gb18030Asymmetric(char32_t cp)
{
    struct Row {
        char32_t codePoint;
        std::uint16_t bytes;
    };
    static constexpr Row rows[] = {
        {0xE78D, 0xA6D9}, {0xE78E, 0xA6DA}, {0xE78F, 0xA6DB}, {0xE790, 0xA6DC}, {0xE791, 0xA6DD},
        {0xE792, 0xA6DE}, {0xE793, 0xA6DF}, {0xE794, 0xA6EC}, {0xE795, 0xA6ED}, {0xE796, 0xA6F3},
        {0xE81E, 0xFE59}, {0xE826, 0xFE61}, {0xE82B, 0xFE66}, {0xE82C, 0xFE67}, {0xE832, 0xFE6D},
        {0xE843, 0xFE7E}, {0xE854, 0xFE90}, {0xE864, 0xFEA0},
    };
    // A linear scan over the 18 rows; an unlisted code point returns nullopt and the caller goes
    // on to the pointer table.
    for (const Row &row : rows)
        if (row.codePoint == cp)
            return row.bytes;
    return std::nullopt;
}

[[nodiscard]] std::uint32_t gb18030RangesPointer(char32_t cp)
{
    // Handled before the table search and returned as a fixed pointer.
    if (cp == 0xE7C7)
        return 7457;
    const auto ranges = gb18030Ranges();
    const auto *it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                      [](char32_t value, const PointerEntry &e) { return value < e.codePoint; });
    // The first row is U+0080 and callers never pass ASCII, so there is always a row at or below.
    --it;
    return gb18030RangePointer(it->pointer) + (cp - it->codePoint);
}

// Each encoder handles one scalar value; false means "error", written by the caller as a reference.
class Encoder
{
public:
    // Holds references to the table entry and to the output buffer, so it must not outlive the
    // encode call that builds it.
    Encoder(const EncodingEntry &encoding, QByteArray &out) : m_encoding(encoding), m_out(out) {}

    bool put(char32_t cp)
    {
        switch (m_encoding.kind) {
        // These three kinds write UTF-8 and never report an error.
        case EncoderKind::Utf8:
        case EncoderKind::Replacement:
        case EncoderKind::Utf16:
            appendUtf8(m_out, cp);
            return true;
        case EncoderKind::SingleByte:
            return singleByte(cp);
        case EncoderKind::Gbk:
            return gb18030(cp, true);
        case EncoderKind::Gb18030:
            return gb18030(cp, false);
        case EncoderKind::Big5:
            return big5(cp);
        case EncoderKind::EucJp:
            return eucJp(cp);
        case EncoderKind::Iso2022Jp:
            return iso2022Jp(cp);
        case EncoderKind::ShiftJis:
            return shiftJis(cp);
        case EncoderKind::EucKr:
            return eucKr(cp);
        case EncoderKind::XUserDefined:
            return xUserDefined(cp);
        }
        // Reached only by a kind outside the switch; false makes the caller write a character
        // reference.
        return false;
    }

    // The code point an error is reported with (ISO-2022-JP reports U+FFFD for its escape bytes).
    [[nodiscard]] char32_t errorCodePoint(char32_t cp) const { return m_errorOverride.value_or(cp); }

    void finish()
    {
        // ISO-2022-JP output must end in ASCII state, so a trailing ESC ( B is written. Other
        // kinds need nothing here.
        if (m_encoding.kind == EncoderKind::Iso2022Jp && m_isoState != IsoState::Ascii) {
            appendBytes(m_out, {0x1B, 0x28, 0x42});
            m_isoState = IsoState::Ascii;
        }
    }

private:
    enum class IsoState { Ascii, Roman, Jis0208 };

    bool singleByte(char32_t cp)
    {
        if (cp < 0x80) {
            m_out.append(char(cp));
            return true;
        }
        const auto *begin = m_encoding.singleByte;
        const auto *end = begin + m_encoding.singleByteCount;
        const auto *it = std::lower_bound(begin, end, cp,
                                          [](const SingleByteEntry &e, char32_t v) { return e.codePoint < v; });
        if (it == end || it->codePoint != cp)
            return false;
        m_out.append(char(it->byte));
        return true;
    }

    // GBK shares this path except for two rules: U+20AC becomes the single byte 0x80, and it has
    // no four-byte form.
    bool gb18030(char32_t cp, bool isGbk)
    {
        if (cp < 0x80) {
            m_out.append(char(cp));
            return true;
        }
        if (cp == 0xE5E5)
            return false;
        if (isGbk && cp == 0x20AC) {
            m_out.append(char(0x80));
            return true;
        }
        if (const auto bytes = gb18030Asymmetric(cp)) {
            appendBytes(m_out, {unsigned(*bytes >> 8), unsigned(*bytes & 0xFF)});
            return true;
        }
        if (const auto pointer = lookup(gb18030Pointers(), cp)) {
            // 190 trail values per lead byte; the offset jumps over 0x7F. Pointer 63 gives 81 80,
            // and pointer 190 gives 82 40.
            const unsigned lead = *pointer / 190 + 0x81;
            const unsigned trail = *pointer % 190;
            const unsigned offset = trail < 0x3F ? 0x40 : 0x41;
            appendBytes(m_out, {lead, trail + offset});
            return true;
        }
        if (isGbk)
            return false;
        // The four-byte form writes the range pointer in mixed radix 10, 126, 10. Pointer 1261
        // gives byte1 0, byte2 1, then 0 and 1, so 81 31 81 31.
        std::uint32_t pointer = gb18030RangesPointer(cp);
        const unsigned byte1 = pointer / (10 * 126 * 10);
        pointer %= 10 * 126 * 10;
        const unsigned byte2 = pointer / (10 * 126);
        pointer %= 10 * 126;
        appendBytes(m_out, {byte1 + 0x81, byte2 + 0x30, pointer / 10 + 0x81, pointer % 10 + 0x30});
        return true;
    }

    bool big5(char32_t cp)
    {
        if (cp < 0x80) {
            m_out.append(char(cp));
            return true;
        }
        const auto pointer = lookup(big5Pointers(), cp);
        if (!pointer)
            return false;
        const unsigned lead = *pointer / 157 + 0x81;
        const unsigned trail = *pointer % 157;
        // 157 trail values per lead; offset 0x62 jumps over 0x7F to 0xA0, so trail 63 becomes
        // 0xA1.
        const unsigned offset = trail < 0x3F ? 0x40 : 0x62;
        appendBytes(m_out, {lead, trail + offset});
        return true;
    }

    bool eucJp(char32_t cp)
    {
        if (cp < 0x80) {
            m_out.append(char(cp));
            return true;
        }
        if (cp == 0xA5) {
            m_out.append(char(0x5C));
            return true;
        }
        if (cp == 0x203E) {
            m_out.append(char(0x7E));
            return true;
        }
        // Halfwidth katakana get the 0x8E prefix: U+FF61 gives 8E A1.
        if (cp >= 0xFF61 && cp <= 0xFF9F) {
            appendBytes(m_out, {0x8E, unsigned(cp - 0xFF61 + 0xA1)});
            return true;
        }
        if (cp == 0x2212)
            cp = 0xFF0D;
        const auto pointer = lookup(jis0208Pointers(), cp);
        if (!pointer)
            return false;
        // 94 cells per row, both bytes offset by 0xA1; pointer 95 gives A2 A2.
        appendBytes(m_out, {*pointer / 94 + 0xA1, *pointer % 94 + 0xA1});
        return true;
    }

    // Written as a loop in place of the standard's "restore the code point to the queue".
    bool iso2022Jp(char32_t cp)
    {
        // m_errorOverride is cleared on each call, but m_isoState carries over between calls. Each
        // state switch writes its escape and loops to retry the same code point in the new state.
        m_errorOverride.reset();
        for (;;) {
            // In Jis0208 state these control codes fall through to the switch back to ASCII, so
            // the error is then reported on the next pass.
            if (m_isoState != IsoState::Jis0208 && (cp == 0x0E || cp == 0x0F || cp == 0x1B)) {
                m_errorOverride = kReplacementCharacter;
                return false;
            }
            if (m_isoState == IsoState::Ascii && cp < 0x80) {
                m_out.append(char(cp));
                return true;
            }
            if (m_isoState == IsoState::Roman
                && ((cp < 0x80 && cp != 0x5C && cp != 0x7E) || cp == 0xA5 || cp == 0x203E)) {
                m_out.append(char(cp == 0xA5 ? 0x5C : cp == 0x203E ? 0x7E : cp));
                return true;
            }
            // Example: 'A' after a kanji writes ESC ( B, switches to Ascii, and the next pass
            // writes 'A'.
            if (cp < 0x80) {
                appendBytes(m_out, {0x1B, 0x28, 0x42});
                m_isoState = IsoState::Ascii;
                continue;
            }
            if (cp == 0xA5 || cp == 0x203E) {
                appendBytes(m_out, {0x1B, 0x28, 0x4A});
                m_isoState = IsoState::Roman;
                continue;
            }
            char32_t mapped = cp == 0x2212 ? char32_t(0xFF0D) : cp;
            // Halfwidth katakana (63 code points) are mapped to their fullwidth forms before the
            // JIS X 0208 lookup.
            if (mapped >= 0xFF61 && mapped <= 0xFF9F)
                mapped = iso2022JpKatakana().data[mapped - 0xFF61];
            const auto pointer = lookup(jis0208Pointers(), mapped);
            if (!pointer) {
                // An unmappable code point first returns to ASCII, so the character reference the
                // caller writes is read as ASCII text.
                if (m_isoState == IsoState::Jis0208) {
                    appendBytes(m_out, {0x1B, 0x28, 0x42});
                    m_isoState = IsoState::Ascii;
                    continue;
                }
                return false;
            }
            if (m_isoState != IsoState::Jis0208) {
                appendBytes(m_out, {0x1B, 0x24, 0x42});
                m_isoState = IsoState::Jis0208;
                continue;
            }
            // Same 94-cell arithmetic as EUC-JP, offset by 0x21 instead of 0xA1.
            appendBytes(m_out, {*pointer / 94 + 0x21, *pointer % 94 + 0x21});
            return true;
        }
    }

    bool shiftJis(char32_t cp)
    {
        // Uses <= here, so U+0080 is written as the single byte 0x80.
        if (cp <= 0x80) {
            m_out.append(char(cp));
            return true;
        }
        if (cp == 0xA5) {
            m_out.append(char(0x5C));
            return true;
        }
        if (cp == 0x203E) {
            m_out.append(char(0x7E));
            return true;
        }
        if (cp >= 0xFF61 && cp <= 0xFF9F) {
            m_out.append(char(cp - 0xFF61 + 0xA1));
            return true;
        }
        if (cp == 0x2212)
            cp = 0xFF0D;
        const auto pointer = lookup(shiftJisPointers(), cp);
        if (!pointer)
            return false;
        // 188 trail values per lead. Lead offset 0xC1 from row 0x1F onward jumps over the
        // single-byte katakana range; pointer 5828 (188 × 0x1F) gives E0 40.
        const unsigned lead = *pointer / 188;
        const unsigned leadOffset = lead < 0x1F ? 0x81 : 0xC1;
        const unsigned trail = *pointer % 188;
        const unsigned offset = trail < 0x3F ? 0x40 : 0x41;
        appendBytes(m_out, {lead + leadOffset, trail + offset});
        return true;
    }

    bool eucKr(char32_t cp)
    {
        if (cp < 0x80) {
            m_out.append(char(cp));
            return true;
        }
        const auto pointer = lookup(eucKrPointers(), cp);
        if (!pointer)
            return false;
        // 190 trail values per lead, both offsets fixed; pointer 0 gives 81 41.
        appendBytes(m_out, {*pointer / 190 + 0x81, *pointer % 190 + 0x41});
        return true;
    }

    bool xUserDefined(char32_t cp)
    {
        if (cp < 0x80) {
            m_out.append(char(cp));
            return true;
        }
        // The private-use block U+F780..U+F7FF maps back to bytes 0x80..0xFF; U+F7A0 gives 0xA0.
        if (cp >= 0xF780 && cp <= 0xF7FF) {
            m_out.append(char(cp - 0xF780 + 0x80));
            return true;
        }
        return false;
    }

    const EncodingEntry &m_encoding;
    QByteArray &m_out;
    // Lives only for one Encoder, so every encode call starts in ASCII state.
    IsoState m_isoState = IsoState::Ascii;
    // Set only by iso2022Jp, so that escape-byte errors are reported as U+FFFD.
    std::optional<char32_t> m_errorOverride;
};

} // namespace

TextEncoder TextEncoder::forLabel(QStringView label)
{
    qsizetype begin = 0;
    qsizetype end = label.size();
    // Only the five ASCII whitespace characters are trimmed, at both ends; " Latin1\n" becomes the
    // key "latin1".
    while (begin < end && isAsciiWhitespace(label[begin]))
        ++begin;
    while (end > begin && isAsciiWhitespace(label[end - 1]))
        --end;
    QByteArray key;
    key.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i) {
        const char16_t u = label[i].unicode();
        if (u >= 0x80)
            return utf8(); // every label is ASCII
        key.append(char(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u));
    }
    const auto all = labels();
    // Works because the generator sorts labels as byte strings, the same order strcmp gives here.
    const auto *it = std::lower_bound(all.begin(), all.end(), key,
                                      [](const LabelEntry &e, const QByteArray &k) { return std::strcmp(e.label, k.constData()) < 0; });
    // lower_bound returns the first label not below the key, so an exact comparison is still
    // needed.
    if (it == all.end() || key != it->label)
        return utf8();
    // The kind is checked after the lookup, so these labels are recognized but still give UTF-8.
    const EncoderKind kind = encodings().data[it->encoding].kind;
    if (kind == EncoderKind::Replacement || kind == EncoderKind::Utf16)
        return utf8();
    return TextEncoder(it->encoding);
}

TextEncoder TextEncoder::utf8()
{
    return TextEncoder(utf8Index());
}

QString TextEncoder::name() const
{
    return QString::fromLatin1(encodings().data[m_encoding].name);
}

QByteArray TextEncoder::encode(QStringView text) const
{
    // The 1.25× reserve is only a first size; QByteArray grows when multi-byte output or
    // references exceed it.
    const EncodingEntry &encoding = encodings().data[m_encoding];
    QByteArray out;
    out.reserve(text.size() + text.size() / 4);
    Encoder encoder(encoding, out);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t cp = text[i].unicode();
        // A valid pair such as D83D DE00 becomes the single code point U+1F600, and i skips the
        // low half.
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(cp)) {
            // The U+FFFD then goes through put like any other code point.
            cp = kReplacementCharacter; // text is made scalar values first
        }
        // A failed put may already have written escape bytes, and the reference follows them.
        if (!encoder.put(cp))
            appendCharacterReference(out, encoder.errorCodePoint(cp));
    }
    encoder.finish();
    return out;
}

} // namespace kivo::printers
