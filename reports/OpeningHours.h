#pragma once
// A site's opening hours: an open and a close time per weekday (a close
// time at or before the open time passes midnight into the next day; a
// weekday without hours is closed) and dated exceptions (closed, or other
// hours). Kept in the site's database; reports tell the passes of the open
// hours from those outside them and mark the exceptional days.
#include "platform/Firebird.h"

#include <QDate>
#include <QString>
#include <QTime>

#include <array>
#include <map>
#include <optional>

namespace talvik {

struct DayHours {
    QTime open, close;  // close <= open: until close of the next day
    bool operator==(const DayHours&) const = default;
};

struct HoursException {
    std::optional<DayHours> hours;  // none: closed all day
    QString note;
    bool operator==(const HoursException&) const = default;
};

struct OpeningHours {
    std::array<std::optional<DayHours>, 7> week;  // Monday first
    std::map<QDate, HoursException> exceptions;

    bool Defined() const;
    std::optional<DayHours> HoursOn(const QDate& date) const;
    // Whether the 10-minute span starting at time of date lies in open hours.
    bool IsOpen(const QDate& date, const QTime& time) const;
    bool operator==(const OpeningHours&) const = default;
};

// The site's hours (none defined when the database has no table for them).
OpeningHours LoadOpeningHours(fb::Connection& database);
// Replaces the site's hours in one transaction; throws Error.
void SaveOpeningHours(fb::Connection& database, const OpeningHours& hours);

// The marks of the day-by-day reports: "праздник" for a day closed by an
// exception, "особые часы" for other hours; empty for an ordinary day.
QString DayMark(const OpeningHours& hours, const QDate& date);

}  // namespace talvik
