#include "reports/ReportDocument.h"

#include "platform/Error.h"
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

double countOf(const QVariant& v) { return double(v.toLongLong()); }

}  // namespace

ChartDrawing ChartOfTables(const QString& title, const std::vector<ReportTable>& tables, bool lines)
{
    ChartDrawing chart;
    chart.Title = title;
    for (size_t i = 0; i < tables.size(); ++i) {
        const ReportTable& t = tables[i];
        const int fields = int(t.fieldNames.size());
        std::vector<QString> labels;
        for (const auto& row : t.rows) labels.push_back(row.empty() ? QString() : CellText(row[0]));
        // A table with parts shows each part; a plain one its total in its slot's colour.
        const int first = fields > 2 ? 1 : fields - 1, last = fields > 2 ? fields - 2 : fields - 1;
        for (int c = first; c <= last && c >= 1; ++c) {
            ChartSeries s;
            s.title = fields > 2 ? t.fieldNames[c] : t.label;
            s.colour = PartColour(fields > 2 ? size_t(c - 1) : i);
            s.active = true;
            s.bars = !lines;
            s.labels = labels;
            for (const auto& row : t.rows) s.values.push_back(size_t(c) < row.size() ? countOf(row[size_t(c)]) : 0);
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
            emphasised.push_back(c > 0 && row[c].toLongLong() > 0);
        }
        if (r < t.marks.size() && !t.marks[r].isEmpty()) cells.front() += QStringLiteral(" (") + t.marks[r] + u')';
        out.rows.push_back(cells);
        out.emphasised.push_back(std::move(emphasised));
    }
    return out;
}

QByteArray TablesToBytes(const std::vector<ReportTable>& tables, TableFormat format)
{
    if (tables.size() == 1) return TableToBytes(ShownTable(tables.front()), format);
    static const QByteArray kMark("\xEF\xBB\xBF");
    QByteArray out = kMark;
    for (size_t i = 0; i < tables.size(); ++i) {
        ExportTable label;
        label.titles << tables[i].label;
        QByteArray heading = TableToBytes(label, format), body = TableToBytes(ShownTable(tables[i]), format);
        if (i > 0) out += "\r\n";
        out += heading.mid(kMark.size()) + body.mid(kMark.size());
    }
    return out;
}

// ---- PDF ----

namespace {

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
    TablePrinter(QPdfWriter& pdf, QPainter& p, int& y) : pdf_(pdf), p_(p), y_(y) {}

    void Print(const ReportTable& t)
    {
        const ExportTable shown = ShownTable(t);
        const QFontMetrics fm(pdfFont(kText, true));
        widths_.clear();
        for (qsizetype c = 0; c < shown.titles.size(); ++c) widths_.push_back(std::max(c == 0 ? 110 : 70, fm.horizontalAdvance(shown.titles[c]) + 12));
        int total = 0;
        for (int w : widths_) total += w;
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
            if (y_ + kRow > pdf_.height()) {
                pdf_.newPage();
                y_ = 0;
                printTitles();
            }
            const bool unlinked = r < t.unlinked.size() && t.unlinked[r];
            int x = 0;
            for (qsizetype c = 0; c < shown.rows[r].size() && size_t(c) < widths_.size(); ++c) {
                const QRect cell(x, y_, widths_[size_t(c)], kRow);
                if (unlinked) p_.fillRect(cell, UnlinkedBrush());
                const bool em = shown.emphasised[r][size_t(c)];
                p_.setFont(pdfFont(kText, em));
                p_.setPen(QColor(200, 200, 200));
                p_.drawRect(cell);
                p_.setPen(em ? QColor(0, 0, 255) : QColor(Qt::black));
                p_.drawText(cell.adjusted(4, 0, -4, 0), (c == 0 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter,
                            shown.rows[r][c]);
                x += widths_[size_t(c)];
            }
            y_ += kRow;
        }
        y_ += kRow;
    }

private:
    static constexpr int kRow = 16, kText = 11;

    void room(int needed)
    {
        if (y_ > 0 && y_ + needed > pdf_.height()) {
            pdf_.newPage();
            y_ = 0;
        }
    }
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
        QPdfWriter pdf(&buffer);
        pdf.setResolution(96);  // the chart is laid out in screen pixels
        pdf.setPageSize(QPageSize(QPageSize::A4));
        pdf.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
        pdf.setTitle(d.title);
        pdf.setCreator(QStringLiteral("Talvik"));
        QPainter p(&pdf);
        int y = 0;
        auto line = [&](const QString& text, const QFont& font) {
            if (text.isEmpty()) return;
            p.setFont(font);
            p.setPen(Qt::black);
            const QRect r = p.boundingRect(QRect(0, y, pdf.width(), pdf.height()), Qt::TextWordWrap, text);
            p.drawText(QRect(0, y, pdf.width(), r.height()), Qt::TextWordWrap, text);
            y += r.height() + 4;
        };
        line(d.title, pdfFont(18, true));
        line(d.subject, pdfFont(12));
        QStringList periods;
        for (const ReportTable& t : d.tables) periods << t.sheet;
        line(QStringLiteral("Период: ") + periods.join(QStringLiteral(", ")), pdfFont(12));
        y += 6;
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
    static const QString kForbidden = QStringLiteral("[]:*?/\\");
    for (QChar& c : name)
        if (kForbidden.contains(c)) c = u'_';
    while (name.startsWith(u'\'')) name.remove(0, 1);
    if (name.isEmpty()) name = QStringLiteral("Отчет");
    name = name.left(31);
    QString unique = name;
    for (int n = 2; taken.count(unique.toLower()); ++n) {
        const QString suffix = QStringLiteral(" (%1)").arg(n);
        unique = name.left(31 - suffix.size()) + suffix;
    }
    taken.insert(unique.toLower());
    return unique;
}

