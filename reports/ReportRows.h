#pragma once
// A report's rows as a build reads them, off any window: the query's fields
// and rows, the titles and display text of its table, and for a day report
// the rows when a device did not answer.
#include "platform/Firebird.h"
#include "reports/ReportKinds.h"

#include <QStringList>
#include <QVariant>

#include <vector>

namespace talvik {

struct SlotRows {
    QStringList fieldNames;
    std::vector<std::vector<QVariant>> rows;
    std::vector<bool> unlinked;
    std::vector<QString> marks{};  // day by day: a holiday or a day of other hours
};

// All passes, or those of the site's opening hours only, with the passes
// outside them in a last row of their own.
enum class HoursView { All, OpenOnly };
extern const QString kOutsideHoursRow;  // "Вне часов работы"
extern const QString kNoteTitle;        // "Примечание": the column of the days' marks
extern const QString kTotalRow;         // "Итого"
// The chart title of a kind, naming the hours it covers when not all.
QString ChartTitle(ReportKind kind, HoursView view);
// What hours a report covers, for the heading of its files.
QString HoursText(HoursView view);
// The heading line of a file that names those hours: "Часы: " and the text.
QString HoursLine(HoursView view);

// Reads a report of kind into rows, as a slot's data set would, with the
// link marks of a day report and the marks of exceptional days of a
// day-by-day report; throws Error. For a worker thread.
SlotRows ReadSlotRows(fb::Connection& database, fb::Transaction& reportTrans, ReportKind kind, const ReportInputs& inputs,
                      HoursView view = HoursView::All);

// A cell as the table shows it: dates dd.MM.yyyy, times of day hh:mm.
QString CellText(const QVariant& value);
// The table's column titles for the fields R_DATE, [parts...], R_COUNTER:
// "Дата/Время", the parts by name, and "Проходы" (or "Итого" after parts).
QStringList TableTitles(const QStringList& fieldNames);

}  // namespace talvik
