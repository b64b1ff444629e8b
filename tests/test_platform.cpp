// Code page 1251, date-time values, the REGEDIT4 hive model, the log and
// work handed to other threads.
#include "platform/Cp1251.h"
#include "platform/DateTime.h"
#include "platform/Handoff.h"
#include "platform/RegistryHive.h"
#include "platform/StopSignals.h"
#include "TestLog.h"
#include "testsupport/EventLoop.h"
#include "testsupport/WaitEvents.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <csignal>
#include <future>

using namespace talvik;

TEST(Cp1251, MatchesTheSystemConverterForEveryDefinedByte)
{
    iconv_t cd = iconv_open("UTF-16LE", "CP1251");
    ASSERT_NE(cd, iconv_t(-1));
    for (int b = 1; b < 256; ++b) {
        if (b == 0x98) continue;  // undefined in the code page
        char in = char(b);
        char16_t outBuf[2] = {};
        char* inPtr = &in;
        char* outPtr = reinterpret_cast<char*>(outBuf);
        size_t inLeft = 1, outLeft = sizeof outBuf;
        ASSERT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), size_t(-1)) << b;
        EXPECT_EQ(fromCp1251(QByteArray(1, char(b)))[0].unicode(), outBuf[0]) << "byte " << b;
    }
    iconv_close(cd);
}

TEST(Cp1251, EveryByteSurvivesARoundTrip)
{
    QByteArray all;
    for (int b = 1; b < 256; ++b) all.append(char(b));
    EXPECT_EQ(toCp1251(fromCp1251(all)), all);
    EXPECT_EQ(toCp1251(u"Вход №1 ✓"), QByteArray("\xC2\xF5\xEE\xE4 \xB9" "1 ?"));
    EXPECT_FALSE(fitsCp1251(u"✓"));
}

