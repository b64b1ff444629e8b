// The people inside the building: the running sum with its clamping and
// the administrator's figure, the site's figures from device caches, and
// the station without a window counting from the simulator on the test's
// clock, as its HTTP API tells it.
#include "testsupport/EventLoop.h"
#include "testsupport/HttpGet.h"
#include "testsupport/StationFixture.h"
#include "testsupport/WaitEvents.h"
#include "station/controller/StationController.h"
#include "station/core/Occupancy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTest>

using namespace talvik;
using devsim::Kind;
using devsim::SimDevice;

namespace {

// The fixed day the hand-filled caches are dated around: Site::add dates cache day p as kDay plus
// (p - 7), and Site::pass finds its day index from the distance to kDay.
const QDate kDay(2026, 12, 10);
// The test clock's kind of time (UTC terms, no time zone consulted).
QDateTime at(const QDate& day, int h, int m) { return QDateTime(day, QTime(h, m), Qt::UTC); }
// Renders an optional correction as "time value slotNet", or "none" when empty, so that EXPECT_EQ
// can compare whole corrections and show them readably when they differ.
QString text(const std::optional<OccupancyCorrection>& c)
{
    return c ? QString("%1 %2 %3").arg(c->time.toString("yyyy-MM-dd HH:mm:ss")).arg(c->value).arg(c->slotNet) : "none";
}

// Builds one slot per (in, out) pair, each 240 s after the one before; three pairs from 04:00 give
// slots at 04:00, 04:04 and 04:08.
std::vector<SiteSlot> slotsFrom(const QDateTime& first, const std::vector<std::pair<int, int>>& passes)
{
    std::vector<SiteSlot> out;
    for (size_t i = 0; i < passes.size(); ++i) out.push_back({first.addSecs(qint64(i) * 240), passes[i].first, passes[i].second});
    return out;
}

}  // namespace

// Worked traces. "dip": 2, then 2 - 5 = -3 clamps to 0 at slot 1, then +4 gives 4. "figure within
// its slot": the figure 10 is set in slot 04:04, whose net is 3 with 1 already seen, so 2 more are
// added, and +1 at 04:08 gives 13. "figure before the first slot": 3 + 5 + 1 = 9. "dip before and
// after the figure": -2 clamps at slot 0, the figure sets 3 in slot 04:04, and -4 clamps again at
// slot 2.
TEST(Occupancy, RunningSumClampsAtZeroAndTheAdministratorsFigureRestartsIt)
{
    const QDateTime t0 = at(kDay, 4, 0);
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> passes;  // (in, out) of consecutive 4-minute slots from 04:00
        std::optional<OccupancyCorrection> correction;
        int inside;
        std::vector<int> clampedSlots;  // indexes
    };
    const Case cases[] = {
        {"in and out", {{5, 0}, {3, 2}, {0, 4}}, {}, 2, {}},
        // The dip clamps where it happens; the slots after add from 0, not from -3.
        {"dip", {{2, 0}, {0, 5}, {4, 0}}, {}, 4, {1}},
        {"two dips", {{0, 1}, {3, 0}, {0, 9}, {1, 0}}, {}, 1, {0, 2}},
        {"nothing", {}, {}, 0, {}},
        // Set at 04:05 to 10, when the slot 04:04 had shown +1; its other +2 come after.
        {"figure within its slot", {{5, 0}, {4, 1}, {1, 0}}, OccupancyCorrection{at(kDay, 4, 5), 10, 1}, 13, {}},
        {"figure before the first slot", {{5, 0}, {1, 0}}, OccupancyCorrection{at(kDay, 3, 58), 3, 0}, 9, {}},
        {"figure after the last slot read", {{5, 0}}, OccupancyCorrection{at(kDay, 4, 30), 7, 0}, 7, {}},
        {"dip before and after the figure", {{0, 2}, {0, 0}, {0, 4}}, OccupancyCorrection{at(kDay, 4, 6), 3, 0}, 0, {0, 2}},
    };
    for (const Case& c : cases) {
        const OccupancyRun run = RunOccupancy(slotsFrom(t0, c.passes), c.correction);
        EXPECT_EQ(run.inside, c.inside) << c.what;
        std::vector<int> clamped;
        // Turns each clamp's slot time back into a slot index by dividing the seconds since t0 by
        // 240.
        for (const auto& clamp : run.clamps) clamped.push_back(int(t0.secsTo(clamp.slot) / 240));
        EXPECT_EQ(clamped, c.clampedSlots) << c.what;
    }
    // below is how far the sum would have gone under zero: 2 - 5 = -3 gives 3.
    EXPECT_EQ(RunOccupancy(slotsFrom(t0, {{2, 0}, {0, 5}}), {}).clamps.front().below, 3);
}

