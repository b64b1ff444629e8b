/*
 * Simulates one counter device's memory and its reply to a request. advance() rolls new days into
 * the oldest block and, with the profile on, draws random passes for each minute that has ended.
 * addPasses() and slotCount() share one slot layout over memory. execute() first brings the device
 * to its own clock, which is host time plus clockOffsetMs, then changes state or builds an answer
 * frame. takeFault() only counts attempts; the line decides how a spoiled attempt looks.
 */
#include "simulator/SimDevice.h"

#include <algorithm>
#include <cmath>

namespace devsim {
namespace {

// Keeps the last two decimal digits, e.g. 2025 gives 0x25.
uint8_t bcd(int v) { return uint8_t((v / 10 % 10) * 16 + v % 10); }
bool validBcd(uint8_t b) { return (b >> 4) < 10 && (b & 15) < 10; }
int unbcd(uint8_t b) { return (b >> 4) * 10 + (b & 15); }

// Low byte of the byte sum, inverted; for 01 FF the sum 0x100 gives 0xFF.
uint8_t sumComplement(const QByteArray& bytes)
{
    unsigned s = 0;
    for (char c : bytes) s += static_cast<uint8_t>(c);
    return uint8_t(~s);
}

uint64_t splitmix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Expected passes per minute: zero outside 08:00–21:00, else a quarter of peak plus the larger of
// a lunch bump at 13:00 and a smaller evening bump at 18:00. At 13:00 this is the full peak, at
// 18:00 about 0.7 of it.
double rate(double peak, int minuteOfDay)
{
    const double h = minuteOfDay / 60.0;
    if (h < 8 || h >= 21) return 0;
    const double lunch = std::exp(-std::pow((h - 13) / 1.2, 2));
    const double evening = 0.6 * std::exp(-std::pow((h - 18) / 1.5, 2));
    return peak * (0.25 + 0.75 * std::max(lunch, evening));
}

}  // namespace

SimDevice::SimDevice(int netNumber, Kind kind, const QDateTime& deviceNow, uint64_t seed)
    : version(kind == Kind::FourMinute ? 0x10 : 0x00), netNumber_(netNumber), kind_(kind), rng_(seed)
{
    resetDays(deviceNow.date(), false);
    advancedTo_ = deviceNow;
}

uint8_t SimDevice::addressByte() const
{
    // The device's switches hold two decimal digits of its number.
    const QString digits = QString::number(netNumber_ % 256).rightJustified(2, u'0');
    // Each decimal digit fills a nibble: net 42 gives 0x42, net 7 gives "07" and so 0x07.
    return uint8_t(digits[0].digitValue() * 16 + digits[1].digitValue());
}

void SimDevice::erase(int block)
{
    // 0xFF is the erased state, which is read as zero passes.
    std::fill_n(memory.begin() + block * kBlockSize, kBlockSize, uint8_t(0xFF));
}

void SimDevice::resetDays(const QDate& today, bool scramble)
{
    memory.fill(0xFF);
    std::array<int, kDays> order{};
    for (int i = 0; i < kDays; ++i) order[size_t(i)] = i;
    if (scramble)
        for (int i = kDays - 1; i > 0; --i) std::swap(order[size_t(i)], order[splitmix(rng_) % uint64_t(i + 1)]);
    for (int d = 0; d < kDays; ++d) {
        // d 0 is seven days ago and d 7 is today, so without scramble block 7 holds today.
        const QDate day = today.addDays(d - (kDays - 1));
        dayTable[size_t(order[size_t(d)])] = {bcd(day.day()), bcd(day.month()), bcd(day.year() % 100)};
    }
}

int SimDevice::blockOf(const QDate& day) const
{
    const std::array<uint8_t, 3> want = {bcd(day.day()), bcd(day.month()), bcd(day.year() % 100)};
    for (int i = 0; i < kDays; ++i)
        if (dayTable[size_t(i)] == want) return i;
    return -1;
}

void SimDevice::bump(int offset, int passes)
{
    // A slot byte holds count minus one modulo 256, so an erased 0xFF means 0, and counts stop at
    // 255. Erased plus 3 passes: stored 0, now 3, byte 0x02.
    uint8_t& b = memory[size_t(offset)];
    const int stored = (b + 1) % 256;
    const int now = std::min(255, stored + passes);
    b = uint8_t((now + 255) % 256);
}

void SimDevice::addPasses(const QDateTime& at, int in, int out)
{
    const int block = blockOf(at.date());
    if (block < 0) return;
    // Two-minute devices keep one byte per two minutes with in and out summed. Four-minute devices
    // keep an in byte and an out byte per four minutes, e.g. 13:06 is slot 196, bytes 392 and 393
    // of the block.
    const int minuteOfDay = at.time().hour() * 60 + at.time().minute();
    const int base = block * kBlockSize;
    if (kind_ == Kind::TwoMinute) {
        bump(base + minuteOfDay / 2, in + out);
    } else {
        const int slot = minuteOfDay / 4;
        bump(base + 2 * slot, in);
        bump(base + 2 * slot + 1, out);
    }
    dailyCount += in;
    totalCount += in;
}

int SimDevice::slotCount(const QDate& day, int minuteOfDay, bool out) const
{
    const int block = blockOf(day);
    if (block < 0) return 0;
    // On a two-minute device the out flag is ignored and the summed slot is read.
    const int offset = block * kBlockSize
                       + (kind_ == Kind::TwoMinute ? minuteOfDay / 2 : 2 * (minuteOfDay / 4) + (out ? 1 : 0));
    return (memory[size_t(offset)] + 1) % 256;
}

void SimDevice::generateHistory(const QDateTime& deviceNow)
{
    // advance() draws passes only with profile set, so it is forced on for the fill and restored
    // after.
    const bool was = profile;
    profile = true;
    advancedTo_ = QDateTime(deviceNow.date().addDays(-(kDays - 1)), QTime(0, 0));
    advance(deviceNow);
    profile = was;
    // The indicator's daily counter shows today's passes in.
    dailyCount = 0;
    // Recomputed because the fill also counted older days' passes into dailyCount.
    for (int minute = 0; minute < 24 * 60; minute += kind_ == Kind::TwoMinute ? 2 : 4)
        dailyCount += slotCount(deviceNow.date(), minute, false);
}

void SimDevice::advance(const QDateTime& deviceNow)
{
    // A clock that stands still or goes back adds nothing, and advancedTo_ only moves forward.
    if (!advancedTo_.isValid()) advancedTo_ = deviceNow;
    if (deviceNow <= advancedTo_) return;
    // Never more than the eight days the memory can hold.
    QDateTime t = std::max(advancedTo_, QDateTime(deviceNow.date().addDays(-(kDays - 1)), QTime(0, 0)));
    for (QDate day = advancedTo_.date().addDays(1); day <= deviceNow.date(); day = day.addDays(1)) {
        if (blockOf(day) >= 0) continue;
        // The new day takes the block of the oldest (or an empty) entry.
        int oldest = 0;
        QDate oldestDate;
        for (int i = 0; i < kDays; ++i) {
            const auto& e = dayTable[size_t(i)];
            // An entry with a day of zero, or one that is not a valid date, counts as empty and is
            // taken at once.
            const QDate d = unbcd(e[0]) == 0 ? QDate() : QDate(2000 + unbcd(e[2]), unbcd(e[1]), unbcd(e[0]));
            if (!d.isValid()) {
                oldest = i;
                break;
            }
            if (!oldestDate.isValid() || d < oldestDate) {
                oldest = i;
                oldestDate = d;
            }
        }
        erase(oldest);
        dayTable[size_t(oldest)] = {bcd(day.day()), bcd(day.month()), bcd(day.year() % 100)};
        dailyCount = 0;
    }
    if (profile) {
        // Each step draws the minute that ended at t, so each minute is drawn once. From 10:00:30
        // to 10:03:10 the minutes drawn are 10:00, 10:01 and 10:02.
        for (t = t.addSecs(60 - t.time().second()); t <= deviceNow; t = t.addSecs(60)) {
            const QDateTime minute = t.addSecs(-60);
            const double lambda = rate(peakPerMinute, minute.time().hour() * 60 + minute.time().minute());
            if (lambda <= 0) continue;
            // Poisson counts by Knuth's method; lambda stays small.
            auto draw = [&] {
                const double limit = std::exp(-lambda);
                double p = 1;
                int k = -1;
                do {
                    ++k;
                    p *= double(splitmix(rng_) >> 11) / double(1ull << 53);
                } while (p > limit);
                return k;
            };
            const int in = draw();
            const int out = kind_ == Kind::FourMinute ? draw() : 0;
            if (in + out) addPasses(minute, in, out);
        }
    }
    advancedTo_ = deviceNow;
}

bool SimDevice::takeFault()
{
    // -1 never counts down. With delay 1 and attempts 2, the first attempt passes, the next two
    // are spoiled, and the rest pass.
    if (fault == Fault::None || faultAttempts == 0) return false;
    if (faultDelay > 0) {
        --faultDelay;
        return false;
    }
    if (faultAttempts > 0) --faultAttempts;
    return true;
}

QByteArray SimDevice::answerFrame(const QByteArray& payload) const
{
    QByteArray frame;
    // The length byte counts only the payload; payload 01 01 00 gives 03 01 01 00 FA.
    frame.append(char(payload.size()));
    frame.append(payload);
    frame.append(char(sumComplement(frame)));
    return frame;
}

bool SimDevice::execute(const QByteArray& frame, const QDateTime& hostNow, QByteArray& answer)
{
    answer.clear();
    const auto at = [&](int i) { return static_cast<uint8_t>(frame[i]); };
    const int length = at(0);
    const uint8_t command = at(1);
    // Memory catches up with the device clock before any command reads or clears it.
    const QDateTime now = hostNow.addMSecs(clockOffsetMs);
    advance(now);
    switch (command) {
    case 0xFF:
        {
        const char ident[3] = {char(code), char(type), char(version)};
        answer = answerFrame(QByteArray(ident, 3));
    }
        return true;
    // Clock set: seconds, minutes and hours in bytes 2–4, day, month and year in 6–8; byte 5 is
    // only checked. No answer frame follows the acknowledgement.
    case 0x08: {
        if (length != 8) return false;
        for (int i = 2; i <= 8; ++i)
            if (!validBcd(at(i))) return false;
        const QDateTime set(QDate(2000 + unbcd(at(8)), unbcd(at(7)), unbcd(at(6))),
                            QTime(unbcd(at(4)), unbcd(at(3)), unbcd(at(2))), hostNow.timeSpec());
        if (!set.isValid()) return false;
        // advance(set) adds nothing when set lies before the time already reached, so setting the
        // clock back leaves memory as it is.
        clockOffsetMs = hostNow.msecsTo(set);
        lastClockSet = set;
        advance(set);
        return true;
    }
    // Slot read from minute, hour, day, month and year in bytes 2–6; 0x20 reads the out byte. The
    // answer is 00 and the count, or 01 00 when the day is not held or the time is past the day.
    case 0x10:
    case 0x20: {
        if (length != 6) return false;
        QByteArray payload(2, '\0');
        bool ok = true;
        for (int i = 2; i <= 6; ++i) ok = ok && validBcd(at(i));
        const QDate day = ok ? QDate(2000 + unbcd(at(6)), unbcd(at(5)), unbcd(at(4))) : QDate();
        const int minuteOfDay = unbcd(at(3)) * 60 + unbcd(at(2));
        if (!day.isValid() || blockOf(day) < 0 || minuteOfDay >= 24 * 60) {
            payload[0] = 1;  // no such record
        } else {
            payload[1] = char(slotCount(day, minuteOfDay, command == 0x20));
        }
        answer = answerFrame(payload);
        return true;
    }
    case 0x14:
        dailyCount = 0;
        totalCount = 0;
        ++clears;
        return true;
    // Day table in block order, not date order: 24 bytes.
    case 0x11: {
        QByteArray payload;
        for (const auto& e : dayTable) payload.append(reinterpret_cast<const char*>(e.data()), 3);
        answer = answerFrame(payload);
        return true;
    }
    // Little-endian address in bytes 2–3 and count (0–255) in byte 4; reads wrap at the end of
    // memory.
    case 0x02: {
        if (length != 4) return false;
        const int address = at(2) | (at(3) << 8);
        QByteArray payload;
        for (int i = 0; i < at(4); ++i) payload.append(char(memory[size_t((address + i) % kMemorySize)]));
        answer = answerFrame(payload);
        return true;
    }
    // Byte 3, zero or not, sets the chosen flag; byte 2 is not read.
    case 0x09:
    case 0x19:
    case 0x0B:
    case 0x0A:
    case 0x0C: {
        if (length != 3) return false;
        const bool v = at(3) != 0;
        bool& target = command == 0x09   ? settings.counterDisplay
                       : command == 0x19 ? settings.beamDisplay
                       : command == 0x0B ? settings.dailyCounter
                       : command == 0x0A ? settings.passSound
                                         : settings.normalDirection;
        target = v;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace devsim
