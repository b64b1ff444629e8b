#include "platform/DateTime.h"

#include <algorithm>
#include <cmath>

namespace talvik {
namespace {
const QDate kEpoch(1899, 12, 30);
constexpr double kMsecsPerDay = 86400000.0;
}  // namespace

TDateTime toTDateTime(const QDate& date, const QTime& time)
{
    const double days = double(kEpoch.daysTo(date));
    const double fraction = time.isValid() ? time.msecsSinceStartOfDay() / kMsecsPerDay : 0.0;
    return days < 0 ? days - fraction : days + fraction;
}

TDateTime toTDateTime(const QDateTime& dt)
{
    return toTDateTime(dt.date(), dt.time());
}

QDateTime fromTDateTime(TDateTime value)
{
    double whole = std::trunc(value);
    auto msecs = std::llround(std::fabs(value - whole) * kMsecsPerDay);
    if (msecs >= 86400000) {  // rounding reached the next midnight
        msecs -= 86400000;
        whole += value < 0 ? -1 : 1;
    }
    return QDateTime(kEpoch.addDays(qint64(whole)), QTime::fromMSecsSinceStartOfDay(int(msecs)));
}

QDate dateOf(TDateTime value) { return fromTDateTime(value).date(); }
QTime timeOf(TDateTime value) { return fromTDateTime(value).time(); }
TDateTime nowTDateTime() { return toTDateTime(QDateTime::currentDateTime()); }

qint64 toEpochMs(TDateTime value)
{
    // Before the epoch the fraction still counts forward from that day's midnight.
    const double whole = std::trunc(value);
    return qint64(whole) * kMsPerDay + std::llround(std::fabs(value - whole) * kMsecsPerDay);
}

TDateTime fromEpochMs(qint64 ms)
{
    const qint64 days = epochDay(ms);
    const double fraction = double(ms - days * kMsPerDay) / kMsecsPerDay;
    return days < 0 ? double(days) - fraction : double(days) + fraction;
}

QDate epochDate(qint64 day) { return kEpoch.addDays(day); }
qint64 epochDayOf(const QDate& date) { return kEpoch.daysTo(date); }

QTimeZone localZone() { return QTimeZone::systemTimeZone(); }

namespace {
// Milliseconds the zone is ahead of UTC at an instant.
qint64 offsetMsAt(const QTimeZone& zone, qint64 utcMs)
{
    return qint64(zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC))) * 1000;
}
// The wall time as though it were UTC, in ms since 1970.
qint64 wallMs(const QDate& date, int minuteOfDay)
{
    return QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() + qint64(minuteOfDay) * kMsPerMinute;
}
QTimeZone usable(const QTimeZone& zone) { return zone.isValid() ? zone : QTimeZone::utc(); }
}  // namespace

std::vector<QDateTime> wallInstants(const QDate& date, int minuteOfDay, const QTimeZone& given)
{
    const QTimeZone zone = usable(given);
    const qint64 wall = wallMs(date, minuteOfDay);
    // Zones change their offset at most once within a day either side.
    std::vector<qint64> found;
    for (const qint64 probe : {wall - kMsPerDay, wall, wall + kMsPerDay}) {
        const qint64 offset = offsetMsAt(zone, probe);
        const qint64 candidate = wall - offset;
        if (offsetMsAt(zone, candidate) == offset && std::find(found.begin(), found.end(), candidate) == found.end())
            found.push_back(candidate);
    }
    std::sort(found.begin(), found.end());
    std::vector<QDateTime> instants;
    for (const qint64 ms : found) instants.push_back(QDateTime::fromMSecsSinceEpoch(ms, zone));
    return instants;
}

QDateTime wallInstant(const QDate& date, int minuteOfDay, const QTimeZone& given)
{
    const QTimeZone zone = usable(given);
    std::vector<QDateTime> instants = wallInstants(date, minuteOfDay, zone);
    if (!instants.empty()) return instants.front();
    // In a gap: the change happened between the wall time read with the
    // offset after it and read with the offset before it.
    const qint64 wall = wallMs(date, minuteOfDay);
    const qint64 before = offsetMsAt(zone, wall - kMsPerDay), after = offsetMsAt(zone, wall + kMsPerDay);
    qint64 lo = wall - after, hi = wall - before;  // the offset is before's at lo, after's at hi
    while (hi - lo > 1) {
        const qint64 mid = lo + (hi - lo) / 2;
        (offsetMsAt(zone, mid) == after ? hi : lo) = mid;
    }
    return QDateTime::fromMSecsSinceEpoch(hi, zone);
}

QDateTime wallInstantOf(TDateTime wall, const QTimeZone& zone)
{
    const qint64 ms = toEpochMs(wall);
    return wallInstant(epochDate(epochDay(ms)), msOfDay(ms) / int(kMsPerMinute), zone).addMSecs(msOfDay(ms) % kMsPerMinute);
}

WallTime wallTimeOf(const QDateTime& instant, const QTimeZone& zone)
{
    const QDateTime wall = instant.toTimeZone(usable(zone));
    return {wall.date(), wall.time().msecsSinceStartOfDay() / int(kMsPerMinute)};
}

int dayMinutes(const QDate& date, const QTimeZone& zone)
{
    return int(wallInstant(date, 0, zone).msecsTo(wallInstant(date.addDays(1), 0, zone)) / kMsPerMinute);
}

QDateTime withTrueOffset(const QDateTime& instant)
{
    return instant.isValid() ? instant.toOffsetFromUtc(instant.offsetFromUtc()) : instant;
}

}  // namespace talvik
