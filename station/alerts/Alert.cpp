/*
 * Converts alerts and notices to and from the Russian text a person reads and the JSON that the
 * API, the channels and a file-kept queue use. Rule names come from one table read both ways, so
 * RuleName and RuleFromName agree. Times are written as ISO strings carrying their UTC offset, and
 * an absent time is written as JSON null. NoticeFromJson undoes NoticeJson and gives none for an
 * object whose event or rule is unknown, or that lacks an id or a valid since.
 */
#include "station/alerts/Alert.h"

#include <QJsonValue>

#include <array>
#include <utility>

namespace talvik::alerts {

namespace {
// The one table behind both RuleName and RuleFromName. A new Rule needs an entry here and the
// array size raised; without it, RuleName gives "unknown" and the JSON cannot be read back.
constexpr std::array<std::pair<Rule, const char*>, 10> kRuleNames{{
    {Rule::DeviceSilent, "device_silent"},
    {Rule::SensorBlocked, "sensor_blocked"},
    {Rule::OccupancyNear, "occupancy_near"},
    {Rule::OccupancyFull, "occupancy_full"},
    {Rule::UploadFailing, "upload_failing"},
    {Rule::DiskLow, "disk_low"},
    {Rule::HubFailing, "hub_failing"},
    {Rule::SiteSilent, "site_silent"},
    {Rule::SiteLow, "site_low"},
    {Rule::ClockOff, "clock_off"},
}};

QJsonValue timeValue(const QDateTime& t)
{
    // An invalid time becomes null, not an empty string, so timeOf reads it back as invalid.
    // Moving to a fixed offset equal to its own keeps the instant and puts that offset into the
    // ISO text.
    return t.isValid() ? QJsonValue(t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate)) : QJsonValue();
}
// Anything that is not a string (null, missing, a number) gives an invalid time.
QDateTime timeOf(const QJsonValue& v)
{
    return v.isString() ? QDateTime::fromString(v.toString(), Qt::ISODate) : QDateTime();
}
QString clock(const QDateTime& t) { return t.toString(QStringLiteral("dd.MM.yyyy HH:mm")); }
}  // namespace

const char* RuleName(Rule rule)
{
    for (const auto& [r, name] : kRuleNames)
        if (r == rule) return name;
    return "unknown";
}

std::optional<Rule> RuleFromName(const QString& name)
{
    for (const auto& [r, n] : kRuleNames)
        if (name == QLatin1String(n)) return r;
    return std::nullopt;
}

const char* NoticeKindName(NoticeKind kind)
{
    switch (kind) {
    case NoticeKind::Fired: return "fired";
    case NoticeKind::Reminder: return "reminder";
    case NoticeKind::Resolved: return "resolved";
    }
    return "fired";
}

// Negative input counts as 0, giving "0 с". At most the two largest nonzero units are shown, and
// seconds only below a minute. For example, 93900 s is 1 day and 7500 s left, so 2 hours and "1 дн
// 2 ч", with the 5 minutes dropped; 3900 s gives "1 ч 5 мин".
QString DurationText(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    const qint64 days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
    if (days > 0) return hours > 0 ? QStringLiteral("%1 дн %2 ч").arg(days).arg(hours) : QStringLiteral("%1 дн").arg(days);
    if (hours > 0) return minutes > 0 ? QStringLiteral("%1 ч %2 мин").arg(hours).arg(minutes) : QStringLiteral("%1 ч").arg(hours);
    if (minutes > 0) return QStringLiteral("%1 мин").arg(minutes);
    return QStringLiteral("%1 с").arg(seconds);
}

QString NoticeSubject(const Notice& n)
{
    // The site is shown in brackets only when set; the return after the switch is reached only for
    // a value outside the enum.
    const QString site = n.alert.site.isEmpty() ? QString() : QStringLiteral("[%1] ").arg(n.alert.site);
    switch (n.kind) {
    case NoticeKind::Fired: return site + QStringLiteral("Тревога: ") + n.alert.title;
    case NoticeKind::Reminder: return site + QStringLiteral("Все еще: ") + n.alert.title;
    case NoticeKind::Resolved: return site + QStringLiteral("Устранено: ") + n.alert.title;
    }
    return site + n.alert.title;
}

