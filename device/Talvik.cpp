/*
 * Serial link and command layer of the device object. OpenLink opens and configures the port, and
 * on the station runs Identify, which learns the device's kind. Exchange carries one request: the
 * address byte under mark parity with its echo, then the frame under space parity, the checksum
 * acknowledgement and the answer bytes, with up to five attempts. The single commands build
 * RequestFrames and pass them to Exchange. The whole operations wrap them in OpenLink and
 * FinishLink, and report through ReportResult and SetLinked. Under a LinkHold, FinishLink leaves a
 * port that served well open for the next operation.
 */
#include "device/Talvik.h"

#include "platform/Log.h"

namespace talvik {

// The station identifies and kind-checks the device on each OpenLink; the configurator skips both
// and is ready once the port is set up.
const DeviceProfile DeviceProfile::Station{true, {10, 20, 50, 3, 20}};
const DeviceProfile DeviceProfile::Configurator{false, {1, 3, 20, 3, 20}};

namespace {
constexpr int kAttempts = 5;
constexpr int kEchoWait = 150;
}  // namespace

TTalvik::TTalvik(const DeviceProfile& profile) : profile_(profile) {}

// ---- link ----

bool TTalvik::OpenLink()
{
    // Any non-null PortHandle counts as open and is not configured again; the station still passes
    // through Identify, which asks the device only while DeviceCode is -1.
    if (PortHandle) return !profile_.station || Identify();
    const QString name = portName();
    PortHandle = openSerialPort(name);
    if (!PortHandle) return portFailed(name);
    PortHandle->setupQueues(1024, 1024);
    PortState state = PortHandle->state();
    state.baudRate = 115200;
    state.byteSize = 8;
    state.parity = Parity::Mark;
    state.stopBits = 0;
    state.flags = 0x2081;  // fBinary, fTXContinueOnXoff, RTS handshake; DTR off, no parity check
    state.xonLim = 1;
    state.xoffLim = 1;
    if (!PortHandle->setState(state)) {
        const QString fault = PortHandle->takeFault();
        SetPortErrorText(QStringLiteral("the port refused its settings (115200 baud, 8 bits, mark parity)")
                         + (fault.isEmpty() ? QString() : QStringLiteral(": ") + fault));
        // The handle must be dropped here, because OpenLink would otherwise take the badly
        // configured port as open on its next call.
        CloseLink();
        return portFailed(name);
    }
    // Emptied on a good opening, so PortReason reads empty and a later failure with the same
    // reason is logged again.
    loggedPortError_.clear();
    PortHandle->setTimeouts(profile_.timeouts);
    PortHandle->purge();
    PortHandle->clearDtr();
    PortHandle->takeFault();  // untested, as on Windows; a port that stays broken fails the exchanges
    if (!profile_.station) {
        ErrorCode = ResultOk;
        return true;
    }
    return Identify();
}

bool TTalvik::Identify()
{
    // DeviceCode stays -1 after a failed query, so the next opening asks again; once set, only
    // ResetState makes it ask anew.
    if (DeviceCode == -1) {
        const uint8_t none[1] = {};
        // Command 0xFF has no parameters; its five answer bytes hold code, type and version at
        // 1..3 and the checksum last.
        if (!Exchange(RequestFrame(0xFF, none, 0), 150, {{350, 5}})) {
            // A device silent since start-up is told as such from its first poll on.
            ErrorCode = ResultInterfaceError;
            CloseLink();
            ReportResult();
            return false;
        }
        // The kind decides how readers on other threads see the cache.
        std::lock_guard lock(cacheMutex_);
        DeviceCode = Answer[1];
        DeviceType = Answer[2];
        DeviceVersion = Answer[3];
    }
    // Only type 1 with version 0x00 (2-minute slots) or 0x10 (4-minute slots) is served;
    // DeviceCode stays set, so an unsupported device is refused on each opening without a new
    // query.
    if (!Is2Minute() && !Is4Minute()) {
        ErrorCode = ResultUnsupported;
        ReportResult();
        CloseLink();
        return false;
    }
    ErrorCode = ResultOk;
    return true;
}

bool TTalvik::portFailed(const QString& name)
{
    ErrorCode = ResultPortError;
    // The same reason again and again (a port that stays away) is logged once.
    const QString reason = PortErrorText();
    if (reason != loggedPortError_) {
        loggedPortError_ = reason;
        Log(LogLevel::Warning, QStringLiteral("device %1 (%2) on %3: the port cannot be opened: %4")
                                   .arg(NetNumber)
                                   .arg(DeviceName, name, reason));
    }
    ReportResult();  // the link state stays: a port failure does not judge the device
    return false;
}

QString TTalvik::portName() const
{
    return (profile_.station ? QStringLiteral("\\\\.\\COM") : QStringLiteral("COM")) + QString::number(PortNumber);
}

void TTalvik::lineChecked(bool ok)
{
    // The fault is taken on success too, so a fault left from an earlier exchange is not logged
    // against a later one.
    const QString fault = PortHandle->takeFault();
    if (ok) {
        loggedLineError_.clear();
        return;
    }
    // As at opening, a port that fails the same way again and again is logged once.
    if (fault.isEmpty() || fault == loggedLineError_) return;
    loggedLineError_ = fault;
    Log(LogLevel::Warning, QStringLiteral("device %1 (%2) on %3: the port failed: %4")
                               .arg(NetNumber)
                               .arg(DeviceName, portName(), fault));
}

void TTalvik::CloseLink() { PortHandle.reset(); }

void TTalvik::FinishLink(bool ok)
{
    // Without a hold every operation closes the port; under a hold only a failure closes it.
    if (!ok || linkHolds_ == 0) CloseLink();
}

void TTalvik::SetParity(Parity parity)
{
    PortState state = PortHandle->state();
    state.parity = parity;
    PortHandle->setState(state);
}

int TTalvik::ReadBytes(uint8_t* buffer, int count, int firstByteWait)
{
    // The first byte may wait firstByteWait ms; the following bytes use the profile's constant.
    // The return is 0 when the first byte never comes, else the bytes read.
    CommTimeouts t = PortHandle->timeouts();
    t.ReadTotalTimeoutConstant = uint32_t(firstByteWait);
    PortHandle->setTimeouts(t);
    if (PortHandle->read(buffer, 1) != 1) return 0;
    t = PortHandle->timeouts();
    t.ReadTotalTimeoutConstant = profile_.timeouts.ReadTotalTimeoutConstant;
    PortHandle->setTimeouts(t);
    int got = 1;
    while (got < count && PortHandle->read(buffer + got, 1) == 1) ++got;
    return got;
}

bool TTalvik::Exchange(const RequestFrame& request, int ackWait, std::initializer_list<AnswerRead> answer)
{
    // For example, NetNumber 7 gives the address byte 0x07.
    const uint8_t address = AddressByte(NetNumber);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Purged on each attempt, so bytes left by a failed attempt are not read as the echo or
        // the answer.
        PortHandle->purge();
        SetParity(Parity::Mark);
        PortHandle->write(&address, 1);
        uint8_t echo = 0;
        // The device repeats the address byte; any other byte, or none, starts the next attempt.
        if (ReadBytes(&echo, 1, kEchoWait) != 1 || echo != address) continue;
        SetParity(Parity::Space);
        PortHandle->write(request.bytes, request.size);
        uint8_t ack = 0;
        // The acknowledgement is the frame's own checksum: SendClear's frame {0x01, 0x14} gives
        // 255 - 21 = 0xEA.
        if (ReadBytes(&ack, 1, ackWait) != 1 || ack != request.checksum()) continue;
        // Every answer must arrive whole: its checksum is its last byte, so
        // a short answer has no checksum of its own to test.
        int total = 0;
        bool complete = true;
        for (const AnswerRead& read : answer) {
            const int got = ReadBytes(Answer + total, read.count, read.firstByteWait);
            total += got;
            if (got < read.count) {
                complete = false;
                break;
            }
        }
        if (!complete) continue;
        // The checksum covers every answer byte but the last; with no answer reads, total stays 0
        // and only the acknowledgement is tested.
        if (total > 0 && FrameChecksum(Answer, size_t(total - 1)) != Answer[total - 1]) continue;
        lineChecked(true);
        return true;
    }
    lineChecked(false);
    ErrorCode = ResultInterfaceError;
    return false;
}

