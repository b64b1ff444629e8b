#pragma once
// The platform's date-time value: a double counting days since 30 December
// 1899, the fraction being the time of day (for negative values the fraction
// still counts forward from midnight). All conversions live here.
#include <QDate>
#include <QDateTime>
#include <QTime>

namespace talvik {

using TDateTime = double;

TDateTime toTDateTime(const QDate& date, const QTime& time = QTime(0, 0));
TDateTime toTDateTime(const QDateTime& dt);
QDateTime fromTDateTime(TDateTime value);
QDate dateOf(TDateTime value);
QTime timeOf(TDateTime value);
TDateTime nowTDateTime();

// Whole milliseconds since the epoch day's midnight (negative before it),
// for exact arithmetic and comparisons without building date-time objects.
qint64 toEpochMs(TDateTime value);
TDateTime fromEpochMs(qint64 ms);
constexpr qint64 kMsPerMinute = 60000;
constexpr qint64 kMsPerDay = 86400000;
constexpr qint64 epochDay(qint64 ms) { return ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay); }
constexpr int msOfDay(qint64 ms) { return int(ms - epochDay(ms) * kMsPerDay); }
QDate epochDate(qint64 day);  // the calendar date of an epoch day number
qint64 epochDayOf(const QDate& date);

}  // namespace talvik
