#pragma once
// A report as a document: its title, what it counts, one table per built
// report (a period, or a period of a site and device) and the chart of them
// all. Written as a PDF (title, period, chart, tables; its fonts embedded)
// or an XLSX workbook (a sheet per table: dates as dates, counts as
// numbers, the title row frozen, the chart as a spreadsheet chart). No
// widgets; the PDF needs a QGuiApplication for its fonts.
#include "reports/ChartDrawing.h"
#include "reports/ReportRows.h"
#include "reports/TableExport.h"

#include <QDateTime>

#include <QByteArray>
#include <QStringList>
#include <QVariant>

#include <vector>

namespace talvik {

struct ReportTable {
    QString label;           // the series title: the period (and the site and device)
    QString sheet;           // a short name for the table: the period label alone
    QStringList fieldNames;  // R_DATE, [parts...,] R_COUNTER
    std::vector<std::vector<QVariant>> rows;
    std::vector<bool> unlinked;  // rows when a device did not answer (day kinds)
    std::vector<QString> marks{};  // day by day: a holiday or a day of other hours
};

struct ReportDocument {
    QString title;    // the kind's chart title
    QString subject;  // what is counted: the site and the device (may be empty)
    HoursView hours = HoursView::All;
    QDateTime made = QDateTime::currentDateTime();
    std::vector<ReportTable> tables;
    ChartDrawing chart;
};

// The chart of tables as the report window draws its slots: one series per
// table (bars or lines in its slot's colour), or one per part of a table
// with parts (a site of a chain). Marks, legend and 3D as the window's defaults.
ChartDrawing ChartOfTables(const QString& title, const std::vector<ReportTable>& tables, bool lines);

// The table's cells as shown (titles, display text, counts above 0 emphasised).
ExportTable ShownTable(const ReportTable& table);
// The lines that say what a document shows: the kind, the period, the site
// and device, the hours it covers and when it was made.
QStringList HeadingLines(const ReportDocument& document);
// The totals of a table's count columns, as its last row "Итого".
std::vector<qint64> TableTotals(const ReportTable& table);
// Tables one after the other as text or CSV: a single table exactly as the
// window exports it; several each under a line with its label, a blank line between.
QByteArray TablesToBytes(const std::vector<ReportTable>& tables, TableFormat format);

QByteArray ReportPdf(const ReportDocument& document);
QByteArray ReportXlsx(const ReportDocument& document);  // throws Error

}  // namespace talvik
