// The device object's archive: the day table, the full load from device
// memory, the update record by record, and the span sums.
#include "device/Talvik.h"

#include <algorithm>

namespace talvik {

bool TTalvik::ReadDayTable(DayTable& table)
{
    table = DayTable{};
    if (!DayTableExchange()) {
        ErrorCode = ResultInterfaceError;
        return false;
    }
    for (int i = 0; i < kDays; ++i) {
        const uint8_t* entry = Answer + 1 + 3 * i;
        if (!IsBcd(entry[0]) || !IsBcd(entry[1]) || !IsBcd(entry[2]) || FromBcd(entry[0]) == 0) continue;
        // Decimal digits that form no date (31 February, month 13) make an empty entry too.
        const QDate date(2000 + FromBcd(entry[2]), FromBcd(entry[1]), FromBcd(entry[0]));
        if (!date.isValid()) continue;
        table.deviceDates[size_t(i)] = table.sortedDates[size_t(i)] = toTDateTime(date);
        table.deviceValid[size_t(i)] = table.sortedValid[size_t(i)] = true;
    }
    for (size_t k = 0; k + 1 < kDays; ++k)
        for (size_t l = k + 1; l < kDays; ++l)
            if (table.sortedDates[l] < table.sortedDates[k]) {
                std::swap(table.sortedDates[k], table.sortedDates[l]);
                std::swap(table.sortedValid[k], table.sortedValid[l]);
            }
    ErrorCode = ResultOk;
    return true;
}

bool TTalvik::DayTableChanged()
{
    if (!OpenLink()) return false;
    DayTable fresh;
    if (!ReadDayTable(fresh)) {
        CloseLink();
        ErrorCode = ResultInterfaceError;
        SetLinked(false);
        ReportResult();
        return false;
    }
    FinishLink(true);
    for (size_t p = 0; p < kDays; ++p)
        if (fresh.sortedValid[p] != DayValid[p] || fresh.sortedDates[p] != DayDates[p]) return true;
    ErrorCode = ResultOk;
    return false;
}

bool TTalvik::LoadArchive()
{
    const TDateTime loadTime = Now();
    LinkHold hold(*this);  // one connection for the day table and all the memory reads
    if (!OpenLink()) {
        // Retried by the next poll step: a load that never started must not
        // keep the device out of polling and uploads.
        Loading = false;
        return false;
    }
    DayTable table;
    const bool tableRead = ReadDayTable(table);
    FinishLink(tableRead);
    bool ok = tableRead;
    for (int block = 0; ok && block < kDays; ++block)
        for (int offset = 0; ok && offset < 720; offset += 30)
            ok = !stopAsked() && ReadMemory(uint16_t(block * 768 + offset), 30, scratch_.data() + block * 720 + offset);
    if (!ok) {
        // The cache keeps its previous views and slots, which belong together.
        Loading = false;
        if (stopAsked()) return false;  // not the device's failure: the next poll step loads it again
        SetLinked(false);
        ReportResult();
        return false;
    }
    for (uint8_t& b : scratch_) b = uint8_t(b + 1);  // a stored byte b stands for b + 1 passes, mod 256

    const int step = SlotMinutes();
    const int perDay = SlotsPerDay();
    {
        std::lock_guard lock(cacheMutex_);
        DeviceDayDates = table.deviceDates;
        DeviceDayValid = table.deviceValid;
        DayDates = table.sortedDates;
        DayValid = table.sortedValid;
        Slots2.fill({});
        Slots4.fill({});
        TCountRecord* area = SlotArea();
        for (size_t i = 0; i < kDays; ++i) {
            if (!DeviceDayValid[i]) continue;
            // Two blocks of one date both fill the first position of that
            // date, from the first block that carries it.
            const auto position = size_t(std::find(DayDates.begin(), DayDates.end(), DeviceDayDates[i]) - DayDates.begin());
            const auto block = size_t(std::find(DeviceDayDates.begin(), DeviceDayDates.end(), DeviceDayDates[i])
                                      - DeviceDayDates.begin());
            const qint64 dayMs = toEpochMs(DeviceDayDates[i]);
            for (int k = 0; k < perDay; ++k) {
                const int minute = k * step;
                const size_t raw = block * 720 + size_t(minute / 2);
                area[position * size_t(perDay) + size_t(k)] = {fromEpochMs(dayMs + minute * kMsPerMinute),
                                                               scratch_[raw], Is4Minute() ? scratch_[raw + 1] : 0};
            }
        }
        leaveOutAhead();
    }
    LastRead = fromEpochMs(toEpochMs(loadTime) - step * kMsPerMinute);
    ++ArchiveLoads;
    ErrorCode = ResultOk;
    return true;
}

bool TTalvik::ReloadArchive()
{
    Loading = true;
    if (!LoadArchive()) return false;  // LoadArchive clears Loading on every failure
    ErrorCode = ResultOk;
    SetLinked(true);
    ReportResult();
    Loading = false;
    return true;
}

void TTalvik::ClockJumped(std::optional<TDateTime> aheadFrom)
{
    if (aheadFrom) {
        std::lock_guard lock(cacheMutex_);
        aheadFromMs_ = toEpochMs(*aheadFrom);
    }
    // The clock first: a poll step between the two must not load before it is set.
    ClockSet = false;
    ReloadWanted = true;
}

void TTalvik::leaveOutAhead()
{
    const int step = SlotMinutes();
    const int perDay = SlotsPerDay();
    TCountRecord* area = SlotArea();
    // Taken only with the device's clock set back: until then it still counts
    // ahead, and the next step (which sets the clock first) loads again.
    if (aheadFromMs_ && !ClockSet) ReloadWanted = true;
    if (aheadFromMs_ && ClockSet) {
        for (size_t p = 0; p < kDays; ++p) {
            if (!DayValid[p]) continue;
            const qint64 dayMs = toEpochMs(DayDates[p]);
            for (int k = 0; k < perDay; ++k) {
                const TCountRecord& r = area[p * size_t(perDay) + size_t(k)];
                const qint64 ms = dayMs + qint64(k) * step * kMsPerMinute;
                if (ms >= *aheadFromMs_ && (r.InCount || r.OutCount)) ahead_[ms] = r;
            }
        }
        aheadFromMs_.reset();
        ++AheadLeftOut;
    }
    for (auto i = ahead_.begin(); i != ahead_.end();) {
        const int position = CachedPosition(epochDay(i->first));
        if (position < 0) {  // the device has given the day's block to another day
            i = ahead_.erase(i);
            continue;
        }
        TCountRecord& r = area[size_t(position * perDay) + size_t(msOfDay(i->first) / kMsPerMinute / step)];
        r.InCount = std::max(0, r.InCount - i->second.InCount);
        r.OutCount = std::max(0, r.OutCount - i->second.OutCount);
        ++i;
    }
}

bool TTalvik::UpdateArchive()
{
    if (LastRead == 0) return ReloadArchive();
    if (ReloadWanted.exchange(false)) {
        if (ReloadArchive()) return true;
        ReloadWanted = true;  // tried again by the next step
        return false;
    }
    if (!OpenLink()) return false;
    const TDateTime now = Now();
    if (!ReadRecords(LastRead, now)) {
        CloseLink();
        // Stopped: the slots read so far stay, and the next update reads again from LastRead.
        if (stopAsked()) return false;
        SetLinked(false);
        ReportResult();
        return false;
    }
    FinishLink(true);
    LastRead = fromEpochMs(toEpochMs(now) - SlotMinutes() * kMsPerMinute);
    ErrorCode = ResultOk;
    SetLinked(true);
    ReportResult();
    return true;
}

int TTalvik::CachedPosition(qint64 day) const
{
    for (size_t p = 0; p < kDays; ++p)
        if (DayValid[p] && epochDay(toEpochMs(DayDates[p])) == day) return int(p);
    return -1;
}

bool TTalvik::ReadDaySlots(qint64 day, int firstMinute, qint64 lastMs)
{
    const int step = SlotMinutes();
    const size_t base = size_t(CachedPosition(day) * SlotsPerDay());
    for (int minute = firstMinute; minute < 24 * 60 && day * kMsPerDay + minute * kMsPerMinute <= lastMs;
         minute += step) {
        TCountRecord r;
        if (stopAsked() || !ReadArchiveRecord(fromEpochMs(day * kMsPerDay + minute * kMsPerMinute), r)) return false;
        std::lock_guard lock(cacheMutex_);
        if (const auto stale = ahead_.find(day * kMsPerDay + minute * kMsPerMinute); stale != ahead_.end()) {
            r.InCount = std::max(0, r.InCount - stale->second.InCount);
            r.OutCount = std::max(0, r.OutCount - stale->second.OutCount);
        }
        SlotArea()[base + size_t(minute / step)] = r;
    }
    return true;
}

bool TTalvik::ReadRecords(TDateTime from, TDateTime to)
{
    const int step = SlotMinutes();
    const qint64 fromMs = toEpochMs(from);
    const qint64 toMs = toEpochMs(to);
    if (fromMs > toMs) {
        ErrorCode = ResultOk;
        return true;
    }
    // Slot starts at or before the ends, seconds dropped.
    const int fromMinute = int(msOfDay(fromMs) / kMsPerMinute) / step * step;
    const int toMinute = int(msOfDay(toMs) / kMsPerMinute) / step * step;
    const qint64 firstDay = epochDay(fromMs);
    const qint64 lastDay = epochDay(toMs);
    if (firstDay == lastDay) {
        if (CachedPosition(firstDay) >= 0 && !ReadDaySlots(firstDay, fromMinute, toMs)) return false;
    } else {
        for (qint64 day = firstDay; day <= lastDay; ++day) {
            if (CachedPosition(day) < 0) continue;
            const int first = day == firstDay ? fromMinute : 0;
            const int last = day == lastDay ? toMinute : 24 * 60 - step;
            if (!ReadDaySlots(day, first, day * kMsPerDay + last * kMsPerMinute)) return false;
        }
    }
    ErrorCode = ResultOk;
    return true;
}

void TTalvik::CountsForSpan(uint16_t hours, uint16_t minutes, TDateTime start, TCountRecord& record) const
{
    record.InCount = 0;
    record.OutCount = 0;
    const qint64 startMs = toEpochMs(start);
    const qint64 endMs = startMs + (qint64(hours) * 60 + minutes) * kMsPerMinute;
    std::lock_guard lock(cacheMutex_);
    const int position = CachedPosition(epochDay(startMs));
    if (position < 0 || epochDay(endMs) != epochDay(startMs)) return;
    const int step = SlotMinutes();
    const int perDay = SlotsPerDay();
    int i = position * perDay + int(msOfDay(startMs) / kMsPerMinute) / step;
    const int c = position * perDay + int(msOfDay(endMs) / kMsPerMinute) / step;
    // A 4-minute slot across a 10-minute boundary belongs to the earlier span.
    if (Is4Minute() && i % 5 == 2) ++i;
    const TCountRecord* area = Is4Minute() ? Slots4.data() : Slots2.data();
    for (; i <= c; ++i) {
        record.InCount += area[i].InCount;
        record.OutCount += area[i].OutCount;
    }
}

TTalvik::CachedDays TTalvik::DaysSnapshot() const
{
    std::lock_guard lock(cacheMutex_);
    return {DayDates, DayValid};
}

int TTalvik::KnownSlotMinutes() const
{
    std::lock_guard lock(cacheMutex_);
    return Is2Minute() || Is4Minute() ? SlotMinutes() : 0;
}

std::vector<TCountRecord> TTalvik::DaySlots(const QDate& day) const
{
    std::lock_guard lock(cacheMutex_);
    const int position = CachedPosition(epochDayOf(day));
    if (position < 0 || !(Is2Minute() || Is4Minute())) return {};
    const TCountRecord* first = (Is4Minute() ? Slots4.data() : Slots2.data()) + position * SlotsPerDay();
    return {first, first + SlotsPerDay()};
}

void TTalvik::ResetState()
{
    std::lock_guard lock(cacheMutex_);
    PortHandle.reset();
    ErrorCode = ResultOk;
    Linked = false;
    ClockSet = false;
    ReloadWanted = false;
    ahead_.clear();
    aheadFromMs_.reset();
    DeviceCode = -1;
    DeviceType = 0;
    DeviceVersion = 0;
    DeviceDayDates.fill(0);
    DeviceDayValid.fill(false);
    DayDates.fill(0);
    DayValid.fill(false);
    Slots2.fill({});
    Slots4.fill({});
    LastRead = 0;
    Loading = false;
}

}  // namespace talvik
