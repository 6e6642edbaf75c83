// Build-time generator: reads the WHATWG index files and label table from whatwg/ and writes the
// compact encoder tables (code point -> pointer, sorted) as one C++ source file. The build runs it,
// so the committed data stays the standard's own files and can be refreshed by replacing them.
//
// usage: kivo-encoding-tablegen <whatwg-dir> <output.cpp>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct IndexEntry {
    std::uint32_t pointer;
    std::uint32_t codePoint;
};

[[noreturn]] void die(const std::string &message)
{
    std::fprintf(stderr, "kivo-encoding-tablegen: %s\n", message.c_str());
    std::exit(1);
}

std::vector<IndexEntry> readIndex(const QString &dir, const QString &name)
{
    QFile file(dir + QStringLiteral("/index-") + name + QStringLiteral(".txt"));
    if (!file.open(QIODevice::ReadOnly))
        die("cannot read " + file.fileName().toStdString());
    std::vector<IndexEntry> entries;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < 2)
            die("malformed line in " + name.toStdString() + ": " + line.toStdString());
        bool pointerOk = false;
        bool codeOk = false;
        const uint pointer = fields[0].trimmed().toUInt(&pointerOk, 10);
        const uint codePoint = fields[1].trimmed().toUInt(&codeOk, 16);
        if (!pointerOk || !codeOk)
            die("malformed line in " + name.toStdString() + ": " + line.toStdString());
        entries.push_back({pointer, codePoint});
    }
    // The standard's "first pointer" rules depend on pointer order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IndexEntry &a, const IndexEntry &b) { return a.pointer < b.pointer; });
    return entries;
}

// Code point -> pointer, keeping the first pointer unless the code point is listed in preferLast.
std::vector<std::pair<std::uint32_t, std::uint32_t>>
reverseIndex(const std::vector<IndexEntry> &index, const std::vector<std::uint32_t> &preferLast = {})
{
    std::map<std::uint32_t, std::uint32_t> reverse;
    for (const IndexEntry &entry : index) {
        const bool last = std::find(preferLast.begin(), preferLast.end(), entry.codePoint) != preferLast.end();
        if (last)
            reverse[entry.codePoint] = entry.pointer;
        else
            reverse.emplace(entry.codePoint, entry.pointer);
    }
    return {reverse.begin(), reverse.end()};
}

std::string hex(std::uint32_t value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", value);
    return buffer;
}

void writePointerTable(std::string &out, const char *function,
                       const std::vector<std::pair<std::uint32_t, std::uint32_t>> &rows)
{
    out += "static const PointerEntry k_" + std::string(function) + "[] = {\n";
    int column = 0;
    for (const auto &[codePoint, pointer] : rows) {
        if (pointer > 0xFFFF)
            die(std::string("pointer does not fit 16 bits in ") + function);
        out += "{" + hex(codePoint) + "," + std::to_string(pointer) + "},";
        if (++column % 8 == 0)
            out += "\n";
    }
    out += "};\nTable<PointerEntry> " + std::string(function) + "() { return {k_" + function + ", std::size(k_"
        + function + ")}; }\n\n";
}

