/*
 * Turns a ReportDocument into its outputs: heading lines, column totals, a chart built from the
 * tables, text or CSV bytes, a PDF and an XLSX workbook. HeadingLines and TableTotals feed both
 * the PDF and the XLSX writers, and the XLSX chart picks its series column by column exactly as
 * ChartOfTables does. ReportPdf lays out the heading, the chart and the tables from top to bottom.
 * It keeps one running y that it shares with TablePrinter, which breaks pages and repeats title
 * rows. ReportXlsx writes through libxlsxwriter into a temporary file, keeps the strings it
 * converts for the library alive until the book is closed, then reads the file back as bytes.
 */
#include "reports/ReportDocument.h"

#include "platform/Error.h"
#include "platform/NumericLocale.h"
#include "reports/ReportRows.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPageSize>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <algorithm>
#include <list>
#include <set>

namespace talvik {

namespace {

// Counts are read as 64-bit integers and widened to double, the type that chart values and
// spreadsheet numbers take; a value that does not convert gives 0.
double countOf(const QVariant& v) { return double(v.toLongLong()); }

// True when any row has a non-empty mark; only then do the PDF and the XLSX add a note column.
bool hasNotes(const ReportTable& t)
{
    return std::any_of(t.marks.begin(), t.marks.end(), [](const QString& m) { return !m.isEmpty(); });
}

// A row past the end of marks has no mark, so marks may be shorter than rows or empty.
QString markOf(const ReportTable& t, size_t row) { return row < t.marks.size() ? t.marks[row] : QString(); }

// The colour of a chain's total beside its sites.
const QColor kTotalColour(64, 64, 64);

}  // namespace

// The first line is the title, and the period line joins the sheet names of all tables with
// commas; the subject line is left out when the subject is empty.
QStringList HeadingLines(const ReportDocument& d)
{
    QStringList periods;
    for (const ReportTable& t : d.tables) periods << t.sheet;
    QStringList lines{d.title, QStringLiteral("Период: ") + periods.join(QStringLiteral(", "))};
    if (!d.subject.isEmpty()) lines << QStringLiteral("Объект и счетчик: ") + d.subject;
    lines << HoursLine(d.hours);
    lines << QStringLiteral("Составлен: ") + d.made.toString(QStringLiteral("dd.MM.yyyy HH:mm"));
    return lines;
}

// One total per column after the first, sized from fieldNames: fields date, A, B and counter give
// three totals. Cells past a row's end or past the totals are skipped, and std::max keeps the size
// at 0 for a table without fields.
std::vector<qint64> TableTotals(const ReportTable& t)
{
    std::vector<qint64> totals(size_t(std::max<qsizetype>(0, t.fieldNames.size() - 1)), 0);
    for (const auto& row : t.rows)
        for (size_t c = 1; c < row.size() && c - 1 < totals.size(); ++c) totals[c - 1] += row[c].toLongLong();
    return totals;
}

ChartDrawing ChartOfTables(const QString& title, const std::vector<ReportTable>& tables, bool lines)
{
    ChartDrawing chart;
    chart.Title = title;
    for (size_t i = 0; i < tables.size(); ++i) {
        const ReportTable& t = tables[i];
        const int fields = int(t.fieldNames.size());
        std::vector<QString> labels;
        for (const auto& row : t.rows) labels.push_back(row.empty() ? QString() : CellText(row[0]));
        // A table with parts shows each part and their total; a plain one its total in its slot's colour.
        const int first = fields > 2 ? 1 : fields - 1, last = fields - 1;
        // With fields date, A, B and counter (4), columns 1 to 3 become series A and B in part
        // colours 0 and 1, then the grey total. With date and counter (2), first and last are both
        // 1, giving one series titled with the table's label. With fewer fields the c >= 1 test
        // leaves the table without a series.
        for (int c = first; c <= last && c >= 1; ++c) {
            ChartSeries s;
            s.title = fields > 2 ? (c == last ? kTotalRow : t.fieldNames[c]) : t.label;
            s.colour = fields > 2 ? (c == last ? kTotalColour : PartColour(size_t(c - 1))) : PartColour(i);
            s.active = true;
            s.bars = !lines;
            s.labels = labels;
            // A row too short for the column plots 0, so each series has one value per row and
            // lines up with labels.
            for (const auto& row : t.rows) s.values.push_back(size_t(c) < row.size() ? countOf(row[size_t(c)]) : 0);
            // Only a plain table's series carries the unlinked rows.
            if (fields <= 2) s.unlinked = t.unlinked;
            chart.Series.push_back(std::move(s));
        }
    }
    return chart;
}

ExportTable ShownTable(const ReportTable& t)
{
    ExportTable out;
    out.titles = TableTitles(t.fieldNames);
    for (size_t r = 0; r < t.rows.size(); ++r) {
        const auto& row = t.rows[r];
        QStringList cells;
        std::vector<bool> emphasised;
        for (size_t c = 0; c < row.size(); ++c) {
            cells << CellText(row[c]);
            // Each count column above 0 is emphasised; the first column never is.
            emphasised.push_back(c > 0 && row[c].toLongLong() > 0);
        }
        // The row's mark is added in brackets to the first cell's text rather than given a column
        // of its own.
        if (r < t.marks.size() && !t.marks[r].isEmpty()) cells.front() += QStringLiteral(" (") + t.marks[r] + u')';
        out.rows.push_back(cells);
        out.emphasised.push_back(std::move(emphasised));
    }
    return out;
}

QByteArray TablesToBytes(const std::vector<ReportTable>& tables, TableFormat format)
{
    // A single table goes out exactly as TableToBytes makes it.
    if (tables.size() == 1) return TableToBytes(ShownTable(tables.front()), format);
    static const QByteArray kMark("\xEF\xBB\xBF");
    QByteArray out = kMark;
    // Each table is written as a one-title heading holding its label, then its body. The first
    // kMark.size() bytes of each piece are dropped, and the mark is written once at the very
    // start.
    for (size_t i = 0; i < tables.size(); ++i) {
        ExportTable label;
        label.titles << tables[i].label;
        QByteArray heading = TableToBytes(label, format), body = TableToBytes(ShownTable(tables[i]), format);
        // The line break goes before each table but the first, leaving a blank line between
        // tables.
        if (i > 0) out += "\r\n";
        out += heading.mid(kMark.size()) + body.mid(kMark.size());
    }
    return out;
}

// ---- PDF ----

namespace {

// Sizes are in pixels, which at the writer's 96 dpi match the screen layout.
QFont pdfFont(int pixels, bool bold = false)
{
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// One table on as many pages as it needs, its title row again on each.
class TablePrinter {
public:
    // y is the caller's running position, so each printed table starts where the last ended, and
    // ReportPdf sees the final y.
    TablePrinter(QPdfWriter& pdf, QPainter& p, int& y) : pdf_(pdf), p_(p), y_(y) {}

    void Print(const ReportTable& t)
    {
        // The shown cells with the days' marks in a column of their own, and the totals last.
        ExportTable shown;
        shown.titles = TableTitles(t.fieldNames);
        const bool notes = hasNotes(t);
        if (notes) shown.titles << kNoteTitle;
        for (size_t r = 0; r < t.rows.size(); ++r) {
            QStringList cells;
            std::vector<bool> emphasised;
            for (size_t c = 0; c < t.rows[r].size(); ++c) {
                cells << CellText(t.rows[r][c]);
                emphasised.push_back(c > 0 && t.rows[r][c].toLongLong() > 0);
            }
            // The mark goes into the last column and is never emphasised.
            if (notes) cells << markOf(t, r), emphasised.push_back(false);
            shown.rows.push_back(cells);
            shown.emphasised.push_back(std::move(emphasised));
        }
        // The totals row starts with the total's name, then one total per count column; it has no
        // note cell.
        QStringList totals{kTotalRow};
        for (qint64 v : TableTotals(t)) totals << QString::number(v);
        // Widths are measured with the bold font, the widest a cell can be drawn in.
        const QFontMetrics fm(pdfFont(kText, true));
        widths_.clear();
        for (qsizetype c = 0; c < shown.titles.size(); ++c) {
            // A column is at least 90 wide for the first and 70 for the others, or else the widest
            // title or cell plus 12 pixels of padding.
            int w = std::max(c == 0 ? 90 : 70, fm.horizontalAdvance(shown.titles[c]) + 12);
            for (const QStringList& row : shown.rows) w = std::max(w, fm.horizontalAdvance(row.value(c)) + 12);
            widths_.push_back(w);
        }
        int total = 0;
        for (int w : widths_) total += w;
        if (total > pdf_.width() && notes) {  // the notes give way first, cut at the page's edge
            // Widths 100, 80, 80 and notes 500 on a 680-wide page: the notes get max(70, 680 -
            // 260) = 420, and the total fits.
            widths_.back() = std::max(70, pdf_.width() - (total - widths_.back()));
            total = 0;
            for (int w : widths_) total += w;
        }
        // When the table is still too wide, each column is scaled by page width over total: 400
        // and 400 on 680 give 340 each. Integer division may leave a few pixels spare.
        if (total > pdf_.width())
            for (int& w : widths_) w = w * pdf_.width() / total;
        room(kRow * 4 + 6);  // the heading, the titles and a row at least stay together
        p_.setFont(pdfFont(13, true));
        p_.setPen(Qt::black);
        const QRect heading(0, y_, pdf_.width(), kRow + 4);
        p_.drawText(heading, Qt::AlignLeft | Qt::AlignVCenter, t.label);
        y_ += kRow + 6;
        titles_ = shown.titles;
        printTitles();
        for (size_t r = 0; r < shown.rows.size(); ++r) {
            // A row that would cross the page's bottom goes to a new page under repeated titles.
            if (y_ + kRow > pdf_.height()) {
                pdf_.newPage();
                y_ = 0;
                printTitles();
            }
            printRow(shown.rows[r], shown.emphasised[r], r < t.unlinked.size() && t.unlinked[r], notes);
        }
        // The totals row follows the same rule, so it never sits on a page without titles.
        if (y_ + kRow > pdf_.height()) {
            pdf_.newPage();
            y_ = 0;
            printTitles();
        }
        // All total cells are bold, but printRow keeps them black because total is set; notes is
        // false, so no total cell is aligned as a note.
        printRow(totals, std::vector<bool>(size_t(totals.size()), true), false, false, true);
        y_ += kRow;
    }

private:
    static constexpr int kRow = 16, kText = 11;

    // Starts a page only when something is already on this one, so a block taller than a page is
    // drawn at the top instead of after an empty page.
    void room(int needed)
    {
        if (y_ > 0 && y_ + needed > pdf_.height()) {
            pdf_.newPage();
            y_ = 0;
        }
    }
    // Cells beyond widths_ are not drawn. Fills come before border and text: an unlinked row gets
    // UnlinkedBrush, and the total row is painted grey.
    void printRow(const QStringList& cells, const std::vector<bool>& emphasised, bool unlinked, bool notes, bool total = false)
    {
        int x = 0;
        // With notes, the last cell is the note column, left-aligned like the first; -1 matches no
        // column.
        const qsizetype noteColumn = notes ? cells.size() - 1 : -1;
        for (qsizetype c = 0; c < cells.size() && size_t(c) < widths_.size(); ++c) {
            const QRect cell(x, y_, widths_[size_t(c)], kRow);
            if (unlinked) p_.fillRect(cell, UnlinkedBrush());
            if (total) p_.fillRect(cell, QColor(236, 236, 236));
            const bool em = size_t(c) < emphasised.size() && emphasised[size_t(c)];
            const QFont font = pdfFont(kText, em);
            p_.setFont(font);
            p_.setPen(QColor(200, 200, 200));
            p_.drawRect(cell);
            // Emphasised counts are blue, except in the totals row.
            p_.setPen(em && !total ? QColor(0, 0, 255) : QColor(Qt::black));
            const QRect room = cell.adjusted(4, 0, -4, 0);
            const bool left = c == 0 || c == noteColumn;
            p_.drawText(room, (left ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter,
                        QFontMetrics(font).elidedText(cells[c], Qt::ElideRight, room.width()));
            x += widths_[size_t(c)];
        }
        y_ += kRow;
    }
    // Uses the current table's widths_, which hold one width per title, and moves y_ down by one
    // row.
    void printTitles()
    {
        int x = 0;
        p_.setFont(pdfFont(kText, true));
        for (qsizetype c = 0; c < titles_.size(); ++c) {
            const QRect cell(x, y_, widths_[size_t(c)], kRow);
            p_.fillRect(cell, QColor(236, 236, 236));
            p_.setPen(QColor(160, 160, 160));
            p_.drawRect(cell);
            p_.setPen(Qt::black);
            p_.drawText(cell, Qt::AlignCenter, titles_[c]);
            x += widths_[size_t(c)];
        }
        y_ += kRow;
    }

    QPdfWriter& pdf_;
    QPainter& p_;
    int& y_;
    std::vector<int> widths_;
    QStringList titles_;
};

}  // namespace

QByteArray ReportPdf(const ReportDocument& d)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The painter and the writer end with this block, which finishes the PDF into bytes before
        // they are returned.
        QPdfWriter pdf(&buffer);
        pdf.setResolution(96);  // the chart is laid out in screen pixels
        pdf.setPageSize(QPageSize(QPageSize::A4));
        pdf.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
        pdf.setTitle(d.title);
        pdf.setCreator(QStringLiteral("Talvik"));
        QPainter p(&pdf);
        int y = 0;
        // Writes wrapped text across the page width and moves y down by its height plus 4; empty
        // text takes no room.
        auto line = [&](const QString& text, const QFont& font) {
            if (text.isEmpty()) return;
            p.setFont(font);
            p.setPen(Qt::black);
            const QRect r = p.boundingRect(QRect(0, y, pdf.width(), pdf.height()), Qt::TextWordWrap, text);
            p.drawText(QRect(0, y, pdf.width(), r.height()), Qt::TextWordWrap, text);
            y += r.height() + 4;
        };
        const QStringList heading = HeadingLines(d);
        // The first heading line is the title in 18-pixel bold; the others are 12-pixel.
        line(heading.front(), pdfFont(18, true));
        for (const QString& l : heading.mid(1)) line(l, pdfFont(12));
        y += 6;
        // The chart takes at most 440 pixels, or what is left of the first page; the tables start
        // 16 pixels below it.
        const QRect chartArea(0, y, pdf.width(), std::min(440, pdf.height() - y));
        d.chart.Draw(p, chartArea);
        y = chartArea.bottom() + 16;
        TablePrinter tables(pdf, p, y);
        for (const ReportTable& t : d.tables) tables.Print(t);
    }
    return bytes;
}

// ---- XLSX ----

namespace {

// A sheet name Excel takes: no []:*?/\, at most 31 characters, unique.
QString sheetName(QString name, std::set<QString>& taken)
{
    // Forbidden characters become underscores and leading apostrophes are dropped; an empty name
    // becomes "Отчет".
    static const QString kForbidden = QStringLiteral("[]:*?/\\");
    for (QChar& c : name)
        if (kForbidden.contains(c)) c = u'_';
    while (name.startsWith(u'\'')) name.remove(0, 1);
    if (name.isEmpty()) name = QStringLiteral("Отчет");
    name = name.left(31);
    QString unique = name;
    // Names are compared in lower case, so "A" and "a" clash. A clash adds " (2)", " (3)" and so
    // on, cutting the name so the whole stays at 31: a 31-character name becomes 27 characters
    // plus " (2)".
    for (int n = 2; taken.count(unique.toLower()); ++n) {
        const QString suffix = QStringLiteral(" (%1)").arg(n);
        unique = name.left(31 - suffix.size()) + suffix;
    }
    taken.insert(unique.toLower());
    return unique;
}

// Turns any library error into an Error of kind File that names the step and gives the library's
// message, so each checked call below either succeeds or throws.
void check(lxw_error e, const char* what)
{
    if (e != LXW_NO_ERROR)
        throw Error(ErrorKind::File, QStringLiteral("Не удается составить книгу XLSX (%1): %2")
                                         .arg(QLatin1String(what), QString::fromUtf8(lxw_strerror(e))));
}

// Packs a colour as 0xRRGGBB, the form the library's colour fields take.
uint32_t rgb(const QColor& c) { return uint32_t(c.red()) << 16 | uint32_t(c.green()) << 8 | uint32_t(c.blue()); }

}  // namespace

QByteArray ReportXlsx(const ReportDocument& d)
{
    const CNumericLocale numbersWithAPoint;  // the same file in every locale
    // The book is written to a file in a temporary folder, which is removed with it when the
    // function returns.
    const QTemporaryDir dir;
    if (!dir.isValid()) throw Error(ErrorKind::File, QStringLiteral("Не удается создать временную папку: ") + dir.errorString());
    const QString file = dir.filePath(QStringLiteral("report.xlsx"));
    std::list<QByteArray> keep;  // the texts handed to the library live until the book is closed
    // A std::list never moves earlier strings when more are added, so each pointer returned here
    // stays valid.
    auto text = [&keep](const QString& s) { return keep.emplace_back(s.toUtf8()).constData(); };
    lxw_workbook_options options{};
    // The library's own temporary files go to the same folder.
    options.tmpdir = const_cast<char*>(text(QDir::toNativeSeparators(dir.path())));
    lxw_workbook* book = workbook_new_opt(text(file), &options);
    if (!book) throw Error(ErrorKind::File, QStringLiteral("Не удается составить книгу XLSX."));
    // Formats belong to the book and are shared by all sheets: bold grey titles, date and time
    // cells, whole numbers, the heading's title and the grey totals.
    lxw_format* bold = workbook_add_format(book);
    format_set_bold(bold);
    format_set_align(bold, LXW_ALIGN_CENTER);
    format_set_bg_color(bold, 0xECECEC);
    lxw_format* date = workbook_add_format(book);
    format_set_num_format(date, "dd.mm.yyyy");
    format_set_align(date, LXW_ALIGN_LEFT);
    lxw_format* time = workbook_add_format(book);
    format_set_num_format(time, "hh:mm");
    format_set_align(time, LXW_ALIGN_LEFT);
    lxw_format* count = workbook_add_format(book);
    format_set_num_format(count, "0");
    lxw_format* headingTitle = workbook_add_format(book);
    format_set_bold(headingTitle);
    format_set_font_size(headingTitle, 13);
    lxw_format* totalName = workbook_add_format(book);
    format_set_bold(totalName);
    format_set_bg_color(totalName, 0xECECEC);
    lxw_format* totalCount = workbook_add_format(book);
    format_set_bold(totalCount);
    format_set_num_format(totalCount, "0");
    format_set_bg_color(totalCount, 0xECECEC);
    const QStringList heading = HeadingLines(d);
    lxw_doc_properties properties{};
    properties.title = const_cast<char*>(text(d.title));
    properties.subject = const_cast<char*>(text(d.subject));
    properties.comments = const_cast<char*>(text(heading.mid(1).join(QStringLiteral("; "))));
    workbook_set_properties(book, &properties);
    std::set<QString> taken;
    // The workbook's charts are line charts when any series of the document's chart is drawn as
    // lines, else column charts.
    const bool lines = std::any_of(d.chart.Series.begin(), d.chart.Series.end(), [](const ChartSeries& s) { return !s.bars; });
    for (size_t i = 0; i < d.tables.size(); ++i) {
        const ReportTable& t = d.tables[i];
        const char* name = text(sheetName(t.sheet, taken));
        lxw_worksheet* sheet = workbook_add_worksheet(book, name);
        // A sheet the library refuses is reported as a used name and thrown.
        if (!sheet) check(LXW_ERROR_SHEETNAME_ALREADY_USED, "sheet");
        // What the sheet shows, a blank line, then the table under its frozen title row.
        for (qsizetype l = 0; l < heading.size(); ++l)
            check(worksheet_write_string(sheet, lxw_row_t(l), 0, text(heading[l]), l == 0 ? headingTitle : nullptr), "heading");
        // A blank row follows the heading: five heading lines fill rows 0 to 4, row 5 stays blank,
        // and the titles go in row 6.
        const auto titleRow = lxw_row_t(heading.size() + 1);
        QStringList titles = TableTitles(t.fieldNames);
        const bool notes = hasNotes(t);
        // The note column sits right after the table's titles, counted before the note title is
        // added.
        const auto noteColumn = lxw_col_t(titles.size());
        if (notes) titles << kNoteTitle;
        for (qsizetype c = 0; c < titles.size(); ++c) check(worksheet_write_string(sheet, titleRow, lxw_col_t(c), text(titles[c]), bold), "title");
        for (size_t r = 0; r < t.rows.size(); ++r) {
            const auto& row = t.rows[r];
            const auto at = lxw_row_t(titleRow + 1 + r);
            // Only non-empty marks are written, so a row without one leaves its note cell blank.
            if (notes && !markOf(t, r).isEmpty()) check(worksheet_write_string(sheet, at, noteColumn, text(markOf(t, r)), nullptr), "note");
            for (size_t c = 0; c < row.size(); ++c) {
                const QVariant& v = row[c];
                // Each column after the first is written as a number in whole-number format.
                if (c > 0) {
                    check(worksheet_write_number(sheet, at, lxw_col_t(c), countOf(v), count), "count");
                } else if (v.typeId() == QMetaType::QDate) {
                    const QDate dv = v.toDate();
                    lxw_datetime dt{dv.year(), dv.month(), dv.day(), 0, 0, 0};
                    check(worksheet_write_datetime(sheet, at, 0, &dt, date), "date");
                } else if (v.typeId() == QMetaType::QTime) {
                    const QTime tv = v.toTime();
                    lxw_datetime dt{0, 0, 0, tv.hour(), tv.minute(), double(tv.second())};
                    check(worksheet_write_datetime(sheet, at, 0, &dt, time), "time");
                } else {
                    check(worksheet_write_string(sheet, at, 0, text(CellText(v)), nullptr), "cell");
                }
            }
        }
        // The totals row follows the last data row; with no rows it sits right under the titles.
        const auto totalAt = lxw_row_t(titleRow + 1 + t.rows.size());
        check(worksheet_write_string(sheet, totalAt, 0, text(kTotalRow), totalName), "total");
        const std::vector<qint64> totals = TableTotals(t);
        for (size_t c = 0; c < totals.size(); ++c)
            check(worksheet_write_number(sheet, totalAt, lxw_col_t(c + 1), double(totals[c]), totalCount), "total");
        // The first column is 18 wide, the count columns 12 and the note column 30.
        worksheet_set_column(sheet, 0, 0, 18, nullptr);
        if (noteColumn > 1) worksheet_set_column(sheet, 1, noteColumn - 1, 12, nullptr);
        if (notes) worksheet_set_column(sheet, noteColumn, noteColumn, 30, nullptr);
        // The rows down to and including the titles stay in view when scrolling.
        worksheet_freeze_panes(sheet, titleRow + 1, 0);
        // A table without rows gets no chart.
        if (t.rows.empty()) continue;
        lxw_chart* chart = workbook_add_chart(book, lines ? LXW_CHART_LINE : LXW_CHART_COLUMN);
        chart_title_set_name(chart, text(d.title));
        const int fields = int(t.fieldNames.size());
        // The series follow ChartOfTables column for column, so the workbook's chart matches the
        // drawn one in names and colours.
        const int first = fields > 2 ? 1 : fields - 1, last = fields - 1;
        const auto firstRow = lxw_row_t(titleRow + 1), lastRow = lxw_row_t(titleRow + t.rows.size());
        for (int c = first; c <= last && c >= 1; ++c) {
            lxw_chart_series* s = chart_add_series(chart, nullptr, nullptr);
            // The categories are the first column and the values are column c, over the data rows,
            // addressed by the sheet's name.
            chart_series_set_categories(s, name, firstRow, 0, lastRow, 0);
            chart_series_set_values(s, name, firstRow, lxw_col_t(c), lastRow, lxw_col_t(c));
            chart_series_set_name(s, text(fields > 2 ? (c == last ? kTotalRow : t.fieldNames[c]) : t.label));
            const QColor colour = fields > 2 ? (c == last ? kTotalColour : PartColour(size_t(c - 1))) : PartColour(i);
            if (lines) {
                lxw_chart_line line{};
                line.color = rgb(colour);
                line.width = 2;
                chart_series_set_line(s, &line);
            } else {
                lxw_chart_fill fill{};
                fill.color = rgb(colour);
                chart_series_set_fill(s, &fill);
            }
        }
        chart_legend_set_position(chart, LXW_CHART_LEGEND_BOTTOM);
        lxw_chart_options place{};
        place.x_scale = 1.6;
        place.y_scale = 1.4;
        // The chart is anchored at the title row, one empty column to the right of the table, and
        // scaled 1.6 by 1.4.
        check(worksheet_insert_chart_opt(sheet, titleRow, lxw_col_t(titles.size() + 1), chart, &place), "chart");
    }
    // Closing writes the file; only then can it be read back.
    check(workbook_close(book), "close");
    QFile out(file);
    if (!out.open(QIODevice::ReadOnly)) throw Error(ErrorKind::File, QStringLiteral("Не удается прочитать книгу XLSX: ") + out.errorString());
    return out.readAll();
}

}  // namespace talvik
