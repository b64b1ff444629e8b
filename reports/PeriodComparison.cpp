/*
 * Picks the date a report day is compared with: a week back, 52 weeks back, or one calendar year
 * back.
 */
#include "reports/PeriodComparison.h"

namespace talvik {

bool ComparisonFits(ReportKind kind, Comparison comparison)
{
    return comparison == Comparison::YearAgo || ComparesByWeekday(kind);
}

QDate ComparedDate(ReportKind kind, const QDate& date, Comparison comparison)
{
    if (comparison == Comparison::WeekAgo) return date.addDays(-7);
    // 364 days is exactly 52 weeks, so a Monday compares with a Monday.
    if (ComparesByWeekday(kind)) return date.addDays(-364);
    return date.addYears(-1);
}

}  // namespace talvik
