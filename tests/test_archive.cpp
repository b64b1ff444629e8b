// The device archive cache against the simulated line, with a hand-set clock.
#include "testsupport/SimFixture.h"
#include "testsupport/TestClock.h"
#include "device/Talvik.h"

#include <gtest/gtest.h>

#include <thread>

using namespace talvik;
using devsim::Kind;
using devsim::SimDevice;

namespace {

// The fixture clock starts at 10:00 on this day, so every test runs with "today" at kDay unless it
// moves the clock.
const QDate kDay(2026, 12, 10);

QDateTime at(const QDate& d, int h, int m, int s = 0) { return QDateTime(d, QTime(h, m, s)); }
TDateTime t(const QDate& d, int h, int m, int s = 0) { return toTDateTime(d, QTime(h, m, s)); }

// Builds a simulated line where the line and every device made by device() read the same
// TestClock, so clock.set moves the simulated devices and the driver together.
struct ArchiveBench : SimFixture {
    TestClock clock{at(kDay, 10, 0)};

    // The line reads the time through this lambda, so the simulated devices follow each later
    // clock.set without being told.
    ArchiveBench() { line().setClock([this] { return clock.now(); }); }

    // Returns a station-profile driver on the fixture's port, already active, whose Now reads the
    // shared clock in TDateTime form; the caller owns it.
    std::unique_ptr<TTalvik> device(int net)
    {
        auto d = std::make_unique<TTalvik>(DeviceProfile::Station);
        d->PortNumber = comPort();
        d->NetNumber = net;
        d->Active = true;
        d->Now = [this] { return clock.tnow(); };
        return d;
    }
    // Runs fn on the simulated device at that net number, for setting up memory or faults and for
    // reading its reference counts.
    void sim(int net, const std::function<void(SimDevice&)>& fn) { line().withDevice(net, fn); }

    // "HH:MM" of every archive-record request (in-count) on the line.
    QStringList recordTimes()
    {
        // Keeps frames whose second byte is 0x10 and prints byte 3 then byte 2 as two hex digits
        // each, so a request whose bytes 3 and 2 are 0x10 and 0x02 shows as "10:02".
        QStringList out;
        for (const auto& f : line().frames())
            if (uint8_t(f.bytes[1]) == 0x10)
                out << QStringLiteral("%1:%2").arg(uint8_t(f.bytes[3]), 2, 16, QChar('0')).arg(uint8_t(f.bytes[2]), 2, 16, QChar('0'));
        return out;
    }
    int dayTotal(const TTalvik& d, const QDate& day)
    {
        TCountRecord r;
        // A span from midnight with 23, 58 covers every slot of the day, as the span test shows by
        // getting all 120 in and 105 out this way.
        d.CountsForSpan(23, 58, toTDateTime(day), r);
        return r.InCount + r.OutCount;
    }
};

// Reference total straight from the simulated memory: a two-minute device is walked in 720 steps
// of 2 minutes and read with false only, a four-minute device in 360 steps of 4 minutes with both
// false and true added.
int simDayTotal(SimDevice& d, const QDate& day)
{
    int sum = 0;
    const bool four = d.kind() == Kind::FourMinute;
    for (int m = 0; m < 24 * 60; m += four ? 4 : 2)
        sum += d.slotCount(day, m, false) + (four ? d.slotCount(day, m, true) : 0);
    return sum;
}

}  // namespace

