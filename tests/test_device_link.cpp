// The device link and command set against the simulated line over real sockets.
#include "testsupport/SimFixture.h"
#include "device/Talvik.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <sys/socket.h>

using namespace talvik;
using devsim::Fault;
using devsim::Kind;

namespace {

// Fixed clock for both sides. The clock-set frame below carries its fields as BCD digits: 09
// seconds, 07 minutes, 14 hours, then 05, 03, 09 for the day, month and year.
const QDateTime kNow(QDate(2009, 3, 5), QTime(14, 7, 9));

// The simulated line reads the same fixed clock as each TTalvik built here, so clock-set frames
// and archive slots come out the same on every run.
struct Bench : SimFixture {
    Bench() { line().setClock([] { return kNow; }); }

    // A device object on the fixture's COM port with its clock pinned to kNow; the caller owns it,
    // and several may share one line.
    std::unique_ptr<TTalvik> device(int netNumber, const DeviceProfile& profile = DeviceProfile::Station)
    {
        auto d = std::make_unique<TTalvik>(profile);
        d->PortNumber = comPort();
        d->NetNumber = netNumber;
        d->Now = [] { return toTDateTime(kNow); };
        return d;
    }
    // Counts the logged request frames whose second byte, the command, matches; byte 0 is the
    // frame's length field.
    int countCommand(uint8_t command)
    {
        int n = 0;
        for (const auto& f : line().frames()) n += uint8_t(f.bytes[1]) == command;
        return n;
    }
};

}  // namespace

// A frame is a length byte (one plus the parameter count), the command, the parameters and a
// checksum that brings the byte sum to 0xFF: 03+09+01+01 is 0x0E, so the checksum is F1. Spaces in
// the expected hex are only for reading.
TEST(Frames, RequestFramesAndChecksums)
{
    struct Case {
        uint8_t command;
        std::vector<uint8_t> params;
        const char* hex;
    } cases[] = {
        {0xFF, {}, "01ffff"},
        {0x14, {}, "0114ea"},
        {0x11, {}, "0111ed"},
        {0x09, {0x01, 0x01}, "03090101f1"},
        {0x0C, {0x01, 0x00}, "030c0100ef"},
        {0x0C, {0x01, 0x01}, "030c0101ee"},
        {0x08, {0x09, 0x07, 0x14, 0x00, 0x05, 0x03, 0x09}, "0808090714000503 09ba"},
        {0x10, {0x06, 0x14, 0x05, 0x03, 0x09}, "061006140503 09be"},
        {0x10, {0x07, 0x14, 0x05, 0x03, 0x09}, "061007140503 09bd"},
        {0x20, {0x07, 0x14, 0x05, 0x03, 0x09}, "062007140503 09ad"},
        {0x02, {0x00, 0x03, 0x1E}, "040200031ed8"},
    };
    for (const Case& c : cases) {
        const RequestFrame f(c.command, c.params.data(), uint8_t(c.params.size()));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(f.bytes), f.size).toHex(),
                  QByteArray(c.hex).replace(' ', "")) << c.hex;
    }
}

// The cases show the number taken modulo 256, with a three-digit result keeping its first two
// decimal digits as nibbles: 300 leaves 44, giving 0x44; 255 gives 0x25; 256 leaves 0, giving
// 0x00.
TEST(Frames, AddressByteOfNetworkNumbers)
{
    const std::pair<int, uint8_t> cases[] = {{1, 0x01},   {7, 0x07},   {42, 0x42},  {99, 0x99},  {100, 0x10},
                                             {123, 0x12}, {255, 0x25}, {256, 0x00}, {300, 0x44}, {9999, 0x15}};
    for (auto [net, address] : cases) EXPECT_EQ(AddressByte(net), address) << net;
}

