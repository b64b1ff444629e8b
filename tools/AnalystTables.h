#pragma once
// What talvik-report gives an analyst beside the report window's figures:
// the till's receipts and the conversion (receipts per 100 entries) beside
// the entries, a report beside the same report of a compared period, and
// a flat export of every device's slots for other programs.
#include "reports/PeriodComparison.h"
#include "reports/ReportDocument.h"
#include "tools/ReportJob.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace talvik::report {

// A site's receipts by date and hour of the day.
using Receipts = std::map<std::pair<QDate, int>, qint64>;

// The first and last day that the reports of a request read.
std::pair<QDate, QDate> ReportedDays(ReportKind kind, const std::vector<QDate>& dates);

// The receipts of the days first to last. None from a database without the
// sales table; one whose user may not read it says so on standard error.
Receipts ReadReceipts(fb::Connection& database, const QDate& first, const QDate& last);

// The receipts of each row of a table of kind built for date; none for a
// row that whole hours do not make (30 and 10 minutes, the passes outside
// the opening hours).
std::vector<std::optional<qint64>> RowReceipts(const ReportTable& table, ReportKind kind, const QDate& date, const Receipts& receipts);

// The table as shown, with "Чеки" and "Конверсия, %" after its columns
// when any row has receipts.
ExportTable WithSales(const ReportTable& table, const std::vector<std::optional<qint64>>& receipts);

// The table as shown beside the earlier one: the earlier period's count
// ("Неделя назад" or "Год назад" and its period) and the difference in %
// after the columns; rows matched by time of day for the day kinds, by
// place otherwise (and for the hours of several days in one table); a
// last row of the totals.
ExportTable Compared(const ReportTable& table, const ReportTable& earlier, ReportKind kind, Comparison comparison);

// Labelled tables one after the other, as TablesToBytes writes report tables.
QByteArray LabelledTablesToBytes(const std::vector<std::pair<QString, ExportTable>>& tables, TableFormat format);

// One row of the flat export: a device's passes in a slot (the day kinds'
// 10, 30 or 60 minutes, otherwise a day), or the site's receipts of an
// hour (of a day for the day-long slots) with no device.
struct FlatRow {
    QString site;
    std::optional<qint64> netNum;  // none: the site's receipts
    QString device;
    QDate date;
    QTime time;
    qint64 in = 0, out = 0, receipts = 0;
};

// The rows of a station database for every period of the request, by date,
// time and device, each slot's receipts after its devices.
std::vector<FlatRow> FlatRows(const QString& site, fb::Connection& database, const Request& request);
// A header row, then a row each: comma-separated, numbers unquoted, text
// quoted only where it must be, ISO dates and times, UTF-8 without a mark.
QByteArray FlatCsv(const std::vector<FlatRow>& rows);
// The same columns as a workbook's one sheet: dates, times and numbers as
// such, the header row frozen. Throws Error.
QByteArray FlatXlsx(const std::vector<FlatRow>& rows);

}  // namespace talvik::report
