// The counting station without a display, as a service runs it: the real
// program with the simulator and an embedded database, its signals sent as
// systemd sends them. The embedded engine lets one process at a time have
// the database, so the test reads it once the station has stopped, and
// follows the station through its log until then.
#include "testsupport/StationFixture.h"
#include "settings/QuickReg.h"

#include <QElapsedTimer>
#include <QProcess>

#include <csignal>

using devsim::Kind;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a whole poll pass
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