// ---- single commands ----

bool TTalvik::SendClock(TDateTime time)
{
    const qint64 ms = toEpochMs(time);
    const QDate date = epochDate(epochDay(ms));
    // Second of the day: 13:05:09 gives 47109, sent as BCD 0x09, 0x05, 0x13, then 0, day, month
    // and two-digit year.
    const int second = msOfDay(ms) / 1000;
    const uint8_t params[7] = {ToBcd(second % 60),   ToBcd(second / 60 % 60), ToBcd(second / 3600), 0,
                               ToBcd(date.day()),    ToBcd(date.month()),     ToBcd(date.year() % 100)};
    if (Exchange(RequestFrame(0x08, params, 7), 200, {})) return true;
    ErrorCode = ResultInterfaceError;
    return false;
}

bool TTalvik::SendClear()
{
    if (Exchange(RequestFrame(0x14, nullptr, 0), 150, {})) return true;
    ErrorCode = ResultInterfaceError;
    return false;
}

bool TTalvik::DayTableExchange()
{
    if (Exchange(RequestFrame(0x11, nullptr, 0), 150, {{1000, 26}})) return true;
    ErrorCode = ResultInterfaceError;
    return false;
}

bool TTalvik::RecordExchange(uint8_t command, const QDate& day, int minuteOfDay, int& count)
{
    // Minute, hour, day, month and two-digit year, each as BCD.
    const uint8_t params[5] = {ToBcd(minuteOfDay % 60), ToBcd(minuteOfDay / 60), ToBcd(day.day()),
                               ToBcd(day.month()), ToBcd(day.year() % 100)};
    // One status byte arrives within 150 ms, then three more within 200 ms: Answer[1] is the
    // status, Answer[2] the count (0..255) and Answer[3] the checksum.
    if (!Exchange(RequestFrame(command, params, 5), 150, {{150, 1}, {200, 3}})) {
        ErrorCode = ResultInterfaceError;
        return false;
    }
    count = Answer[1] == 0 ? Answer[2] : 0;  // a non-zero status means no count
    return true;
}

