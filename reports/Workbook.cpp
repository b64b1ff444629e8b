/*
 * Writes a table as a one-sheet BIFF8 workbook held in an OLE2 compound file. WorkbookBytes first
 * builds the globals part: a code page of UTF-16, a window, four fonts, sixteen formats and a
 * sheet entry. It then builds the sheet part, with the heading, the title row and the rows as
 * cells. The sheet entry's offset field can only be filled once the globals' size is known, so it
 * is patched afterwards. The two parts joined form the stream named Workbook, which compoundFile
 * lays out in 512-byte sectors.
 */
#include "reports/Workbook.h"

#include "reports/LittleEndian.h"

#include <algorithm>
#include <cstring>

namespace talvik {

namespace {

using le::put16;
using le::put32;

// Each record is its type, its body's length as 16 bits, then the body. The length must fit in 16
// bits.
void record(QByteArray& stream, quint16 type, const QByteArray& body)
{
    put16(stream, type);
    put16(stream, quint16(body.size()));
    stream.append(body);
}

QByteArray utf16(const QString& s)
{
    QByteArray b;
    for (QChar c : s) put16(b, c.unicode());
    return b;
}

QByteArray bof(quint16 kind)
{
    QByteArray b;
    put16(b, 0x0600);  // BIFF8
    put16(b, kind);    // 0x0005 workbook globals, 0x0010 worksheet
    put16(b, 0x0DBB);
    put16(b, 0x07CC);
    put32(b, 0);
    put32(b, 0x06);
    return b;
}

QByteArray cellHead(quint16 row, quint16 col)
{
    QByteArray b;
    put16(b, row);
    put16(b, col);
    put16(b, 0x0F);  // the default cell format
    return b;
}

void label(QByteArray& s, quint16 row, quint16 col, const QString& text)
{
    QByteArray b = cellHead(row, col);
    // Text is cut to 255 characters so that the count and cell stay small. Longer cells lose their
    // tail.
    const QString t = text.left(255);
    put16(b, quint16(t.size()));
    b.append(char(1));  // UTF-16 characters
    b.append(utf16(t));
    record(s, 0x0204, b);  // LABEL
}

void cell(QByteArray& s, quint16 row, quint16 col, const QString& text)
{
    bool isNumber = false;
    const double v = text.toDouble(&isNumber);
    if (!isNumber) return label(s, row, col, text);
    QByteArray b = cellHead(row, col);
    char raw[8];
    std::memcpy(raw, &v, 8);
    b.append(raw, 8);
    record(s, 0x0203, b);  // NUMBER
}

// An OLE2 compound file (version 3, 512-byte sectors) holding one stream.
QByteArray compoundFile(const QString& streamName, QByteArray stream)
{
    constexpr int kSector = 512;
    constexpr quint32 kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFat = 0xFFFFFFFD;
    // The stream's sectors start at sector fatSectors.
    if (stream.size() < 4096) stream.append(QByteArray(4096 - stream.size(), '\0'));  // no mini stream needed
    const int streamSectors = int((stream.size() + kSector - 1) / kSector);
    stream.append(QByteArray(streamSectors * kSector - int(stream.size()), '\0'));
    int fatSectors = 1;
    while (fatSectors * 128 < fatSectors + streamSectors + 1) ++fatSectors;
    const int firstStream = fatSectors, directory = fatSectors + streamSectors;

    QByteArray header;
    header.append("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    header.append(QByteArray(16, '\0'));
    put16(header, 0x003E);
    put16(header, 0x0003);
    put16(header, 0xFFFE);
    put16(header, 9);
    put16(header, 6);
    header.append(QByteArray(6, '\0'));
    put32(header, 0);
    put32(header, quint32(fatSectors));
    put32(header, quint32(directory));
    put32(header, 0);
    put32(header, 4096);
    put32(header, kEnd);
    put32(header, 0);
    put32(header, kEnd);
    put32(header, 0);
    // The header adds up to exactly 512 bytes, so sector n starts at byte 512*(n+1) of the file.
    // Its 109 slots list the FAT sectors, which are 0 to fatSectors-1.
    for (int i = 0; i < 109; ++i) put32(header, i < fatSectors ? quint32(i) : kFree);

    QByteArray fat;
    for (int i = 0; i < fatSectors; ++i) put32(fat, kFat);
    // The stream's sectors are chained in order, and the last one ends the chain.
    for (int i = 0; i < streamSectors; ++i) put32(fat, i + 1 < streamSectors ? quint32(firstStream + i + 1) : kEnd);
    put32(fat, kEnd);  // the directory
    while (fat.size() < fatSectors * kSector) put32(fat, kFree);

    // Each entry is 128 bytes, so the four entries fill the directory's single sector. The name
    // length counts its terminator in bytes: "Workbook" gives 18.
    auto entry = [](const QString& name, quint8 type, quint32 child, quint32 start, quint32 size) {
        QByteArray e = utf16(name);
        e.append(QByteArray(64 - e.size(), '\0'));
        put16(e, quint16(name.isEmpty() ? 0 : (name.size() + 1) * 2));
        e.append(char(type));
        e.append(char(1));  // black
        put32(e, kFree);    // left sibling
        put32(e, kFree);    // right sibling
        put32(e, child);
        e.append(QByteArray(16 + 4 + 16, '\0'));  // class, state, times
        put32(e, start);
        put32(e, size);
        put32(e, 0);
        return e;
    };
    // The root's child is entry 1, the stream. The root starts at end-of-chain, since no mini
    // stream exists.
    QByteArray dir = entry(QStringLiteral("Root Entry"), 5, 1, kEnd, 0);
    dir += entry(streamName, 2, kFree, quint32(firstStream), quint32(stream.size()));
    dir += entry(QString(), 0, kFree, 0, 0);
    dir += entry(QString(), 0, kFree, 0, 0);
    return header + fat + stream + dir;
}

}  // namespace

QByteArray WorkbookBytes(const QStringList& heading, const QStringList& titles, const std::vector<QStringList>& rows)
{
    QByteArray globals;
    record(globals, 0x0809, bof(0x0005));
    QByteArray cp;
    put16(cp, 1200);  // text is UTF-16
    record(globals, 0x0042, cp);
    QByteArray window;
    for (quint16 v : {quint16(0), quint16(0), quint16(0x4000), quint16(0x2000), quint16(0x38), quint16(0), quint16(0),
                      quint16(1), quint16(0x258)})
        put16(window, v);
    record(globals, 0x003D, window);
    // Four fonts (Excel leaves index 4 out) and the 15 style formats plus the one cell format 15.
    for (int i = 0; i < 4; ++i) {
        QByteArray font;
        for (quint16 v : {quint16(200), quint16(0), quint16(0x7FFF), quint16(400), quint16(0)}) put16(font, v);
        font.append(QByteArray(4, '\0'));
        font.append(char(5));
        font.append(char(1));
        font.append(utf16(QStringLiteral("Arial")));
        record(globals, 0x0031, font);
    }
    for (int i = 0; i < 16; ++i) {
        QByteArray xf;
        put16(xf, 0);                                 // font
        put16(xf, 0);                                 // number format: General
        put16(xf, i < 15 ? quint16(0xFFF5) : quint16(0x0001));  // style formats, then a cell format
        put16(xf, 0x0020);
        put16(xf, 0);
        put32(xf, 0);
        put32(xf, 0);
        put16(xf, 0x20C0);
        record(globals, 0x00E0, xf);
    }
    const QString sheetName = QStringLiteral("Отчет");
    QByteArray boundsheet;
    put32(boundsheet, 0);  // the sheet's offset, filled in below
    boundsheet.append(char(0));
    boundsheet.append(char(0));
    boundsheet.append(char(sheetName.size()));
    boundsheet.append(char(1));
    boundsheet.append(utf16(sheetName));
    // The 4 skips the record's type and length, which come before the body, so this is where the
    // offset field lands in globals.
    const int boundsheetAt = int(globals.size()) + 4;
    record(globals, 0x0085, boundsheet);
    record(globals, 0x000A, {});

    QByteArray sheet;
    record(sheet, 0x0809, bof(0x0010));
    // Heading lines take rows 0 to n-1, one row stays blank, and the titles go on row n+1. With
    // two heading lines, the titles are on row 3 and the data starts on row 4. Without a heading,
    // the titles are on row 0.
    const auto titleRow = quint16(heading.isEmpty() ? 0 : heading.size() + 1);
    QByteArray dims;
    put32(dims, 0);
    put32(dims, quint32(titleRow + rows.size() + 1));
    put16(dims, 0);
    // The column bound counts at least one column when there are heading lines, even with no
    // titles.
    put16(dims, quint16(std::max<qsizetype>(titles.size(), heading.isEmpty() ? 0 : 1)));
    put16(dims, 0);
    record(sheet, 0x0200, dims);
    for (qsizetype l = 0; l < heading.size(); ++l) label(sheet, quint16(l), 0, heading[l]);
    for (int c = 0; c < titles.size(); ++c) label(sheet, titleRow, quint16(c), titles[c]);
    for (size_t r = 0; r < rows.size(); ++r)
        for (int c = 0; c < rows[r].size(); ++c) cell(sheet, quint16(titleRow + r + 1), quint16(c), rows[r][c]);
    record(sheet, 0x000A, {});

    const quint32 sheetOffset = quint32(globals.size());
    // The sheet begins right after the globals in the stream, so its offset is globals' final
    // size. It is written little-endian into the placeholder.
    for (int i = 0; i < 4; ++i) globals[boundsheetAt + i] = char((sheetOffset >> (8 * i)) & 0xFF);
    return compoundFile(QStringLiteral("Workbook"), globals + sheet);
}

}  // namespace talvik
