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
    {
        std::lock_guard lock(mutex_);
        Device& d = devices_[netNum];
        if (d.known && d.last.state == state && d.last.resultCode == resultCode && d.last.reason == reason) return;
        d.known = true;
        d.last = {netNum, time, state, resultCode, reason, ++sequence_};
        d.pending.push_back(d.last);
        if (d.pending.size() <= kMaxPendingPerDevice) return;
        d.pending.pop_front();
        ++dropped_;
        if (d.droppedSinceWritten++ > 0) return;
    }
    Log(LogLevel::Warning, QStringLiteral("device %1: %2 link events wait for the database; the oldest are being dropped")
                               .arg(netNum)
                               .arg(kMaxPendingPerDevice));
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
    size_t lost = 0;
    {
        std::lock_guard lock(mutex_);
        const auto d = devices_.find(netNum);
        if (d == devices_.end()) return;
        auto& pending = d->second.pending;
        while (!pending.empty() && pending.front().sequence <= upTo) pending.pop_front();
        lost = std::exchange(d->second.droppedSinceWritten, 0);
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
    if (d == devices_.end()) return {};
    return {d->second.known, d->second.last, d->second.lastAnswer};
}

}  // namespace talvik
