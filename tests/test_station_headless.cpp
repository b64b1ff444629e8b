// The counting station without a display, as a service runs it: the real
// program with the simulator and an embedded database, its signals sent as
// systemd sends them. The embedded engine lets one process at a time have
// the database, so the test reads it once the station has stopped, and
// follows the station through its log until then.
#include "testsupport/StationFixture.h"
#include "database/Backup.h"
#include "settings/QuickReg.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTimeZone>

#include <csignal>

using devsim::Kind;
using devsim::HostFrame;
using devsim::SimDevice;

namespace {

struct Headless : StationFixture {
    Headless()
    {
        station.setProcessEnvironment(programStation(
            TALVIK2_PROGRAM, 3, [](int net) { return net == 2 ? Kind::FourMinute : Kind::TwoMinute; }, runtime.path()));
        station.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Headless()
    {
        if (station.state() != QProcess::NotRunning) {
            station.kill();
            station.waitForFinished();
        }
    }

    bool upToDate() { return counters() == deviceRecords(QDate::currentDate()); }
    // The log line " Опрос приборов включен" for the n-th time.
    bool polling(int n = 1) { return log().count("<6>Опрос приборов включен") >= n; }
    void passes(int net, int in) { line().withDevice(net, [&](SimDevice& d) { d.addPasses(QDateTime::currentDateTime(), in, 0); }); }
    // Waits until the poll thread has gone once round every device since now.
    bool wholeRound()
    {
        line().setLogging(true);
        line().clearLog();
        return waitFor(
            [&] {
                int seen = 0;  // devices 1..3 in turn, then 1 again
                for (const HostFrame& f : line().frames())
                    if (f.netNumber == seen % 3 + 1) ++seen;
                return seen > 3;
            },
            30000);
    }
    QString log()
    {
        station.waitForReadyRead(10);  // no event loop here: the output comes in on waits
        return QString::fromUtf8(output += station.readAll());
    }

    QTemporaryDir runtime;
    QProcess station;
    QByteArray output;
};

}  // namespace

TEST(HeadlessStation, PollsUploadsReloadsOnHangupAndStopsCleanlyOnTerm)
{
    Headless h;
    h.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(h.station.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return h.polling(); }, 30000)) << h.log().toStdString();

    // SIGHUP: the settings are read again, and polling starts anew.
    h.passes(1, 4);
    ASSERT_EQ(::kill(pid_t(h.station.processId()), SIGHUP), 0);
    ASSERT_TRUE(waitFor([&] { return h.polling(2); }, 30000)) << h.log().toStdString();
    EXPECT_EQ(h.station.state(), QProcess::Running);
    EXPECT_TRUE(h.log().contains("reloading the settings"));

    // SIGTERM: what the poll thread has read goes with one last upload
    // (the minute's upload has not come yet).
    h.passes(3, 6);
    ASSERT_TRUE(h.wholeRound());
    QElapsedTimer stopping;
    stopping.start();
    ASSERT_EQ(::kill(pid_t(h.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(h.station.waitForFinished(10000));
    EXPECT_LE(stopping.elapsed(), 2000);
    EXPECT_EQ(h.station.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(h.station.exitCode(), 0) << h.log().toStdString();
    EXPECT_TRUE(h.log().contains("<6>stopped"));
    EXPECT_TRUE(h.upToDate());  // exactly the simulator's 10-minute sums, the new passes too
    EXPECT_FALSE(h.log().contains("<3>")) << h.log().toStdString();
}

TEST(HeadlessStation, OneCopyAtATimeWindowOrNot)
{
    Headless h;
    h.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(waitFor([&] { return h.polling(); }, 30000)) << h.log().toStdString();
    QProcess second;
    second.setProcessEnvironment(h.station.processEnvironment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(second.readAll()).contains("Недопустим запуск второй копии приложения!"));
    EXPECT_EQ(h.station.state(), QProcess::Running);
}

TEST(HeadlessStation, SettingsOfTheWrongTypeAreReportedOnceAndTheStationStarts)
{
    Headless h;
    talvik::WriteRegString(talvik::RegRoot() + "\\Common\\RefreshInterval", "десять", true);
    talvik::WriteRegString(talvik::RegRoot() + "\\Common\\IndMode", "0", true);
    h.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(waitFor([&] { return h.polling(); }, 30000)) << h.log().toStdString();
    EXPECT_EQ(h.log().count("«RefreshInterval»"), 1) << h.log().toStdString();
    EXPECT_TRUE(h.log().contains("значение неверного типа: \"десять\""));
    EXPECT_EQ(h.log().count("«IndMode»"), 1);  // read for every device, reported once
}

// The station backs its own database up (no other program can while it
// holds it), and a station started on the restored backup re-reads what the
// devices hold and ends equal to them.
TEST(HeadlessStation, BacksItselfUpAndARestoredBackupCatchesUpWithTheDevices)
{
    Headless h;
    QTemporaryDir backups;
    talvik::WriteRegString(talvik::RegRoot() + "\\Common\\BackupDir", backups.path(), true);
    talvik::WriteRegString(talvik::RegRoot() + "\\Common\\BackupTime", "00:00", true);  // due at once
    h.passes(1, 5);
    h.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(waitFor([&] { return h.log().contains("<6>backup: "); }, 60000)) << h.log().toStdString();
    ASSERT_EQ(::kill(pid_t(h.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(h.station.waitForFinished(10000));
    const QString file = backups.filePath(talvik::BackupFileName(QDate::currentDate()));
    ASSERT_TRUE(QFileInfo::exists(file)) << h.log().toStdString();

    QTemporaryDir restoredDir;
    const QString restored = restoredDir.filePath("Talvik.gdb");
    talvik::RestoreStationDatabase(file, restored, {"user_name=SYSDBA", "password=" + h.db.password()});
    talvik::WriteRegString(talvik::RegRoot() + "\\Common\\GDBPath", restored, true);
    h.passes(2, 7);
    h.passes(3, 9);
    h.output.clear();
    h.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(waitFor([&] { return h.polling(); }, 30000)) << h.log().toStdString();
    ASSERT_TRUE(h.wholeRound());
    ASSERT_EQ(::kill(pid_t(h.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(h.station.waitForFinished(10000));
    EXPECT_FALSE(h.log().contains("<3>")) << h.log().toStdString();
    talvik::fb::Connection c;
    c.DatabaseName = restored;
    c.Params = {"user_name=SYSDBA", "password=" + h.db.password(), "lc_ctype=WIN1251"};
    c.Open();
    EXPECT_EQ(readCounters(c), h.deviceRecords(QDate::currentDate()));
}

// The station's clock under libfaketime: an offset from the real one in a
// file the station reads at every look at the time, in a zone of the test's.
struct FakedClock {
    static constexpr const char* kLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    static bool available() { return QFileInfo::exists(kLibrary); }
    // Sets the station's clock to show utc; returns its offset in seconds.
    qint64 set(const QDateTime& utc)
    {
        const qint64 offset = QDateTime::currentDateTimeUtc().secsTo(utc);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(offset < 0 ? "" : "+") + QByteArray::number(offset) + "\n");
        file.close();
        return offset;
    }
    void apply(QProcess& station, const QString& zone)
    {
        QProcessEnvironment env = station.processEnvironment();
        env.insert("LD_PRELOAD", kLibrary);
        env.insert("FAKETIME_TIMESTAMP_FILE", file.fileName());
        env.insert("FAKETIME_NO_CACHE", "1");
        env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        env.insert("TZ", zone);
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        station.setProcessEnvironment(env);
    }
    QTemporaryDir dir;
    QFile file{dir.filePath("faketime")};
};

// The computer's clock under libfaketime in Berlin: a step forward, the end
// of summer time, a manual change three hours back (into the day before) and
// forward again. Each is noticed and logged, the devices' clocks are set
// again, and no pass is lost or counted twice: the database ends equal to
// the devices' memory, but for what they hold from the time set by hand on,
// which was counted while the clock was ahead of it and is left out.
TEST(HeadlessStation, ClockJumpsAndTheEndOfSummerTimeLoseNoPass)
{
    if (!FakedClock::available()) GTEST_SKIP() << "libfaketime is not installed";
    Headless h;
    talvik::WriteRegInteger(talvik::RegRoot() + "\\Common\\RefreshInterval", 1, true);
    FakedClock clock;
    auto setClock = [&](const QDateTime& utc) { return clock.set(utc); };
    const QDate day(2026, 10, 25);  // summer time ends at 01:00 UTC
    const qint64 offset = setClock(QDateTime(day, QTime(0, 58, 30), Qt::UTC));
    h.line().withDevices([&](auto& devices) {
        for (auto& d : devices) {
            d->resetDays(day, false);
            // Their face: the station's local time, as though set before.
            d->clockOffsetMs = (offset + 2 * 3600) * 1000;
        }
    });
    clock.apply(h.station, "Europe/Berlin");
    // Passes at each device's own time.
    auto passes = [&](int in, int out) {
        h.line().withDevices([&](auto& devices) {
            for (auto& d : devices) d->addPasses(h.line().hostNow().addMSecs(d->clockOffsetMs), in, out);
        });
    };
    auto jumped = [&](const char* words, int n = 1) {
        return waitFor([&] { return h.log().count(words) >= n; }, 30000);
    };

    h.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(waitFor([&] { return h.polling(); }, 30000)) << h.log().toStdString();
    ASSERT_TRUE(h.wholeRound());
    passes(3, 1);  // 02:58 summer time
    ASSERT_TRUE(h.wholeRound());

    setClock(QDateTime(day, QTime(0, 59, 50), Qt::UTC));  // an NTP step forward, 10 s before the change
    ASSERT_TRUE(jumped("jumped forward")) << h.log().toStdString();
    ASSERT_TRUE(jumped("daylight-saving time")) << h.log().toStdString();
    EXPECT_TRUE(h.log().contains("the local times 25.10 02:00 to 25.10 03:00 come twice")) << h.log().toStdString();
    ASSERT_TRUE(h.wholeRound());
    passes(4, 2);  // 02:00 winter time, the hour's second coming
    ASSERT_TRUE(h.wholeRound());

    const Records ahead = h.deviceRecords(day);  // all on the day, ahead of the time set next
    setClock(QDateTime(day.addDays(-1), QTime(21, 1), Qt::UTC));  // set back by hand to 23:01 summer time the day before
    ASSERT_TRUE(jumped("jumped back", 2)) << h.log().toStdString();
    ASSERT_TRUE(h.wholeRound());
    passes(5, 0);  // 23:01 on the 24th
    ASSERT_TRUE(h.wholeRound());

    setClock(QDateTime(day, QTime(1, 2), Qt::UTC));  // and right again
    ASSERT_TRUE(jumped("jumped forward", 2)) << h.log().toStdString();
    ASSERT_TRUE(h.wholeRound());
    passes(6, 3);
    ASSERT_TRUE(h.wholeRound());

    ASSERT_EQ(::kill(pid_t(h.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(h.station.waitForFinished(10000));
    EXPECT_EQ(h.station.exitCode(), 0) << h.log().toStdString();
    // The first hour's and the repeat's passes came before the hand set the
    // clock back to 23:01 the day before: the devices still hold them, the
    // counts leave them out.
    for (const QTime t : {QTime(2, 50), QTime(2, 0)}) EXPECT_TRUE(ahead.count({1, day, t})) << t.toString().toStdString();
    Records expected = h.deviceRecords(day);
    for (const auto& [key, counts] : ahead) {
        auto& kept = expected[key];
        kept = {kept.first - counts.first, kept.second - counts.second};
        if (kept == std::pair(0, 0)) expected.erase(key);
    }
    EXPECT_EQ(h.counters(), expected) << h.log().toStdString();
    EXPECT_TRUE(h.log().contains("the passes the devices hold from 2026-10-24 23:10 on were counted while it was ahead"))
        << h.log().toStdString();
    // The day before's passes and the last ones count.
    EXPECT_TRUE(expected.count({1, day.addDays(-1), QTime(23, 0)}));
    EXPECT_TRUE(expected.count({1, day, QTime(2, 0)}));
    talvik::fb::Connection c;
    h.db.connect(c);
    talvik::fb::Transaction t(c);
    t.Params = talvik::fb::Transaction::ReadCommitted;
    t.StartTransaction();
    talvik::fb::Query q(c, t);
    q.SetSQL("SELECT COUNT(*) FROM LINK_EVENTS WHERE REASON STARTING WITH 'Переход на зимнее время'");
    q.Open();
    EXPECT_EQ(q.FieldAt(0, 0).AsInteger(), 3);  // one for each device
}

// A station whose computer ran three hours ahead, its clock then put right,
// in zones of whole and half-hour offsets: what the devices counted in the
// three hours the clock had not yet reached is no count. It is left out and
// its records (already in the database) removed, with a log line naming the
// range and the passes; the passes after the correction count.
TEST(HeadlessStation, AClockPutBackLeavesOutWhatItCountedAhead)
{
    if (!FakedClock::available()) GTEST_SKIP() << "libfaketime is not installed";
    for (const char* zone : {"Europe/Moscow", "Asia/Kolkata"}) {
        SCOPED_TRACE(zone);
        Headless h;
        talvik::WriteRegInteger(talvik::RegRoot() + "\\Common\\RefreshInterval", 1, true);
        FakedClock clock;
        // Two minutes into a 10-minute span: the 4-minute device's slots do not straddle it.
        const QDateTime right(QDate(2026, 6, 15), QTime(9, 2, 30), Qt::UTC);
        const QDateTime ahead = right.addSecs(3 * 3600);
        clock.set(ahead);
        const QDateTime face = ahead.toTimeZone(QTimeZone(zone));
        h.line().withDevices([&](auto& devices) {
            for (auto& d : devices) {
                d->resetDays(face.date(), false);
                d->clockOffsetMs = QDateTime::currentDateTime().msecsTo(QDateTime(face.date(), face.time()));
            }
        });
        clock.apply(h.station, zone);
        auto passes = [&](int in) {
            h.line().withDevices([&](auto& devices) {
                for (auto& d : devices) d->addPasses(h.line().hostNow().addMSecs(d->clockOffsetMs), in, 0);
            });
        };
        h.station.start(TALVIK2_PROGRAM, {"--no-window"});
        ASSERT_TRUE(waitFor([&] { return h.polling(); }, 30000)) << h.log().toStdString();
        ASSERT_TRUE(h.wholeRound());
        passes(3);  // while the clock is ahead
        ASSERT_TRUE(h.wholeRound());
        ASSERT_EQ(::kill(pid_t(h.station.processId()), SIGHUP), 0);  // a new start of polling, with its upload
        ASSERT_TRUE(waitFor([&] { return h.polling(2); }, 30000)) << h.log().toStdString();

        clock.set(right);
        ASSERT_TRUE(waitFor([&] { return h.log().contains("jumped back"); }, 30000)) << h.log().toStdString();
        ASSERT_TRUE(h.wholeRound());
        passes(4);  // after the correction
        ASSERT_TRUE(h.wholeRound());
        ASSERT_EQ(::kill(pid_t(h.station.processId()), SIGTERM), 0);
        ASSERT_TRUE(h.station.waitForFinished(10000));
        EXPECT_EQ(h.station.exitCode(), 0) << h.log().toStdString();

        const QDateTime now = right.toTimeZone(QTimeZone(zone));
        const QTime counted(now.time().hour(), now.time().minute() / 10 * 10);
        const QTime from = counted.addSecs(600);  // the spans after the corrected time's
        const QTime stale(face.time().hour(), face.time().minute() / 10 * 10);
        const QString day = now.date().toString(Qt::ISODate);
        for (int net = 1; net <= 3; ++net)
            EXPECT_TRUE(h.log().contains(QString("device %1: the records from %2 %3 to %2 %4 (records: 1, in: 3, out: 0), "
                                                 "counted while the computer's clock was ahead, removed from the database")
                                             .arg(net)
                                             .arg(day, from.toString("HH:mm"), stale.toString("HH:mm"))))
                << h.log().toStdString();
        Records expected;
        for (int net = 1; net <= 3; ++net) expected[{net, now.date(), counted}] = {4, 0};
        EXPECT_EQ(h.counters(), expected);
    }
}