TEST(Occupancy, StatesResetTimesAndSettings)
{
    // The table shows Near from 180 of 200 and Full from 200. A capacity of 0 stays Normal
    // whatever the count, and with a capacity of 1 the only states are Normal at 0 and Full at 1.
    const std::tuple<int, int, OccupancyState> states[] = {
        {0, 0, OccupancyState::Normal},   {500, 0, OccupancyState::Normal}, {179, 200, OccupancyState::Normal},
        {180, 200, OccupancyState::Near}, {199, 200, OccupancyState::Near}, {200, 200, OccupancyState::Full},
        {260, 200, OccupancyState::Full}, {0, 1, OccupancyState::Normal},   {1, 1, OccupancyState::Full},
    };
    for (const auto& [inside, capacity, state] : states)
        EXPECT_EQ(StateOf(inside, capacity), state) << inside << " of " << capacity;

    // LastReset gives the latest reset time at or before now. At 03:59 with a 04:00 reset that is
    // the previous day's 04:00, and 01:00 on 1 January with a 22:30 reset goes back across the
    // year to 31 December.
    const std::tuple<QDateTime, QTime, QDateTime> resets[] = {
        {at(kDay, 3, 59), QTime(4, 0), at(kDay.addDays(-1), 4, 0)},
        {at(kDay, 4, 0), QTime(4, 0), at(kDay, 4, 0)},
        {at(kDay, 23, 59), QTime(4, 0), at(kDay, 4, 0)},
        {at(kDay, 0, 0), QTime(0, 0), at(kDay, 0, 0)},
        {at(QDate(2027, 1, 1), 1, 0), QTime(22, 30), at(QDate(2026, 12, 31), 22, 30)},
    };
    for (const auto& [now, reset, since] : resets) EXPECT_EQ(LastReset(now, reset), since) << now.toString().toStdString();

    // The settings written below go under this temporary config's path.
    TempConfig config;
    SetProgramPaths(config.path() + "/Talvik2");
    struct Stored {
        QString reset, correction;
        int capacity;
        QTime readReset;
        int readCapacity;
        bool correctionRead;
        bool problem;
    };
    // A reset that cannot be read falls back to 04:00, and a negative capacity reads as 0; both
    // set a problem. A correction whose value is not a number or is negative is dropped with a
    // problem. An empty correction reads as none without one, and "5:30" is accepted without a
    // leading zero.
    const Stored stored[] = {
        {"04:00", "", 200, QTime(4, 0), 200, false, false},
        {"5:30", "2026-12-10T14:05:00 57 3", 0, QTime(5, 30), 0, true, false},
        {"25:00", "", 10, QTime(4, 0), 10, false, true},
        {"четыре", "", -5, QTime(4, 0), 0, false, true},
        {"04:00", "2026-12-10T14:05:00 много 3", 0, QTime(4, 0), 0, false, true},
        {"04:00", "2026-12-10T14:05:00 -4 0", 0, QTime(4, 0), 0, false, true},
    };
    for (const Stored& s : stored) {
        WriteRegString(CommonPath("OccupancyReset"), s.reset, true);
        WriteRegInteger(CommonPath("Capacity"), s.capacity, true);
        WriteRegString(CommonPath("OccupancyCorrection"), s.correction, true);
        QString problem;
        const OccupancySettings read = ReadOccupancySettings(&problem);
        EXPECT_EQ(read.resetTime, s.readReset) << s.reset.toStdString();
        EXPECT_EQ(read.capacity, s.readCapacity) << s.capacity;
        EXPECT_EQ(read.correction.has_value(), s.correctionRead) << s.correction.toStdString();
        EXPECT_EQ(!problem.isEmpty(), s.problem) << problem.toStdString();
    }
    // A negative slotNet must survive the write and the read back, even though a negative value is
    // refused on reading.
    const OccupancyCorrection c{at(kDay, 14, 5), 57, -2};
    ASSERT_TRUE(WriteOccupancyCorrection(c));
    EXPECT_EQ(text(ReadOccupancySettings(nullptr).correction), text(c));
}

