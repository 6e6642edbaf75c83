/*
 * Turns the raw bytes of one ESC/POS job into lines of styled text runs and cut marks, and paints
 * those lines onto a white image. Parser walks the bytes once. Printable bytes pile up undecoded
 * until a newline, a command or an unhandled control byte makes flushText decode them into a Run
 * carrying the current style. endLine then closes the current Line. Bold, size and alignment
 * persist across lines until a command changes them or ESC @ resets them, while the transcript
 * grows alongside the lines. render measures each line with fonts scaled by its runs and places it
 * within a 48-column width.
 */
#include "EscPosPaper.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <QStringDecoder>

namespace {

constexpr char kEsc = 0x1B;
constexpr char kGs = 0x1D;
// Pixel size of one height unit; a double-height run uses 40 px.
constexpr int kFontPixels = 20;
constexpr int kMargin = 16;

QString hexBytes(const QByteArray &bytes)
{
    // For example, the bytes 1B 74 become "[1B 74]".
    return QLatin1Char('[') + QString::fromLatin1(bytes.toHex(' ').toUpper()) + QLatin1Char(']');
}

class Parser
{
public:
    // The label is passed to QStringDecoder as Latin-1. A label it does not know leaves the
    // decoder invalid, and parsing falls back to UTF-8.
    explicit Parser(const QString &encoding)
        : m_decoder(encoding.toLatin1().constData())
    {
        if (!m_decoder.isValid())
            m_decoder = QStringDecoder(QStringDecoder::Utf8);
    }

    void run(const QByteArray &bytes)
    {
        qsizetype i = 0;
        // Returns -1 past the end, so command can tell when a parameter byte is missing.
        const auto at = [&](qsizetype k) -> int { return k < bytes.size() ? int(uchar(bytes[k])) : -1; };
        while (i < bytes.size()) {
            const char c = bytes[i];
            if (c == '\n') {
                endLine();
                m_transcript += QLatin1Char('\n');
                ++i;
            } else if (c == '\r') {
                // Carriage returns are dropped, so "\r\n" ends a line only once.
                ++i;
            } else if (c == kEsc || c == kGs) {
                i += command(bytes, i, at);
            } else if (uchar(c) < 0x20 || c == 0x7F) {
                unknown(bytes.mid(i, 1));
                ++i;
            } else {
                // Bytes are kept raw until a flush, so a multi-byte character is decoded from all
                // of its bytes.
                m_text.append(c);
                ++i;
            }
        }
        flushText();
        // Only a partial line with runs is kept, so a job ending in "\n" gains no extra empty
        // line.
        if (!m_line.runs.isEmpty())
            endLine();
    }

    EscPosPaper::Line m_line;
    QList<EscPosPaper::Line> m_lines;
    QString m_transcript;

private:
    // Returns how many bytes the command took. ESC @ needs no parameter. Every other command needs
    // a third byte; if it is missing, the rest of the job is shown as hex and consumed.
    template <typename At>
    qsizetype command(const QByteArray &bytes, qsizetype i, const At &at)
    {
        const int kind = at(i + 1);
        const int n = at(i + 2);
        const bool esc = bytes[i] == kEsc;
        if (esc && kind == '@') {
            flushText();
            m_align = EscPosPaper::Align::Left;
            m_bold = false;
            m_width = m_height = 1;
            m_transcript += QStringLiteral("[INIT]");
            return 2;
        }
        if (n < 0) {
            unknown(bytes.mid(i));
            return bytes.size() - i;
        }
        if (esc && kind == 'a') {
            flushText();
            // Both binary and ASCII digits are accepted: 0x01 and 0x31 both give 1, which means
            // centre. Any value other than 1 or 2 gives left.
            const int value = n >= '0' ? n - '0' : n;
            m_align = value == 1 ? EscPosPaper::Align::Centre
                    : value == 2 ? EscPosPaper::Align::Right
                                 : EscPosPaper::Align::Left;
            m_transcript += value == 1 ? QStringLiteral("[ALIGN CENTRE]")
                          : value == 2 ? QStringLiteral("[ALIGN RIGHT]")
                                       : QStringLiteral("[ALIGN LEFT]");
            return 3;
        }
        if (esc && kind == 'E') {
            flushText();
            // Only the lowest bit counts, so 0x01 and 0x03 both turn bold on.
            m_bold = (n & 1) != 0;
            m_transcript += m_bold ? QStringLiteral("[BOLD ON]") : QStringLiteral("[BOLD OFF]");
            return 3;
        }
        if (esc && kind == '!') {
            flushText();
            // Bit 3 sets bold, bit 4 double height and bit 5 double width. For example, 0x38 gives
            // bold at 2x2, and the transcript shows "[MODE 38]".
            m_bold = (n & 0x08) != 0;
            m_height = (n & 0x10) ? 2 : 1;
            m_width = (n & 0x20) ? 2 : 1;
            m_transcript += QStringLiteral("[MODE %1]").arg(n, 2, 16, QLatin1Char('0'));
            return 3;
        }
        if (esc && kind == 'd') {
            flushText();
            m_transcript += QStringLiteral("[FEED %1]").arg(n);
            // Each fed line is an empty Line, which endLine gives the current height.
            for (int k = 0; k < n; ++k)
                endLine();
            return 3;
        }
        if (!esc && kind == '!') {
            flushText();
            // The high nibble is width minus one and the low nibble is height minus one. So 0x11
            // gives 2x2 and 0x00 gives 1x1, with 8 as the largest factor.
            m_width = ((n >> 4) & 7) + 1;
            m_height = (n & 7) + 1;
            m_transcript += QStringLiteral("[SIZE %1x%2]").arg(m_width).arg(m_height);
            return 3;
        }
        if (!esc && kind == 'V') {
            flushText();
            if (!m_line.runs.isEmpty())
                endLine();
            // Cut values 65 and 66 take one more byte, hence the length of 4. A non-empty line is
            // closed first, so the cut mark follows its text.
            const bool partial = n == 1 || n == '1' || n == 66;
            m_transcript += partial ? QStringLiteral("[PARTIAL CUT]") : QStringLiteral("[CUT]");
            EscPosPaper::Line cut;
            cut.cut = true;
            m_lines.append(cut);
            return (n == 65 || n == 66) ? 4 : 3;
        }
        // Only the two command bytes are consumed here, so the parameter byte is then read as
        // ordinary data. For example, "1b7410" becomes "[1B 74][10]".
        unknown(bytes.mid(i, 2));
        return 2;
    }

