/*
 * Tests TextEncoder against fixed byte expectations and against the WHATWG encoding data in
 * KIVO_WHATWG_DIR. The encode rows cover single-byte, CJK and stateful encodings, including
 * unmappable characters that come out as decimal character references. The data-driven tests read
 * encodings.json. They check that every standard label selects its encoding, that ASCII and sample
 * control sequences pass unchanged through each encoding, and that every single-byte index entry
 * encodes back to its own byte.
 */
#include "TextEncoder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using kivo::printers::TextEncoder;

namespace {

QString codePoints(std::initializer_list<char32_t> cps)
{
    QString s;
    for (const char32_t cp : cps)
        s += QString::fromUcs4(&cp, 1);
    return s;
}

QJsonArray encodingGroups()
{
    QFile file(QStringLiteral(KIVO_WHATWG_DIR "/encodings.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read encodings.json");
    return QJsonDocument::fromJson(file.readAll()).array();
}

} // namespace

class TextEncoderTest : public QObject
{
    Q_OBJECT

private slots:
    void encode_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected"); // hex, or literal when it starts with '&'

        QTest::newRow("é windows-1252") << "windows-1252" << u"é"_qs << QByteArray("E9");
        // US-ASCII is a label for windows-1252, so é gives the same byte as in the row above.
        QTest::newRow("é US-ASCII") << "US-ASCII" << u"é"_qs << QByteArray("E9");
        QTest::newRow("é UTF-8") << "UTF-8" << u"é"_qs << QByteArray("C3A9");
        // Unmappable characters become decimal references, e.g. 中 is U+4E2D, so it is written as
        // "&#20013;".
        QTest::newRow("中 windows-1252") << "windows-1252" << u"中"_qs << QByteArray("&#20013;");
        QTest::newRow("€ windows-1252") << "windows-1252" << u"€"_qs << QByteArray("80");
        QTest::newRow("astral windows-1252") << "windows-1252" << codePoints({0x1F600}) << QByteArray("&#128512;");
        QTest::newRow("astral UTF-8") << "UTF-8" << codePoints({0x1F600}) << QByteArray("F09F9880");
        // A lone surrogate is encoded as the reference for U+FFFD.
        QTest::newRow("lone surrogate") << "windows-1252" << QString(QChar(0xD800)) << QByteArray("&#65533;");
        QTest::newRow("ISO-8859-9 is windows-1254") << "ISO-8859-9" << u"ğ"_qs << QByteArray("F0");
        QTest::newRow("windows-874") << "windows-874" << u"ก"_qs << QByteArray("A1");
        QTest::newRow("windows-1258") << "windows-1258" << u"₫"_qs << QByteArray("FE");
        QTest::newRow("windows-1256") << "windows-1256" << u"ع"_qs << QByteArray("DA");
        QTest::newRow("windows-1255") << "windows-1255" << u"א"_qs << QByteArray("E0");
        QTest::newRow("ISO-8859-2") << "ISO-8859-2" << u"ł"_qs << QByteArray("B3");
        QTest::newRow("ISO-8859-7") << "ISO-8859-7" << u"α"_qs << QByteArray("E1");
        QTest::newRow("GBK euro is 0x80") << "GBK" << u"€"_qs << QByteArray("80");
        QTest::newRow("gb18030 euro") << "gb18030" << u"€"_qs << QByteArray("A2E3");
        QTest::newRow("GBK 中") << "GBK" << u"中"_qs << QByteArray("D6D0");
        // GBK lacks gb18030's four-byte form, so U+0080 becomes a reference here but four bytes in
        // the next row.
        QTest::newRow("GBK no four-byte form") << "GBK" << codePoints({0x80}) << QByteArray("&#128;");
        QTest::newRow("gb18030 four-byte") << "gb18030" << codePoints({0x80}) << QByteArray("81308130");
        QTest::newRow("gb18030 astral") << "gb18030" << codePoints({0x10000}) << QByteArray("90308130");
        QTest::newRow("gb18030 U+E7C7") << "gb18030" << codePoints({0xE7C7}) << QByteArray("8135F437");
        QTest::newRow("gb18030 U+E5E5") << "gb18030" << codePoints({0xE5E5}) << QByteArray("&#58853;");
        QTest::newRow("gb18030 asymmetric") << "GBK" << codePoints({0xE78D}) << QByteArray("A6D9");
        QTest::newRow("Big5 中") << "Big5" << u"中"_qs << QByteArray("A4A4");
        QTest::newRow("Big5 last pointer ═") << "Big5" << codePoints({0x2550}) << QByteArray("F9F9");
        QTest::newRow("Big5 last pointer 十") << "Big5" << codePoints({0x5341}) << QByteArray("A451");
        QTest::newRow("Big5 HKSCS excluded") << "Big5" << codePoints({0x43F0}) << QByteArray("&#17392;");
        QTest::newRow("Shift_JIS yen") << "Shift_JIS" << u"¥"_qs << QByteArray("5C");
        QTest::newRow("Shift_JIS overline") << "Shift_JIS" << codePoints({0x203E}) << QByteArray("7E");
        QTest::newRow("Shift_JIS minus") << "Shift_JIS" << codePoints({0x2212}) << QByteArray("817C");
        QTest::newRow("Shift_JIS U+0080") << "Shift_JIS" << codePoints({0x80}) << QByteArray("80");
        QTest::newRow("Shift_JIS halfwidth") << "Shift_JIS" << codePoints({0xFF71}) << QByteArray("B1");
        QTest::newRow("Shift_JIS excluded NEC row") << "Shift_JIS" << codePoints({0x7E8A}) << QByteArray("FA5C");
        QTest::newRow("Shift_JIS 中") << "Shift_JIS" << u"中"_qs << QByteArray("9286");
        QTest::newRow("EUC-JP 中") << "EUC-JP" << u"中"_qs << QByteArray("C3E6");
        QTest::newRow("EUC-JP halfwidth") << "EUC-JP" << codePoints({0xFF71}) << QByteArray("8EB1");
        QTest::newRow("EUC-JP NEC row kept") << "EUC-JP" << codePoints({0x7E8A}) << QByteArray("F9A1");
        QTest::newRow("EUC-KR 가") << "EUC-KR" << u"가"_qs << QByteArray("B0A1");
        QTest::newRow("ISO-2022-JP switches; Roman keeps plain ASCII")
            << "ISO-2022-JP" << u"a¥b中"_qs << QByteArray("61" "1B284A5C" "62" "1B24424366" "1B2842");
        // Expects the switch back out of jis0208 before é, which is then written as a character
        // reference.
        QTest::newRow("ISO-2022-JP unmappable leaves jis0208")
            << "ISO-2022-JP" << u"中é"_qs << QByteArray("1B24424366" "1B2842" "26233233333B");
        QTest::newRow("ISO-2022-JP escape byte") << "ISO-2022-JP" << codePoints({0x1B}) << QByteArray("&#65533;");
        QTest::newRow("x-user-defined") << "x-user-defined" << codePoints({0xF780}) << QByteArray("80");
        // UTF-16 labels and the replacement encoding both produce UTF-8 output.
        QTest::newRow("UTF-16LE encodes as UTF-8") << "UTF-16LE" << u"é"_qs << QByteArray("C3A9");
        QTest::newRow("replacement encodes as UTF-8") << "iso-2022-kr" << u"é"_qs << QByteArray("C3A9");
    }