namespace {

// Device objects with caches filled by hand.
struct Site {
    // Filled in order by add, which bumps DeviceCount, and passed as a whole to
    // SiteOccupancy::Refresh and Correct.
    StationDevices devices;
    // Makes an active or inactive device. DeviceVersion 0x10 is what the tests use for an in/out
    // device and 0x00 for an in-only one. DeviceType 1 marks it as known; the "unknown" site sets
    // it to 0. Every cache day is dated and marked valid.
    TTalvik& add(int net, bool inOut, bool active = true)
    {
        auto& d = devices.Devices[size_t(devices.DeviceCount++)];
        d = std::make_unique<TTalvik>();
        d->NetNumber = net;
        d->Active = active;
        d->DeviceType = 1;
        d->DeviceVersion = inOut ? 0x10 : 0x00;
        for (int p = 0; p < TTalvik::kDays; ++p) {
            d->DayDates[size_t(p)] = toTDateTime(kDay.addDays(p - 7));
            d->DayValid[size_t(p)] = true;
        }
        return *d;
    }
    // Adds passes to the cache slot holding time t. The day index counts back from the last index,
    // which is kDay. A 4-minute device has 360 slots a day and a 2-minute device 720. For example,
    // 09:10 and 09:11 are minutes 550 and 551, and both fall in 4-minute slot 137.
    static void pass(TTalvik& d, const QDateTime& t, int in, int out)
    {
        const int p = int(TTalvik::kDays - 1 - t.date().daysTo(kDay));
        const int minute = t.time().hour() * 60 + t.time().minute();
        TCountRecord& r = d.Is4Minute() ? d.Slots4[size_t(p * 360 + minute / 4)] : d.Slots2[size_t(p * 720 + minute / 2)];
        r.InCount += in;
        r.OutCount += out;
    }
};

}  // namespace

