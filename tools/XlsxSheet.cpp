/*
 * Reads the first worksheet of an XLSX workbook into rows of text cells. Zip finds the archive's
 * central directory from its end record and unpacks members on demand, stored or raw-deflated
 * through zlib. sharedStrings loads the string table that cells of type "s" index, firstSheetPath
 * resolves the first sheet through the workbook's relationships, and ReadFirstSheet streams that
 * sheet's XML, placing each cell by its reference. Every structural problem throws a File Error
 * built by notWorkbook.
 */
#include "tools/XlsxSheet.h"

#include "platform/Error.h"
#include "platform/Translations.h"

#include <QHash>
#include <QXmlStreamReader>

#include <zlib.h>

#include <cstring>

namespace talvik {

namespace {

// A workbook bigger than this once unpacked is refused: no sheet of hourly sales comes near it.
constexpr quint64 kMostUnpacked = 256u << 20;

Error notWorkbook(const QString& why)
{
    return Error(ErrorKind::File, Tr("talvik-sales-import", "not a readable XLSX workbook: %1").arg(why));
}

// Reads a little-endian value of 2 or 4 bytes, bounds-checked, so every offset taken from the file
// throws "cut short" rather than reading past the data. E.g. bytes 50 4B 05 06 give 0x06054b50.
quint32 le(const QByteArray& b, qsizetype at, int bytes)
{
    if (at < 0 || at + bytes > b.size()) throw notWorkbook(QStringLiteral("cut short"));
    quint32 v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | quint8(b[at + i]);
    return v;
}

// The members of a zip archive by name, each unpacked when asked for.
class Zip {
public:
    explicit Zip(const QByteArray& bytes) : b_(bytes)
    {
        // The end record lies in the last 64 KiB and 22 bytes (its comment at most 64 KiB).
        qsizetype end = -1;
        // Scans back from the last spot the 22-byte end record fits, at most 65535 comment bytes
        // further, taking the match nearest the end.
        for (qsizetype at = b_.size() - 22; at >= 0 && at >= b_.size() - 22 - 65535; --at)
            if (le(b_, at, 4) == 0x06054b50) {
                end = at;
                break;
            }
        if (end < 0) throw notWorkbook(QStringLiteral("no zip directory"));
        const quint32 entries = le(b_, end + 10, 2), offset = le(b_, end + 16, 4);
        // These all-ones markers mean the real values sit in zip64 records, which are refused.
        if (entries == 0xffff || offset == 0xffffffff) throw notWorkbook(QStringLiteral("zip64 is not read"));
        qsizetype at = offset;
        for (quint32 i = 0; i < entries; ++i) {
            if (le(b_, at, 4) != 0x02014b50) throw notWorkbook(QStringLiteral("a broken zip directory"));
            const quint32 nameLength = le(b_, at + 28, 2), extra = le(b_, at + 30, 2), comment = le(b_, at + 32, 2);
            // Each directory entry is 46 fixed bytes then name, extra and comment; the fields
            // taken are method, packed size, unpacked size and local header offset, in Member's
            // order.
            Member m{le(b_, at + 10, 2), le(b_, at + 20, 4), le(b_, at + 24, 4), le(b_, at + 42, 4)};
            // A repeated name replaces the earlier entry.
            members_.insert(QString::fromUtf8(b_.mid(at + 46, nameLength)), m);
            at += 46 + nameLength + extra + comment;
        }
    }

    bool Has(const QString& name) const { return members_.contains(name); }

