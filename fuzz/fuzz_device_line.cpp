// Arbitrary bytes from the line: as device answers and echoes through the
// exchange of every command, and as a Telnet stream through the RFC 2217
// client. Nothing may crash, hang or read out of bounds.
#include "device/Talvik.h"
#include "platform/Rfc2217SerialPort.h"

#include <cstddef>
#include <cstdint>

using namespace talvik;

namespace {

// A port whose line delivers the fuzzer's bytes, then silence.
class ScriptedPort final : public SerialPort {
public:
    // Only the pointer is kept, not a copy, so the fuzzer's buffer must outlive the port; it does
    // here because runCommands returns before LLVMFuzzerTestOneInput does.
    ScriptedPort(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool setupQueues(uint32_t, uint32_t) override { return true; }
    PortState state() const override { return state_; }
    bool setState(const PortState& s) override
    {
        state_ = s;
        return true;
    }
    CommTimeouts timeouts() const override { return timeouts_; }
    bool setTimeouts(const CommTimeouts& t) override
    {
        timeouts_ = t;
        return true;
    }
    bool purge() override { return true; }
    bool clearDtr() override { return true; }
    // Reports every byte as written, so each command always goes on to read its answer.
    size_t write(const uint8_t*, size_t size) override { return size; }
    // Hands out at most size bytes of what is still unread, then 0 forever: with 5 bytes left and
    // size 64 it returns 5, then 0, which the device code meets as a silent line.
    size_t read(uint8_t* out, size_t size) override
    {
        size_t n = 0;
        while (n < size && pos_ < size_) out[n++] = data_[pos_++];
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    // pos_ only grows, so the commands below share one stream in order: bytes one command reads
    // are gone for the next.
    size_t pos_ = 0;
    PortState state_;
    CommTimeouts timeouts_;
};

void runCommands(const uint8_t* data, size_t size, int version)
{
    TTalvik dev;
    // The first byte is both the net number and, through its low bit, the version; only the bytes
    // after it reach the port.
    dev.NetNumber = data[0];
    dev.DeviceCode = 1;
    dev.DeviceType = 1;
    dev.DeviceVersion = version;
    // The caller guarantees size >= 1, so size - 1 cannot wrap; with one byte the port is silent
    // from the start.
    dev.PortHandle = std::make_unique<ScriptedPort>(data + 1, size - 1);
    TCountRecord r;
    dev.ReadArchiveRecord(toTDateTime(QDate(2026, 12, 12), QTime(10, 4)), r);
    TTalvik::DayTable table;
    dev.ReadDayTable(table);
    dev.ReadRecords(toTDateTime(QDate(2026, 12, 12), QTime(10, 0)), toTDateTime(QDate(2026, 12, 12), QTime(10, 9)));
    dev.SendClock(toTDateTime(QDate(2026, 12, 12), QTime(10, 4, 5)));
    const uint8_t params[3] = {0, 0, 255};
    dev.Exchange(RequestFrame(0x02, params, 3), 200, {{150, 1}, {1000, 256}});
    const uint8_t none[1] = {};
    dev.Exchange(RequestFrame(0xFF, none, 0), 150, {{350, 5}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // data[0] is read below, so empty input is skipped.
    if (size < 1) return 0;
    // The low bit of the first byte picks one of two versions, so each input exercises one of the
    // two device paths.
    runCommands(data, size, data[0] & 1 ? 0x10 : 0x00);

    // The whole input, first byte included, is fed again as a Telnet stream; the loop drains
    // whatever the client decodes until a read yields nothing.
    auto port = Rfc2217SerialPort::detachedForTest();
    port->consume(data, size);
    port->setTimeouts({0, 0, 1, 0, 0});
    uint8_t out[64];
    while (port->read(out, sizeof out) > 0) {}
    return 0;
}
