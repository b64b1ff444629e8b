#pragma once
// The device object: one counter device on a serial line. Every operation
// opens the port, runs its exchanges, closes the port and returns whether
// it succeeded; the reason of a failure stays in ErrorCode. Nothing here
// throws for a silent or wrong device. While a LinkHold stands, a port that
// served an operation well stays open for the next, so one connection
// serves a whole load or poll step; a failed operation still closes it.
#include "device/Frames.h"
#include "device/Results.h"
#include "platform/DateTime.h"
#include "platform/SerialPort.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace talvik {

struct TCountRecord {
    TDateTime Time = 0;
    int32_t InCount = 0;
    int32_t OutCount = 0;
};

// What differs between the station and the configurator.
struct DeviceProfile {
    bool station;                 // "\\.\COMn", identification and the kind test
    CommTimeouts timeouts;        // set on opening
    static const DeviceProfile Station;
    static const DeviceProfile Configurator;
};

class TTalvik {
public:
    using ResultHandler = std::function<void(TTalvik& sender, int code, const QString& text)>;
    using LinkHandler = std::function<void(TTalvik& sender)>;

    explicit TTalvik(const DeviceProfile& profile = DeviceProfile::Station);
    TTalvik(const TTalvik&) = delete;
    TTalvik& operator=(const TTalvik&) = delete;

    // Identity.
    QString DeviceName;
    int PortNumber = 0;
    int NetNumber = 0;
    std::unique_ptr<SerialPort> PortHandle;  // null while no port is open

    // Results, read by the user-interface thread while the poll thread works.
    std::atomic<int> ErrorCode{ResultOk};
    std::atomic<bool> Linked{false};
    std::atomic<bool> ClockSet{false};

    bool Active = false;  // to be polled (station)

    // Identification (station).
    int DeviceCode = -1;
    int DeviceType = 0;
    int DeviceVersion = 0;

    // Archive cache (station). The poll thread writes it while the
    // user-interface thread sums spans: slots and day views change only
    // under cacheMutex, and views change only together with their slots.
    static constexpr int kDays = 8;
    std::array<TDateTime, kDays> DeviceDayDates{};  // by device block; 0 = empty
    std::array<bool, kDays> DeviceDayValid{};
    std::array<TDateTime, kDays> DayDates{};  // sorted ascending, empty entries first
    std::array<bool, kDays> DayValid{};
    std::array<TCountRecord, kDays * 720> Slots2{};
    std::array<TCountRecord, kDays * 360> Slots4{};
    TDateTime LastRead = 0;  // 0: never loaded; else where the next update starts
    std::atomic<bool> Loading{false};
    std::atomic<unsigned> ArchiveLoads{0};  // full loads that replaced the cache
    std::atomic<bool> ReloadWanted{false};  // the next update is a full load

    ResultHandler OnResult;
    LinkHandler OnLinkChange;
    // While it points at true, a load or update ends after its current
    // exchange, keeping what it has read and reporting no failure: polling
    // is being stopped. Set by the poll thread's owner while it is suspended.
    const std::atomic<bool>* StopAsked = nullptr;

    // The computer's local time; replaceable so that tests need not wait for the clock.
    std::function<TDateTime()> Now = nowTDateTime;

    // Link (serial framing and exchange).
    bool OpenLink();  // an open port (held or lent) is used as it is
    void CloseLink();
    class LinkHold {
    public:
        explicit LinkHold(TTalvik& device) : device_(device) { ++device_.linkHolds_; }
        ~LinkHold()
        {
            if (--device_.linkHolds_ == 0) device_.CloseLink();
        }
        LinkHold(const LinkHold&) = delete;
        LinkHold& operator=(const LinkHold&) = delete;

    private:
        TTalvik& device_;
    };
    // Hands the open port to another device of the same line (the poll
    // thread's round), and takes one from it: no new connection between them.
    std::unique_ptr<SerialPort> TakePort() { return std::move(PortHandle); }
    void LendPort(std::unique_ptr<SerialPort> port) { PortHandle = std::move(port); }
    void SetParity(Parity parity);
    int ReadBytes(uint8_t* buffer, int count, int firstByteWait);
    struct AnswerRead {
        int firstByteWait;
        int count;
    };
    // Runs one request with five attempts. The answer (all reads together,
    // its last byte the checksum of the rest) lands in Answer.
    bool Exchange(const RequestFrame& request, int ackWait, std::initializer_list<AnswerRead> answer);
    uint8_t Answer[260] = {};