TEST(Occupancy, SiteFiguresFromTheDevicesCaches)
{
    TempConfig config;
    SetProgramPaths(config.path() + "/Talvik2");
    Site site;
    TTalvik& a = site.add(1, true);
    TTalvik& b = site.add(2, true);
    TTalvik& in = site.add(3, false);
    TTalvik& off = site.add(4, true, false);
    const QDate yesterday = kDay.addDays(-1);
    Site::pass(a, at(yesterday, 3, 59), 50, 0);  // before yesterday's reset
    Site::pass(a, at(yesterday, 9, 10), 6, 0);
    Site::pass(b, at(yesterday, 9, 11), 0, 2);   // the same slot as a's
    Site::pass(b, at(yesterday, 23, 58), 0, 1);
    Site::pass(a, at(kDay, 1, 30), 3, 1);        // after midnight, before the reset
    Site::pass(in, at(kDay, 1, 30), 40, 0);      // an in-only device counts no one inside
    Site::pass(off, at(kDay, 1, 30), 9, 0);      // nor does an inactive one
    Site::pass(in, at(kDay.addDays(-7), 13, 2), 11, 0);
    Site::pass(a, at(kDay.addDays(-7), 13, 40), 2, 0);

    // A capacity of 10 with a 04:00 reset and no administrator's figure.
    SiteOccupancy occupancy;
    occupancy.Apply({QTime(4, 0), 10, {}});
    SiteView v = occupancy.Refresh(site.devices, at(kDay, 2, 0));
    EXPECT_TRUE(v.occupancy.available);
    EXPECT_EQ(v.occupancy.since, at(yesterday, 4, 0));
    EXPECT_EQ(v.occupancy.inside, 5);  // 6 - 2 - 1 + 3 - 1
    EXPECT_EQ(v.occupancy.state, OccupancyState::Normal);
    // The inactive device is left out of the list, so 4 devices give 3 entries. Per-device and
    // total counts run from midnight, not from the reset: 43 = 3 + 40, and the inactive device's 9
    // is not counted.
    ASSERT_EQ(v.devices.size(), 3u);
    EXPECT_EQ(v.devices[0].in, 3);
    EXPECT_EQ(v.devices[0].out, 1);
    EXPECT_EQ(v.devices[2].in, 40);
    EXPECT_FALSE(v.devices[2].out.has_value());
    EXPECT_EQ(v.totalIn, 43);
    EXPECT_EQ(v.totalOut, 1);
    ASSERT_EQ(v.hours.size(), 24u);
    EXPECT_EQ(v.hours[1].today, 43);
    EXPECT_EQ(v.hours[2].today, 0);
    // At 02:00, hour 3 has no value yet. Hour 13 a week ago holds 11 + 2.
    EXPECT_FALSE(v.hours[3].today.has_value());  // still to come
    EXPECT_EQ(v.hours[13].weekAgo, 13);
    EXPECT_EQ(v.hours[12].weekAgo, 0);

    // The reset: yesterday is over; the administrator's figure holds until the next one.
    Site::pass(a, at(kDay, 4, 0), 9, 0);
    // The count now runs from today's 04:00, so only the 9 counts; 9 of 10 is Near.
    v = occupancy.Refresh(site.devices, at(kDay, 4, 1));
    EXPECT_EQ(v.occupancy.inside, 9);
    EXPECT_EQ(v.occupancy.state, OccupancyState::Near);
    QString problem;
    // The figure 12 is set at 04:02 inside the slot that had already shown +9. b's -1 in the same
    // slot comes after it, giving 11, which is Full at a capacity of 10.
    ASSERT_TRUE(occupancy.Correct(12, site.devices, at(kDay, 4, 2), &problem)) << problem.toStdString();
    Site::pass(b, at(kDay, 4, 3), 0, 1);  // the same slot, after the figure
    v = occupancy.Refresh(site.devices, at(kDay, 4, 5));
    EXPECT_EQ(v.occupancy.inside, 11);
    EXPECT_EQ(v.occupancy.state, OccupancyState::Full);
    EXPECT_EQ(v.occupancy.corrected, at(kDay, 4, 2));
    EXPECT_EQ(text(ReadOccupancySettings(nullptr).correction), text(occupancy.Settings().correction));  // kept for a restart
    // At the next reset the figure lapses. The cache holds nothing for that day, so the count is
    // 0.
    v = occupancy.Refresh(site.devices, at(kDay.addDays(1), 4, 0));
    EXPECT_FALSE(v.occupancy.corrected.isValid());
    EXPECT_EQ(v.occupancy.inside, 0);
    // A negative figure is refused.
    EXPECT_FALSE(occupancy.Correct(-1, site.devices, at(kDay, 4, 2), &problem));

    // Sites without an occupancy say why.
    Site inOnly;
    inOnly.add(1, false);
    Site unknown;
    unknown.add(1, true).DeviceType = 0;
    Site none;
    none.add(1, true, false);
    // Each site without an occupancy gives its reason both from Refresh and as the problem from
    // Correct.
    for (const auto& [s, reason] : {std::pair<Site*, QString>{&inOnly, "Нет устройств, считающих выход"},
                                    {&unknown, "Устройства еще не опрошены"},
                                    {&none, "Нет активных устройств"}}) {
        v = occupancy.Refresh(s->devices, at(kDay, 12, 0));
        EXPECT_FALSE(v.occupancy.available);
        EXPECT_EQ(v.occupancy.state, OccupancyState::None);
        EXPECT_EQ(v.occupancy.reason, reason);
        EXPECT_FALSE(occupancy.Correct(5, s->devices, at(kDay, 12, 0), &problem));
        EXPECT_EQ(problem, reason);
    }
}

