/*
 * Runs one round of the hub's watch. WatchRound takes a lock, reads the unresolved alerts, sites,
 * opening hours and daily counts, and builds two conditions for each enabled site whose zone is
 * known: silence and a low day. An AlertEngine, restored with that site's alerts, decides what
 * changed. Changed alerts are upserted into talvik.alerts, and every notice goes to the caller's
 * deliver callback before the commit. The time helpers work both on instants and on wall-clock
 * times held as UTC values, and WallInstant converts from the second to the first.
 */
#include "hub/HubWatch.h"

#include "platform/Log.h"
#include "platform/Mail.h"
#include "platform/Translations.h"
#include "station/alerts/AlertEngine.h"

#include <QLocale>
#include <QSettings>
#include <QUrl>

#include <map>

namespace talvik::hub {

namespace {

using alerts::Alert;
using alerts::Condition;
using alerts::Notice;
using alerts::Rule;

// Formats an instant as the site's wall-clock time, day first, for alert texts.
QString wallText(const QDateTime& t, const QTimeZone& zone)
{
    return t.toTimeZone(zone).toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// Turns a column of epoch milliseconds into a UTC instant; a NULL gives an invalid QDateTime,
// which callers read as never.
QDateTime fromMs(const pg::Result& r, int row, int column)
{
    return r.isNull(row, column) ? QDateTime() : QDateTime::fromMSecsSinceEpoch(r.int64(row, column), QTimeZone::utc());
}

// Gives ISO text in UTC with milliseconds for a timestamp parameter; an invalid time gives an
// empty string.
QString tsParam(const QDateTime& t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Unlike tsParam, sends SQL NULL for an invalid time, so an alert that is still firing keeps
// resolved_at empty.
pg::Param optionalTs(const QDateTime& t) { return t.isValid() ? pg::Param(tsParam(t)) : std::nullopt; }

// One row of talvik.sites as a round needs it, with both time columns already converted.
struct Site {
    int id = 0;
    QString name;
    QString zoneName;
    bool disabled = false;
    QDateTime lastPush;   // instant; invalid: never
    QDateTime dataUntil;  // the site's wall clock as a UTC value; invalid: never
};

QString siteLabel(const Site& s) { return QStringLiteral("№%1 «%2»").arg(s.id).arg(s.name); }

// Builds the site_silent condition, which is active once the opening-hours seconds since the last
// push reach silentMinutes. Passing need as the cap lets OpenSeconds stop counting there: with
// silentMinutes 30, need is 1800, so 1800 open seconds fire the alert. A site that never pushed
// has an invalid lastPush and is never active here.
Condition silentCondition(const Site& s, const OpeningHours& hours, const QTimeZone& zone, const WatchSettings& settings,
                          const QDateTime& now)
{
    Condition c;
    c.key = QStringLiteral("site_silent/%1").arg(s.id);
    c.rule = Rule::SiteSilent;
    const qint64 need = qint64(settings.silentMinutes) * 60;
    c.active = s.lastPush.isValid() && OpenSeconds(hours, zone, s.lastPush, now, need) >= need;
    // since is the last push in the site's zone, the moment the silence began.
    c.since = s.lastPush.toTimeZone(zone);
    c.title = QStringLiteral("Объект %1 не передает данные в хаб").arg(siteLabel(s));
    // In one arg() call: a site's name may hold "%1".
    c.text = QStringLiteral("Объект %1 не передает данные в хаб с %2 (время объекта, %3): больше %4 мин в часы работы.")
                 .arg(siteLabel(s), wallText(s.lastPush, zone), s.zoneName, QString::number(settings.silentMinutes));
    return c;
}

// Builds the site_low condition for the last day that closed. While that day cannot be judged yet,
// the condition copies since, title and text of the engine's firing alert under the same key, or
// stays inactive when none fires, so the round neither raises nor clears the alert early.
Condition lowCondition(const Site& s, const OpeningHours& hours, const QTimeZone& zone, const WatchSettings& settings,
                       const QDateTime& now, const std::map<QDate, qint64>& days, const alerts::AlertEngine& engine)
{
    Condition c;
    c.key = QStringLiteral("site_low/%1").arg(s.id);
    c.rule = Rule::SiteLow;
    // closeWall and dataUntil are both wall-clock times held as UTC values, so the test below
    // compares them directly, with no zone conversion.
    const std::optional<ClosedDay> closed = LastClosedDay(hours, zone, now);
    // Until the site's data reach the day's close nothing is known of it: the alert stays as it is.
    if (!closed || !s.dataUntil.isValid() || s.dataUntil < closed->closeWall) {
        for (const Alert& a : engine.Firing())
            if (a.key == c.key) {
                c.active = true;
                c.since = a.since;
                c.title = a.title;
                c.text = a.text;
            }
        return c;
    }
    // A day with no row in site_days counts as 0 passes.
    const auto count = [&](const QDate& d) {
        const auto it = days.find(d);
        return it == days.end() ? qint64(0) : it->second;
    };
    const qint64 total = count(closed->day);
    qint64 weeks = 0;
    // Sums the same weekday 1 to 4 weeks back; weeks with no row add 0 but still count in the
    // divisor of 4.
    for (int w = 1; w <= 4; ++w) weeks += count(closed->day.addDays(-7 * w));
    const double average = double(weeks) / 4.0;
    // Compares by multiplying, with no division. With lowPercent 30 and weeks of 400, 420, 380 and
    // 400, the average is 400; a total of 100 gives 10000 < 12000, so the alert is active and the
    // text shows 25 %. An average of 0 never fires.
    c.active = average > 0 && double(total) * 100.0 < double(settings.lowPercent) * average;
    // since is the instant the judged day closed, shown in the site's zone.
    c.since = closed->closedAt.toTimeZone(zone);
    // The Russian locale gives a weekday name in the same language as the texts.
    const QLocale ru(QLocale::Russian, QLocale::Russia);
    c.title = QStringLiteral("Мало проходов за день на объекте %1").arg(siteLabel(s));
    c.text = QStringLiteral("Объект %1 за %2 (%3) учел %4 проходов: %5 % от среднего за тот же день недели "
                            "последних 4 недель (%6); порог %7 %.")
                 .arg(siteLabel(s), closed->day.toString(QStringLiteral("dd.MM.yyyy")), ru.dayName(closed->day.dayOfWeek()),
                      QString::number(total), QString::number(average > 0 ? qRound64(double(total) * 100.0 / average) : 0),
                      QString::number(qRound64(average)), QString::number(settings.lowPercent));
    return c;
}

// Upserts an alert by its uuid. A new alert is inserted whole; a known one only gets a new title,
// body, notified_at and resolved_at, so key, rule, site, since and fired_at stay as first stored.
void storeAlert(pg::Connection& hub, const Alert& a, int siteId)
{
    hub.exec(QStringLiteral(
                 "INSERT INTO talvik.alerts (alert_id, alert_key, rule, site_id, site_name, title, body, since, fired_at, "
                 "                           notified_at, resolved_at) "
                 "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
                 "ON CONFLICT (alert_id) DO UPDATE SET title = EXCLUDED.title, body = EXCLUDED.body, "
                 "  notified_at = EXCLUDED.notified_at, resolved_at = EXCLUDED.resolved_at"),
             {a.uid, a.key, QString::fromLatin1(alerts::RuleName(a.rule)), QString::number(siteId), a.site, a.title, a.text,
              tsParam(a.since), tsParam(a.firedAt), tsParam(a.notifiedAt), optionalTs(a.resolvedAt)});
}

// Reads an integer setting. An absent key keeps current; a value that is not a whole number is
// named in problems and also keeps current.
int intValue(const QSettings& ini, const char* key, int current, QStringList& problems)
{
    if (!ini.contains(QLatin1String(key))) return current;
    bool ok = false;
    const int n = ini.value(QLatin1String(key)).toString().trimmed().toInt(&ok);
    if (!ok) problems << Tr("talvik-hub-watch", "%1: \"%2\" is not a whole number").arg(QLatin1String(key), ini.value(QLatin1String(key)).toString());
    return ok ? n : current;
}

// An absent key keeps current; the joined text is trimmed only at its ends, so spaces around inner
// commas stay.
QString textValue(const QSettings& ini, const char* key, const QString& current)
{
    // An INI value with commas comes back as a list.
    return ini.contains(QLatin1String(key)) ? ini.value(QLatin1String(key)).toStringList().join(u',').trimmed() : current;
}

}  // namespace

// Lays the file's values over s, and keys the file lacks keep their values. A file that cannot be
// read leaves s untouched and adds one problem. Unknown keys and bad numbers are reported, but
// reading goes on past them.
void ReadWatchSettings(const QString& file, WatchSettings& s, QStringList& problems)
{
    QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        problems << Tr("talvik-hub-watch", "%1 cannot be read as a settings file").arg(file);
        return;
    }
    static const QStringList known{"hub/uri", "hub/passfile", "rules/silent_minutes", "rules/low_percent", "rules/reminder_hours",
                                   "mail/to", "mail/from", "webhook/url", "webhook/secret_file", "delivery/queue_dir",
                                   "delivery/wait_seconds"};
    for (const QString& key : ini.allKeys())
        if (!known.contains(key)) problems << Tr("talvik-hub-watch", "%1: no such setting in %2").arg(key, file);
    s.uri = textValue(ini, "hub/uri", s.uri);
    s.passfile = textValue(ini, "hub/passfile", s.passfile);
    s.silentMinutes = intValue(ini, "rules/silent_minutes", s.silentMinutes, problems);
    s.lowPercent = intValue(ini, "rules/low_percent", s.lowPercent, problems);
    s.reminderHours = intValue(ini, "rules/reminder_hours", s.reminderHours, problems);
    // mail/to is replaced only when the key is present; the comma-joined text is split again into
    // addresses, and empty entries, such as the one a trailing comma leaves, are dropped.
    if (ini.contains(QStringLiteral("mail/to")))
        s.mail.to = textValue(ini, "mail/to", {}).split(u',', Qt::SkipEmptyParts);
    s.mail.from = textValue(ini, "mail/from", s.mail.from);
    s.webhook.url = textValue(ini, "webhook/url", s.webhook.url);
    s.webhook.secretFile = textValue(ini, "webhook/secret_file", s.webhook.secretFile);
    s.queueDir = textValue(ini, "delivery/queue_dir", s.queueDir);
    s.waitSeconds = intValue(ini, "delivery/wait_seconds", s.waitSeconds, problems);
}

// Each failed check adds its own message, so all problems are reported together. silentMinutes may
// be at most one week (10080) and reminderHours at most one year (8760).
QStringList CheckWatchSettings(const WatchSettings& s)
{
    QStringList problems;
    if (s.uri.isEmpty()) problems << Tr("talvik-hub-watch", "no hub named (URI, or uri in [hub])");
    if (s.silentMinutes < 1 || s.silentMinutes > 7 * 24 * 60) problems << Tr("talvik-hub-watch", "silent minutes lie from 1 to 10080");
    if (s.lowPercent < 1 || s.lowPercent > 100) problems << Tr("talvik-hub-watch", "the low share lies from 1 to 100 %");
    if (s.reminderHours < 0 || s.reminderHours > 24 * 365) problems << Tr("talvik-hub-watch", "reminder hours lie from 0 (none) to 8760");
    if (s.waitSeconds < 0 || s.waitSeconds > 3600) problems << Tr("talvik-hub-watch", "the wait for delivery lies from 0 to 3600 seconds");
    for (QString to : s.mail.to)
        if (!IsMailAddress(to.trimmed())) problems << Tr("talvik-hub-watch", "\"%1\" is not a mail address").arg(to.trimmed());
    // An empty sender passes; a sender that is given must be an address.
    if (!s.mail.from.isEmpty() && !IsMailAddress(s.mail.from)) problems << Tr("talvik-hub-watch", "\"%1\" is not a mail address").arg(s.mail.from);
    // The webhook is checked only when its URL is set; it then needs a host, an http or https
    // scheme and a secret file.
    if (!s.webhook.url.isEmpty()) {
        const QUrl url(s.webhook.url, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
            problems << Tr("talvik-hub-watch", "the webhook \"%1\" is not an http:// or https:// address").arg(s.webhook.url);
        if (s.webhook.secretFile.isEmpty()) problems << Tr("talvik-hub-watch", "the webhook needs its secret's file (secret_file)");
    }
    return problems;
}

// Builds a week from stored rows and ignores any weekday outside 1 to 7. When the result is not
// Defined, every day gets 00:00 to 00:00, which the helpers below read as a full day, because a
// close at or before the open falls on the next day.
OpeningHours WeekOf(const std::vector<WeekdayHours>& hours)
{
    OpeningHours week;
    for (const WeekdayHours& h : hours)
        if (h.weekday >= 1 && h.weekday <= 7) week.week[size_t(h.weekday - 1)] = DayHours{h.open, h.close};
    if (!week.Defined()) week.week.fill(DayHours{QTime(0, 0), QTime(0, 0)});
    return week;
}

// Takes the wall time as if it were UTC and tries the zone's offsets of a day before and a day
// after. A candidate counts only if converting it back shows the same wall time, and the earlier
// one wins. In a zone going from +2 h to +1 h, 02:30 gives 00:30Z and 01:30Z, both valid, so
// 00:30Z is returned.
QDateTime WallInstant(const QDate& date, const QTime& time, const QTimeZone& zone)
{
    const QDateTime wall(date, time, QTimeZone::utc());
    QDateTime best;
    int widest = 0;
    for (const int offset : {zone.offsetFromUtc(wall.addDays(-1)), zone.offsetFromUtc(wall.addDays(1))}) {
        // widest serves the gap case. In a zone going from +1 h to +2 h at 01:00Z, wall 02:30
        // matches neither candidate; widest is 7200, so the transition search starts at 00:30Z and
        // returns 01:00Z, which is 03:00 local.
        widest = std::max(widest, offset);
        const QDateTime at = wall.addSecs(-offset);
        if (at.addSecs(zone.offsetFromUtc(at)) == wall && (!best.isValid() || at < best)) best = at;
    }
    if (best.isValid()) return best;
    // Skipped by the clock: the first instant after the gap.
    return zone.nextTransition(wall.addSecs(-widest)).atUtc;
}

// Counts the seconds of [from, to) that fall in opening hours. The loop starts one local day
// before from, because that day's hours may run past midnight, clips each day's interval to from
// and to, and stops once cap is reached. With hours 08:00 to 21:00, 20:00 to 09:00 the next day
// gives 3600 + 3600 = 7200.
qint64 OpenSeconds(const OpeningHours& hours, const QTimeZone& zone, const QDateTime& from, const QDateTime& to, qint64 cap)
{
    // An empty or reversed range gives 0.
    if (!(from < to)) return 0;
    qint64 open = 0;
    const QDate last = to.toTimeZone(zone).date();
    for (QDate d = from.toTimeZone(zone).date().addDays(-1); d <= last && open < cap; d = d.addDays(1)) {
        const std::optional<DayHours> h = hours.HoursOn(d);
        if (!h) continue;
        const QDateTime start = WallInstant(d, h->open, zone);
        // A close at or before the open ends on the next day, so 22:00 to 06:00 covers the night.
        const QDateTime end = WallInstant(h->close <= h->open ? d.addDays(1) : d, h->close, zone);
        const QDateTime a = std::max(start, from), b = std::min(end, to);
        if (a < b) open += a.secsTo(b);
    }
    return std::min(open, cap);
}

// Walks back over nine days from the site's local today and returns the first day with hours whose
// close instant is not after now. closeWall holds the same close as a wall-clock time in UTC, the
// form of dataUntil. No match in that window gives nullopt.
std::optional<ClosedDay> LastClosedDay(const OpeningHours& hours, const QTimeZone& zone, const QDateTime& now)
{
    const QDate today = now.toTimeZone(zone).date();
    for (QDate d = today; d >= today.addDays(-8); d = d.addDays(-1)) {
        const std::optional<DayHours> h = hours.HoursOn(d);
        if (!h) continue;
        const QDate closeDate = h->close <= h->open ? d.addDays(1) : d;
        const QDateTime closedAt = WallInstant(closeDate, h->close, zone);
        if (closedAt <= now) return ClosedDay{d, closedAt, QDateTime(closeDate, h->close, QTimeZone::utc())};
    }
    return std::nullopt;
}

// The advisory lock is held until the transaction ends, so a second watcher waits and then reads
// the alerts this round stored. For each site, the engine is restored from the hub, evaluated and
// its changes written back; deliver runs only after all sites, before the commit.
std::vector<Notice> WatchRound(pg::Connection& hub, const WatchSettings& settings, const QDateTime& now,
                               const std::function<void(const std::vector<Notice>&)>& deliver)
{
    pg::Transaction t(hub);
    hub.exec(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext('talvik-hub-watch'))"));
    const pg::Result firingRows = hub.exec(QStringLiteral(
        "SELECT alert_id::text, alert_key, rule, site_id, site_name, title, body, "
        "       floor(extract(epoch FROM since) * 1000)::bigint, floor(extract(epoch FROM fired_at) * 1000)::bigint, "
        "       floor(extract(epoch FROM notified_at) * 1000)::bigint "
        "  FROM talvik.alerts WHERE resolved_at IS NULL"));
    std::map<int, std::vector<Alert>> firing;
    for (int i = 0; i < firingRows.rows(); ++i) {
        // Rows whose rule name is unknown are left out of this round.
        const std::optional<Rule> rule = alerts::RuleFromName(firingRows.text(i, 2));
        if (!rule) continue;
        Alert a;
        a.uid = firingRows.text(i, 0);
        a.key = firingRows.text(i, 1);
        a.rule = *rule;
        a.site = firingRows.text(i, 4);
        a.title = firingRows.text(i, 5);
        a.text = firingRows.text(i, 6);
        // Times arrive as whole epoch milliseconds; floor keeps a fraction from rounding a time
        // forward.
        a.since = fromMs(firingRows, i, 7);
        a.firedAt = fromMs(firingRows, i, 8);
        a.notifiedAt = fromMs(firingRows, i, 9);
        firing[int(firingRows.int64(i, 3))].push_back(a);
    }
    // data_until is fetched as text with no zone, because it holds the site's wall clock; it is
    // parsed below into a UTC value of that wall time.
    const pg::Result siteRows = hub.exec(QStringLiteral(
        "SELECT site_id, name, time_zone, disabled, floor(extract(epoch FROM last_push) * 1000)::bigint, "
        "       to_char(data_until, 'YYYY-MM-DD HH24:MI:SS') "
        "  FROM talvik.sites ORDER BY site_id"));
    std::map<int, std::vector<WeekdayHours>> hours;
    for (auto& [site, week] : AllSiteHours(hub)) hours[site] = std::move(week);
    // The days that a round may compare: the last closed one and the same weekday of 4 weeks before.
    const QDate utcToday = now.toUTC().date();
    // The window runs from 40 days before to 1 day after UTC today. It covers the judged day, up
    // to 8 days before the local today, and the four weeks before that (8 + 28 = 36 days), with
    // room for a local date that differs from the UTC date.
    const pg::Result dayRows = hub.exec(
        QStringLiteral("SELECT site_id, day::text, incount FROM talvik.site_days WHERE day BETWEEN $1 AND $2"),
        {pg::DateText(utcToday.addDays(-40)), pg::DateText(utcToday.addDays(1))});
    std::map<int, std::map<QDate, qint64>> days;
    for (int i = 0; i < dayRows.rows(); ++i)
        days[int(dayRows.int64(i, 0))][QDate::fromString(dayRows.text(i, 1), Qt::ISODate)] = dayRows.int64(i, 2);

    std::vector<Notice> notices;
    for (int i = 0; i < siteRows.rows(); ++i) {
        Site s{int(siteRows.int64(i, 0)), siteRows.text(i, 1), siteRows.text(i, 2), siteRows.boolean(i, 3),
               fromMs(siteRows, i, 4), {}};
        if (!siteRows.isNull(i, 5)) {
            const QString wall = siteRows.text(i, 5);
            // Splits the to_char text 'YYYY-MM-DD HH24:MI:SS' at its space into the date and the
            // time.
            s.dataUntil = QDateTime(QDate::fromString(wall.left(10), Qt::ISODate), QTime::fromString(wall.mid(11), Qt::ISODate),
                                    QTimeZone::utc());
        }
        // A disabled site is not watched: its alerts stay as they are until it is enabled again.
        if (s.disabled) continue;
        // A zone name the system does not know gives an invalid QTimeZone, and the site is skipped
        // with an error in the log.
        const QTimeZone zone(s.zoneName.toUtf8());
        if (!zone.isValid()) {
            Log(LogLevel::Error, QStringLiteral("hub-watch: site %1 has the time zone \"%2\", unknown here: it is not watched")
                                     .arg(s.id)
                                     .arg(s.zoneName));
            continue;
        }
        // A copy, so that its times can be moved into the site's zone before the engine sees them;
        // a site with no firing alerts gets an empty list.
        std::vector<Alert> restored = firing[s.id];
        for (Alert& a : restored)
            for (QDateTime* at : {&a.since, &a.firedAt, &a.notifiedAt}) *at = at->toTimeZone(zone);
        alerts::AlertEngine engine;
        engine.Site = s.name;
        // Hours become seconds, so 24 gives 86400 and 0 gives 0.
        engine.ReminderSeconds = qint64(settings.reminderHours) * 3600;
        engine.Restore(restored);
        const OpeningHours week = WeekOf(hours[s.id]);
        const QDateTime localNow = now.toTimeZone(zone);
        // Both conditions are judged at the local now, so weekdays and wall times follow the
        // site's zone.
        const std::vector<Condition> conditions{silentCondition(s, week, zone, settings, localNow),
                                                lowCondition(s, week, zone, settings, localNow, days[s.id], engine)};
        for (Notice& n : engine.Evaluate(conditions, localNow)) notices.push_back(std::move(n));
        // Only the alerts the engine reports as changed are written, each under this site's id.
        for (const Alert& a : engine.TakeChanged()) storeAlert(hub, a, s.id);
    }
    // deliver is skipped for a round with no notices; because it runs before commit, a throw from
    // it ends the round without committing.
    if (!notices.empty()) deliver(notices);
    t.commit();
    return notices;
}

}  // namespace talvik::hub
