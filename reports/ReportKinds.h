#pragma once
// The report kinds: one table says everything about each (its names, the
// period it covers, what one of its rows spans, the station's procedure, the
// hub's function and the chart's caption); the rest of the code reads the
// table and never a kind's number. Also the query parameters made from the
// window's date and times, and the period labels.
//
// Adding a kind: its value and row here, its procedure in
// database/schema.sql (an upgrade renews the procedures), its case in the
// hub's talvik.chain_report, and a test of its rows; talvik-report's usage
// text and man page list the command-line names.
#include "platform/Firebird.h"

#include <QDate>
#include <QStringList>
#include <QTime>

#include <array>
#include <optional>

namespace talvik {

// The values are stored (the window's saved kind, the kind combo's item, the
// hub's kind number, the command line's number): they never change.
enum class ReportKind : int {
    YearMonths = 0,
    YearWeeks = 1,
    YearDays = 2,
    MonthDays = 3,
    WeekDays = 4,
    DayHours = 5,
    Day30Min = 6,
    Day10Min = 7,
};

// What a report covers, which is also which inputs its procedure takes:
// a year (YEAR), a month (YEAR, MONTH), the Monday-to-Sunday week of a date
// (REP_DATE), or the spans of one day from a start to an end time
// (REP_DATE, START_TIME, END_TIME); NET_NUM always last.
enum class ReportPeriod { Year, Month, Week, Day };
// What one row spans: a month, an ISO week cut at the year's ends, a day,
// or a number of minutes of a day (ReportKindInfo::rowMinutes).
enum class ReportRowSpan { Month, Week, Day, Minutes };

struct ReportKindInfo {
    ReportKind kind;
    QString item;         // its name in the window's list and the talvik-report schedule: "за год по месяцам"
    QString commandName;  // its name on the command line: "year-months"
    ReportPeriod period;
    ReportRowSpan rows;
    int rowMinutes;       // the span of a row of a day kind; 0 for the others
    QString procedure;    // the station database's selectable procedure
    QString hubFunction;  // the hub's function, given the kind's number first
    QString chartTitle;   // the chart's caption: "Отчет за год по месяцам"
};

constexpr int kReportKinds = 8;
// In the order of the kinds' values.
extern const std::array<ReportKindInfo, kReportKinds> kReportKindTable;

const ReportKindInfo& Describe(ReportKind kind);
// The kind of a stored value, if there is one.
std::optional<ReportKind> ReportKindOf(int value);
inline int StoredValue(ReportKind kind) { return static_cast<int>(kind); }
// The query that runs the kind's procedure with its parameters.
QString ReportQueryText(ReportKind kind);
// The first and last day a report of kind for date reads.
std::pair<QDate, QDate> ReportDays(ReportKind kind, const QDate& date);
// The first day of the next period of kind after the one that holds date.
QDate NextPeriodStart(ReportKind kind, const QDate& date);
// The same period a year back falls on the same weekdays (52 weeks back),
// and a week back makes sense: a day or a week.
bool ComparesByWeekday(ReportKind kind);

// Minutes since midnight of the time cut down to its 10-minute boundary,
// plus ten minutes when add is set (24 * 60 for times from 23:50 on).
int SnapTo10Minutes(const QTime& time, bool add);
QTime ReportStartTime(const QTime& start);  // START_TIME
QTime ReportEndTime(const QTime& end);      // END_TIME, at most 23:50
QDate WeekMonday(const QDate& date);

struct ReportInputs {
    QDate date;
    QTime start;
    QTime end;
    QVariant netNum;  // NULL for all devices
};

// Sets the kind's parameters, then NET_NUM, on a query that carries the kind's text.
void SetReportParams(fb::Query& query, ReportKind kind, const ReportInputs& inputs);
// Runs the query into its slot: commits an active report transaction first,
// then starts, opens (all rows fetched) and commits.
void RunReportQuery(fb::Query& query, fb::Transaction& reportTrans, ReportKind kind, const ReportInputs& inputs);

// The label of a built report: for the series titles, or the slot button caption.
// A day report of a day the clocks change says how long the day was.
QString PeriodLabel(ReportKind kind, const QDate& date, bool forButton);
// "23 ч, перевод часов" for a day the computer's clock changes, else empty.
QString ClockChangeNote(const QDate& date);
QString ShortDate(const QDate& date);  // dd.MM.yyyy

}  // namespace talvik
