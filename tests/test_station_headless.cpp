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