TEST(Archive, FullLoadDecodesBytesAndSortsScrambledDays)
{
    ArchiveBench b;
    b.line().addDevice(1, Kind::TwoMinute, 7);
    b.sim(1, [&](SimDevice& d) {
        d.resetDays(kDay, true);
        d.generateHistory(b.clock.now());
        // Each block is 768 bytes and offset 300 is the 300th two-minute slot, 300 × 2 = 600
        // minutes = 10:00, so the three bytes are the 10:00, 10:02 and 10:04 slots of yesterday.
        const int block = d.blockOf(kDay.addDays(-1));
        d.memory[size_t(block * 768 + 300)] = 0xFF;  // 10:00: 0 passes
        d.memory[size_t(block * 768 + 301)] = 0x00;  // 10:02: 1 pass
        d.memory[size_t(block * 768 + 302)] = 0xFE;  // 10:04: 255 passes
    });
    auto dev = b.device(1);
    // With no cache yet, UpdateArchive does the full load, so this one call reads the day table
    // and all eight days.
    ASSERT_TRUE(dev->UpdateArchive()) << dev->ErrorText().toStdString();
    EXPECT_TRUE(dev->Linked);
    EXPECT_FALSE(dev->Loading);
    // With the clock at 10:00, LastRead stops at 9:58, one two-minute slot before the clock.
    EXPECT_EQ(dev->LastRead, t(kDay, 9, 58));

    b.sim(1, [&](SimDevice& d) {
        // Sorted position p holds day kDay − 7 + p, oldest first, while DeviceDayDates is indexed
        // by the device's own block, so both orders are checked for the same day.
        for (int p = 0; p < 8; ++p) {
            const QDate day = kDay.addDays(p - 7);
            EXPECT_TRUE(dev->DayValid[size_t(p)]);
            EXPECT_EQ(dev->DayDates[size_t(p)], toTDateTime(day));
            EXPECT_EQ(dev->DeviceDayDates[size_t(d.blockOf(day))], toTDateTime(day));
            EXPECT_EQ(b.dayTotal(*dev, day), simDayTotal(d, day)) << day.toString().toStdString();
        }
    });
    // A two-minute day has 720 slots, so 6 × 720 + 300 = 4620 is the 10:00 slot of yesterday in
    // the sorted Slots2 array.
    const size_t base = 6 * 720 + 300;  // yesterday is sorted position 6
    EXPECT_EQ(dev->Slots2[base].InCount, 0);
    EXPECT_EQ(dev->Slots2[base + 1].InCount, 1);
    EXPECT_EQ(dev->Slots2[base + 2].InCount, 255);
    EXPECT_EQ(dev->Slots2[base + 2].Time, t(kDay.addDays(-1), 10, 4));
    EXPECT_EQ(dev->Slots2[base + 2].OutCount, 0);
}

TEST(Archive, UpdatesReadTheSlotsFromLastReadToNow)
{
    ArchiveBench b;
    b.line().addDevice(2, Kind::TwoMinute);
    b.line().addDevice(4, Kind::FourMinute);
    auto two = b.device(2);
    auto four = b.device(4);
    ASSERT_TRUE(two->UpdateArchive());
    ASSERT_TRUE(four->UpdateArchive());

    b.sim(2, [&](SimDevice& d) { d.addPasses(at(kDay, 10, 5), 3, 0); });
    // Worked case: LastRead 10:03:40 lies in the 10:02 slot and the clock 10:07:10 in the 10:06
    // slot, so three slots are asked and LastRead becomes 10:07:10 − 2 min = 10:05:10.
    two->LastRead = t(kDay, 10, 3, 40);
    b.clock.set(at(kDay, 10, 7, 10));
    b.line().clearLog();
    ASSERT_TRUE(two->UpdateArchive());
    EXPECT_EQ(b.recordTimes(), (QStringList{"10:02", "10:04", "10:06"}));
    EXPECT_EQ(two->LastRead, t(kDay, 10, 5, 10));
    EXPECT_EQ(b.dayTotal(*two, kDay), 3);

    // Four-minute slots start at 10:04, 10:08 and 10:12; LastRead 10:05 and clock 10:13 give those
    // three, and LastRead ends at 10:13 − 4 min = 10:09.
    four->LastRead = t(kDay, 10, 5);
    b.clock.set(at(kDay, 10, 13));
    b.line().clearLog();
    ASSERT_TRUE(four->UpdateArchive());
    EXPECT_EQ(b.recordTimes(), (QStringList{"10:07", "10:11", "10:15"}));  // asked by each slot's last minute
    EXPECT_EQ(four->LastRead, t(kDay, 10, 9));

    // A later start than the end reads nothing.
    four->LastRead = t(kDay, 10, 20);
    b.line().clearLog();
    ASSERT_TRUE(four->UpdateArchive());
    EXPECT_TRUE(b.recordTimes().isEmpty());
}

