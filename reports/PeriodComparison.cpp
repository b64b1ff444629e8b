#include "reports/PeriodComparison.h"

#include "reports/ReportKinds.h"

namespace talvik {

bool ComparisonFits(int kind, Comparison comparison)
{
    return comparison == Comparison::YearAgo || IsDayKind(kind) || kind == 4;
}

QDate ComparedDate(int kind, const QDate& date, Comparison comparison)
{
    if (comparison == Comparison::WeekAgo) return date.addDays(-7);
    if (IsDayKind(kind) || kind == 4) return date.addDays(-364);
    return date.addYears(-1);
}

}  // namespace talvik
