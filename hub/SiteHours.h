#pragma once
// A site's opening hours as the hub keeps them (talvik.site_hours): an
// open and a close time per ISO weekday; a close time at or before the
// open time is on the next day, a weekday without hours is closed, a site
// without any open all day. Set by talvik-hub-init, read by the watcher.
#include "platform/Postgres.h"

#include <QTime>

#include <vector>

namespace talvik::hub {

struct WeekdayHours {
    int weekday = 1;  // 1 Monday ... 7 Sunday
    QTime open, close;
    bool operator==(const WeekdayHours&) const = default;
};

// "mon-fri 08:00-21:00, sat 10:00-18:00": days (mon ... sun, a range of
// them, or "all") and their hours, items separated by commas; "none" for
// no hours (open all day). Throws a DatabaseError with SQLSTATE 22023 when
// the text is not of that form or names a day twice.
std::vector<WeekdayHours> ParseHours(const QString& text);
// The same form back, Monday first; "none" for no hours.
QString HoursText(const std::vector<WeekdayHours>& hours);

// Replaces site siteId's hours in one transaction; refuses an unknown site.
void SetSiteHours(pg::Connection& connection, int siteId, const std::vector<WeekdayHours>& hours);
// Every site's hours, Monday first, by site id.
std::vector<std::pair<int, std::vector<WeekdayHours>>> AllSiteHours(pg::Connection& connection);

}  // namespace talvik::hub