TEST(DateTime, ConvertsBothWaysIncludingBeforeTheEpoch)
{
    struct Case {
        QDateTime dt;
        double value;
    } cases[] = {
        {QDateTime(QDate(1899, 12, 30), QTime(0, 0)), 0.0},
        {QDateTime(QDate(1899, 12, 31), QTime(12, 0)), 1.5},
        {QDateTime(QDate(1899, 12, 29), QTime(6, 0)), -1.25},
        {QDateTime(QDate(2009, 3, 5), QTime(14, 7, 9)), 39877.0 + (14 * 3600 + 7 * 60 + 9) / 86400.0},
        {QDateTime(QDate(2000, 1, 1), QTime(23, 59, 59, 999)), 36526.0 + 86399.999 / 86400.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(toTDateTime(c.dt), c.value, 1e-9) << c.dt.toString().toStdString();
        EXPECT_EQ(fromTDateTime(c.value), c.dt) << c.value;
    }
    // A value a hair before midnight rounds to the next day, not to 24:00.
    EXPECT_EQ(fromTDateTime(1.0 - 1e-12), QDateTime(QDate(1899, 12, 31), QTime(0, 0)));
}

// Wall-clock time on the days that need care, in zones of every kind: no
// daylight-saving time, both change days of two zones, a half-hour offset,
// a half-hour change, and a leap day.
TEST(DateTime, WallTimeOnChangeDaysZonesAndALeapDay)
{
    struct Case {
        const char* zone;
        QDate date;
        int minute;
        std::vector<int> offsets;  // of each instant showing the wall time, earlier first
        int shownMinute;           // what the clock shows at the one instant that stands for it
        int offset;                // and its offset
        int dayMinutes;
    };
    const Case cases[] = {
        {"Europe/Moscow", {2026, 3, 29}, 150, {10800}, 150, 10800, 1440},
        {"Europe/Berlin", {2026, 3, 29}, 150, {}, 180, 7200, 1380},
        {"Europe/Berlin", {2026, 3, 29}, 119, {3600}, 119, 3600, 1380},
        {"Europe/Berlin", {2026, 10, 25}, 150, {7200, 3600}, 150, 7200, 1500},
        {"Europe/Berlin", {2026, 10, 25}, 180, {3600}, 180, 3600, 1500},
        {"America/New_York", {2026, 3, 8}, 120, {}, 180, -14400, 1380},
        {"America/New_York", {2026, 11, 1}, 90, {-14400, -18000}, 90, -14400, 1500},
        {"Asia/Kolkata", {2026, 3, 29}, 0, {19800}, 0, 19800, 1440},
        {"Australia/Lord_Howe", {2026, 10, 4}, 135, {}, 150, 39600, 1410},
        {"Australia/Lord_Howe", {2026, 4, 5}, 105, {39600, 37800}, 105, 39600, 1470},
        {"Europe/Berlin", {2028, 2, 29}, 1439, {3600}, 1439, 3600, 1440},
    };
    for (const Case& c : cases) {
        const QTimeZone zone(c.zone);
        ASSERT_TRUE(zone.isValid()) << c.zone;
        const auto what = QStringLiteral("%1 %2 minute %3").arg(c.zone, c.date.toString(Qt::ISODate)).arg(c.minute).toStdString();
        std::vector<int> offsets;
        for (const QDateTime& t : talvik::wallInstants(c.date, c.minute, zone)) {
            offsets.push_back(t.offsetFromUtc());
            EXPECT_EQ(talvik::wallTimeOf(t, zone).date, c.date) << what;
            EXPECT_EQ(talvik::wallTimeOf(t, zone).minuteOfDay, c.minute) << what;
        }
        EXPECT_EQ(offsets, c.offsets) << what;
        EXPECT_EQ(talvik::wallTimeRepeated(c.date, c.minute, zone), c.offsets.size() == 2) << what;
        const QDateTime at = talvik::wallInstant(c.date, c.minute, zone);
        EXPECT_EQ(talvik::wallTimeOf(at, zone).date, c.date) << what;
        EXPECT_EQ(talvik::wallTimeOf(at, zone).minuteOfDay, c.shownMinute) << what;
        EXPECT_EQ(at.offsetFromUtc(), c.offset) << what;
        EXPECT_EQ(talvik::dayMinutes(c.date, zone), c.dayMinutes) << what;
        // A timestamp carries the offset the instant had.
        const QString stamp = talvik::withTrueOffset(at).toString(Qt::ISODate);
        EXPECT_EQ(QDateTime::fromString(stamp, Qt::ISODate), at) << stamp.toStdString();
        EXPECT_EQ(QDateTime::fromString(stamp, Qt::ISODate).offsetFromUtc(), c.offset) << stamp.toStdString();
    }
    // The day after a leap day is the first of March, 24 hours on.
    const QTimeZone berlin("Europe/Berlin");
    EXPECT_EQ(talvik::wallInstant({2028, 2, 29}, 0, berlin).secsTo(talvik::wallInstant({2028, 3, 1}, 0, berlin)), 86400);
}

TEST(RegistryHive, ReadsAHandWrittenRegeditFile)
{
    const QString text = QString::fromUtf8(
        "\xEF\xBB\xBFREGEDIT4\r\n\r\n"
        "; written by an administrator\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common]\r\n"
        "\"RefreshInterval\"=dword:0000000a\r\n"
        "\"HostName\"=\"сервер \\\"главный\\\" C:\\\\base\"\r\n"
        "@=\"default\"\r\n"
        "\"RepDate\"=hex:00,00,00,00,00,c0,e2,\\\r\n"
        "  40\r\n"
        "\"Path\"=hex(2):25,54,00\r\n"
        "\r\n"
        "[hkey_local_machine\\software\\OSTREL\\Talvik2\\Empty]\r\n");
    const RegParseResult parsed = parseRegText(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error.toStdString() << " line " << parsed.errorLine;
    RegistryHive hive("HKEY_LOCAL_MACHINE");
    for (const RegOp& op : parsed.ops) hive.apply(op);

    const QString common = "software\\ostrel\\talvik2\\COMMON";
    EXPECT_EQ(*hive.value(common, "refreshinterval"), RegValue::dword(10));
    EXPECT_EQ(*hive.value(common, "HostName"), RegValue::string("сервер \"главный\" C:\\base"));
    EXPECT_EQ(*hive.value(common, ""), RegValue::string("default"));
    EXPECT_EQ(hive.value(common, "RepDate")->data, QByteArray::fromHex("0000000000c0e240"));
    EXPECT_EQ(hive.value(common, "Path")->type, REG_EXPAND_SZ);
    EXPECT_TRUE(hive.hasKey("SOFTWARE\\Ostrel\\Talvik2\\Empty"));
    // The key keeps the case it was first made with.
    EXPECT_EQ(hive.subkeyNames("SOFTWARE\\Ostrel\\Talvik2"), (QStringList{"Common", "Empty"}));
}

TEST(RegistryHive, WritesWhatItReadsBack)
{
    RegistryHive hive("HKEY_CURRENT_USER");
    QByteArray all;
    for (int b = 1; b < 256; ++b) all.append(char(b));
    hive.setValue("A\\B", "bytes", RegValue{REG_SZ, all + '\0'});
    hive.setValue("A\\B", "text", RegValue::string("Вход \"1\" \\ ok"));
    hive.setValue("A", "", RegValue::dword(0xFFFFFFFF));
    hive.setValue("A", "blob", RegValue::binary(QByteArray(100, '\x5A')));
    hive.setValue("A", "odd", RegValue{7, "x\0y\0\0"});

    const QString text = hive.toRegText();
    EXPECT_TRUE(text.contains("\"text\"=\"Вход \\\"1\\\" \\\\ ok\"")) << text.toStdString();
    const RegParseResult parsed = parseRegText(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error.toStdString();
    RegistryHive again("HKEY_CURRENT_USER");
    for (const RegOp& op : parsed.ops) again.apply(op);
    EXPECT_EQ(again.toRegText(), text);
    EXPECT_EQ(again.value("a\\b", "BYTES")->data, all + '\0');
}

TEST(RegistryHive, RejectsMalformedText)
{
    const char* bad[] = {
        "",
        "REGEDIT5\n",
        "REGEDIT4\n\"v\"=\"outside\"\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\nv=\"unquoted name\"\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:123456789\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:1g\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"unterminated\n",
        "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"under deleted\"\n",
    };
    for (const char* text : bad) EXPECT_FALSE(parseRegText(QString::fromUtf8(text)).ok()) << text;
}

TEST(RegistryHive, ImportDeletesKeysAndValues)
{
    RegistryHive hive("HKEY_LOCAL_MACHINE");
    hive.setValue("S\\A\\Deep", "x", RegValue::dword(1));
    hive.setValue("S\\B", "keep", RegValue::dword(2));
    hive.setValue("S\\B", "drop", RegValue::dword(3));
    const auto parsed = parseRegText("REGEDIT4\n[-HKEY_LOCAL_MACHINE\\S\\A]\n[HKEY_LOCAL_MACHINE\\S\\B]\n\"drop\"=-\n");
    ASSERT_TRUE(parsed.ok());
    for (const RegOp& op : parsed.ops) hive.apply(op);
    EXPECT_FALSE(hive.hasKey("S\\A"));
    EXPECT_FALSE(hive.hasKey("S\\A\\Deep"));
    EXPECT_EQ(hive.valueNames("S\\B"), QStringList{"keep"});
}

// The log keeps a flaky line or a huge value from flooding it: repeats are
// counted and written at their 10th, 100th... time, and long lines are cut.
TEST(Log, RepeatsAreCountedAndLongLinesCut)
{
    TestLog log;
    for (int i = 0; i < 120; ++i) talvik::Log(talvik::LogLevel::Warning, "COM1: connection refused");
    talvik::Log(talvik::LogLevel::Warning, "COM1: no route to host");
    talvik::Log(talvik::LogLevel::Error, "database: Unable to complete network request\n-Failed to establish a connection.");
    for (int i = 0; i < 3; ++i) talvik::Log(talvik::LogLevel::Info, "Опрос приборов включен");
    const QStringList refused = log.lines("connection refused");
    ASSERT_EQ(refused.size(), 3) << refused.join('\n').toStdString();
    EXPECT_TRUE(refused[0].endsWith("warning: COM1: connection refused"));
    EXPECT_TRUE(refused[1].contains("COM1: connection refused (10 times since ")) << refused[1].toStdString();
    EXPECT_TRUE(refused[2].contains("COM1: connection refused (100 times since ")) << refused[2].toStdString();
    EXPECT_EQ(log.lines("no route to host").size(), 1);
    const QStringList unable = log.lines("Unable to complete");  // one entry, one line
    ASSERT_EQ(unable.size(), 1);
    EXPECT_TRUE(unable[0].endsWith("error: database: Unable to complete network request -Failed to establish a connection."))
        << unable[0].toStdString();
    EXPECT_EQ(log.lines("Опрос приборов включен").size(), 3);  // information is written each time

    talvik::Log(talvik::LogLevel::Error, "COM2=" + QString(3'000'000, u'x'));
    const QStringList cut = log.lines("COM2=");
    ASSERT_EQ(cut.size(), 1);
    EXPECT_LT(cut[0].size(), talvik::kMaxLogLine + 100);
    EXPECT_TRUE(cut[0].endsWith(QString("… (%1 more characters)").arg(3'000'005 - talvik::kMaxLogLine)))
        << cut[0].right(60).toStdString();
}

// A task's value or error (its exception stopped at its boundary) comes back
// on the receiver's thread; once the receiver has withdrawn its address
// nothing comes, neither an outcome already posted nor one posted later.
TEST(Handoff, OutcomesComeBackToTheReceiversThreadUntilWithdrawn)
{
    TestEventLoop loop;
    QObject receiver;
    QStringList got;
    const auto done = [&](Outcome<int> o) {
        EXPECT_EQ(QThread::currentThread(), receiver.thread());
        got << (o.value ? QString::number(*o.value) : o.error);
        if (got.size() == 3) QCoreApplication::quit();
    };
    // The application's own loop delivers the outcomes; a test that waits in vain ends all the same.
    QTimer::singleShot(10000, &receiver, [] { QCoreApplication::quit(); });
    auto address = std::make_unique<ReturnAddress>(&receiver);
    StartDetached(address->Task<int>([] { return 42; }, done));
    StartDetached(address->Task<int>([]() -> int { throw Error(ErrorKind::Database, "connection lost"); }, done));
    StartDetached(address->Task<int>([]() -> int { throw std::runtime_error("odd"); }, done));
    QCoreApplication::exec();
    got.sort();
    EXPECT_EQ(got, QStringList({"42", "connection lost", "odd"}));

    // One task has posted its outcome, the other posts after the withdrawal.
    auto posted = std::make_shared<int>();
    std::weak_ptr<int> postedAlive = posted;
    StartDetached(address->Task<int>([token = std::move(posted)] { return 1; }, done));
    std::promise<void> gate;
    auto later = std::make_shared<int>();
    std::weak_ptr<int> laterAlive = later;
    StartDetached(address->Task<int>(
        [token = std::move(later), open = gate.get_future().share()] {
            open.wait();
            return 2;
        },
        done));
    while (!postedAlive.expired()) QThread::yieldCurrentThread();  // its task has ended: the outcome is queued
    address->Withdraw();
    gate.set_value();
    while (!laterAlive.expired()) QThread::yieldCurrentThread();
    // Posted after the outcome already queued: the loop has dealt with that one when it ends.
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    QCoreApplication::exec();
    EXPECT_EQ(got.size(), 3);
    address.reset();
}

// The handler runs between any two instructions of the program: it leaves
// errno as it found it, also once a burst of signals has filled its socket
// pair and its write fails, and it never blocks there.
TEST(StopSignals, TheHandlerKeepsErrnoAndNeverBlocks)
{
    TestEventLoop loop;
    talvik::StopSignals stops;
    int hangups = 0;
    QObject::connect(&stops, &talvik::StopSignals::hangup, [&] { ++hangups; });
    const int burst = 100000;  // far more than the pair holds
    for (int i = 0; i < burst; ++i) {
        errno = ERANGE;
        ASSERT_EQ(::raise(SIGHUP), 0);
        ASSERT_EQ(errno, ERANGE) << "after signal " << i;
    }
    // The bytes the pair took come through the event loop; the rest were dropped.
    EXPECT_TRUE(waitEvents([&] { return hangups > 0; }));
    EXPECT_LT(hangups, burst);
}