    void encode()
    {
        QFETCH(QString, label);
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        // Rows whose expectation starts with '&' are compared as literal text; all others are
        // decoded from hex.
        const QByteArray bytes = expected.startsWith('&') ? expected : QByteArray::fromHex(expected);
        const QByteArray actual = TextEncoder::forLabel(label).encode(text);
        QVERIFY2(actual == bytes, qPrintable(QStringLiteral("%1 gave %2, expected %3")
                                                 .arg(label, QString::fromLatin1(actual.toHex(' ')),
                                                      QString::fromLatin1(bytes.toHex(' ')))));
    }

    void labels_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("name");
        // Labels lose surrounding ASCII whitespace and match without regard to case. Unknown,
        // empty and UTF-16 labels fall back to UTF-8. A leading U+00A0 is not trimmed, so that
        // label is unknown.
        QTest::newRow("whitespace and case") << " \t Utf-8\r\n\f" << "UTF-8";
        QTest::newRow("upper case") << "WINDOWS-1252" << "windows-1252";
        QTest::newRow("alias") << "latin1" << "windows-1252";
        QTest::newRow("US-ASCII") << "US-ASCII" << "windows-1252";
        QTest::newRow("ISO-8859-9") << "ISO-8859-9" << "windows-1254";
        QTest::newRow("gb2312") << "gb2312" << "GBK";
        QTest::newRow("sjis") << "sjis" << "Shift_JIS";
        QTest::newRow("non-ASCII whitespace is not trimmed") << u"\u00A0latin1"_qs << "UTF-8";
        QTest::newRow("unknown") << "klingon" << "UTF-8";
        QTest::newRow("empty") << "" << "UTF-8";
        QTest::newRow("utf-16") << "utf-16" << "UTF-8";
    }

    void labels()
    {
        QFETCH(QString, label);
        QFETCH(QString, name);
        QCOMPARE(TextEncoder::forLabel(label).name(), name);
    }

    void everyStandardLabelSelectsItsEncoding()
    {
        int checked = 0;
        for (const QJsonValue &group : encodingGroups()) {
            for (const QJsonValue &encoding : group[QStringLiteral("encodings")].toArray()) {
                QString name = encoding[QStringLiteral("name")].toString();
                // The encoder has no UTF-16 or replacement output, so those labels are expected to
                // select UTF-8.
                if (name == QStringLiteral("replacement") || name.startsWith(QStringLiteral("UTF-16")))
                    name = QStringLiteral("UTF-8");
                for (const QJsonValue &label : encoding[QStringLiteral("labels")].toArray()) {
                    // Upper-casing each label also tests case-insensitive matching.
                    QVERIFY2(TextEncoder::forLabel(label.toString().toUpper()).name() == name,
                             qPrintable(label.toString() + QStringLiteral(" does not select ") + name));
                    ++checked;
                }
            }
        }
        // Guards against an empty or truncated encodings.json letting the loops pass without
        // checking anything.
        QVERIFY(checked > 200);
    }

    void asciiUnchanged_data()
    {
        QTest::addColumn<QString>("label");
        for (const QJsonValue &group : encodingGroups())
            for (const QJsonValue &encoding : group[QStringLiteral("encodings")].toArray()) {
                const QString name = encoding[QStringLiteral("name")].toString();
                // ISO-2022-JP reserves ESC, SO and SI for its own shifts; no printer offers it.
                if (name != QStringLiteral("ISO-2022-JP"))
                    QTest::newRow(qPrintable(name)) << name;
            }
    }

    void asciiUnchanged()
    {
        QFETCH(QString, label);
        QString ascii;
        QByteArray expected;
        // All 128 ASCII code units paired with their single expected bytes.
        for (int b = 0; b < 0x80; ++b) {
            ascii += QChar(b);
            expected += char(b);
        }
        // Control sequences that tickets carry inside the text must also pass through byte for
        // byte. fromLatin1 maps each byte to the code point of the same value.
        const QByteArray escpos = QByteArray::fromHex("1B40 1B6101 1B6100 1B6102 1B4501 1B4500 1D2111 1D2100 0A0A0A 1D5600");
        QCOMPARE(TextEncoder::forLabel(label).encode(ascii), expected);
        QCOMPARE(TextEncoder::forLabel(label).encode(QString::fromLatin1(escpos)), escpos);
    }

    // Every byte of every single-byte index encodes back to itself (first pointer wins on duplicates).
    void singleByteIndexesRoundTrip_data()
    {
        QTest::addColumn<QString>("name");
        // Only groups whose heading contains "single-byte" are used.
        for (const QJsonValue &group : encodingGroups())
            if (group[QStringLiteral("heading")].toString().contains(QStringLiteral("single-byte")))
                for (const QJsonValue &encoding : group[QStringLiteral("encodings")].toArray()) {
                    const QString name = encoding[QStringLiteral("name")].toString();
                    QTest::newRow(qPrintable(name)) << name;
                }
    }

    void singleByteIndexesRoundTrip()
    {
        QFETCH(QString, name);
        // Index files use the lower-case encoding name; ISO-8859-8-I shares the ISO-8859-8 index.
        QString indexName = name.toLower();
        if (indexName == QStringLiteral("iso-8859-8-i"))
            indexName = QStringLiteral("iso-8859-8");
        QFile file(QStringLiteral(KIVO_WHATWG_DIR "/index-") + indexName + QStringLiteral(".txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const TextEncoder encoder = TextEncoder::forLabel(name);
        QSet<uint> seen;
        int mapped = 0;
        // Each data line holds a pointer and a hex code point separated by a tab. Pointer p stands
        // for byte p + 0x80, so pointer 0 must encode to 0x80.
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const QList<QByteArray> fields = line.split('\t');
            const uint pointer = fields[0].trimmed().toUInt();
            const uint cp = fields[1].trimmed().toUInt(nullptr, 16);
            // A code point listed at several pointers is checked only at its first, because
            // encoding can give just one byte.
            if (seen.contains(cp))
                continue;
            seen.insert(cp);
            // Passes the uint's address as one char32_t code point.
            const QByteArray actual = encoder.encode(QString::fromUcs4(reinterpret_cast<const char32_t *>(&cp), 1));
            QVERIFY2(actual == QByteArray(1, char(pointer + 0x80)),
                     qPrintable(QStringLiteral("U+%1 in %2").arg(cp, 4, 16, QLatin1Char('0')).arg(name)));
            ++mapped;
        }
        // Fails if the index file had no usable lines.
        QVERIFY(mapped > 0);
    }
};

QTEST_GUILESS_MAIN(TextEncoderTest)
#include "tst_text_encoder.moc"