// A two-minute device reads a record with one 0x10 request; a four-minute one needs 0x10 and then
// 0x20. Each device is identified with 0xFF only once.
TEST(DeviceLink, CommandsPutTheExactFramesOnTheLine)
{
    Bench b;
    b.line().addDevice(7, Kind::TwoMinute);
    b.line().addDevice(8, Kind::FourMinute);
    auto two = b.device(7);
    auto four = b.device(8);

    // On a device not yet linked, SyncClock identifies it first and then sets its clock, leaving
    // both ClockSet and Linked true.
    ASSERT_TRUE(two->SyncClock()) << two->ErrorText().toStdString();
    EXPECT_TRUE(two->ClockSet);
    EXPECT_TRUE(two->Linked);
    ASSERT_TRUE(two->OpenLink());
    TCountRecord r;
    ASSERT_TRUE(two->ReadArchiveRecord(toTDateTime(QDateTime(QDate(2009, 3, 5), QTime(14, 6, 40))), r));
    two->CloseLink();
    EXPECT_EQ(b.frameHex(7), (QStringList{"01 FF FF", "08 08 09 07 14 00 05 03 09 BA", "06 10 06 14 05 03 09 BE"}));

    ASSERT_TRUE(four->OpenLink());
    EXPECT_TRUE(four->Is4Minute());
    ASSERT_TRUE(four->ReadArchiveRecord(toTDateTime(QDateTime(QDate(2009, 3, 5), QTime(14, 4))), r));
    four->CloseLink();
    EXPECT_EQ(b.frameHex(8), (QStringList{"01 FF FF", "06 10 07 14 05 03 09 BD", "06 20 07 14 05 03 09 AD"}));

    // Each exchange starts with the address byte in mark parity; all else goes in space parity.
    int marks = 0;
    // Only host bytes sent in mark parity are address bytes; three exchanges per device give six.
    for (const auto& byte : b.line().received()) {
        if (!byte.fromHost || !byte.mark) continue;
        ++marks;
        EXPECT_TRUE(byte.value == 0x07 || byte.value == 0x08) << int(byte.value);
    }
    EXPECT_EQ(marks, 6);

    // The log is cleared so the next frames are those of these two calls alone; the read frame's
    // 00 03 1E is address 768 (0x0300) and count 30 (0x1E).
    b.line().clearLog();
    ASSERT_TRUE(two->ClearCounters());
    uint8_t mem[30];
    ASSERT_TRUE(two->ReadMemory(768, 30, mem));
    EXPECT_EQ(b.frameHex(7), (QStringList{"01 14 EA", "04 02 00 03 1E D8"}));
    // The simulated device's state is reached through withDevice; the bytes read must match its
    // memory from offset 768.
    b.line().withDevice(7, [&](devsim::SimDevice& d) {
        EXPECT_EQ(d.clears, 1);
        EXPECT_TRUE(std::equal(mem, mem + 30, d.memory.begin() + 768));
    });
}

TEST(DeviceLink, ArchiveRecordsCountsAndZeroSlots)
{
    Bench b;
    b.line().addDevice(7, Kind::TwoMinute);
    b.line().addDevice(8, Kind::FourMinute);
    const QDateTime slot(QDate(2009, 3, 5), QTime(14, 4));
    // Device 7 holds 255 passes in and none out at 14:04; device 8 holds 3 in and 17 out at 14:06.
    b.line().withDevice(7, [&](devsim::SimDevice& d) { d.addPasses(slot, 255, 0); });
    b.line().withDevice(8, [&](devsim::SimDevice& d) { d.addPasses(slot.addSecs(120), 3, 17); });
    auto two = b.device(7);
    auto four = b.device(8);
    ASSERT_TRUE(four->OpenLink());  // identified as a 4-minute device
    four->CloseLink();
    ASSERT_TRUE(two->OpenLink());

    TCountRecord r;
    ASSERT_TRUE(two->ReadArchiveRecord(toTDateTime(slot), r));
    EXPECT_EQ(r.InCount, 255);
    EXPECT_EQ(r.OutCount, 0);
    b.line().clearLog();
    // A two-minute device keeps no odd minutes, so this answer is zero with the asked time, and no
    // frame is sent.
    ASSERT_TRUE(two->ReadArchiveRecord(toTDateTime(slot.addSecs(60)), r));  // 14:05: odd minute
    EXPECT_EQ(r.InCount, 0);
    EXPECT_EQ(r.Time, toTDateTime(slot.addSecs(60)));
    // A day the device does not hold answers with a non-zero status: count 0.
    ASSERT_TRUE(two->ReadArchiveRecord(toTDateTime(slot.addDays(-30)), r));
    EXPECT_EQ(r.InCount, 0);
    EXPECT_EQ(b.frameHex().size(), 1);  // only the last one went on the line
    two->CloseLink();

    ASSERT_TRUE(four->OpenLink());
    b.line().clearLog();
    ASSERT_TRUE(four->ReadArchiveRecord(toTDateTime(slot), r));
    EXPECT_EQ(r.InCount, 3);
    EXPECT_EQ(r.OutCount, 17);
    // For the four-minute device, 14:04 sent two frames, one for each count; 14:06 sent none.
    ASSERT_TRUE(four->ReadArchiveRecord(toTDateTime(slot.addSecs(120)), r));  // 14:06: not a slot start
    EXPECT_EQ(r.InCount + r.OutCount, 0);
    EXPECT_EQ(b.frameHex().size(), 2);
    // A failing in-count read does not ask for the out-count.
    b.line().withDevice(8, [](devsim::SimDevice& d) { d.fault = Fault::Silent; });
    b.line().clearLog();
    EXPECT_FALSE(four->ReadArchiveRecord(toTDateTime(slot), r));
    EXPECT_EQ(four->ErrorCode, ResultInterfaceError);
    EXPECT_EQ(b.countCommand(0x20), 0);
    four->CloseLink();
}

