#pragma once
// The table of a report as a file: text, CSV, HTML, Rich Text or an Excel
// 97-2003 workbook. Every format holds the title row and then the rows,
// with the cells' display text; all but the CSV, whose lines programs read,
// hold the heading lines above them. A file that cannot be written throws Error.
#include <QString>
#include <QStringList>

#include <vector>

namespace talvik {

enum class TableFormat { Text = 1, Csv = 2, Html = 3, Rtf = 4, Excel = 5 };

struct ExportTable {
    QStringList heading;  // what the table shows, above it; none in the CSV
    QStringList titles;
    std::vector<QStringList> rows;
    std::vector<std::vector<bool>> emphasised;  // per row and column: a count drawn bold blue
};

QByteArray TableToBytes(const ExportTable& table, TableFormat format);
// Writes a whole file or nothing: into a temporary file beside it, renamed at the end. Throws Error.
void WriteWholeFile(const QString& fileName, const QByteArray& bytes);
void ExportTableFile(const ExportTable& table, TableFormat format, const QString& fileName);
// The file name the window writes: the chosen name, a point and the format's extension, always appended.
QString ExportFileName(const QString& chosen, const QString& extension);

}  // namespace talvik
