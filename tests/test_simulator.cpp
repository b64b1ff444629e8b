// The simulator's own behaviour that tests elsewhere rely on: counting,
// day rollover, dumps and the scenario commands.
#include "testsupport/TempConfig.h"
#include "simulator/Scenario.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace devsim;

// Starting at 23:55 puts the midnight rollover five minutes ahead.
TEST(SimDevice, CountsIntoItsSlotsAndRollsOverAtMidnight)
{
    const QDateTime start(QDate(2026, 12, 12), QTime(23, 55));
    SimDevice two(5, Kind::TwoMinute, start);
    SimDevice four(6, Kind::FourMinute, start);
    // Stored byte b stands for (b + 1) mod 256 passes.
    EXPECT_EQ(two.slotCount(start.date(), 23 * 60 + 54, false), 0);
    two.addPasses(start, 1, 0);
    // Each day block is 768 bytes, and one pass stores 0x00.
    EXPECT_EQ(two.memory[size_t(two.blockOf(start.date()) * 768 + (23 * 60 + 55) / 2)], 0x00);
    two.addPasses(start, 300, 0);
    // 301 passes would exceed a byte's range, so the slot stops at 255.
    EXPECT_EQ(two.slotCount(start.date(), 23 * 60 + 54, false), 255);  // a slot holds at most 255
    four.addPasses(start, 2, 7);
    // Four-minute slots start at minute / 4 * 4: 1435/4 = 358, and 358*4 = 1432 is 23:52. In and
    // out are kept apart, with the last argument choosing out.
    EXPECT_EQ(four.slotCount(start.date(), 23 * 60 + 52, false), 2);
    EXPECT_EQ(four.slotCount(start.date(), 23 * 60 + 52, true), 7);

    // Eight days are held, today and seven back. blockOf gives -1 for a day not held.
    const int oldest = two.blockOf(start.date().addDays(-7));
    ASSERT_GE(oldest, 0);
    two.memory[size_t(oldest * 768)] = 0x10;
    two.advance(start.addSecs(10 * 60));  // 00:05 the next day
    EXPECT_EQ(two.blockOf(start.date().addDays(1)), oldest);  // the oldest block took the new day
    EXPECT_EQ(two.blockOf(start.date().addDays(-7)), -1);
    EXPECT_EQ(two.memory[size_t(oldest * 768)], 0xFF);  // erased
    EXPECT_EQ(two.dailyCount, 0);
}

// With seed 42, yesterday's history has no passes before 08:00 and more than 60 between 12:00 and
// 14:00. dailyCount must equal the sum of today's slots.
TEST(SimDevice, HistoryFollowsTheProfileAndScrambledOrderHoldsEveryDay)
{
    const QDateTime now(QDate(2026, 12, 12), QTime(15, 0));
    SimDevice d(1, Kind::TwoMinute, now, 42);
    d.resetDays(now.date(), true);
    d.generateHistory(now);
    for (int day = 0; day < 8; ++day) EXPECT_GE(d.blockOf(now.date().addDays(-day)), 0) << day;
    int night = 0, lunch = 0;
    for (int m = 0; m < 8 * 60; m += 2) night += d.slotCount(now.date().addDays(-1), m, false);
    for (int m = 12 * 60; m < 14 * 60; m += 2) lunch += d.slotCount(now.date().addDays(-1), m, false);
    EXPECT_EQ(night, 0);
    EXPECT_GT(lunch, 60);
    int today = 0;
    for (int m = 0; m < 24 * 60; m += 2) today += d.slotCount(now.date(), m, false);
    EXPECT_EQ(d.dailyCount, today);
}

TEST(Scenario, CommandsBuildLinesAndReportErrors)
{
    QTemporaryDir dir;
    QByteArray dump(8192, '\0');
    for (int i = 0; i < dump.size(); ++i) dump[i] = char(i * 7);
    QFile f(dir.path() + "/device.dump");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(dump);
    f.close();

    // Dumps are read and written in the simulator's working folder only.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    Scenario s;
    // Any failing command makes runAll answer with text starting "error:". Lines starting with #
    // are skipped.
    const QString out = s.runAll(QStringLiteral("line COM4\ndevice 12 4min blank\nident 12 5 1 20\n"
                                                "load 12 device.dump\nfault 12 late 2\n# comment\n"));
    ASSERT_FALSE(out.startsWith("error:")) << out.toStdString();
    EXPECT_TRUE(s.portsConf().startsWith("COM4=rfc2217://127.0.0.1:"));
    // Lines are indexed by their COM number. The last ident argument is read as hexadecimal, so 20
    // gives version 0x20.
    s.lines().at(4)->withDevice(12, [&](SimDevice& d) {
        EXPECT_EQ(d.version, 0x20);
        EXPECT_EQ(d.code, 5);
        EXPECT_EQ(d.fault, Fault::LateAnswer);
        EXPECT_EQ(d.faultAttempts, 2);
        EXPECT_TRUE(std::equal(dump.begin(), dump.end(), reinterpret_cast<const char*>(d.memory.data())));
    });
    // A path that leaves and re-enters the working folder is accepted, and success answers with
    // empty text.
    EXPECT_EQ(s.run(QStringLiteral("save 12 dumps/../out.dump")), "");
    QFile saved(dir.path() + "/out.dump");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), dump);

    // Refused here: a second line on one port, net number 0, an unknown kind or fault, absolute
    // paths, paths leaving the folder, and a missing argument.
    for (const char* bad : {"line COM4", "device 0 2min", "device 5 3min", "fault 12 bogus", "inject 77 1",
                            "load 12 /nonexistent", "use COM9", "frobnicate 12", "save 12 /tmp/talvik-outside.dump",
                            "save 12 ../outside.dump", "load 12 /etc/passwd", "save 12"})
        EXPECT_TRUE(s.run(bad).startsWith("error:")) << bad;
    // The refused save must not have written its file.
    EXPECT_FALSE(QFile::exists("/tmp/talvik-outside.dump"));
    QDir::setCurrent(previous);
}