// Every fault gives five attempts, each opened by one mark-parity address byte. With Silent and
// WrongEcho the request frame itself never follows.
TEST(DeviceLink, EveryFailureOfTheExchangeIsRetriedFiveTimes)
{
    struct Case {
        Fault fault;
        bool frameSent;  // the request reaches the device at all
    } cases[] = {
        {Fault::Silent, false},     {Fault::WrongEcho, false},   {Fault::WrongAck, true},
        {Fault::BadChecksum, true}, {Fault::ShortAnswer, true}, {Fault::LateAnswer, true},
    };
    for (const Case& c : cases) {
        Bench b;
        auto& sim = b.line().addDevice(7, Kind::TwoMinute);
        auto dev = b.device(7, DeviceProfile::Configurator);
        // The fault is written through the reference addDevice returned, inside withDevice; lateMs
        // matters only to LateAnswer.
        b.line().withDevice(7, [&](devsim::SimDevice&) {
            sim.fault = c.fault;
            sim.lateMs = 1300;
        });
        uint8_t mem[32];
        EXPECT_FALSE(dev->ReadMemory(0, 32, mem)) << int(c.fault);
        EXPECT_EQ(dev->ErrorCode, ResultInterfaceError);
        EXPECT_EQ(dev->ErrorText(), "Ошибка интерфейса.");
        // The operation opened the port itself, so it closes it again on failure.
        EXPECT_FALSE(dev->PortHandle);  // the operation closed the port
        int addresses = 0;
        for (const auto& byte : b.line().received()) addresses += byte.fromHost && byte.mark;
        EXPECT_EQ(addresses, 5) << int(c.fault);
        EXPECT_EQ(b.frameHex().size(), c.frameSent ? 5 : 0) << int(c.fault);
    }
}

TEST(DeviceLink, FourFailuresThenSuccessAndFiveFailuresLeaveThePortOpen)
{
    Bench b;
    b.line().addDevice(42, Kind::TwoMinute);
    auto dev = b.device(42, DeviceProfile::Configurator);
    // The first four attempts fail and the fifth succeeds, so the read passes with five frames on
    // the line.
    b.line().withDevice(42, [](devsim::SimDevice& d) {
        d.fault = Fault::BadChecksum;
        d.faultAttempts = 4;
    });
    uint8_t mem[32];
    EXPECT_TRUE(dev->ReadMemory(100, 32, mem));
    EXPECT_EQ(dev->ErrorCode, ResultOk);
    EXPECT_EQ(b.frameHex().size(), 5);

    b.line().withDevice(42, [](devsim::SimDevice& d) {
        d.fault = Fault::WrongAck;
        d.faultAttempts = 5;
    });
    // After the caller has opened the link, a failure leaves the port open. The device's five
    // faulty answers are then used up, so the next SendClear passes.
    ASSERT_TRUE(dev->OpenLink());
    EXPECT_FALSE(dev->SendClear());
    EXPECT_EQ(dev->ErrorCode, ResultInterfaceError);
    EXPECT_TRUE(dev->PortHandle);  // left for the caller to close
    EXPECT_TRUE(dev->SendClear());  // the sixth attempt passes
    dev->CloseLink();
}