namespace {

// The expected figure from the simulator's memory: every in/out device's
// slots from since to now, in order, clamped at 0.
int expectedInside(devsim::SimLine& line, const QDateTime& since, const QDateTime& now)
{
    int inside = 0;
    for (QDateTime t = since; t <= now; t = t.addSecs(240)) {
        int delta = 0;
        line.withDevices([&](auto& devices) {
            for (auto& d : devices)
                if (d->kind() == Kind::FourMinute) {
                    const int minute = t.time().hour() * 60 + t.time().minute();
                    delta += d->slotCount(t.date(), minute, false) - d->slotCount(t.date(), minute, true);
                }
        });
        inside = std::max(inside + delta, 0);
    }
    return inside;
}

struct Headless : StationFixture {
    // Finds a free local port by listening on port 0 and closing again. The port and a capacity of
    // 10 are written to the settings before start reads them.
    Headless()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        WriteRegInteger(CommonPath("HttpPort"), port, true);
        WriteRegInteger(CommonPath("Capacity"), 10, true);
    }
    // Call this after the devices and settings are in place; it can be called again after
    // station.reset() to model a restart. The controller runs on the test clock through useClock.
    // The short pauses and the 50 ms refresh timer keep the waits short, and the method blocks
    // until polling is on.
    void start()
    {
        station = std::make_unique<StationController>(QString(), [this](TDM& module) { useClock(module); });
        station->ReadThread().PauseMs = 20;
        station->CachePauseMs = 0;
        station->Start(false);
        ASSERT_TRUE(waitEvents([&] { return station->PollingOn(); }));
        station->RefreshTimer.setInterval(50);
        station->RefreshTimer.start();
    }
    // Drops the HTTP headers by taking everything after the first blank line, then parses the body
    // as a JSON object.
    QJsonObject get(const char* path)
    {
        const QByteArray reply = HttpGet(port, path);
        return QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
    }
    // Passes at the station's clock, and the devices brought to it.
    void now(const QDateTime& t)
    {
        line().withDevices([&](auto& devices) {
            for (auto& d : devices) d->advance(t);
        });
        clock.set(t);
    }
    void passes(int net, int in, int out)
    {
        line().withDevice(net, [&](SimDevice& d) { d.addPasses(clock.now(), in, out); });
    }
    // The station shows what the simulator's memory gives.
    bool showsExpected(const QTime& reset = QTime(4, 0))
    {
        // Compares the station's figure with the simulator's memory since the last reset on the
        // station's clock.
        const OccupancyFigure f = station->Occupancy();
        return f.available && f.inside == expectedInside(line(), LastReset(clock.now(), reset), clock.now());
    }

    TestEventLoop loop;
    quint16 port = 0;
    std::unique_ptr<StationController> station;
};

}  // namespace

