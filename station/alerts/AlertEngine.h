#pragma once
// The alerts' states: from each round of the rules' conditions, the
// notices people must get. An alert fires once when its condition has held
// for its time (the time counted only while the condition is armed, such
// as during opening hours), is never repeated while it holds but for a
// reminder after ReminderSeconds, and resolves once when its condition is
// gone. Used by one thread at a time.
#include "station/alerts/Alert.h"

#include <map>
#include <vector>

namespace talvik::alerts {

// What one rule finds for one place at a round.
struct Condition {
    QString key;  // rule and place: one alert at a time per key
    Rule rule = Rule::DeviceSilent;
    int device = 0;
    QString deviceName;
    bool active = false;  // the trouble is there now
    bool armed = true;    // its time counts toward firing now
    int holdSeconds = 0;  // how long it must have held, armed, before it fires
    QDateTime since;      // when the trouble began, as far as known; invalid: when first seen
    QString title, text;
    std::optional<int> missedPasses;
};

class AlertEngine {
public:
    QString Site;
    qint64 ReminderSeconds = 24 * 3600;  // 0: no reminders

    // The alerts that held when the station last ran (from its database).
    void Restore(const std::vector<Alert>& firing);
    // One round at now: a firing alert whose key has no active condition
    // among conditions resolves.
    std::vector<Notice> Evaluate(const std::vector<Condition>& conditions, const QDateTime& now);
    std::vector<Alert> Firing() const;  // oldest first
    bool IsFiring(const QString& key) const { return firing_.count(key) > 0; }
    // Since when the alert of key holds; invalid when none does.
    QDateTime FiringSince(const QString& key) const
    {
        const auto it = firing_.find(key);
        return it == firing_.end() ? QDateTime() : it->second.since;
    }
    // The alerts that fired, were reminded of or resolved since the last call, for the store.
    std::vector<Alert> TakeChanged();

private:
    std::map<QString, Alert> firing_;        // by key
    std::map<QString, QDateTime> pending_;   // by key: active and armed since, not yet fired
    std::map<QString, Alert> changed_;       // by uid
};

}  // namespace talvik::alerts