    // Single commands on a port the caller has opened.
    bool SendClock(TDateTime time);
    bool SendClear();
    bool ReadArchiveRecord(TDateTime time, TCountRecord& record);
    struct DayTable {
        std::array<TDateTime, kDays> deviceDates{}, sortedDates{};
        std::array<bool, kDays> deviceValid{}, sortedValid{};
    };
    bool ReadDayTable(DayTable& table);  // reads and decodes; empty on failure
    bool ReadRecords(TDateTime from, TDateTime to);

    // Whole operations.
    bool SyncClock();
    bool ClearCounters();
    bool ReadMemory(uint16_t address, int count, uint8_t* out);
    bool SetCounterDisplay(bool on);
    bool SetBeamDisplay(bool on);
    bool SetDailyCounter(bool on);
    bool SetPassSound(bool on);
    bool SetReverseDirection(bool reverse);
    bool SetIndicatorMode(int mode);

    // Archive.
    bool DayTableChanged();
    bool LoadArchive();
    bool ReloadArchive();
    bool UpdateArchive();
    // From any thread, when the computer's clock has jumped: the next poll
    // step sets the device's clock again and reads its whole memory anew, so
    // that slots filled under the old time are not passed over. When it was
    // set back (by hand, not for daylight-saving time), the slots from
    // aheadFrom on were filled while the clock was ahead: the first full load
    // with the device's clock set again takes them as they are and leaves
    // those passes out of the cache from then on (the device adds the passes
    // to come to them).
    void ClockJumped(std::optional<TDateTime> aheadFrom = std::nullopt);
    // Full loads that have left out the passes counted while the clock was ahead.
    std::atomic<unsigned> AheadLeftOut{0};
    void CountsForSpan(uint16_t hours, uint16_t minutes, TDateTime start, TCountRecord& record) const;
    // The sorted day view as it stands, for a reader on another thread.
    struct CachedDays {
        std::array<TDateTime, kDays> dates{};
        std::array<bool, kDays> valid{};
    };
    CachedDays DaysSnapshot() const;
    // Slot length in minutes (2 or 4) once the device has told its kind, else 0.
    int KnownSlotMinutes() const;
    // A copy of one cached day's slots (720 or 360, by kind); empty when the day is not cached.
    std::vector<TCountRecord> DaySlots(const QDate& day) const;
    // Back to the state of a new object, keeping the identity (name, port,
    // number, Active) and the handlers: for a table position that now
    // holds another device.
    void ResetState();

    // Results and link state.
    QString ErrorText() const;
    // The system's reason why the port last failed to open; empty once it opened.
    const QString& PortReason() const { return loggedPortError_; }
    void ReportResult();
    void SetLinked(bool value);

    bool Is2Minute() const { return DeviceType == 1 && DeviceVersion == 0x00; }
    bool Is4Minute() const { return DeviceType == 1 && DeviceVersion == 0x10; }

private:
    bool Identify();
    void FinishLink(bool ok);  // closes the port unless it served well under a hold
    QString portName() const;  // "COMn", or "\\.\COMn" for the station
    bool portFailed(const QString& name);  // records, logs and reports a port that failed to open
    void lineChecked(bool ok);  // after an exchange: logs the port's fault that failed it
    bool DayTableExchange();  // the day table's 24 entry bytes land in Answer[1..24]
    bool RecordExchange(uint8_t command, const QDate& day, int minuteOfDay, int& count);
    bool SettingCommand(uint8_t command, bool value);
    int SlotMinutes() const { return Is4Minute() ? 4 : 2; }
    int SlotsPerDay() const { return Is4Minute() ? 360 : 720; }
    TCountRecord* SlotArea() { return Is4Minute() ? Slots4.data() : Slots2.data(); }
    int CachedPosition(qint64 day) const;  // -1 when the day is not cached
    bool ReadDaySlots(qint64 day, int firstMinute, qint64 lastMs);

    bool stopAsked() const { return StopAsked && *StopAsked; }
    void leaveOutAhead();  // under cacheMutex_, after a full load filled the slots

    // The passes counted while the clock was ahead, by slot start (ms of the
    // epoch), and where they begin until a full load has taken them; under cacheMutex_.
    std::map<qint64, TCountRecord> ahead_;
    std::optional<qint64> aheadFromMs_;

    int linkHolds_ = 0;
    QString loggedPortError_;  // the last port failure written to the log
    QString loggedLineError_;  // the last fault of an open port written to the log
    mutable std::mutex cacheMutex_;
    std::array<uint8_t, kDays * 720> scratch_{};  // raw blocks of a full load

    const DeviceProfile& profile_;
};

}  // namespace talvik