// Trace since 04:00: device 1's 5 at 03:50 is before the reset. Then +6 and -1 give 5, -8 clamps
// at 0 once, and +4 gives 4. Device 3 is a two-minute device, so its 100 are left out of the
// inside figure.
TEST(OccupancyStation, CountsFromTheDevicesAcrossMidnightAndTheResetAndKeepsTheAdministratorsFigure)
{
    Headless h;
    for (int net : {1, 2}) h.line().addDevice(net, Kind::FourMinute, uint64_t(net));
    h.line().addDevice(3, Kind::TwoMinute, 3);
    for (int net : {1, 2, 3}) h.addDevice(QString("Вход %1").arg(net), net, h.comPort(), true);
    const QDate today = h.clock.now().date();
    h.line().withDevice(1, [&](SimDevice& d) {
        d.addPasses(at(today, 3, 50), 5, 0);  // before the reset
        d.addPasses(at(today, 4, 10), 6, 0);
        d.addPasses(at(today, 6, 0), 4, 0);
    });
    h.line().withDevice(2, [&](SimDevice& d) {
        d.addPasses(at(today, 4, 10), 0, 1);
        d.addPasses(at(today, 5, 10), 0, 8);  // more out than in: 5 - 8 is clamped at 0
    });
    h.line().withDevice(3, [&](SimDevice& d) { d.addPasses(at(today, 4, 10), 100, 0); });
    h.start();
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().available; }));
    OccupancyFigure f = h.station->Occupancy();
    EXPECT_EQ(f.inside, 4);
    EXPECT_TRUE(h.showsExpected());
    EXPECT_EQ(f.clamped, 1);
    EXPECT_EQ(f.state, OccupancyState::Normal);

    QJsonObject o = h.get("/api/v1/occupancy");
    EXPECT_EQ(o["available"].toBool(), true);
    EXPECT_EQ(o["inside"].toInt(), 4);
    EXPECT_EQ(o["capacity"].toInt(), 10);
    EXPECT_EQ(o["state"].toString(), "normal");
    EXPECT_EQ(o["since"].toString(), "2026-12-10T04:00:00");
    EXPECT_EQ(o["clamped"].toInt(), 1);
    EXPECT_TRUE(o["corrected"].isNull());
    EXPECT_TRUE(o["reason"].isNull());
    const QJsonObject dash = h.get("/api/v1/dashboard");
    EXPECT_EQ(dash["time"].toString(), "2026-12-10T12:00:00");
    EXPECT_EQ(dash["occupancy"].toObject(), o);
    const QJsonArray devices = dash["devices"].toArray();
    ASSERT_EQ(devices.size(), 3);
    EXPECT_EQ(devices[0]["name"].toString(), "Вход 1");
    EXPECT_EQ(devices[0]["link"].toString(), "linked");
    // today_in counts from midnight: 5 + 6 + 4 = 15. The total in is 15 + 100 = 115, and hour 4 is
    // 6 + 100 = 106.
    EXPECT_EQ(devices[0]["today_in"].toInt(), 15);
    EXPECT_EQ(devices[1]["today_out"].toInt(), 9);
    EXPECT_TRUE(devices[2]["today_out"].isNull());
    EXPECT_EQ(dash["total"]["in"].toInt(), 115);
    EXPECT_EQ(dash["total"]["out"].toInt(), 9);
    const QJsonArray hours = dash["hours"].toArray();
    ASSERT_EQ(hours.size(), 24);
    EXPECT_EQ(hours[4]["today"].toInt(), 106);
    EXPECT_EQ(hours[3]["today"].toInt(), 5);
    // The dashboard time is 12:00, so hour 13 is still empty.
    EXPECT_TRUE(hours[13]["today"].isNull());
    EXPECT_EQ(hours[4]["week_ago"].toInt(), 0);
    const QByteArray metrics = HttpGet(h.port, "/metrics");
    for (const char* line : {"talvik_occupancy_inside 4\n", "talvik_occupancy_capacity 10\n",
                             "talvik_occupancy_state{state=\"normal\"} 1\n", "talvik_occupancy_state{state=\"near\"} 0\n",
                             "# TYPE talvik_occupancy_clamped_slots_since_reset gauge\ntalvik_occupancy_clamped_slots_since_reset 1\n"})
        EXPECT_TRUE(metrics.contains(line)) << line << metrics.toStdString();

    // Live passes: near from 9 of 10, full from 10.
    h.now(at(today, 12, 5));
    // 4 + 5 = 9 of 10 is Near, and + 2 = 11 is Full.
    h.passes(1, 5, 0);
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().inside == 9; }));
    EXPECT_EQ(h.station->Occupancy().state, OccupancyState::Near);
    h.passes(2, 2, 0);
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().state == OccupancyState::Full; }));
    EXPECT_EQ(h.get("/api/v1/occupancy")["state"].toString(), "full");

    // After midnight the day before still counts, until the reset.
    const QDate tomorrow = today.addDays(1);
    // At 00:30 the count still runs from today's 04:00: 11 - 3 = 8.
    h.now(at(tomorrow, 0, 30));
    h.passes(2, 0, 3);
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().inside == 8; })) << h.station->Occupancy().inside;
    EXPECT_TRUE(h.showsExpected());
    EXPECT_EQ(h.station->Occupancy().since, at(today, 4, 0));

    // After tomorrow's 04:00 reset only the +3 counts, and no slot has been clamped since.
    h.now(at(tomorrow, 4, 20));
    h.passes(1, 3, 0);
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().since == at(tomorrow, 4, 0); }));
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().inside == 3; }));
    EXPECT_EQ(h.station->Occupancy().clamped, 0);

    // The administrator's figure: what comes after it adds to it, and a restart keeps it.
    QString problem = "not answered";
    // The callback gets an empty string on success, so the "not answered" marker shows when it has
    // run.
    h.station->SetOccupancy(20, [&](const QString& p) { problem = p; });
    ASSERT_TRUE(waitEvents([&] { return problem != "not answered"; }));
    EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
    EXPECT_EQ(h.station->Occupancy().inside, 20);
    EXPECT_EQ(h.station->Occupancy().corrected, at(tomorrow, 4, 20));
    h.now(at(tomorrow, 4, 21));
    // The figure was set at 04:20, in the same slot as this pass. The +1 comes after it and adds
    // to 20, giving 21.
    h.passes(1, 1, 0);  // the slot the figure was set in
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().inside == 21; }));
    // Destroying and starting the controller again must bring back both the figure and its time
    // from the settings.
    h.station.reset();
    h.start();
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().available; }));
    EXPECT_EQ(h.station->Occupancy().inside, 21);
    EXPECT_EQ(h.get("/api/v1/occupancy")["corrected"].toString(), "2026-12-11T04:20:00");

    // A new capacity, as a reload of the settings (SIGHUP) brings it.
    WriteRegInteger(CommonPath("Capacity"), 40, true);
    h.station->ReloadSettings();
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().capacity == 40; }));
    EXPECT_EQ(h.station->Occupancy().state, OccupancyState::Normal);
    EXPECT_EQ(h.station->Occupancy().inside, 21);
}

TEST(OccupancyStation, ASiteOfInOnlyDevicesHasNoOccupancy)
{
    Headless h;
    h.line().addDevice(1, Kind::TwoMinute, 1);
    h.addDevice("Вход 1", 1, h.comPort(), true);
    h.start();
    ASSERT_TRUE(waitEvents([&] { return h.station->Occupancy().reason == "Нет устройств, считающих выход"; }));
    const QJsonObject o = h.get("/api/v1/occupancy");
    EXPECT_FALSE(o["available"].toBool());
    EXPECT_TRUE(o["inside"].isNull());
    EXPECT_EQ(o["state"].toString(), "none");
    EXPECT_EQ(o["reason"].toString(), "Нет устройств, считающих выход");
    // While there is no occupancy, no talvik_occupancy line is written to the metrics at all.
    EXPECT_FALSE(HttpGet(h.port, "/metrics").contains("talvik_occupancy"));
    QString problem;
    // Setting a figure is refused with the same reason as the one reported.
    h.station->SetOccupancy(3, [&](const QString& p) { problem = p; });
    ASSERT_TRUE(waitEvents([&] { return !problem.isEmpty(); }));
    EXPECT_EQ(problem, "Нет устройств, считающих выход");
}