TEST(Archive, UpdateAcrossMidnightReadsOnlyCachedDays)
{
    ArchiveBench b;
    // The clock is set before the load, so LastRead starts at 23:55, inside the 23:54 slot.
    b.clock.set(at(kDay, 23, 57));
    b.line().addDevice(2, Kind::TwoMinute);
    auto dev = b.device(2);
    ASSERT_TRUE(dev->UpdateArchive());
    // The new day is not cached yet: only the old day's slots up to 23:58 are read.
    b.clock.set(at(kDay.addDays(1), 0, 3));
    b.line().clearLog();
    ASSERT_TRUE(dev->UpdateArchive());
    EXPECT_EQ(b.recordTimes(), (QStringList{"23:54", "23:56", "23:58"}));

    // After a reload both days are cached and both are read.
    ASSERT_TRUE(dev->ReloadArchive());
    dev->LastRead = t(kDay, 23, 55);
    // Passes at 00:01 fall into the 00:00 slot of the new day, which is cached only after the
    // reload.
    b.sim(2, [&](SimDevice& d) { d.addPasses(at(kDay.addDays(1), 0, 1), 4, 0); });
    b.clock.set(at(kDay.addDays(1), 0, 5));
    b.line().clearLog();
    ASSERT_TRUE(dev->UpdateArchive());
    EXPECT_EQ(b.recordTimes(), (QStringList{"23:54", "23:56", "23:58", "00:00", "00:02", "00:04"}));
    EXPECT_EQ(b.dayTotal(*dev, kDay.addDays(1)), 4);
}

TEST(Archive, SpanSumsAtSlotAndDayBoundaries)
{
    ArchiveBench b;
    b.line().addDevice(4, Kind::FourMinute);
    b.sim(4, [&](SimDevice& d) {
        // Slot k starts at minute 4k, so k runs from 9:00 to 9:56 and the hour totals 1 + … + 15 =
        // 120 in and 0 + … + 14 = 105 out.
        for (int k = 0; k < 15; ++k) d.addPasses(at(kDay, 9, 4 * k), k + 1, k);
    });
    auto dev = b.device(4);
    ASSERT_TRUE(dev->UpdateArchive());
    // Slot k (minute 4k) holds k + 1 in and k out. Spans take
    // :00 :04 :08 | :12 :16 | :20 :24 :28 | :32 :36 | :40 :44 :48 | :52 :56
    const int expectedIn[6] = {1 + 2 + 3, 4 + 5, 6 + 7 + 8, 9 + 10, 11 + 12 + 13, 14 + 15};
    const int expectedOut[6] = {0 + 1 + 2, 3 + 4, 5 + 6 + 7, 8 + 9, 10 + 11 + 12, 13 + 14};
    int allIn = 0, allOut = 0;
    for (int j = 0; j < 6; ++j) {
        TCountRecord r;
        // A preset Time shows whether CountsForSpan writes the field it is not meant to fill.
        r.Time = 42;
        // The six spans start ten minutes apart; the groups above show each slot counted in the
        // span that holds its start minute, so 9:08 goes to the first span and 9:12 to the second.
        dev->CountsForSpan(0, 8, t(kDay, 9, 10 * j), r);
        EXPECT_EQ(r.InCount, expectedIn[j]) << j;
        EXPECT_EQ(r.OutCount, expectedOut[j]) << j;
        EXPECT_EQ(r.Time, 42);  // the time is the caller's
        allIn += r.InCount;
        allOut += r.OutCount;
    }
    EXPECT_EQ(allIn, 120);  // every slot of the hour exactly once
    EXPECT_EQ(allOut, 105);

    TCountRecord r;
    dev->CountsForSpan(23, 58, toTDateTime(kDay.addDays(-30)), r);  // not cached
    EXPECT_EQ(r.InCount + r.OutCount, 0);
    dev->CountsForSpan(0, 8, t(kDay, 23, 55), r);  // ends on the next day
    EXPECT_EQ(r.InCount + r.OutCount, 0);
    dev->CountsForSpan(23, 58, toTDateTime(kDay), r);
    EXPECT_EQ(r.InCount, 120);
    EXPECT_EQ(r.OutCount, 105);
}

TEST(Archive, DayTableChangesCauseOneReloadEach)
{
    ArchiveBench b;
    b.line().addDevice(2, Kind::TwoMinute);
    auto dev = b.device(2);
    ASSERT_TRUE(dev->UpdateArchive());
    // Repeated checks on an unchanged day table each return false and leave ErrorCode at ResultOk.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(dev->DayTableChanged());
    EXPECT_EQ(dev->ErrorCode, ResultOk);

    // Past midnight the simulated device has a table with the new day, which no longer matches the
    // cached one.
    b.clock.set(at(kDay.addDays(1), 0, 1));  // the device begins a new day
    EXPECT_TRUE(dev->DayTableChanged());
    ASSERT_TRUE(dev->ReloadArchive());
    EXPECT_FALSE(dev->DayTableChanged());
    // After the reload the window slides by one day: position 7 is the new day and position 0 is
    // kDay − 6.
    EXPECT_EQ(dev->DayDates[7], toTDateTime(kDay.addDays(1)));
    EXPECT_EQ(dev->DayDates[0], toTDateTime(kDay.addDays(-6)));
}

