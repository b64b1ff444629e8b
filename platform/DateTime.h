#pragma once
// The platform's date-time value: a double counting days since 30 December
// 1899, the fraction being the time of day (for negative values the fraction
// still counts forward from midnight). All conversions live here.
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>

#include <vector>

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

// Wall-clock time in a zone (the computer's unless given). Every path that
// turns a date and a slot of the day into an instant, or back, goes through
// these: a day may have 23, 24 or 25 hours (or 23 h 30 min), a wall time may
// be skipped by the clock (the spring gap) or shown twice (the autumn repeat).
QTimeZone localZone();
// The instants at which the clock shows minuteOfDay of date: none in a gap,
// two in a repeated hour (the earlier first), one otherwise.
std::vector<QDateTime> wallInstants(const QDate& date, int minuteOfDay, const QTimeZone& zone = localZone());
// The one instant that stands for a wall time: the earlier of a repeated
// one, and for one in a gap the first instant after the gap (02:30 on a
// day the clock goes from 02:00 to 03:00 is 03:00).
QDateTime wallInstant(const QDate& date, int minuteOfDay, const QTimeZone& zone = localZone());
// The same for a platform date-time value read off a wall clock.
QDateTime wallInstantOf(TDateTime wall, const QTimeZone& zone = localZone());
struct WallTime {
    QDate date;
    int minuteOfDay = 0;
};
WallTime wallTimeOf(const QDateTime& instant, const QTimeZone& zone = localZone());
// How long the day is on the wall clock's side: 1440 minutes, or 1380 and
// 1500 on the change days, 1410 and 1470 where the change is 30 minutes.
int dayMinutes(const QDate& date, const QTimeZone& zone = localZone());
// Whether the clock shows minuteOfDay of date twice.
inline bool wallTimeRepeated(const QDate& date, int minuteOfDay, const QTimeZone& zone = localZone())
{
    return wallInstants(date, minuteOfDay, zone).size() > 1;
}
// The instant with the offset from UTC it really had, for timestamps
// ("2026-10-25T02:30:00+02:00" and "…+01:00" for the repeated half-hour).
QDateTime withTrueOffset(const QDateTime& instant);

}  // namespace talvik