    void unknown(const QByteArray &bytes)
    {
        // Flushing first keeps pending text ahead of the hex run, in both the line and the
        // transcript.
        flushText();
        EscPosPaper::Run run;
        run.text = hexBytes(bytes);
        run.command = true;
        append(run);
        m_transcript += run.text;
    }

    void flushText()
    {
        if (m_text.isEmpty())
            return;
        EscPosPaper::Run run;
        run.text = m_decoder.decode(m_text);
        run.bold = m_bold;
        run.width = m_width;
        run.height = m_height;
        m_text.clear();
        m_transcript += run.text;
        append(run);
    }

    void append(const EscPosPaper::Run &run)
    {
        if (m_line.runs.isEmpty())
            m_line.align = m_align; // a printer takes the alignment at the start of a line
        m_line.runs.append(run);
    }

    void endLine()
    {
        flushText();
        // A line without runs (a blank line or a feed) takes the current height. Otherwise the
        // line takes its tallest run, starting from 1; runs of height 1 and 2 give a line of
        // height 2.
        int height = m_line.runs.isEmpty() ? m_height : 1;
        for (const auto &run : std::as_const(m_line.runs))
            height = std::max(height, run.height);
        m_line.height = height;
        // Empty lines never went through append, so their alignment is taken here instead.
        if (m_line.runs.isEmpty())
            m_line.align = m_align;
        m_lines.append(m_line);
        m_line = {};
    }

    QStringDecoder m_decoder;
    QByteArray m_text;
    EscPosPaper::Align m_align = EscPosPaper::Align::Left;
    bool m_bold = false;
    int m_width = 1;
    int m_height = 1;
};

QFont paperFont(const EscPosPaper::Run &run)
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(kFontPixels * run.height);
    font.setBold(run.bold);
    // Height already scales the pixel size, so only the width-to-height ratio needs stretching. A
    // 2x1 run gets stretch 200, and a 2x2 run gets none.
    if (run.width != run.height)
        font.setStretch(100 * run.width / run.height);
    return font;
}

} // namespace

EscPosPaper EscPosPaper::parse(const QByteArray &bytes, const QString &encoding)
{
    Parser parser(encoding);
    parser.run(bytes);
    EscPosPaper paper;
    paper.m_lines = parser.m_lines;
    paper.m_transcript = parser.m_transcript;
    return paper;
}

QImage EscPosPaper::render() const
{
    QFont base(QStringLiteral("DejaVu Sans Mono"));
    base.setStyleHint(QFont::Monospace);
    base.setPixelSize(kFontPixels);
    const QFontMetrics metrics(base);
    // One column is the advance of 'M' in the base font, so paperWidth is kColumns of those cells.
    const int cell = metrics.horizontalAdvance(QLatin1Char('M'));
    const int lineHeight = metrics.height() + 4;
    const int paperWidth = kColumns * cell;

    int height = 2 * kMargin;
    // Heights are summed first so the image is allocated once. A cut takes one row, and a text
    // line takes line.height rows.
    for (const Line &line : m_lines)
        height += line.cut ? lineHeight : lineHeight * line.height;

    QImage image(paperWidth + 2 * kMargin, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    int y = kMargin;
    for (const Line &line : m_lines) {
        if (line.cut) {
            QPen pen(Qt::gray, 2, Qt::DashLine);
            painter.setPen(pen);
            // The dashed cut line crosses the whole image, margins included, through the middle of
            // its row.
            painter.drawLine(0, y + lineHeight / 2, image.width(), y + lineHeight / 2);
            y += lineHeight;
            continue;
        }
        const int rowHeight = lineHeight * line.height;
        int width = 0;
        for (const Run &run : line.runs)
            width += QFontMetrics(paperFont(run)).horizontalAdvance(run.text);
        int x = kMargin;
        if (line.align == Align::Centre)
            x += std::max(0, (paperWidth - width) / 2);
        else if (line.align == Align::Right)
            x += std::max(0, paperWidth - width);
        for (const Run &run : line.runs) {
            const QFont font = paperFont(run);
            const QFontMetrics runMetrics(font);
            painter.setFont(font);
            // Hex runs for unhandled bytes are drawn in grey, so they stand apart from printed
            // text.
            painter.setPen(run.command ? QColor(0x80, 0x80, 0x80) : QColor(Qt::black));
            // Text sits on a baseline just above the row's bottom, so runs of different heights on
            // one line share that baseline.
            painter.drawText(x, y + rowHeight - runMetrics.descent() - 2, run.text);
            x += runMetrics.horizontalAdvance(run.text);
        }
        y += rowHeight;
    }
    return image;
}