bool TTalvik::ReadArchiveRecord(TDateTime time, TCountRecord& record)
{
    record.Time = time;
    record.InCount = 0;
    record.OutCount = 0;
    const qint64 ms = toEpochMs(time);
    const QDate day = epochDate(epochDay(ms));
    const int minuteOfDay = int(msOfDay(ms) / kMsPerMinute);  // seconds are ignored
    if (Is2Minute()) {
        // Minutes that start no slot return an empty record without an exchange.
        if (minuteOfDay % 2 != 0) return true;
        int in = 0;
        if (!RecordExchange(0x10, day, minuteOfDay, in)) return false;
        record.InCount = in;
    } else if (Is4Minute()) {
        // For the slot at 10:08 (minute 608), minute 611 is asked, with 0x10 for the in count and
        // 0x20 for the out count.
        if (minuteOfDay % 4 != 0) return true;
        int in = 0, out = 0;  // asked by the slot's last minute
        if (!RecordExchange(0x10, day, minuteOfDay + 3, in)) return false;
        record.InCount = in;
        if (!RecordExchange(0x20, day, minuteOfDay + 3, out)) return false;
        record.OutCount = out;
    }
    ErrorCode = ResultOk;
    return true;
}

// ---- whole operations ----

bool TTalvik::SyncClock()
{
    if (!OpenLink()) return false;
    const bool ok = SendClock(Now());
    FinishLink(ok);
    if (ok) {
        // ClockSet tells leaveOutAhead whether the device's clock has been set again.
        ClockSet = true;
        ErrorCode = ResultOk;
    }
    SetLinked(ok);
    ReportResult();
    return ok;
}

