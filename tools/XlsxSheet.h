#pragma once
// The first worksheet of an XLSX workbook as rows of cells, for reading
// what other programs export (a till's sales, say). A small reader of our
// own: the workbook's zip through zlib, its XML through Qt; only what a
// sheet of values needs (shared and inline strings, numbers, booleans),
// no formulas' recalculation, styles or zip64.
#include <QByteArray>
#include <QString>

#include <vector>

namespace talvik {

struct SheetCell {
    QString text;         // a number in the C locale's form ("46023", "0.5")
    bool number = false;  // a numeric cell: a date, time or count as the sheet stores it
};

struct SheetRow {
    int line = 0;  // the row's number in the sheet, as a spreadsheet shows it
    std::vector<SheetCell> cells;  // from column A; missing cells empty
};

// Whether the bytes are a zip archive (an XLSX) rather than text.
bool LooksLikeZip(const QByteArray& bytes);
// The rows of the workbook's first sheet that hold a cell. Throws Error
// (ErrorKind::File) for a file that is not a readable workbook.
std::vector<SheetRow> ReadFirstSheet(const QByteArray& workbook);

}  // namespace talvik
