/*
 * Keeps, for each network number, the device's last link state and a queue of state changes
 * waiting for the database, all under one mutex. Note turns a result into an event only when it
 * differs from the last one and stamps it with a sequence shared by all devices. When the queued
 * bytes pass the bound, Note drops the oldest event of any device. Written clears a device's queue
 * up to a sequence and reports what it lost. Log calls run after the lock is released.
 */
#include "station/core/LinkJournal.h"

#include "platform/Log.h"

#include <utility>

namespace talvik {

QString LinkStateText(LinkState state)
{
    switch (state) {
    case LinkState::Linked: return QStringLiteral("Связь есть");
    case LinkState::NotLinked: return QStringLiteral("Нет связи");
    case LinkState::Unsupported: return QStringLiteral("Прибор не поддерживается");
    case LinkState::PortError: return QStringLiteral("Ошибка порта");
    }
    // Reached only for a value outside the four enumerators, such as one cast from a bad int.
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

size_t LinkJournal::Footprint(const LinkEvent& event)
{
    // The deque's slot and the reason's characters (shared or not, counted once an event).
    return sizeof(LinkEvent) + size_t(event.reason.size()) * sizeof(QChar);
}

void LinkJournal::Note(int netNum, LinkState state, int resultCode, const QString& reason, const QDateTime& time)
{
    {
        std::lock_guard lock(mutex_);
        Device& d = devices_[netNum];
        // The same state with the same code and reason is no event, but NotLinked with a new
        // result code is one.
        if (d.known && d.last.state == state && d.last.resultCode == resultCode && d.last.reason == reason) return;
        // Set only on a return to Linked from a known other state, so a device that is linked at
        // its first Note keeps linkedAgain invalid.
        if (d.known && d.last.state != LinkState::Linked && state == LinkState::Linked) d.linkedAgain = time;
        d.known = true;
        d.last = {netNum, time, state, resultCode, reason, ++sequence_};
        d.pending.push_back(d.last);
        pendingBytes_ += Footprint(d.last);
        if (pendingBytes_ <= maxPendingBytes_) return;
        // The loop never runs dry: while the total is above the bound, some queue still holds an
        // event. That may be the one just pushed, if it alone is too large.
        while (pendingBytes_ > maxPendingBytes_) {
            // The oldest event of all: the lowest sequence among the devices' first ones.
            Device* oldest = nullptr;
            for (auto& [net, device] : devices_)
                if (!device.pending.empty()
                    && (!oldest || device.pending.front().sequence < oldest->pending.front().sequence))
                    oldest = &device;
            pendingBytes_ -= Footprint(oldest->pending.front());
            oldest->pending.pop_front();
            ++oldest->droppedSinceWritten;
            ++dropped_;
        }
        // The warning is logged only on the first overflow, not on every later one.
        if (std::exchange(dropping_, true)) return;
    }
    Log(LogLevel::Warning, QStringLiteral("link events waiting for the database have reached %1 KiB; the oldest are "
                                          "being dropped")
                               .arg(maxPendingBytes_ / 1024));
}

void LinkJournal::Answered(int netNum, const QDateTime& time)
{
    std::lock_guard lock(mutex_);
    // Creates an entry for a device not seen yet, with known still false.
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
    size_t lost = 0;
    {
        std::lock_guard lock(mutex_);
        const auto d = devices_.find(netNum);
        if (d == devices_.end()) return;
        auto& pending = d->second.pending;
        // Sequences rise within each queue, so events noted after Pending was read stay queued for
        // the next upload.
        while (!pending.empty() && pending.front().sequence <= upTo) {
            pendingBytes_ -= Footprint(pending.front());
            pending.pop_front();
        }
        lost = std::exchange(d->second.droppedSinceWritten, 0);
        // With the default 4 MiB bound, the warning is re-armed only once 2 MiB or less remain
        // queued.
        if (pendingBytes_ <= maxPendingBytes_ / 2) dropping_ = false;  // told anew when the bound is reached again
    }
    if (lost > 0)
        Log(LogLevel::Warning, QStringLiteral("device %1: %2 link events were dropped before the database took them")
                                   .arg(netNum)
                                   .arg(lost));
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
    // An unseen device gives a Current with known false and invalid times.
    if (d == devices_.end()) return {};
    return {d->second.known, d->second.last, d->second.lastAnswer, d->second.linkedAgain};
}

}  // namespace talvik
