#pragma once
// A simulated counter device, as seen from the line: its memory of eight
// day blocks, its day table, clock, settings and counters, and how it
// answers a request frame. Written from the device's side only.
#include <QByteArray>
#include <QDateTime>

#include <array>
#include <cstdint>
#include <optional>

namespace devsim {

enum class Kind { TwoMinute, FourMinute };

enum class Fault {
    None,
    Silent,       // no echo to its address
    WrongEcho,    // echoes another byte
    WrongAck,     // acknowledges with another byte than the request's checksum
    BadChecksum,  // answers with a wrong checksum
    ShortAnswer,  // answers without its last byte
    LateAnswer,   // answers later than any wait of the programs
    HangUp,       // the line's server hangs up when the device is addressed
};

struct Settings {
    bool counterDisplay = true;
    bool beamDisplay = false;
    bool dailyCounter = true;
    bool passSound = true;
    bool normalDirection = true;
};

class SimDevice {
public:
    static constexpr int kMemorySize = 8192;
    static constexpr int kBlockSize = 768;
    static constexpr int kDays = 8;

    SimDevice(int netNumber, Kind kind, const QDateTime& deviceNow, uint64_t seed = 1);

    int netNumber() const { return netNumber_; }
    Kind kind() const { return kind_; }
    uint8_t addressByte() const;

    // Identification answer bytes; settable to make unsupported devices.
    uint8_t code = 0x01;
    uint8_t type = 0x01;
    uint8_t version = 0x00;

    std::array<uint8_t, kMemorySize> memory{};
    // Entry i: day, month, year-2000 of block i, as BCD; all zero when empty.
    std::array<std::array<uint8_t, 3>, kDays> dayTable{};
    Settings settings;
    int dailyCount = 0;
    int totalCount = 0;
    int clears = 0;
    qint64 clockOffsetMs = 0;  // device clock minus host clock
    std::optional<QDateTime> lastClockSet;

    Fault fault = Fault::None;
    int faultAttempts = -1;  // attempts the fault still spoils; -1 = all
    int faultDelay = 0;      // attempts that pass before the fault begins
    int lateMs = 1300;

    // Passes from a daily profile: open 08:00 to 21:00, busiest at lunch.
    bool profile = false;
    double peakPerMinute = 1.5;

    // Erases all memory, then gives blocks the dates of the eight days up to
    // today; with scramble the days lie in a shuffled block order.
    void resetDays(const QDate& today, bool scramble);
    // Fills the cached days with profile passes up to deviceNow.
    void generateHistory(const QDateTime& deviceNow);
    // Brings the device to its clock's time: new days take the oldest block,
    // and with the profile on, passes arrive for every whole minute gone by.
    void advance(const QDateTime& deviceNow);
    // Counts passes into the slot of the given device time (no-op for a day it does not hold).
    void addPasses(const QDateTime& at, int in, int out);
    int blockOf(const QDate& day) const;  // -1 when not held
    int slotCount(const QDate& day, int minuteOfDay, bool out) const;  // passes stored

    // A well-formed request (length, command, parameters, checksum): the
    // answer frame to send after the acknowledgement, or nothing; false
    // when the device does not take the command.
    bool execute(const QByteArray& frame, const QDateTime& hostNow, QByteArray& answer);

    // True when this attempt is spoiled by the fault (and counts it down).
    bool takeFault();

private:
    void erase(int block);
    void bump(int offset, int passes);
    QByteArray answerFrame(const QByteArray& payload) const;

    int netNumber_;
    Kind kind_;
    uint64_t rng_;
    QDateTime advancedTo_;
};

}  // namespace devsim
