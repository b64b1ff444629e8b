#pragma once
// The device object: one counter device on a serial line. Every operation
// opens the port, runs its exchanges, closes the port and returns whether
// it succeeded; the reason of a failure stays in ErrorCode. Nothing here
// throws for a silent or wrong device.
#include "device/Frames.h"
#include "device/Results.h"
#include "platform/DateTime.h"
#include "platform/SerialPort.h"

#include <atomic>
#include <functional>
#include <memory>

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
    bool ClockSet = false;

    // Identification (station).
    int DeviceCode = -1;
    int DeviceType = 0;
    int DeviceVersion = 0;

    ResultHandler OnResult;
    LinkHandler OnLinkChange;
    // The computer's local time; replaceable so that tests need not wait for the clock.
    std::function<TDateTime()> Now = nowTDateTime;

    // Link (serial framing and exchange).
    bool OpenLink();
    void CloseLink();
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
    bool DayTableExchange();  // the day table's 24 entry bytes land in Answer[1..24]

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

    // Results and link state.
    QString ErrorText() const;
    void ReportResult();
    void SetLinked(bool value);

    bool Is2Minute() const { return DeviceType == 1 && DeviceVersion == 0x00; }
    bool Is4Minute() const { return DeviceType == 1 && DeviceVersion == 0x10; }

private:
    bool Identify();
    bool RecordExchange(uint8_t command, const QDateTime& slotEnd, int& count);
    bool SettingCommand(uint8_t command, bool value);

    const DeviceProfile& profile_;
};

}  // namespace talvik
