/*
 * Turns an ExportTable into the bytes of one file format and writes them. Text and CSV lines go
 * through crlfJoin, HTML is built as UTF-8 markup, Rich Text is kept to ASCII so it can be stored
 * byte for byte, and Excel is handed to WorkbookBytes. ExportTableFile chains TableToBytes into
 * WriteWholeFile, which throws Error when the file cannot be written.
 */
#include "reports/TableExport.h"

#include "platform/Cp1251.h"
#include "platform/Error.h"
#include "reports/Workbook.h"

#include <QSaveFile>

namespace talvik {

namespace {

// Text and CSV files are UTF-8 with a byte-order mark: spreadsheets on a
// Russian desktop otherwise read them in the local code page and garble
// the Cyrillic titles; with the mark they take UTF-8, and no name is lost
// to a code page.
QByteArray crlfJoin(const QStringList& lines)
{
    // Every line ends with CRLF, the last one included, and the mark comes first: {"a","b"} gives
    // the mark, then "a\r\nb\r\n".
    return QByteArray("\xEF\xBB\xBF") + (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

QString htmlEscape(const QString& s) { return s.toHtmlEscaped(); }

// Rows or columns beyond the flag grid count as not emphasised, so a table whose emphasised vector
// is shorter or empty prints plain cells.
bool emphasised(const ExportTable& t, size_t row, int column)
{
    return row < t.emphasised.size() && size_t(column) < t.emphasised[row].size() && t.emphasised[row][size_t(column)];
}

QString rtfEscape(const QString& s)
{
    QString out;
    for (QChar c : s) {
        if (c == u'\\' || c == u'{' || c == u'}') out += u'\\' + QString(c);
        else if (c.unicode() < 128) out += c;
        else out += QStringLiteral("\\u%1?").arg(qint16(c.unicode()));
    }
    return out;
}

}  // namespace

QByteArray TableToBytes(const ExportTable& t, TableFormat format)
{
    switch (format) {
    case TableFormat::Text: {
        // A blank line separates the heading from the table only when there is a heading. Cells
        // are joined by tabs.
        QStringList lines = t.heading;
        if (!t.heading.isEmpty()) lines << QString();
        lines << t.titles.join(u'\t');
        for (const QStringList& r : t.rows) lines << r.join(u'\t');
        return crlfJoin(lines);
    }
    case TableFormat::Csv: {
        // Every cell is quoted and its own quotes are doubled, so 5"7 becomes "5""7". Cells are
        // separated by semicolons, and the heading is left out.
        auto quoted = [](const QStringList& cells) {
            QStringList q;
            for (QString c : cells) q << u'"' + c.replace(u'"', QStringLiteral("\"\"")) + u'"';
            return q.join(u';');
        };
        QStringList lines{quoted(t.titles)};
        for (const QStringList& r : t.rows) lines << quoted(r);
        return crlfJoin(lines);
    }
    case TableFormat::Html: {
        QString h = QStringLiteral("<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>Отчет</title></head><body>\r\n");
        for (const QString& l : t.heading)
            h += QStringLiteral("<p style=\"font-family: Arial; font-size: 10pt\">%1</p>\r\n").arg(htmlEscape(l));
        h += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\" style=\"font-family: Arial; font-size: 9pt\">\r\n<tr>");
        for (const QString& c : t.titles) h += QStringLiteral("<th>%1</th>").arg(htmlEscape(c));
        h += QStringLiteral("</tr>\r\n");
        for (size_t i = 0; i < t.rows.size(); ++i) {
            h += QStringLiteral("<tr>");
            // Each row is walked over its own cells, so rows of different lengths are written as
            // they are.
            for (int c = 0; c < t.rows[i].size(); ++c) {
                const bool em = emphasised(t, i, c);
                // An emphasised count is right-aligned, bold and blue, as in the grid.
                h += (em ? QStringLiteral("<td align=\"right\" style=\"color: #0000ff; font-weight: bold\">%1</td>")
                         : QStringLiteral("<td>%1</td>"))
                         .arg(htmlEscape(t.rows[i][c]));
            }
            h += QStringLiteral("</tr>\r\n");
        }
        h += QStringLiteral("</table>\r\n</body></html>\r\n");
        return h.toUtf8();
    }
    case TableFormat::Rtf: {
        // The colour table makes index 1 black and index 2 blue, which \cf2 picks for emphasised
        // counts. \fs18 is in half-points, so text is 9 pt.
        QString r = QStringLiteral("{\\rtf1\\ansi\\ansicpg1251\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset204 Arial;}}"
                                   "{\\colortbl;\\red0\\green0\\blue0;\\red0\\green0\\blue255;}\\f0\\fs18\r\n");
        for (const QString& l : t.heading) r += QStringLiteral("\\pard %1\\par\r\n").arg(rtfEscape(l));
        if (!t.heading.isEmpty()) r += QStringLiteral("\\pard\\par\r\n");
        auto row = [&](const QStringList& cells, bool titles, size_t i) {
            r += QStringLiteral("\\trowd\\trgaph70");
            for (int c = 0; c < cells.size(); ++c)
                r += QStringLiteral("\\clbrdrt\\brdrs\\clbrdrl\\brdrs\\clbrdrb\\brdrs\\clbrdrr\\brdrs\\cellx%1").arg(2000 * (c + 1));
            r += QStringLiteral("\r\n");
            for (int c = 0; c < cells.size(); ++c) {
                const bool em = !titles && emphasised(t, i, c);
                // Titles are centred and bold. Data cells are bold and blue only when emphasised.
                const bool bold = titles || em;
                r += QStringLiteral("\\pard\\intbl%1%2 %3%4\\cell\r\n")
                         .arg(titles ? QStringLiteral("\\qc") : QString(), bold ? QStringLiteral("\\b") : QString(),
                              em ? QStringLiteral("\\cf2 ") + rtfEscape(cells[c]) + QStringLiteral("\\cf0")
                                              : rtfEscape(cells[c]),
                              bold ? QStringLiteral("\\b0") : QString());
            }
            r += QStringLiteral("\\row\r\n");
        };
        // The title row's index is never read, because titles is true.
        row(t.titles, true, 0);
        for (size_t i = 0; i < t.rows.size(); ++i) row(t.rows[i], false, i);
        r += QStringLiteral("\\pard\\par}\r\n");
        return r.toLatin1();
    }
    // The workbook receives no emphasis flags, so all of its cells are plain.
    case TableFormat::Excel: return WorkbookBytes(t.heading, t.titles, t.rows);
    }
    // Reached only for a value outside the enumeration, which gives empty bytes.
    return {};
}

void WriteWholeFile(const QString& fileName, const QByteArray& bytes)
{
    QSaveFile file(fileName);
    // A short write or a failed commit throws with the path and QSaveFile's reason. An uncommitted
    // QSaveFile drops its temporary file, so an existing file keeps its old contents.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Error(ErrorKind::File, QStringLiteral("Не удается записать файл \"%1\".\r\n%2").arg(fileName, file.errorString()));
}

void ExportTableFile(const ExportTable& table, TableFormat format, const QString& fileName)
{
    WriteWholeFile(fileName, TableToBytes(table, format));
}

// The name is not checked for the extension: "report.csv" with "csv" gives "report.csv.csv".
QString ExportFileName(const QString& chosen, const QString& extension) { return chosen + u'.' + extension; }

}  // namespace talvik