    QByteArray Read(const QString& name) const
    {
        const auto it = members_.find(name);
        if (it == members_.end()) throw notWorkbook(QStringLiteral("no %1").arg(name));
        const Member& m = *it;
        if (le(b_, m.local, 4) != 0x04034b50) throw notWorkbook(QStringLiteral("a broken member %1").arg(name));
        // The local header has its own name and extra lengths, which may differ from the
        // directory's, so the data start is computed from them.
        const qsizetype data = m.local + 30 + le(b_, m.local + 26, 2) + le(b_, m.local + 28, 2);
        if (data + qsizetype(m.packed) > b_.size()) throw notWorkbook(QStringLiteral("cut short"));
        // The unpacked size is checked before the output buffer is allocated, bounding it by
        // kMostUnpacked.
        if (m.size > kMostUnpacked) throw notWorkbook(QStringLiteral("%1 is too big").arg(name));
        if (m.method == 0) return b_.mid(data, m.packed);
        if (m.method != 8) throw notWorkbook(QStringLiteral("compression %1 is not read").arg(m.method));
        QByteArray out(qsizetype(m.size), Qt::Uninitialized);
        z_stream z;
        std::memset(&z, 0, sizeof z);
        // Negative window bits read raw deflate with no zlib header, as zip stores it.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw notWorkbook(QStringLiteral("zlib"));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b_.constData() + data));
        z.avail_in = m.packed;
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = m.size;
        const int result = inflate(&z, Z_FINISH);
        const uLong produced = z.total_out;
        inflateEnd(&z);
        // The member must end its stream and fill exactly the declared size, else it is refused.
        if (result != Z_STREAM_END || produced != m.size) throw notWorkbook(QStringLiteral("%1 does not unpack").arg(name));
        return out;
    }

private:
    struct Member {
        quint32 method, packed, size, local;
    };
    // Only a reference: the bytes given to the constructor must outlive the Zip.
    const QByteArray& b_;
    QHash<QString, Member> members_;
};

// The text of an element and its descendants (a shared string of rich runs).
QString elementText(QXmlStreamReader& xml)
{
    QString text;
    const QString element = xml.name().toString();
    while (!xml.atEnd()) {
        xml.readNext();
        // Phonetic runs are skipped so their readings do not join the text;
        // <si><r><t>a</t></r><r><t>b</t></r></si> gives "ab".
        if (xml.isStartElement() && (xml.name() == u"rPh" || xml.name() == u"phoneticPr")) xml.skipCurrentElement();
        else if (xml.isCharacters()) text += xml.text();
        else if (xml.isEndElement() && xml.name() == element) break;
    }
    return text;
}

std::vector<QString> sharedStrings(const Zip& zip)
{
    std::vector<QString> strings;
    // A workbook without a string table gives none; the strings keep the order of their si
    // elements, which cell indexes count.
    if (!zip.Has(QStringLiteral("xl/sharedStrings.xml"))) return strings;
    QXmlStreamReader xml(zip.Read(QStringLiteral("xl/sharedStrings.xml")));
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"si") strings.push_back(elementText(xml));
    if (xml.hasError()) throw notWorkbook(xml.errorString());
    return strings;
}

// The path of the workbook's first sheet, through the workbook's relations.
QString firstSheetPath(const Zip& zip)
{
    QString id;
    {
        QXmlStreamReader xml(zip.Read(QStringLiteral("xl/workbook.xml")));
        while (!xml.atEnd() && id.isEmpty())
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"sheet")
                for (const auto& a : xml.attributes())
                    if (a.name() == u"id") id = a.value().toString();
    }
    if (id.isEmpty()) throw notWorkbook(QStringLiteral("no sheet"));
    QXmlStreamReader xml(zip.Read(QStringLiteral("xl/_rels/workbook.xml.rels")));
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"Relationship" &&
            xml.attributes().value(QLatin1String("Id")) == id) {
            const QString target = xml.attributes().value(QLatin1String("Target")).toString();
            // A target is relative to xl/ unless it starts with '/': "worksheets/sheet1.xml"
            // becomes "xl/worksheets/sheet1.xml".
            return target.startsWith(u'/') ? target.mid(1) : QStringLiteral("xl/") + target;
        }
    throw notWorkbook(QStringLiteral("the first sheet is not in the workbook"));
}

// "BC12" -> 54 (column 0 is A).
int columnOf(QStringView reference)
{
    int column = 0;
    for (QChar c : reference) {
        if (!c.isLetter()) break;
        // Letters are digits 1 to 26 with no zero: B, C give 2 × 26 + 3 = 55, less one. A
        // reference without letters gives −1, which the caller refuses.
        column = column * 26 + (c.toUpper().unicode() - 'A' + 1);
    }
    return column - 1;
}

}  // namespace

bool LooksLikeZip(const QByteArray& bytes) { return bytes.startsWith("PK\x03\x04"); }

std::vector<SheetRow> ReadFirstSheet(const QByteArray& workbook)
{
    const Zip zip(workbook);
    const std::vector<QString> strings = sharedStrings(zip);
    QXmlStreamReader xml(zip.Read(firstSheetPath(zip)));
    std::vector<SheetRow> rows;
    int nextLine = 1;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == u"row") {
            const int r = xml.attributes().value(QLatin1String("r")).toInt();
            // Rows keep the sheet's own numbers so errors name the line seen in the spreadsheet; a
            // row without r follows the previous one.
            rows.push_back({r > 0 ? r : nextLine, {}});
            nextLine = rows.back().line + 1;
        } else if (xml.name() == u"c" && !rows.empty()) {
            const QString type = xml.attributes().value(QLatin1String("t")).toString();
            const QStringView reference = xml.attributes().value(QLatin1String("r"));
            SheetRow& row = rows.back();
            // A cell without a reference takes the next position in its row.
            const int column = reference.isEmpty() ? int(row.cells.size()) : columnOf(reference);
            if (column < 0 || column > 16383) throw notWorkbook(QStringLiteral("a cell out of the sheet"));
            SheetCell cell;
            while (!xml.atEnd()) {
                xml.readNext();
                if (xml.isEndElement() && xml.name() == u"c") break;
                if (!xml.isStartElement()) continue;
                if (xml.name() == u"v") {
                    const QString v = xml.readElementText();
                    if (type == u"s") {
                        const qsizetype i = v.toLongLong();
                        if (i < 0 || size_t(i) >= strings.size()) throw notWorkbook(QStringLiteral("a missing shared string"));
                        cell.text = strings[size_t(i)];
                    } else {
                        cell.text = v;
                        // Only untyped or "n" cells count as numbers; booleans, errors and formula
                        // strings stay text.
                        cell.number = type.isEmpty() || type == u"n";
                    }
                } else if (xml.name() == u"is") {
                    cell.text = elementText(xml);
                } else if (xml.name() == u"f") {
                    // Formulas are skipped; the cached value in v is what the cell reads.
                    xml.skipCurrentElement();
                }
            }
            // Gaps before a cell's column are filled with empty cells so column indexes hold.
            if (row.cells.size() <= size_t(column)) row.cells.resize(size_t(column) + 1);
            row.cells[size_t(column)] = cell;
        }
    }
    if (xml.hasError()) throw notWorkbook(xml.errorString());
    // Rows without cells are dropped, so an empty leading row cannot become the header.
    std::erase_if(rows, [](const SheetRow& r) { return r.cells.empty(); });
    return rows;
}

}  // namespace talvik