TEST(DeviceLink, AMemoryReadCountOutsideOneByteIsRefusedBeforeAnyTraffic)
{
    Bench b;
    b.line().addDevice(9, Kind::TwoMinute);
    auto dev = b.device(9, DeviceProfile::Configurator);
    std::vector<uint8_t> out(300, 0xAA);
    // Counts outside 1..255 fail with an interface error before any byte reaches the line, and the
    // buffer is left as it was.
    for (int count : {0, -1, 256, 1000}) {
        EXPECT_FALSE(dev->ReadMemory(0, count, out.data())) << count;
        EXPECT_EQ(dev->ErrorCode, ResultInterfaceError);
    }
    EXPECT_TRUE(b.line().received().empty());
    EXPECT_EQ(out, std::vector<uint8_t>(300, 0xAA));
    EXPECT_TRUE(dev->ReadMemory(0, 255, out.data()));
    EXPECT_EQ(out[255], 0xAA);  // nothing beyond the count
}

TEST(DeviceLink, SilentDeviceCostsFiveEchoWaits)
{
    Bench b;
    // With nothing answering, each of the five attempts waits out the echo time; the bounds allow
    // 153 ms for each, plus up to two seconds of slack.
    auto dev = b.device(5, DeviceProfile::Configurator);  // no device 5 on the line
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(dev->SetPassSound(true));
    const qint64 ms = t.elapsed();
    EXPECT_GE(ms, 5 * 153);
    EXPECT_LT(ms, 5 * 153 + 2000);
    EXPECT_FALSE(dev->Linked);
}

TEST(DeviceLink, IdentificationAndTheKindTest)
{
    Bench b;
    b.line().addDevice(1, Kind::FourMinute);
    auto& unsupported = b.line().addDevice(2, Kind::TwoMinute);
    auto& typeTwo = b.line().addDevice(3, Kind::TwoMinute);
    // Version 0x20 and type 2 each make a device unsupported.
    b.line().withDevices([&](auto&) {
        unsupported.version = 0x20;
        typeTwo.type = 2;
    });
    auto four = b.device(1);
    ASSERT_TRUE(four->OpenLink());
    four->CloseLink();
    EXPECT_EQ(four->DeviceCode, 1);
    EXPECT_TRUE(four->Is4Minute());

    for (int net : {2, 3}) {
        auto dev = b.device(net);
        std::vector<int> reported;
        dev->OnResult = [&](TTalvik&, int code, const QString& text) {
            reported.push_back(code);
            EXPECT_EQ(text, "Данная версия прибора не поддерживается.");
        };
        b.line().clearLog();
        // Identification runs once, but the kind is tested at every opening: each opening reports
        // code 3 through OnResult and leaves the port closed.
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(dev->OpenLink());
            EXPECT_EQ(dev->ErrorCode, ResultUnsupported);
            EXPECT_FALSE(dev->PortHandle);
        }
        EXPECT_EQ(b.countCommand(0xFF), 1) << net;  // identified once, tested at every opening
        EXPECT_EQ(reported, (std::vector<int>{3, 3, 3}));
    }

    // A silent device is asked again at the next opening; the link state stays.
    auto silent = b.device(9);
    // A silent device is identified anew at each opening, five address bytes a time, so ten over
    // two openings; DeviceCode stays -1 and Linked keeps the value set here.
    silent->Linked = true;
    b.line().clearLog();
    EXPECT_FALSE(silent->OpenLink());
    EXPECT_FALSE(silent->OpenLink());
    EXPECT_EQ(silent->ErrorCode, ResultInterfaceError);
    EXPECT_EQ(silent->DeviceCode, -1);
    EXPECT_TRUE(silent->Linked);
    int addresses = 0;
    for (const auto& byte : b.line().received()) addresses += byte.fromHost && byte.mark;
    EXPECT_EQ(addresses, 10);
}