TEST(Archive, DayTableEntriesThatAreNoDatesAreEmpty)
{
    ArchiveBench b;
    b.line().addDevice(2, Kind::TwoMinute);
    b.sim(2, [&](SimDevice& d) {
        d.dayTable[0] = {0x31, 0x02, 0x26};  // 31 February
        d.dayTable[1] = {0x01, 0x13, 0x26};  // month 13
        d.dayTable[2] = {0x1A, 0x12, 0x26};  // not decimal
        d.dayTable[3] = {0x00, 0x12, 0x26};  // day 0
    });
    auto dev = b.device(2);
    ASSERT_TRUE(dev->UpdateArchive());
    // Entries that fail as dates get date 0, and 0 sorts before every real date, so positions 0–3
    // are the four empty entries and positions 4–7 hold kDay − 3 to kDay.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(dev->DeviceDayValid[size_t(i)]);
        EXPECT_EQ(dev->DeviceDayDates[size_t(i)], 0);
        EXPECT_FALSE(dev->DayValid[size_t(i)]);  // empty entries sort first
    }
    for (int p = 4; p < 8; ++p) EXPECT_EQ(dev->DayDates[size_t(p)], toTDateTime(kDay.addDays(p - 7)));
}

TEST(Archive, AFailedLoadKeepsTheCacheItHad)
{
    ArchiveBench b;
    b.line().addDevice(2, Kind::TwoMinute);
    b.sim(2, [&](SimDevice& d) { d.addPasses(at(kDay, 9, 30), 9, 0); });
    auto dev = b.device(2);
    ASSERT_TRUE(dev->UpdateArchive());
    // A copy of the sorted dates to compare against after the failed reload.
    const auto dates = dev->DayDates;

    // Next day: the day table reads, then the device falls silent in the memory reads.
    b.clock.set(at(kDay.addDays(1), 8, 0));
    b.sim(2, [&](SimDevice& d) {
        d.fault = devsim::Fault::Silent;
        d.faultDelay = 6;
    });
    // The failed reload reports an interface error and clears Loading and Linked, but keeps the
    // old day dates and totals.
    EXPECT_FALSE(dev->ReloadArchive());
    EXPECT_EQ(dev->ErrorCode, ResultInterfaceError);
    EXPECT_FALSE(dev->Loading);
    EXPECT_FALSE(dev->Linked);
    EXPECT_EQ(dev->DayDates, dates);
    EXPECT_EQ(b.dayTotal(*dev, kDay), 9);

    // A port that cannot be opened leaves the link state; Loading is cleared so
    // that the next poll step tries again.
    b.mapPort(b.comPort(), "/nonexistent/tty");
    dev->PortNumber = b.comPort();
    dev->Linked = true;
    b.line().withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::None; });
    // A fresh driver on port 7, which maps to a path that does not exist, with Linked set by hand
    // to see whether a port failure changes it.
    auto other = b.device(2);
    other->PortNumber = 7;
    b.mapPort(7, "/nonexistent/tty");
    other->Linked = true;
    EXPECT_FALSE(other->LoadArchive());
    EXPECT_FALSE(other->Loading);  // a bare load leaves the flag alone
    // A port that cannot be opened gives ResultPortError and leaves Linked as it was.
    EXPECT_FALSE(other->ReloadArchive());
    EXPECT_EQ(other->ErrorCode, ResultPortError);
    EXPECT_TRUE(other->Linked);
    EXPECT_FALSE(other->Loading);
    EXPECT_FALSE(other->UpdateArchive());
    EXPECT_FALSE(other->Loading);
    // Once port 7 maps to the line again, the next UpdateArchive loads and moves LastRead off 0.
    b.mapPort(7, b.line().url());  // the port is back: the next try loads
    EXPECT_TRUE(other->UpdateArchive());
    EXPECT_NE(other->LastRead, 0);
}