std::string identifier(const QString &name)
{
    std::string id;
    for (const QChar c : name)
        id += c.isLetterOrNumber() ? char(c.toLower().toLatin1()) : '_';
    return id;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        die("usage: kivo-encoding-tablegen <whatwg-dir> <output.cpp>");
    const QString dir = QString::fromLocal8Bit(argv[1]);

    QFile labelsFile(dir + QStringLiteral("/encodings.json"));
    if (!labelsFile.open(QIODevice::ReadOnly))
        die("cannot read encodings.json");
    const QJsonArray groups = QJsonDocument::fromJson(labelsFile.readAll()).array();
    if (groups.isEmpty())
        die("encodings.json has no encodings");

    const std::map<QString, std::string> multiByteKinds = {
        {QStringLiteral("UTF-8"), "Utf8"},          {QStringLiteral("GBK"), "Gbk"},
        {QStringLiteral("gb18030"), "Gb18030"},     {QStringLiteral("Big5"), "Big5"},
        {QStringLiteral("EUC-JP"), "EucJp"},        {QStringLiteral("ISO-2022-JP"), "Iso2022Jp"},
        {QStringLiteral("Shift_JIS"), "ShiftJis"},  {QStringLiteral("EUC-KR"), "EucKr"},
        {QStringLiteral("replacement"), "Replacement"}, {QStringLiteral("UTF-16BE"), "Utf16"},
        {QStringLiteral("UTF-16LE"), "Utf16"},      {QStringLiteral("x-user-defined"), "XUserDefined"},
    };

    std::string out;
    out += "// Generated by kivo-encoding-tablegen from the WHATWG index files. Do not edit.\n";
    out += "#include \"WhatwgTables.h\"\n#include <iterator>\n\n";
    out += "namespace kivo::printers::whatwg {\n\n";

    std::string encodingRows;
    std::vector<std::pair<std::string, int>> labelRows;
    int encodingIndex = 0;
    for (const QJsonValue &group : groups) {
        const bool singleByteGroup = group[QStringLiteral("heading")].toString().contains(QStringLiteral("single-byte"));
        for (const QJsonValue &encoding : group[QStringLiteral("encodings")].toArray()) {
            const QString name = encoding[QStringLiteral("name")].toString();
            std::string kind;
            std::string singleByte = "nullptr, 0";
            if (singleByteGroup) {
                kind = "SingleByte";
                // ISO-8859-8-I shares ISO-8859-8's index; it differs only in how text is laid out.
                QString indexName = name.toLower();
                if (indexName == QStringLiteral("iso-8859-8-i"))
                    indexName = QStringLiteral("iso-8859-8");
                const auto reverse = reverseIndex(readIndex(dir, indexName));
                const std::string table = "k_sb_" + identifier(name);
                out += "static const SingleByteEntry " + table + "[] = {\n";
                int column = 0;
                for (const auto &[codePoint, pointer] : reverse) {
                    if (pointer > 127 || codePoint > 0xFFFF)
                        die("unexpected single-byte entry in " + name.toStdString());
                    out += "{" + hex(codePoint) + "," + hex(pointer + 0x80) + "},";
                    if (++column % 8 == 0)
                        out += "\n";
                }
                out += "};\n\n";
                singleByte = table + ", std::size(" + table + ")";
            } else {
                const auto known = multiByteKinds.find(name);
                if (known == multiByteKinds.end())
                    die("no encoder known for " + name.toStdString());
                kind = known->second;
            }
            encodingRows += "    {\"" + name.toStdString() + "\", EncoderKind::" + kind + ", " + singleByte + "},\n";
            for (const QJsonValue &label : encoding[QStringLiteral("labels")].toArray())
                labelRows.emplace_back(label.toString().toLower().toStdString(), encodingIndex);
            ++encodingIndex;
        }
    }
    std::sort(labelRows.begin(), labelRows.end());

    out += "static const EncodingEntry k_encodings[] = {\n" + encodingRows + "};\n";
    out += "Table<EncodingEntry> encodings() { return {k_encodings, std::size(k_encodings)}; }\n\n";
    out += "static const LabelEntry k_labels[] = {\n";
    for (const auto &[label, index] : labelRows)
        out += "    {\"" + label + "\", " + std::to_string(index) + "},\n";
    out += "};\nTable<LabelEntry> labels() { return {k_labels, std::size(k_labels)}; }\n\n";

    writePointerTable(out, "gb18030Pointers", reverseIndex(readIndex(dir, QStringLiteral("gb18030"))));

    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const IndexEntry &entry : readIndex(dir, QStringLiteral("gb18030-ranges")))
        ranges.emplace_back(entry.codePoint, entry.pointer);
    std::sort(ranges.begin(), ranges.end());
    // Four-byte pointers exceed 16 bits; store them apart from the two-byte tables.
    out += "static const std::uint32_t k_gb18030RangePointers[] = {";
    for (const auto &range : ranges)
        out += std::to_string(range.second) + ",";
    out += "};\n";
    out += "static const PointerEntry k_gb18030Ranges[] = {";
    for (std::size_t i = 0; i < ranges.size(); ++i)
        out += "{" + hex(ranges[i].first) + "," + std::to_string(i) + "},";
    out += "};\n";
    out += "Table<PointerEntry> gb18030Ranges() { return {k_gb18030Ranges, std::size(k_gb18030Ranges)}; }\n";
    out += "std::uint32_t gb18030RangePointer(std::size_t row) { return k_gb18030RangePointers[row]; }\n\n";

    std::vector<IndexEntry> big5;
    for (const IndexEntry &entry : readIndex(dir, QStringLiteral("big5")))
        if (entry.pointer >= (0xA1 - 0x81) * 157)
            big5.push_back(entry);
    writePointerTable(out, "big5Pointers", reverseIndex(big5, {0x2550, 0x255E, 0x2561, 0x256A, 0x5341, 0x5345}));

    const std::vector<IndexEntry> jis0208 = readIndex(dir, QStringLiteral("jis0208"));
    writePointerTable(out, "jis0208Pointers", reverseIndex(jis0208));
    std::vector<IndexEntry> shiftJis;
    for (const IndexEntry &entry : jis0208)
        if (entry.pointer < 8272 || entry.pointer > 8835)
            shiftJis.push_back(entry);
    writePointerTable(out, "shiftJisPointers", reverseIndex(shiftJis));

    writePointerTable(out, "eucKrPointers", reverseIndex(readIndex(dir, QStringLiteral("euc-kr"))));

    const std::vector<IndexEntry> katakana = readIndex(dir, QStringLiteral("iso-2022-jp-katakana"));
    if (katakana.size() != 63)
        die("index-iso-2022-jp-katakana.txt must have 63 entries");
    out += "static const std::uint16_t k_iso2022JpKatakana[] = {";
    for (std::size_t i = 0; i < katakana.size(); ++i) {
        if (katakana[i].pointer != i)
            die("index-iso-2022-jp-katakana.txt has a gap");
        out += hex(katakana[i].codePoint) + ",";
    }
    out += "};\nTable<std::uint16_t> iso2022JpKatakana() { return {k_iso2022JpKatakana, std::size(k_iso2022JpKatakana)}; }\n\n";

    out += "} // namespace kivo::printers::whatwg\n";

    const QString outputPath = QString::fromLocal8Bit(argv[2]);
    QFile existing(outputPath);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == QByteArray::fromStdString(out))
        return 0;
    existing.close();
    QFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) || output.write(out.data(), qint64(out.size())) != qint64(out.size()))
        die("cannot write " + outputPath.toStdString());
    return 0;
}
