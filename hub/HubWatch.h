#pragma once
// The hub's watch (talvik-hub-watch): from the hub's own data, the
// alerts of the chain's sites as states, kept in the hub (talvik.alerts).
// - site_silent: a site whose last push lies SilentMinutes of its opening
//   hours back (all day where the hub has none for it); resolved once it
//   pushes again.
// - site_low: the last day a site closed counted less than LowPercent of
//   the average of the same weekday of the 4 weeks before; judged once
//   the site's data reach the day's close, resolved by a later day that
//   closes above it.
// A round runs in one transaction that takes the watch's lock, so two
// watchers never tell the same change twice.
#include "hub/SiteHours.h"
#include "reports/OpeningHours.h"
#include "station/alerts/Alert.h"
#include "station/alerts/AlertSettings.h"

#include <QTimeZone>

#include <functional>
#include <optional>
#include <vector>

namespace talvik::hub {

struct WatchSettings {
    QString uri;       // the hub (libpq URI or key=value), no password
    QString passfile;  // libpq's passfile for it; empty: libpq's own places
    int silentMinutes = 30;
    int lowPercent = 30;
    int reminderHours = 24;  // 0: no reminders
    alerts::MailSettings mail;
    alerts::WebhookSettings webhook;
    QString queueDir;     // the channels' queues; empty: $XDG_STATE_HOME/talvik/hub-watch
    int waitSeconds = 30; // how long a run waits for its notices to be delivered
};

// The settings file (INI: [hub] uri, passfile; [rules] silent_minutes,
// low_percent, reminder_hours; [mail] to, from; [webhook] url, secret_file;
// [delivery] queue_dir, wait_seconds) over settings; each value that
// cannot be used is named in problems.
void ReadWatchSettings(const QString& file, WatchSettings& settings, QStringList& problems);
// What is wrong with settings (bad numbers, addresses, a webhook address
// that is not http:// or https://); empty when nothing.
QStringList CheckWatchSettings(const WatchSettings& settings);

// A site's week from the hub's rows: none at all is open all day.
OpeningHours WeekOf(const std::vector<WeekdayHours>& hours);
// The instant a wall-clock time of a zone stands for: its first coming
// where the clock showed it twice, the end of the gap where the clock
// skipped it.
QDateTime WallInstant(const QDate& date, const QTime& time, const QTimeZone& zone);
// The seconds of opening hours between from and to (instants), counted up
// to cap at most.
qint64 OpenSeconds(const OpeningHours& hours, const QTimeZone& zone, const QDateTime& from, const QDateTime& to, qint64 cap);
// The last day whose opening hours ended at or before now.
struct ClosedDay {
    QDate day;
    QDateTime closedAt;   // the instant
    QDateTime closeWall;  // the site's wall-clock time of it (as a UTC value)
};
std::optional<ClosedDay> LastClosedDay(const OpeningHours& hours, const QTimeZone& zone, const QDateTime& now);

// One round at now: reads the hub, keeps the alerts' changes and hands
// their notices to deliver before it commits (a notice is never lost to a
// failed commit; a commit that fails after deliver may tell it again at
// the next round). Throws Error when the hub cannot be read or written.
std::vector<alerts::Notice> WatchRound(pg::Connection& hub, const WatchSettings& settings, const QDateTime& now,
                                       const std::function<void(const std::vector<alerts::Notice>&)>& deliver);

}  // namespace talvik::hub
