#pragma once
// An alert: a trouble of a site that a person must hear of, as a state. It
// fires once when its rule has held for its time, is repeated only as a
// reminder after a set time, and resolves once, with how long it lasted.
// Each change that people are told of is a notice; the channels carry
// notices, the station database keeps the alerts.
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace talvik::alerts {

enum class Rule {
    DeviceSilent,   // a device not linked during opening hours
    SensorBlocked,  // a device linked but counting 0 where it usually counts many
    OccupancyNear,  // the building almost full
    OccupancyFull,  // the building full
    UploadFailing,  // the counts do not reach the station database
    DiskLow,        // the database's disk almost full
    HubFailing,     // the chain's hub does not take the station's changes
    SiteSilent,     // the hub: a site that stopped sending
    SiteLow,        // the hub: a site whose day ended far below its usual
    ClockOff,       // the station's clock differs from the hub's or the database server's
};
const char* RuleName(Rule rule);  // "device_silent", ... for the API and the channels
std::optional<Rule> RuleFromName(const QString& name);

struct Alert {
    QString uid;         // this alert's own name (a UUID): the same in every channel and the database
    QString key;         // the rule and the place ("device_silent/3"): one alert at a time per key
    Rule rule = Rule::DeviceSilent;
    QString site;
    int device = 0;      // network number; 0: the site as a whole
    QString deviceName;
    QString title;       // short, Russian: what is wrong and where
    QString text;        // the whole Russian text a person reads
    QDateTime since;     // since when the trouble is
    QDateTime firedAt;
    QDateTime notifiedAt;  // the last time people were told (fired or reminded)
    QDateTime resolvedAt;  // invalid while the alert holds
    std::optional<int> missedPasses;  // a silent or blocked device: the passes it is likely missing
    bool firing() const { return !resolvedAt.isValid(); }
    bool operator==(const Alert&) const = default;
};

enum class NoticeKind { Fired, Reminder, Resolved };
const char* NoticeKindName(NoticeKind kind);  // "fired", "reminder", "resolved"

struct Notice {
    NoticeKind kind = NoticeKind::Fired;
    Alert alert;
    bool operator==(const Notice&) const = default;
};

// "1 ч 5 мин", "3 дн 2 ч", "40 с".
QString DurationText(qint64 seconds);
// What a person reads: a subject line and a text.
QString NoticeSubject(const Notice& notice);
QString NoticeText(const Notice& notice);
// The alert as the API and the channels show it, and a notice with it.
QJsonObject AlertJson(const Alert& alert);
QJsonObject NoticeJson(const Notice& notice);
// Back from NoticeJson (a queue kept in a file); none when it is not one.
std::optional<Notice> NoticeFromJson(const QJsonObject& object);

}  // namespace talvik::alerts
