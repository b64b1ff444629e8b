#include "platform/DateTime.h"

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

}  // namespace talvik