void check(lxw_error e, const char* what)
{
    if (e != LXW_NO_ERROR)
        throw Error(ErrorKind::File, QStringLiteral("Не удается составить книгу XLSX (%1): %2")
                                         .arg(QLatin1String(what), QString::fromUtf8(lxw_strerror(e))));
}

uint32_t rgb(const QColor& c) { return uint32_t(c.red()) << 16 | uint32_t(c.green()) << 8 | uint32_t(c.blue()); }

}  // namespace

QByteArray ReportXlsx(const ReportDocument& d)
{
    const QTemporaryDir dir;
    if (!dir.isValid()) throw Error(ErrorKind::File, QStringLiteral("Не удается создать временную папку: ") + dir.errorString());
    const QString file = dir.filePath(QStringLiteral("report.xlsx"));
    std::list<QByteArray> keep;  // the texts handed to the library live until the book is closed
    auto text = [&keep](const QString& s) { return keep.emplace_back(s.toUtf8()).constData(); };
    lxw_workbook_options options{};
    options.tmpdir = const_cast<char*>(text(QDir::toNativeSeparators(dir.path())));
    lxw_workbook* book = workbook_new_opt(text(file), &options);
    if (!book) throw Error(ErrorKind::File, QStringLiteral("Не удается составить книгу XLSX."));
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
    lxw_doc_properties properties{};
    properties.title = const_cast<char*>(text(d.title));
    properties.subject = const_cast<char*>(text(d.subject));
    workbook_set_properties(book, &properties);
    std::set<QString> taken;
    const bool lines = std::any_of(d.chart.Series.begin(), d.chart.Series.end(), [](const ChartSeries& s) { return !s.bars; });
    for (size_t i = 0; i < d.tables.size(); ++i) {
        const ReportTable& t = d.tables[i];
        const char* name = text(sheetName(t.sheet, taken));
        lxw_worksheet* sheet = workbook_add_worksheet(book, name);
        if (!sheet) check(LXW_ERROR_SHEETNAME_ALREADY_USED, "sheet");
        const QStringList titles = TableTitles(t.fieldNames);
        for (qsizetype c = 0; c < titles.size(); ++c) check(worksheet_write_string(sheet, 0, lxw_col_t(c), text(titles[c]), bold), "title");
        for (size_t r = 0; r < t.rows.size(); ++r) {
            const auto& row = t.rows[r];
            const auto at = lxw_row_t(r + 1);
            for (size_t c = 0; c < row.size(); ++c) {
                const QVariant& v = row[c];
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
        worksheet_set_column(sheet, 0, 0, 14, nullptr);
        if (titles.size() > 1) worksheet_set_column(sheet, 1, lxw_col_t(titles.size() - 1), 12, nullptr);
        worksheet_freeze_panes(sheet, 1, 0);
        if (t.rows.empty()) continue;
        lxw_chart* chart = workbook_add_chart(book, lines ? LXW_CHART_LINE : LXW_CHART_COLUMN);
        chart_title_set_name(chart, text(d.title));
        const int fields = int(t.fieldNames.size());
        const int first = fields > 2 ? 1 : fields - 1, last = fields > 2 ? fields - 2 : fields - 1;
        const auto lastRow = lxw_row_t(t.rows.size());
        for (int c = first; c <= last && c >= 1; ++c) {
            lxw_chart_series* s = chart_add_series(chart, nullptr, nullptr);
            chart_series_set_categories(s, name, 1, 0, lastRow, 0);
            chart_series_set_values(s, name, 1, lxw_col_t(c), lastRow, lxw_col_t(c));
            chart_series_set_name(s, text(fields > 2 ? t.fieldNames[c] : t.label));
            const QColor colour = PartColour(fields > 2 ? size_t(c - 1) : i);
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
        check(worksheet_insert_chart_opt(sheet, 1, lxw_col_t(titles.size() + 1), chart, &place), "chart");
    }
    check(workbook_close(book), "close");
    QFile out(file);
    if (!out.open(QIODevice::ReadOnly)) throw Error(ErrorKind::File, QStringLiteral("Не удается прочитать книгу XLSX: ") + out.errorString());
    return out.readAll();
}

}  // namespace talvik
