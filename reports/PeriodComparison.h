#pragma once
// A report beside the same report of an earlier period: a week back, or a
// year back on the same weekdays. The report window's comparison buttons
// and talvik-report's --compare go back alike.
#include "reports/ReportKinds.h"

#include <QDate>

namespace talvik {

enum class Comparison { YearAgo, WeekAgo };

// A week back is for the day kinds and the week by days only.
bool ComparisonFits(ReportKind kind, Comparison comparison);
// The date of the compared report: a day or a week 52 weeks back falls on
// the same weekdays; a month or a year is the same period of the year
// before; a week back is seven days earlier.
QDate ComparedDate(ReportKind kind, const QDate& date, Comparison comparison);

}  // namespace talvik
