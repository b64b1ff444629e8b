/*
 * Keeps three maps across rounds: the firing alerts by key, the pending start times by key, and
 * the changed alerts by uid for the store. Evaluate refreshes each active firing alert and may
 * remind of it, advances or fires pending keys, and then resolves every firing key that no active
 * condition named. TakeChanged drains the changed map; being keyed by uid, it holds an alert
 * changed twice between calls once, in its last state.
 */
#include "station/alerts/AlertEngine.h"

#include <QUuid>

#include <algorithm>
#include <set>

namespace talvik::alerts {

void AlertEngine::Restore(const std::vector<Alert>& firing)
{
    // Resolved alerts are skipped; of two with one key, the later one wins. notifiedAt is kept, so
    // reminders go on counting from before the restart.
    for (const Alert& a : firing)
        if (a.firing()) firing_[a.key] = a;
}

std::vector<Notice> AlertEngine::Evaluate(const std::vector<Condition>& conditions, const QDateTime& now)
{
    std::vector<Notice> notices;
    std::set<QString> active;
    for (const Condition& c : conditions) {
        if (!c.active) continue;
        active.insert(c.key);
        if (auto it = firing_.find(c.key); it != firing_.end()) {
            Alert& a = it->second;
            // What is known of the trouble grows while it holds; people hear of it with the reminder and the end.
            a.text = c.text;
            a.title = c.title;
            if (c.missedPasses) a.missedPasses = c.missedPasses;
            // With ReminderSeconds 86400 and the last notice at 08:00, the reminder comes at the
            // first round at or after 08:00 the next day. Moving notifiedAt puts the following one
            // 24 h later.
            if (ReminderSeconds > 0 && a.notifiedAt.secsTo(now) >= ReminderSeconds) {
                a.notifiedAt = now;
                notices.push_back({NoticeKind::Reminder, a});
                changed_[a.uid] = a;
            }
            continue;
        }
        if (!c.armed) {
            pending_.erase(c.key);  // the time counts again from the next armed round
            continue;
        }
        // try_emplace keeps the first armed time. With holdSeconds 600 and a first armed round at
        // 10:00, the alert fires at the first round at or after 10:10; with holdSeconds 0 it fires
        // at once.
        const QDateTime from = pending_.try_emplace(c.key, now).first->second;
        if (from.secsTo(now) < c.holdSeconds) continue;
        pending_.erase(c.key);
        Alert a;
        a.uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        a.key = c.key;
        a.rule = c.rule;
        a.site = Site;
        a.device = c.device;
        a.deviceName = c.deviceName;
        a.title = c.title;
        a.text = c.text;
        // The earlier of the reported start and the time counting began.
        a.since = c.since.isValid() ? std::min(c.since, from) : from;
        a.firedAt = now;
        a.notifiedAt = now;
        a.missedPasses = c.missedPasses;
        firing_[a.key] = a;
        notices.push_back({NoticeKind::Fired, a});
        changed_[a.uid] = a;
    }
    // A condition that went away before firing loses its pending time and starts afresh.
    std::erase_if(pending_, [&](const auto& p) { return !active.count(p.first); });
    for (auto it = firing_.begin(); it != firing_.end();) {
        if (active.count(it->first)) {
            ++it;
            continue;
        }
        Alert a = it->second;
        // Never before since, so the duration is never negative.
        a.resolvedAt = std::max(now, a.since);
        notices.push_back({NoticeKind::Resolved, a});
        changed_[a.uid] = a;
        it = firing_.erase(it);
    }
    return notices;
}

std::vector<Alert> AlertEngine::Firing() const
{
    std::vector<Alert> out;
    for (const auto& [key, a] : firing_) out.push_back(a);
    std::sort(out.begin(), out.end(), [](const Alert& x, const Alert& y) { return x.firedAt < y.firedAt; });
    return out;
}

std::vector<Alert> AlertEngine::TakeChanged()
{
    std::vector<Alert> out;
    for (auto& [uid, a] : changed_) out.push_back(std::move(a));
    changed_.clear();
    return out;
}

}  // namespace talvik::alerts
