/*
 * Keeps, for each device net number, the last link state and a bounded queue of changes not yet
 * written. All of it sits behind one mutex so callers on different threads can share it. Note
 * records a change only when state, result code or reason differ from the last, and stamps it with
 * a sequence number that rises across all devices. Pending hands out a copy of a device's queue,
 * and Written removes the entries up to a sequence the caller has stored. A queue that grows past
 * its limit loses its oldest entry, which is counted in Dropped.
 */
#include "station/LinkJournal.h"

namespace talvik {

QString LinkStateText(LinkState state)
{
    switch (state) {
    case LinkState::Linked: return QStringLiteral("Связь есть");
    case LinkState::NotLinked: return QStringLiteral("Нет связи");
    case LinkState::Unsupported: return QStringLiteral("Прибор не поддерживается");
    case LinkState::PortError: return QStringLiteral("Ошибка порта");
    }
    return {};
}

const char* LinkStateName(LinkState state)
{
    switch (state) {
    case LinkState::Linked: return "linked";
    case LinkState::NotLinked: return "not_linked";
    case LinkState::Unsupported: return "unsupported";
    case LinkState::PortError: return "port_error";
    }
    return "unknown";
}

void LinkJournal::Note(int netNum, LinkState state, int resultCode, const QString& reason, const QDateTime& time)
{
    std::lock_guard lock(mutex_);
    // operator[] creates the entry for a net number seen for the first time, with known false, so
    // its first note is always recorded.
    Device& d = devices_[netNum];
    // The time is not compared: the same state reported again at a later time is not a new event.
    if (d.known && d.last.state == state && d.last.resultCode == resultCode && d.last.reason == reason) return;
    d.known = true;
    // Pre-increment makes the first sequence 1, so Written(n, 0) removes nothing.
    d.last = {netNum, time, state, resultCode, reason, ++sequence_};
    d.pending.push_back(d.last);
    // When the queue holds one more than kMaxPendingPerDevice, the oldest entry goes and dropped_
    // counts it, summed over all devices.
    if (d.pending.size() > kMaxPendingPerDevice) {
        d.pending.pop_front();
        ++dropped_;
    }
}

void LinkJournal::Answered(int netNum, const QDateTime& time)
{
    std::lock_guard lock(mutex_);
    devices_[netNum].lastAnswer = time;
}

std::vector<LinkEvent> LinkJournal::Pending(int netNum) const
{
    std::lock_guard lock(mutex_);
    const auto d = devices_.find(netNum);
    if (d == devices_.end()) return {};
    return {d->second.pending.begin(), d->second.pending.end()};
}

void LinkJournal::Written(int netNum, quint64 upTo)
{
    std::lock_guard lock(mutex_);
    const auto d = devices_.find(netNum);
    if (d == devices_.end()) return;
    // The queue is in sequence order, so popping stops at the first newer entry; events noted
    // after the caller read Pending stay queued.
    auto& pending = d->second.pending;
    while (!pending.empty() && pending.front().sequence <= upTo) pending.pop_front();
}

size_t LinkJournal::Dropped() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

LinkJournal::Current LinkJournal::State(int netNum) const
{
    std::lock_guard lock(mutex_);
    const auto d = devices_.find(netNum);
    // An unknown net number yields a default-constructed Current.
    if (d == devices_.end()) return {};
    return {d->second.known, d->second.last, d->second.lastAnswer};
}

}  // namespace talvik