// A network port that drops new connections: one connection serves a whole
// load, so a load completes as soon as one connection is let through.
TEST(Archive, AWholeLoadTakesOneConnection)
{
    ArchiveBench b;
    b.line().addDevice(4, Kind::FourMinute);
    b.sim(4, [&](SimDevice& d) { d.addPasses(at(kDay, 9, 30), 5, 3); });
    auto dev = b.device(4);
    // The clock sync runs first so that its connection is counted before before is taken.
    ASSERT_TRUE(dev->SyncClock());
    const int before = b.line().connections();
    ASSERT_TRUE(dev->ReloadArchive());
    EXPECT_EQ(b.line().connections(), before + 1);
    EXPECT_FALSE(dev->PortHandle);  // closed when the load is over
    EXPECT_EQ(b.dayTotal(*dev, kDay), 8);

    // From here the line drops some new connections, so a reload may fail.
    b.line().dropConnections(0.3, 11);
    int loads = 0, attempts = 0;
    // Each successful reload adds 1; up to 20 tries are allowed to reach 5 successes, and failed
    // tries must leave the 5 + 3 = 8 cached passes in place.
    for (; attempts < 20 && loads < 5; ++attempts) loads += dev->ReloadArchive();
    EXPECT_EQ(loads, 5) << attempts << " attempts";
    EXPECT_EQ(b.dayTotal(*dev, kDay), 8);
}

TEST(Archive, ResetStateKeepsOnlyTheIdentity)
{
    ArchiveBench b;
    b.line().addDevice(2, Kind::TwoMinute);
    auto dev = b.device(2);
    // A non-ASCII name checks that the name survives the reset unchanged.
    dev->DeviceName = "Вход";
    ASSERT_TRUE(dev->SyncClock());
    ASSERT_TRUE(dev->UpdateArchive());
    // The reset clears the clock flag, the link, the device code to −1, LastRead and the day
    // cache, so the day total falls to 0.
    dev->ResetState();
    EXPECT_EQ(dev->DeviceName, "Вход");
    EXPECT_EQ(dev->NetNumber, 2);
    EXPECT_TRUE(dev->Active);
    EXPECT_FALSE(dev->ClockSet);
    EXPECT_FALSE(dev->Linked);
    EXPECT_EQ(dev->DeviceCode, -1);
    EXPECT_EQ(dev->LastRead, 0);
    EXPECT_FALSE(dev->DayValid[7]);
    EXPECT_EQ(b.dayTotal(*dev, kDay), 0);
}

// Run under ThreadSanitizer too: one thread polls while another sums.
TEST(Archive, PollingAndSummingShareTheCacheSafely)
{
    ArchiveBench b;
    b.line().addDevice(2, Kind::TwoMinute);
    b.line().addDevice(4, Kind::FourMinute);
    b.sim(2, [&](SimDevice& d) { d.generateHistory(b.clock.now()); });
    b.sim(4, [&](SimDevice& d) { d.generateHistory(b.clock.now()); });
    auto two = b.device(2);
    auto four = b.device(4);
    std::atomic<bool> done{false};
    // The poller walks the same step order four times: skip a device that is loading, sync its
    // clock if not set, then reload on a changed day table or else update.
    std::thread poller([&] {
        for (int i = 0; i < 4; ++i) {
            for (TTalvik* d : {two.get(), four.get()}) {
                if (d->Loading) continue;
                if (!d->ClockSet) d->SyncClock();
                if (d->DayTableChanged()) d->ReloadArchive();
                else d->UpdateArchive();
            }
        }
        done = true;
    });
    long sums = 0;
    while (!done) {
        for (TTalvik* d : {two.get(), four.get()}) {
            // The sums use every value read here, so these reads are not dropped; the final
            // EXPECT_GE only keeps sums in use.
            sums += b.dayTotal(*d, kDay) + d->Linked + d->ErrorCode + d->Loading;
            TCountRecord r;
            // The span start walks across kDay in 144 equal steps while the poller may be
            // rewriting the cache.
            for (int k = 0; k < 144; ++k) d->CountsForSpan(0, 8, toTDateTime(kDay) + k / 144.0, r);
        }
    }
    // Once the poller is done, each cached day total has to match the simulated memory for that
    // day.
    poller.join();
    b.sim(2, [&](SimDevice& d) { EXPECT_EQ(b.dayTotal(*two, kDay), simDayTotal(d, kDay)); });
    b.sim(4, [&](SimDevice& d) { EXPECT_EQ(b.dayTotal(*four, kDay), simDayTotal(d, kDay)); });
    EXPECT_GE(sums, 0);
}