// The device line appears only for a positive device number, and blank lines frame the alert's
// text. A reminder adds the time from since to notifiedAt, and a resolved notice adds the end and
// the time from since to resolvedAt. The text always ends with a newline.
QString NoticeText(const Notice& n)
{
    const Alert& a = n.alert;
    QStringList lines;
    if (!a.site.isEmpty()) lines << QStringLiteral("Объект: %1").arg(a.site);
    if (a.device > 0) lines << QStringLiteral("Прибор: №%1 (%2)").arg(a.device).arg(a.deviceName);
    lines << QString() << a.text << QString();
    lines << QStringLiteral("Началось: %1").arg(clock(a.since));
    switch (n.kind) {
    case NoticeKind::Fired: break;
    case NoticeKind::Reminder:
        lines << QStringLiteral("Длится уже: %1").arg(DurationText(a.since.secsTo(a.notifiedAt)));
        break;
    case NoticeKind::Resolved:
        lines << QStringLiteral("Устранено: %1").arg(clock(a.resolvedAt))
              << QStringLiteral("Длилось: %1").arg(DurationText(a.since.secsTo(a.resolvedAt)));
        break;
    }
    if (a.missedPasses)
        lines << QStringLiteral("Вероятно, не учтено проходов: %1 (по тем же часам того же дня недели за 4 недели)")
                     .arg(*a.missedPasses);
    return lines.join(u'\n') + u'\n';
}

// device and device_name are null for a whole-site alert (device 0). duration_seconds is null
// until resolved, and missed_passes is null when unknown.
QJsonObject AlertJson(const Alert& a)
{
    return {
        {QStringLiteral("id"), a.uid},
        {QStringLiteral("key"), a.key},
        {QStringLiteral("rule"), QLatin1String(RuleName(a.rule))},
        {QStringLiteral("site"), a.site},
        {QStringLiteral("device"), a.device > 0 ? QJsonValue(a.device) : QJsonValue()},
        {QStringLiteral("device_name"), a.device > 0 ? QJsonValue(a.deviceName) : QJsonValue()},
        {QStringLiteral("title"), a.title},
        {QStringLiteral("text"), a.text},
        {QStringLiteral("since"), timeValue(a.since)},
        {QStringLiteral("fired_at"), timeValue(a.firedAt)},
        {QStringLiteral("notified_at"), timeValue(a.notifiedAt)},
        {QStringLiteral("resolved_at"), timeValue(a.resolvedAt)},
        {QStringLiteral("duration_seconds"),
         a.resolvedAt.isValid() ? QJsonValue(a.since.secsTo(a.resolvedAt)) : QJsonValue()},
        {QStringLiteral("missed_passes"), a.missedPasses ? QJsonValue(*a.missedPasses) : QJsonValue()},
    };
}

QJsonObject NoticeJson(const Notice& n)
{
    return {{QStringLiteral("event"), QLatin1String(NoticeKindName(n.kind))},
            {QStringLiteral("subject"), NoticeSubject(n)},
            {QStringLiteral("alert"), AlertJson(n.alert)}};
}

// Returns none for any event but the three names, or an unknown rule. A null device reads back as
// 0, matching AlertJson. missed_passes is taken only when it is a number, since JSON numbers are
// doubles. An empty id or an invalid since also gives none.
std::optional<Notice> NoticeFromJson(const QJsonObject& o)
{
    Notice n;
    const QString event = o.value(QStringLiteral("event")).toString();
    if (event == QLatin1String("fired")) n.kind = NoticeKind::Fired;
    else if (event == QLatin1String("reminder")) n.kind = NoticeKind::Reminder;
    else if (event == QLatin1String("resolved")) n.kind = NoticeKind::Resolved;
    else return std::nullopt;
    const QJsonObject a = o.value(QStringLiteral("alert")).toObject();
    const std::optional<Rule> rule = RuleFromName(a.value(QStringLiteral("rule")).toString());
    if (!rule) return std::nullopt;
    n.alert.rule = *rule;
    n.alert.uid = a.value(QStringLiteral("id")).toString();
    n.alert.key = a.value(QStringLiteral("key")).toString();
    n.alert.site = a.value(QStringLiteral("site")).toString();
    n.alert.device = a.value(QStringLiteral("device")).toInt();
    n.alert.deviceName = a.value(QStringLiteral("device_name")).toString();
    n.alert.title = a.value(QStringLiteral("title")).toString();
    n.alert.text = a.value(QStringLiteral("text")).toString();
    n.alert.since = timeOf(a.value(QStringLiteral("since")));
    n.alert.firedAt = timeOf(a.value(QStringLiteral("fired_at")));
    n.alert.notifiedAt = timeOf(a.value(QStringLiteral("notified_at")));
    n.alert.resolvedAt = timeOf(a.value(QStringLiteral("resolved_at")));
    if (a.value(QStringLiteral("missed_passes")).isDouble()) n.alert.missedPasses = a.value(QStringLiteral("missed_passes")).toInt();
    if (n.alert.uid.isEmpty() || !n.alert.since.isValid()) return std::nullopt;
    return n;
}

}  // namespace talvik::alerts