bool TTalvik::ClearCounters()
{
    if (!OpenLink()) return false;
    const bool ok = SendClear();
    FinishLink(ok);
    if (ok) ErrorCode = ResultOk;
    SetLinked(ok);
    ReportResult();
    return ok;
}

bool TTalvik::ReadMemory(uint16_t address, int count, uint8_t* out)
{
    // The request carries the count in one byte, and the answer lands in Answer.
    if (count < 1 || count > 255) {
        ErrorCode = ResultInterfaceError;
        ReportResult();
        return false;
    }
    if (!OpenLink()) return false;
    const uint8_t params[3] = {uint8_t(address & 0xFF), uint8_t(address >> 8), uint8_t(count)};
    // The answer is one byte, then count + 1 bytes: the data at Answer[1..count] and the checksum
    // after it, so 255 bytes still fit in Answer.
    const bool ok = Exchange(RequestFrame(0x02, params, 3), 200, {{150, 1}, {1000, count + 1}});
    FinishLink(ok);
    if (!ok) {
        ErrorCode = ResultInterfaceError;
        SetLinked(false);
        ReportResult();
        return false;
    }
    std::copy(Answer + 1, Answer + 1 + count, out);
    ErrorCode = ResultOk;
    return true;
}

bool TTalvik::SettingCommand(uint8_t command, bool value)
{
    if (!OpenLink()) return false;
    // The first parameter is always 0x01; the second carries the switch as 0 or 1.
    const uint8_t params[2] = {0x01, uint8_t(value ? 1 : 0)};
    const bool ok = Exchange(RequestFrame(command, params, 2), 200, {});
    FinishLink(ok);
    if (!ok) {
        ErrorCode = ResultInterfaceError;
        SetLinked(false);
        ReportResult();
        return false;
    }
    ErrorCode = ResultOk;
    return true;
}

bool TTalvik::SetCounterDisplay(bool on) { return SettingCommand(0x09, on); }
bool TTalvik::SetBeamDisplay(bool on) { return SettingCommand(0x19, on); }
bool TTalvik::SetDailyCounter(bool on) { return SettingCommand(0x0B, on); }
bool TTalvik::SetPassSound(bool on) { return SettingCommand(0x0A, on); }
// The device's flag runs the other way, so reverse sends 0.
bool TTalvik::SetReverseDirection(bool reverse) { return SettingCommand(0x0C, !reverse); }

bool TTalvik::SetIndicatorMode(int mode)
{
    // Mode 0 turns on the counter display and the daily counter. Mode 1 turns on the counter
    // display only. Mode 2 turns off both displays, and mode 3 turns on the beam display. The
    // first failing command ends the call and leaves the earlier commands applied.
    if (mode < 0 || mode > 3) mode = 0;
    if (!SetCounterDisplay(mode == 0 || mode == 1)) return false;
    if ((mode == 2 || mode == 3) && !SetBeamDisplay(mode == 3)) return false;
    if (!SetDailyCounter(mode == 0)) return false;
    ErrorCode = ResultOk;
    return true;
}

// ---- results ----

QString TTalvik::ErrorText() const
{
    const int code = ErrorCode;
    // Codes outside the table give an empty text.
    return code >= 0 && code < int(ErrorMessages.size()) ? ErrorMessages[size_t(code)] : QString();
}

void TTalvik::ReportResult()
{
    if (OnResult) OnResult(*this, ErrorCode, ErrorText());
}

void TTalvik::SetLinked(bool value)
{
    // The handler is called only when the link state really changes.
    if (Linked == value) return;
    Linked = value;
    if (OnLinkChange) OnLinkChange(*this);
}

}  // namespace talvik