TEST(DeviceLink, IndicatorModesSendTheirSequences)
{
    struct Case {
        int mode;
        QStringList frames;
    } cases[] = {
        {0, {"03 09 01 01 F1", "03 0B 01 01 EF"}},
        {1, {"03 09 01 01 F1", "03 0B 01 00 F0"}},
        {2, {"03 09 01 00 F2", "03 19 01 00 E2", "03 0B 01 00 F0"}},
        {3, {"03 09 01 00 F2", "03 19 01 01 E1", "03 0B 01 00 F0"}},
        {7, {"03 09 01 01 F1", "03 0B 01 01 EF"}},
        {-1, {"03 09 01 01 F1", "03 0B 01 01 EF"}},
    };
    Bench b;
    b.line().addDevice(12, Kind::TwoMinute);
    auto dev = b.device(12, DeviceProfile::Configurator);
    // Modes 7 and -1 send what mode 0 sends. Modes 2 and 3 add a 0x19 frame between the two
    // others.
    for (const Case& c : cases) {
        b.line().clearLog();
        EXPECT_TRUE(dev->SetIndicatorMode(c.mode));
        EXPECT_EQ(b.frameHex(), c.frames) << c.mode;
    }
    // The last case behaves as mode 0, and the 0x19 setting from mode 3 is still in place.
    b.line().withDevice(12, [](devsim::SimDevice& d) {
        EXPECT_TRUE(d.settings.counterDisplay);
        EXPECT_TRUE(d.settings.beamDisplay);  // left on by mode 3
        EXPECT_TRUE(d.settings.dailyCounter);
    });
    // A failing step ends the sequence.
    b.line().withDevice(12, [](devsim::SimDevice& d) {
        // The first step fails five times, and the 0x0B step is never sent.
        d.fault = Fault::WrongAck;
        d.faultAttempts = 5;
    });
    b.line().clearLog();
    EXPECT_FALSE(dev->SetIndicatorMode(0));
    EXPECT_EQ(b.frameHex().size(), 5);
    EXPECT_EQ(b.countCommand(0x0B), 0);

    EXPECT_TRUE(dev->SetReverseDirection(true));
    EXPECT_TRUE(dev->SetPassSound(false));
    b.line().withDevice(12, [](devsim::SimDevice& d) {
        EXPECT_FALSE(d.settings.normalDirection);
        EXPECT_FALSE(d.settings.passSound);
    });
}

TEST(DeviceLink, PortsThatCannotBeOpened)
{
    Bench b;
    b.line().addDevice(1, Kind::TwoMinute);
    // mapPort ties a COM number to a URL; COM9 here leads to a path that does not exist.
    b.mapPort(9, "/nonexistent/ttyUSB9");
    auto holder = b.device(1);
    auto other = b.device(1);
    other->Linked = true;
    std::vector<int> reported;
    other->OnResult = [&](TTalvik&, int code, const QString&) { reported.push_back(code); };

    // While holder keeps the line open, other gets a port error (code 1) from both OpenLink and
    // SyncClock. Its Linked flag is left alone, and its next SyncClock reports 0. The missing
    // port's failure does not reach reported, since only other has a callback.
    ASSERT_TRUE(holder->OpenLink());  // a second device object on the same line is refused
    EXPECT_FALSE(other->OpenLink());
    EXPECT_EQ(other->ErrorCode, ResultPortError);
    EXPECT_EQ(other->ErrorText(), "Ошибка инициализации порта.");
    EXPECT_FALSE(other->SyncClock());
    EXPECT_TRUE(other->Linked);  // a port failure does not judge the device
    holder->CloseLink();
    EXPECT_TRUE(other->SyncClock());

    auto missing = b.device(1);
    missing->PortNumber = 9;
    EXPECT_FALSE(missing->ClearCounters());
    EXPECT_EQ(missing->ErrorCode, ResultPortError);
    EXPECT_EQ(reported, (std::vector<int>{1, 1, 0}));

    // The configurator reaches COM1 to COM9 only; the station any number.
    b.mapPort(12, b.line().url());
    // The same mapped line on COM12 is refused to the configurator profile but reached by the
    // station profile.
    auto config = b.device(1, DeviceProfile::Configurator);
    config->PortNumber = 12;
    EXPECT_FALSE(config->SetPassSound(true));
    EXPECT_EQ(config->ErrorCode, ResultPortError);
    auto station = b.device(1);
    station->PortNumber = 12;
    EXPECT_TRUE(station->SyncClock());

    // A listener that is not a serial server is no port.
    b.mapPort(8, "rfc2217://127.0.0.1:1");
    auto refused = b.device(1);
    refused->PortNumber = 8;
    EXPECT_FALSE(refused->OpenLink());
    EXPECT_EQ(refused->ErrorCode, ResultPortError);
}

TEST(DeviceLink, ResultsAndLinkState)
{
    // A default-built device with no callbacks; ReportResult without OnResult does nothing.
    TTalvik dev;
    EXPECT_EQ(dev.ErrorText(), "Операция успешно завершена.");
    dev.ReportResult();  // nothing assigned: nothing happens
    dev.SetLinked(true);
    int changes = 0;
    dev.OnLinkChange = [&](TTalvik&) { ++changes; };
    // OnLinkChange fires only when the value changes: true to true is silent, then false, then
    // false again, then true, giving two calls.
    dev.SetLinked(true);
    dev.SetLinked(false);
    dev.SetLinked(false);
    dev.SetLinked(true);
    EXPECT_EQ(changes, 2);
}
