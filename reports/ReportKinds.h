#pragma once
// The eight report kinds: their query texts and chart titles, the query
// parameters made from the window's date and times, and the period labels.
#include "platform/Firebird.h"

#include <QDate>
#include <QStringList>
#include <QTime>

#include <array>

namespace talvik {

constexpr int kReportKinds = 8;
extern const std::array<QString, kReportKinds> ReportSQL;
extern const std::array<QString, kReportKinds> ReportTitles;
extern const std::array<QString, kReportKinds> ReportItems;  // the items of ReportComboBox

inline bool IsYearKind(int kind) { return kind >= 0 && kind <= 2; }
inline bool IsDayKind(int kind) { return kind >= 5 && kind <= 7; }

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
void SetReportParams(fb::Query& query, int kind, const ReportInputs& inputs);
// Runs the query into its slot: commits an active report transaction first,
// then starts, opens (all rows fetched) and commits.
void RunReportQuery(fb::Query& query, fb::Transaction& reportTrans, int kind, const ReportInputs& inputs);

// The label of a built report: for the series titles, or the slot button caption.
// A day report of a day the clocks change says how long the day was.
QString PeriodLabel(int kind, const QDate& date, bool forButton);
// "23 ч, перевод часов" for a day the computer's clock changes, else empty.
QString ClockChangeNote(const QDate& date);
QString ShortDate(const QDate& date);  // dd.MM.yyyy

}  // namespace talvik
