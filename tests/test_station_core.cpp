// The station's data module and poll thread with the simulator and an
// embedded database.
#include "testsupport/WaitEvents.h"
#include "testsupport/HttpGet.h"
#include "testsupport/StationFixture.h"
#include "station/core/ClockWatch.h"
#include "station/core/ReadThread.h"
#include "station/controller/StationController.h"
#include "testsupport/EventLoop.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>
#include <QTimeZone>

#include <atomic>
#include <thread>

using namespace talvik;
using devsim::Kind;
using devsim::SimDevice;

namespace {

const QDate kToday(2026, 12, 10);
int framesTo(devsim::SimLine& line, int net, uint8_t command = 0)
{
    int n = 0;
    for (const auto& f : line.frames()) n += f.netNumber == net && (command == 0 || uint8_t(f.bytes[1]) == command);
    return n;
}

}  // namespace

TEST(DataModule, ConnectsLoadsDevicesAndFillsTheLiveTable)
{
    StationFixture s;
    s.addDevice("Склад", 5, s.comPort(), false);
    s.addDevice("Вход «Север»", 2, s.comPort(), true);
    s.addDevice("Архив", 9, s.comPort(), false);

    ASSERT_TRUE(s.dm.DBConnect(true));
    EXPECT_TRUE(s.messages.empty());
    EXPECT_EQ(s.dm.Devices.DeviceCount, 3);
    EXPECT_EQ(s.dm.Devices.at(1)->DeviceName, "Архив");  // in the order of the names
    EXPECT_FALSE(s.dm.Devices.at(1)->Active);
    EXPECT_EQ(s.dm.Devices.at(2)->NetNumber, 2);
    EXPECT_EQ(s.dm.Devices.at(2)->PortNumber, s.comPort());
    ASSERT_EQ(s.dm.LiveRows.size(), 1u);
    EXPECT_EQ(s.dm.LiveRows[0].name, "Вход «Север»");
    EXPECT_FALSE(s.dm.LiveRows[0].status);  // empty until the first refresh

    // No cached day shows 0, not empty, after a refresh.
    s.dm.MainGridUpdate();
    EXPECT_EQ(s.dm.LiveRows[0].status, 0);
    EXPECT_EQ(s.dm.LiveRows[0].inCounter, 0);
    EXPECT_FALSE(s.dm.LiveRows[0].outCounter);
    EXPECT_EQ(s.host.total, "0");
    EXPECT_EQ(s.host.rows.size(), 1u);  // the window hears of the rows

    // The embedded engine's page cache is the station's own size.
    fb::Query cache(s.dm.Database, s.dm.WorkQueryTrans);
    cache.SetSQL("SELECT MON$PAGE_BUFFERS FROM MON$DATABASE");
    s.dm.WorkQueryTrans.StartTransaction();
    cache.Open();
    s.dm.WorkQueryTrans.Commit();
    EXPECT_EQ(cache.FieldAt(0, 0).AsInteger(), kStationCachePages);
}

TEST(DataModule, OnlyInactiveDevicesGiveObjectsButAnEmptyLiveTable)
{
    StationFixture s;
    s.addDevice("А", 1, s.comPort(), false);
    s.addDevice("Б", 2, s.comPort(), false);
    ASSERT_TRUE(s.dm.DBConnect(true));
    EXPECT_EQ(s.dm.Devices.DeviceCount, 2);
    EXPECT_TRUE(s.dm.Devices.at(2));
    EXPECT_TRUE(s.dm.LiveRows.empty());
    s.dm.MainGridUpdate();
    EXPECT_EQ(s.host.total, "0");
}

TEST(DataModule, ConnectionFailures)
{
    StationFixture s;
    WriteRegString(RegRoot() + "\\Common\\GDBPath", s.exeDir.path() + "/none/Talvik.gdb", true);
    s.host.cursor = StationCursor::DatabaseWait;
    EXPECT_FALSE(s.dm.DBConnect(false));
    EXPECT_TRUE(s.messages.empty());
    EXPECT_EQ(s.host.cursor, StationCursor::Default);
    EXPECT_FALSE(s.dm.IsDBConnected());

    EXPECT_FALSE(s.dm.DBConnect(true));
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text,
              "Не удается подключится к базе данных.\r\nУбедитесь, что сервер Firebird запущен и \r\n"
              "параметры подключения к серверу установлены\r\nкорректно.\r\nРабота программы невозможна.");
    EXPECT_EQ(s.messages[0].caption, "Ошибка");
    EXPECT_EQ(s.messages[0].icon, MsgIcon::Error);

    // A server that takes the connection and never answers is given up
    // after \Common\ConnectTimeout seconds, not the system's TCP time-out.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    WriteRegBool(RegRoot() + "\\Common\\LocalConnect", false, true);
    WriteRegString(RegRoot() + "\\Common\\HostName", QString("127.0.0.1/%1").arg(silent.serverPort()), true);
    WriteRegInteger(RegRoot() + "\\Common\\ConnectTimeout", 2, true);
    QElapsedTimer waited;
    waited.start();
    EXPECT_FALSE(s.dm.DBConnect(false));
    EXPECT_LT(waited.elapsed(), 8000);
    EXPECT_GE(waited.elapsed(), 1500);
    EXPECT_EQ(s.messages.size(), 1u);

    // An upload while disconnected does nothing and keeps the panel's text.
    s.host.panels[0] = " Опрос приборов включен";
    s.dm.UpdateCountersInDB();
    EXPECT_EQ(s.host.panels[0], " Опрос приборов включен");
    EXPECT_TRUE(s.host.panelHistory.isEmpty());
}

TEST(DataModule, UploadWritesTheTenMinuteSumsOfEveryCachedDay)
{
    StationFixture s;
    s.line().addDevice(1, Kind::TwoMinute, 11);
    s.line().addDevice(4, Kind::FourMinute, 12);
    s.line().withDevice(1, [&](SimDevice& d) { d.generateHistory(s.clock.now()); });
    s.line().withDevice(4, [&](SimDevice& d) {
        d.generateHistory(s.clock.now());
        d.addPasses(QDateTime(kToday, QTime(3, 4)), 0, 7);  // out only
    });
    s.addDevice("Два", 1, s.comPort(), true);
    s.addDevice("Четыре", 4, s.comPort(), true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(s.dm.Devices.at(i)->UpdateArchive());

    s.host.panels[0] = " Кэширование данных";
    s.dm.UpdateCountersInDB();
    EXPECT_EQ(s.host.panelHistory, (QStringList{" Обновление БД", " Кэширование данных"}));
    EXPECT_EQ(s.host.cursor, StationCursor::Default);
    Records expected;
    s.line().withDevices([&](auto& devices) {
        for (auto& d : devices) expected.merge(expectedRecords(*d, kToday));
    });
    const Records stored = s.counters();
    EXPECT_EQ(stored.size(), expected.size());
    EXPECT_TRUE(stored == expected);
    const auto outOnly = stored.find({4, kToday, QTime(3, 0)});
    ASSERT_NE(outOnly, stored.end());
    EXPECT_EQ(outOnly->second, std::make_pair(0, 7));

    s.dm.UpdateCountersInDB();  // the same again: the same records
    EXPECT_TRUE(s.counters() == expected);

    // A device being reloaded is passed over.
    s.dm.DeleteRecords();
    s.dm.Devices.at(1)->Loading = true;
    s.dm.UpdateCountersInDB();
    for (const auto& [key, value] : s.counters()) EXPECT_EQ(std::get<0>(key), 4);
}

// An upload sends only spans that differ from what the database has
// acknowledged; a device whose upload failed, a new connection and the
// station's own deletion of the records make everything go again.
TEST(DataModule, AnUploadSendsOnlyWhatChanged)
{
    StationFixture s;
    for (int net : {1, 2}) {
        s.line().addDevice(net, Kind::TwoMinute, uint64_t(net));
        s.line().withDevice(net, [&](SimDevice& d) { d.generateHistory(s.clock.now()); });
        s.addDevice(QString::number(net), net, s.comPort(), true);
    }
    ASSERT_TRUE(s.dm.DBConnect(true));
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(s.dm.Devices.at(i)->UpdateArchive());
    s.dm.UpdateCountersInDB();
    EXPECT_TRUE(s.counters() == s.deviceRecords(kToday));

    // An upload of nothing new reads and writes nothing.
    auto indexReads = [&] {
        fb::Query q(s.dm.Database, s.dm.WorkQueryTrans);
        q.SetSQL("SELECT R.MON$RECORD_IDX_READS FROM MON$ATTACHMENTS A JOIN MON$RECORD_STATS R "
                 "ON R.MON$STAT_ID = A.MON$STAT_ID WHERE A.MON$ATTACHMENT_ID = CURRENT_CONNECTION");
        s.dm.WorkQueryTrans.StartTransaction();
        q.Open();
        s.dm.WorkQueryTrans.Commit();
        return q.FieldAt(0, 0).AsInteger();
    };
    const qint64 reads = indexReads();
    s.dm.UpdateCountersInDB();
    EXPECT_EQ(indexReads(), reads);

    // Another program holds device 2's records: its upload fails, and the next
    // one sends all of device 2 again, also what the other program changed.
    fb::Connection other;
    s.db.connect(other);
    fb::Transaction holding(other);
    holding.Params = {"write", "nowait", "rec_version", "read_committed"};
    fb::ExecuteImmediate(holding, "UPDATE COUNTERS SET INCOUNTER = INCOUNTER + 100 WHERE NET_NUM = 2");
    s.clock.set(s.clock.now().addSecs(600));
    const QDateTime pass = s.clock.now().addSecs(-30);
    fb::ExecuteImmediate(holding, QString("INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (2, '%1', '%2:%3', 999, 0)")
                                      .arg(pass.date().toString("yyyy-MM-dd"))
                                      .arg(pass.time().hour())
                                      .arg(pass.time().minute() / 10 * 10));
    s.line().withDevice(2, [&](SimDevice& d) { d.addPasses(pass, 4, 0); });
    ASSERT_TRUE(s.dm.Devices.at(2)->UpdateArchive());
    EXPECT_THROW(s.dm.UpdateCountersInDB(), Error);
    holding.Commit();
    s.dm.UpdateCountersInDB();
    EXPECT_TRUE(s.counters() == s.deviceRecords(s.clock.now().date()));

    const QDate today = s.clock.now().date();
    s.dm.DeleteRecords();
    {
        fb::Query totals(s.dm.Database, s.dm.WorkQueryTrans);
        totals.SetSQL("SELECT COUNT(*) FROM DAY_TOTALS");
        s.dm.WorkQueryTrans.StartTransaction();
        totals.Open();
        s.dm.WorkQueryTrans.Commit();
        EXPECT_EQ(totals.FieldAt(0, 0).AsInteger(), 0);  // the day totals went with the records
    }
    s.dm.UpdateCountersInDB();
    EXPECT_TRUE(s.counters() == s.deviceRecords(today));
    s.sql("DELETE FROM COUNTERS");
    ASSERT_TRUE(s.dm.OpenDatabase(false));  // a new connection knows nothing
    s.dm.UpdateCountersInDB();
    EXPECT_TRUE(s.counters() == s.deviceRecords(today));

    // A day change: the devices start a new day and drop their oldest one,
    // whose records stay in the database.
    const QDate tomorrow = today.addDays(1);
    s.clock.set(QDateTime(tomorrow, QTime(0, 25)));
    for (int net : {1, 2})
        s.line().withDevice(net, [&](SimDevice& d) { d.addPasses(s.clock.now().addSecs(-300), net + 2, 1); });
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(s.dm.Devices.at(i)->UpdateArchive());
    const Records before = s.counters();
    s.dm.UpdateCountersInDB();
    const Records held = s.deviceRecords(tomorrow);
    QDate oldest = tomorrow;
    for (const auto& r : held) oldest = std::min(oldest, std::get<1>(r.first));
    EXPECT_TRUE(s.countersSince(oldest) == held);
    Records kept = s.counters();
    std::erase_if(kept, [&](const auto& r) { return std::get<1>(r.first) >= oldest; });
    Records keptBefore = before;
    std::erase_if(keptBefore, [&](const auto& r) { return std::get<1>(r.first) >= oldest; });
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(kept == keptBefore);

    // Every day total is the sum of its day's records, whichever way the
    // upload wrote them (new days directly, known ones span by span).
    fb::Query wrong(s.dm.Database, s.dm.WorkQueryTrans);
    wrong.SetSQL("SELECT COUNT(*) FROM (SELECT NET_NUM, REC_DATE, SUM(INCOUNTER) I, SUM(OUTCOUNTER) O FROM COUNTERS "
                 "GROUP BY 1, 2) C FULL JOIN DAY_TOTALS T ON T.NET_NUM = C.NET_NUM AND T.REC_DATE = C.REC_DATE "
                 "WHERE COALESCE(C.I, 0) <> COALESCE(T.INCOUNTER, 0) OR COALESCE(C.O, 0) <> COALESCE(T.OUTCOUNTER, 0)");
    s.dm.WorkQueryTrans.StartTransaction();
    wrong.Open();
    s.dm.WorkQueryTrans.Commit();
    EXPECT_EQ(wrong.FieldAt(0, 0).AsInteger(), 0);
}

// Each change of a device's link state reaches LINK_EVENTS with the next
// upload; while the database refuses, the events wait in memory.
TEST(DataModule, LinkChangesAreKeptAndWrittenWithTheUpload)
{
    StationFixture s;
    s.line().addDevice(1, Kind::TwoMinute);
    s.addDevice("Вход", 1, s.comPort(), true);
    s.addDevice("Склад", 2, 7, true);  // COM7 leads nowhere
    s.addDevice("Касса", 3, s.comPort(), true);  // on the line, silent from the start
    ASSERT_TRUE(s.dm.DBConnect(true));
    ASSERT_TRUE(s.dm.LinkHistoryKept());
    TTalvik& device = *s.dm.Devices.at(1);
    TTalvik& away = *s.dm.Devices.at(2);
    TTalvik& silent = *s.dm.Devices.at(3);
    auto events = [&] {
        fb::Query q(s.dm.Database, s.dm.WorkQueryTrans);
        q.SetSQL("SELECT NET_NUM, STATE, RESULT_CODE, REASON, EVENT_TIME FROM LINK_EVENTS ORDER BY EVENT_ID");
        s.dm.WorkQueryTrans.StartTransaction();
        q.Open();
        s.dm.WorkQueryTrans.Commit();
        QStringList out;
        for (int r = 0; r < q.RecordCount(); ++r)
            out << QString("%1:%2:%3").arg(q.FieldAt(r, 0).AsInteger()).arg(q.FieldAt(r, 1).AsInteger()).arg(q.FieldAt(r, 2).AsInteger());
        return out;
    };

    ASSERT_TRUE(device.UpdateArchive());
    ASSERT_TRUE(device.UpdateArchive());  // the same state again is no event
    EXPECT_FALSE(away.UpdateArchive());
    EXPECT_FALSE(silent.UpdateArchive());
    EXPECT_EQ(s.dm.Links.State(3).last.state, LinkState::NotLinked);  // known from the first failed poll
    s.dm.UpdateCountersInDB();
    EXPECT_EQ(events(), (QStringList{"1:1:0", "3:2:2", "2:4:1"}));
    EXPECT_TRUE(s.dm.Links.Pending(1).empty());

    // The device falls silent, then answers again, while the database refuses the upload.
    s.line().withDevice(1, [](SimDevice& d) { d.fault = devsim::Fault::Silent; });
    s.clock.set(s.clock.now().addSecs(60));
    EXPECT_FALSE(device.UpdateArchive());
    s.line().withDevice(1, [](SimDevice& d) { d.fault = devsim::Fault::None; });
    s.clock.set(s.clock.now().addSecs(60));
    ASSERT_TRUE(device.UpdateArchive());
    s.sql("SET TERM ^ ;\nCREATE TRIGGER REFUSE FOR LINK_EVENTS BEFORE INSERT AS BEGIN EXCEPTION E_TALVIK 'нет места'; END^");
    ASSERT_TRUE(s.dm.OpenDatabase(false));  // statements are prepared anew, with the trigger
    EXPECT_THROW(s.dm.UpdateCountersInDB(), Error);
    EXPECT_EQ(s.dm.Links.Pending(1).size(), 2u);
    s.sql("DROP TRIGGER REFUSE");
    ASSERT_TRUE(s.dm.OpenDatabase(false));
    s.dm.UpdateCountersInDB();
    EXPECT_EQ(events(), (QStringList{"1:1:0", "3:2:2", "2:4:1", "1:2:2", "1:1:0"}));
    const LinkJournal::Current now = s.dm.Links.State(1);
    EXPECT_EQ(now.last.state, LinkState::Linked);
    EXPECT_EQ(now.lastAnswer, s.clock.now());

    // The port's reason is the system's own, and the time is the station's clock.
    fb::Query reason(s.dm.Database, s.dm.WorkQueryTrans);
    reason.SetSQL("SELECT REASON, EVENT_TIME FROM LINK_EVENTS WHERE NET_NUM = 2");
    s.dm.WorkQueryTrans.StartTransaction();
    reason.Open();
    s.dm.WorkQueryTrans.Commit();
    EXPECT_NE(reason.FieldAt(0, 0).AsString(), QString("Ошибка инициализации порта."));
    EXPECT_FALSE(reason.FieldAt(0, 0).AsString().isEmpty());
}

TEST(DataModule, ADatabaseErrorInAnUploadRestoresTheWindowAndRollsBack)
{
    StationFixture s;
    s.line().addDevice(1, Kind::TwoMinute);
    s.line().withDevice(1, [&](SimDevice& d) { d.addPasses(QDateTime(kToday, QTime(9, 0)), 3, 0); });
    s.addDevice("Вход", 1, s.comPort(), true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    ASSERT_TRUE(s.dm.Devices.at(1)->UpdateArchive());
    s.sql("SET TERM ^ ;\nCREATE TRIGGER DISK_FULL FOR COUNTERS BEFORE INSERT OR UPDATE AS "
          "BEGIN EXCEPTION E_TALVIK 'диск полон'; END^");
    s.host.panels[0] = " Опрос приборов включен";
    try {
        s.dm.UpdateCountersInDB();
        ADD_FAILURE() << "the error must reach the caller";
    } catch (const Error& e) {
        EXPECT_TRUE(e.text().contains("диск полон")) << e.text().toStdString();
    }
    EXPECT_EQ(s.host.panels[0], " Опрос приборов включен");
    EXPECT_EQ(s.host.cursor, StationCursor::Default);
    EXPECT_FALSE(s.dm.WorkTrans.Active());
    EXPECT_TRUE(s.dm.WorkSP.AutoCommit);
}

TEST(DataModule, PositionReuseAndMoreRowsThanDevicesHeld)
{
    StationFixture s;
    s.line().addDevice(1, Kind::TwoMinute);
    s.line().addDevice(2, Kind::TwoMinute);
    s.line().withDevice(1, [&](SimDevice& d) { d.addPasses(QDateTime(kToday, QTime(9, 0)), 9, 0); });
    s.addDevice("Б-вход", 1, s.comPort(), true);
    s.addDevice("В-вход", 2, s.comPort(), true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    TTalvik* first = s.dm.Devices.at(1);
    ASSERT_TRUE(first->UpdateArchive());
    ASSERT_TRUE(first->SyncClock());

    // Renaming device 2 puts it at position 1, where device 1's cache lies.
    s.sql("UPDATE DEVICES SET NAME = 'А-вход' WHERE NET_NUM = 2");
    s.dm.TalviksInit();
    EXPECT_EQ(s.dm.Devices.at(1), first);  // the object stays; its contents are new
    EXPECT_EQ(first->NetNumber, 2);
    EXPECT_EQ(first->LastRead, 0);
    EXPECT_FALSE(first->ClockSet);
    EXPECT_EQ(first->DeviceCode, -1);
    s.dm.MainGridUpdate();
    EXPECT_EQ(s.host.total, "0");  // device 1's nine passes are not shown for device 2
    s.dm.UpdateCountersInDB();
    EXPECT_TRUE(s.counters().empty());

    // The same device at the same position keeps its cache.
    TTalvik* second = s.dm.Devices.at(2);
    ASSERT_TRUE(second->UpdateArchive());
    s.dm.TalviksInit();
    EXPECT_NE(second->LastRead, 0);

    QString rows;
    for (int n = 3; n <= 257; ++n) rows += QString("INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Я%1', %2, 1);\n").arg(n, 3, 10, QChar('0')).arg(n);
    s.sql(rows);
    s.dm.TalviksInit();
    EXPECT_EQ(s.dm.Devices.DeviceCount, 255);
    EXPECT_EQ(s.dm.IgnoredDevices, 2);
    EXPECT_EQ(s.dm.LiveRows.size(), 257u);
    s.dm.MainGridUpdate();  // rows beyond the devices held stay empty, nothing breaks
    EXPECT_FALSE(s.dm.LiveRows.back().status);
}

// The local time against a clock that never jumps: what a jump is, and
// which local times come twice.
TEST(ClockWatch, JumpsAndDaylightSavingAreToldFromTheTimeThatPassed)
{
    const QTimeZone berlin("Europe/Berlin");
    auto utc = [&](int month, int day, int h, int m, int s = 0) {
        return QDateTime(QDate(2026, month, day), QTime(h, m, s), Qt::UTC).toTimeZone(berlin);
    };
    auto face = [](int month, int day, int h, int m, int s = 0) {
        return QDateTime(QDate(2026, month, day), QTime(h, m, s), Qt::UTC);
    };
    struct Case {
        const char* what;
        QDateTime before, after;
        qint64 passedMs;
        std::optional<qint64> seconds;  // none: no jump
        bool daylightSaving = false;
        QDateTime repeatFrom, repeatTo;
    };
    const Case cases[] = {
        {"time passing", utc(12, 13, 10, 0), utc(12, 13, 10, 0, 10), 10000, std::nullopt, false, {}, {}},
        {"a small correction", utc(12, 13, 10, 0), utc(12, 13, 10, 0, 50), 10000, std::nullopt, false, {}, {}},
        {"a step forward", utc(12, 13, 10, 0), utc(12, 13, 10, 2, 10), 10000, 120, false, {}, {}},
        {"three hours back", utc(12, 13, 10, 0), utc(12, 13, 7, 0, 10), 10000, -3 * 3600, false, face(12, 13, 8, 0, 10),
         face(12, 13, 11, 0, 10)},
        {"a day forward", utc(12, 13, 10, 0), utc(12, 14, 10, 0, 10), 10000, 86400, false, {}, {}},
        {"summer time ends", utc(10, 25, 0, 59, 55), utc(10, 25, 1, 0, 5), 10000, -3600, true, face(10, 25, 2, 0, 5),
         face(10, 25, 3, 0, 5)},
        {"summer time begins", utc(3, 29, 0, 59, 55), utc(3, 29, 1, 0, 5), 10000, 3600, true, {}, {}},
        {"summer time ends in a step", utc(10, 25, 0, 58), utc(10, 25, 1, 0, 5), 10000, -3600 + 115, false,
         face(10, 25, 2, 0, 5), face(10, 25, 2, 58, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClockWatch watch;
        EXPECT_FALSE(watch.Check(c.before, 1000));  // the first look only takes note
        const std::optional<ClockJump> jump = watch.Check(c.after, 1000 + c.passedMs);
        ASSERT_EQ(jump.has_value(), c.seconds.has_value());
        if (!jump) continue;
        EXPECT_EQ(jump->seconds, *c.seconds);
        EXPECT_EQ(jump->daylightSaving, c.daylightSaving);
        EXPECT_EQ(jump->repeatFrom, c.repeatFrom);
        EXPECT_EQ(jump->repeatTo, c.repeatTo);
        EXPECT_FALSE(watch.Check(c.after.addSecs(10), 1000 + c.passedMs + 10000));  // once only
    }
}

TEST(ReadThread, PollsActiveDevicesWithPausesAndStopsAtPositionOne)
{
    StationFixture s;
    for (int net : {1, 2, 3}) s.line().addDevice(net, Kind::TwoMinute);
    s.addDevice("1", 1, s.comPort(), true);
    s.addDevice("2", 2, s.comPort(), false);
    s.addDevice("3", 3, s.comPort(), true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    for (int i : {1, 3}) ASSERT_TRUE(s.dm.Devices.at(i)->UpdateArchive());

    TReadThread thread(s.dm.Devices);
    EXPECT_TRUE(thread.Suspended());
    QElapsedTimer t;
    t.start();
    thread.Stop();  // already suspended: returns at once, without waiting out a pause
    EXPECT_LT(t.elapsed(), thread.PauseMs / 2);
    EXPECT_FALSE(thread.StopRequest);

    s.line().clearLog();
    t.restart();
    thread.Resume();
    ASSERT_TRUE(waitFor([&] { return framesTo(s.line(), 3) > 0; }));
    const qint64 third = t.elapsed();
    const int firstBefore = framesTo(s.line(), 1);
    ASSERT_TRUE(waitFor([&] { return framesTo(s.line(), 1) > firstBefore; }));
    EXPECT_GE(third, 1000);          // device 1, a pause, device 2 passed over, a pause
    EXPECT_GE(t.elapsed(), 1500);    // a whole pass of three positions
    EXPECT_EQ(framesTo(s.line(), 2), 0);

    // Stop once device 1 is polled again, in its exchange or the pause after
    // it: the pause ends at the request, an exchange with the simulator takes
    // a few milliseconds, so the stop takes far less than a pause; the next
    // pass starts at 1.
    ASSERT_TRUE(waitFor([&] { return framesTo(s.line(), 3) > 1; }));
    const int oneSeen = framesTo(s.line(), 1);
    ASSERT_TRUE(waitFor([&] { return framesTo(s.line(), 1) > oneSeen; }));
    t.restart();
    thread.Stop();
    EXPECT_LT(t.elapsed(), thread.PauseMs / 2);
    const int clocks = framesTo(s.line(), 1, 0x08) + framesTo(s.line(), 3, 0x08);
    EXPECT_TRUE(thread.Suspended());
    EXPECT_FALSE(thread.StopRequest);
    s.line().clearLog();
    thread.Resume();
    ASSERT_TRUE(waitFor([&] { return !s.line().frames().empty(); }));
    EXPECT_EQ(s.line().frames().front().netNumber, 1);
    thread.Stop();
    // The clock of each device was set once in all this time: in the first pass.
    EXPECT_EQ(clocks, 2);
    EXPECT_EQ(framesTo(s.line(), 1, 0x08) + framesTo(s.line(), 3, 0x08), 0);
    EXPECT_TRUE(s.dm.Devices.at(1)->ClockSet);
    EXPECT_TRUE(thread.LastError().isEmpty());
}

// A round over the devices of one line is served by one connection, which
// closes when the round stops; a failing device makes the next one reconnect.
TEST(ReadThread, OneConnectionServesARoundOfALine)
{
    StationFixture s;
    for (int net : {1, 2, 3}) s.line().addDevice(net, Kind::TwoMinute);
    for (int net : {1, 2, 3}) s.addDevice(QString::number(net), net, s.comPort(), true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    TReadThread thread(s.dm.Devices);
    thread.PauseMs = 300;  // the test stops the thread in the pause after device 3
    const int before = s.line().connections();
    thread.Resume();
    // The first round loads every archive; the second updates them record by record.
    ASSERT_TRUE(waitFor([&] { return framesTo(s.line(), 3, 0x10) > 0; }, 30000));
    thread.Stop();
    EXPECT_EQ(s.line().connections() - before, 2);
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(s.dm.Devices.at(i)->PortHandle) << i;  // all closed at the stop

    // A silent device closes the link (its failed day table, then its failed
    // update); the next device opens it again.
    s.line().withDevice(2, [](devsim::SimDevice& d) { d.fault = devsim::Fault::Silent; });
    s.line().clearLog();
    const int again = s.line().connections();
    thread.Resume();
    ASSERT_TRUE(waitFor([&] { return framesTo(s.line(), 3) > 0; }, 30000));
    thread.Stop();
    EXPECT_EQ(s.line().connections() - again, 3);
    EXPECT_FALSE(s.dm.Devices.at(2)->Linked);
    EXPECT_TRUE(s.dm.Devices.at(3)->Linked);
}

// Run under ThreadSanitizer too: the poll thread against refreshes and uploads.
TEST(ReadThread, PollingAlongsideRefreshAndUploadIsThreadSafe)
{
    StationFixture s;
    s.line().addDevice(1, Kind::TwoMinute, 3);
    s.line().addDevice(4, Kind::FourMinute, 4);
    s.line().withDevice(1, [&](SimDevice& d) { d.generateHistory(s.clock.now()); });
    s.line().withDevice(4, [&](SimDevice& d) { d.generateHistory(s.clock.now()); });
    s.addDevice("Два", 1, s.comPort(), true);
    s.addDevice("Четыре", 4, s.comPort(), true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    TReadThread thread(s.dm.Devices);
    thread.PauseMs = 20;
    thread.Resume();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1500) {
        s.dm.MainGridUpdate();
        s.dm.UpdateCountersInDB();
    }
    thread.Stop();
    EXPECT_TRUE(thread.LastError().isEmpty());
    s.dm.UpdateCountersInDB();
    Records expected;
    s.line().withDevices([&](auto& devices) {
        for (auto& d : devices) expected.merge(expectedRecords(*d, kToday));
    });
    EXPECT_TRUE(s.counters() == expected);
}

namespace {

// A second simulated line, mapped as COM4 beside the fixture's COM3, on the test's clock.
struct SecondLine {
    explicit SecondLine(StationFixture& s)
    {
        line.setLogging(true);
        line.setHostWatcher([] { LineActivity::Note(); });
        line.setClock([&s] { return s.clock.now(); });
        s.mapPort(4, line.url());
    }
    devsim::SimLine line;
};

qint64 roundOf(const TReadThread& thread, const QString& line)
{
    for (const LineRound& r : thread.LineRounds())
        if (r.line == line) return r.ms;
    return -1;
}

constexpr int kSilentExchangeMs = 5 * 170;  // five unanswered attempts

}  // namespace

// Lines are polled side by side: a silent device costs its own line five
// attempts an exchange, and the other line goes round meanwhile.
TEST(ReadThread, ASilentDeviceHoldsUpOnlyItsOwnLine)
{
    StationFixture s;
    SecondLine com4(s);
    for (int net : {1, 2}) s.line().addDevice(net, Kind::TwoMinute);
    for (int net : {3, 4}) com4.line.addDevice(net, Kind::TwoMinute);
    for (int net : {1, 2}) s.addDevice(QString::number(net), net, s.comPort(), true);
    for (int net : {3, 4}) s.addDevice(QString::number(net), net, 4, true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(s.dm.Devices.at(i)->UpdateArchive());
    s.line().withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::Silent; });

    TReadThread thread(s.dm.Devices);
    thread.PauseMs = 50;
    thread.Resume();
    ASSERT_TRUE(waitFor([&] { return roundOf(thread, "COM3") > 0; }, 30000));
    const qint64 com4Round = roundOf(thread, "COM4");
    const int com4Updates = framesTo(com4.line, 3, 0x10);
    thread.Stop();
    EXPECT_GE(roundOf(thread, "COM3"), 3 * kSilentExchangeMs);  // the clock, the day table and the load
    EXPECT_GT(com4Round, 0);
    EXPECT_LT(com4Round, kSilentExchangeMs);
    EXPECT_GE(com4Updates, 2);  // COM4 went round more than once meanwhile
    EXPECT_EQ(thread.LastRoundMs, std::max(roundOf(thread, "COM3"), roundOf(thread, "COM4")));
    EXPECT_FALSE(s.dm.Devices.at(2)->Linked);
    for (int i : {1, 3, 4}) EXPECT_TRUE(s.dm.Devices.at(i)->Linked) << i;
}

// Two COM numbers that ports.conf maps to one port are one line: their
// devices take turns on it instead of finding it taken.
TEST(ReadThread, NumbersThatReachOnePortAreOneLine)
{
    StationFixture s;
    s.mapPort(5, s.line().url());
    for (int net : {1, 2}) s.line().addDevice(net, Kind::TwoMinute);
    s.addDevice("1", 1, s.comPort(), true);
    s.addDevice("2", 2, 5, true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    TReadThread thread(s.dm.Devices);
    thread.PauseMs = 20;
    thread.Resume();
    ASSERT_TRUE(waitFor([&] { return framesTo(s.line(), 1, 0x10) > 0 && framesTo(s.line(), 2, 0x10) > 0; }, 30000));
    thread.Stop();
    const std::vector<LineRound> lines = thread.LineRounds();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line, "COM3+COM5");
    for (int i : {1, 2}) {
        EXPECT_TRUE(s.dm.Devices.at(i)->Linked) << i;
        EXPECT_EQ(int(s.dm.Devices.at(i)->ErrorCode), ResultOk) << i;
    }
}

// A stop ends each line after its current exchange: a full load in the
// middle of its memory reads on one line, a silent device's attempts on the
// other. The load interrupted is neither a failure nor lost: the next round
// makes it whole.
TEST(ReadThread, StoppingEndsEveryLineWithinOneExchange)
{
    StationFixture s;
    SecondLine com4(s);
    s.line().setPacing(true);  // device 1's full load takes about a second at the line's rate
    s.line().addDevice(1, Kind::TwoMinute);
    s.line().withDevice(1, [&](SimDevice& d) { d.generateHistory(s.clock.now()); });
    com4.line.addDevice(2, Kind::TwoMinute);
    s.addDevice("1", 1, s.comPort(), true);
    s.addDevice("2", 2, 4, true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    TTalvik* loading = s.dm.Devices.at(1);
    TTalvik* silent = s.dm.Devices.at(2);
    ASSERT_TRUE(silent->UpdateArchive());
    ASSERT_TRUE(silent->SyncClock());
    com4.line.withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::Silent; });

    TReadThread thread(s.dm.Devices);
    thread.Resume();
    ASSERT_TRUE(waitFor([&] { return framesTo(s.line(), 1, 0x02) >= 20; }));
    QElapsedTimer t;
    t.start();
    thread.Stop();
    EXPECT_LT(t.elapsed(), kSilentExchangeMs + 150);
    EXPECT_TRUE(thread.Suspended());
    EXPECT_FALSE(thread.StopRequest);
    EXPECT_LT(framesTo(s.line(), 1, 0x02), 8 * 24);  // the load did not run on to its end
    EXPECT_EQ(loading->ArchiveLoads, 0u);
    EXPECT_FALSE(loading->Loading);  // not passed over by the next round
    const LinkJournal::Current link = s.dm.Links.State(1);
    EXPECT_TRUE(!link.known || link.last.state == LinkState::Linked);  // no failure told for it
    for (const TTalvik* d : {loading, silent}) EXPECT_FALSE(d->PortHandle);

    s.line().setPacing(false);
    thread.Resume();
    ASSERT_TRUE(waitFor([&] { return loading->ArchiveLoads == 1; }, 30000));
    thread.Stop();
    s.dm.UpdateCountersInDB();
    EXPECT_TRUE(s.counters() == s.deviceRecords(kToday));
}

// A new day on the devices' clocks reloads every device on every line, and
// the upload then holds the new day of all of them.
TEST(ReadThread, ANewDayReloadsTheDevicesOfEveryLine)
{
    StationFixture s;
    SecondLine com4(s);
    for (int net : {1, 2}) s.line().addDevice(net, net == 1 ? Kind::TwoMinute : Kind::FourMinute, uint64_t(net));
    for (int net : {3, 4}) com4.line.addDevice(net, net == 3 ? Kind::TwoMinute : Kind::FourMinute, uint64_t(net));
    auto everyDevice = [&](const std::function<void(SimDevice&)>& fn) {
        for (devsim::SimLine* line : {&s.line(), &com4.line})
            line->withDevices([&](auto& devices) {
                for (auto& d : devices) fn(*d);
            });
    };
    everyDevice([&](SimDevice& d) { d.generateHistory(s.clock.now()); });
    for (int net : {1, 2}) s.addDevice(QString::number(net), net, s.comPort(), true);
    for (int net : {3, 4}) s.addDevice(QString::number(net), net, 4, true);
    ASSERT_TRUE(s.dm.DBConnect(true));
    auto loads = [&](unsigned n) {
        for (int i = 1; i <= 4; ++i)
            if (s.dm.Devices.at(i)->ArchiveLoads != n) return false;
        return true;
    };
    TReadThread thread(s.dm.Devices);
    thread.PauseMs = 20;
    thread.Resume();
    ASSERT_TRUE(waitFor([&] { return loads(1); }, 30000));

    const QDate tomorrow = kToday.addDays(1);
    const QDateTime midnight(tomorrow, QTime(0, 6));
    everyDevice([&](SimDevice& d) {
        d.advance(midnight);
        d.addPasses(QDateTime(tomorrow, QTime(0, 2)), d.netNumber(), 0);
    });
    s.clock.set(midnight);
    ASSERT_TRUE(waitFor([&] { return loads(2); }, 30000));
    thread.Stop();
    EXPECT_TRUE(thread.LastError().isEmpty());
    s.dm.UpdateCountersInDB();
    Records held;
    everyDevice([&](SimDevice& d) { held.merge(expectedRecords(d, tomorrow)); });
    EXPECT_TRUE(s.countersSince(tomorrow.addDays(-7)) == held);
    for (int net = 1; net <= 4; ++net) EXPECT_EQ((s.counters()[{net, tomorrow, QTime(0, 0)}].first), net) << net;
}

TEST(StationController, TheRefreshIntervalKeepsToTheDialogsRange)
{
    StationFixture s;
    const std::pair<int, int> cases[] = {{0, 1000}, {-1, 1000}, {25, 25000}, {999, 999000}, {3600, 3600000}, {5000, 3600000}};
    for (const auto& [stored, interval] : cases) {
        WriteRegInteger(RegRoot() + "\\Common\\RefreshInterval", stored, true);  // -1 is 0xFFFFFFFF
        StationController station;
        EXPECT_EQ(station.RefreshTimer.interval(), interval) << stored;
    }
}

// The API's settings: a token is kept only as its hash, and an address
// beyond this computer needs one; anything unusable leaves the API off.
TEST(StationController, ApiSettingsThatCannotBeUsedLeaveTheApiOff)
{
    StationFixture s;
    const QString hash = "sha256:" + QString(64, u'a');
    struct Case {
        int port;
        QString bind, token;
        bool usable;
    };
    const Case cases[] = {
        {0, "", "", true},          {8470, "", "", true},          {8470, "0.0.0.0", "", false},
        {8470, "0.0.0.0", hash, true}, {8470, "", "plain-token", false}, {8470, "", "sha256:abc", false},
        {8470, "localhost:80", "", false}, {70000, "", "", false},
    };
    for (const Case& c : cases) {
        WriteRegInteger(CommonPath("HttpPort"), c.port, true);
        WriteRegString(CommonPath("HttpBind"), c.bind.isEmpty() ? "127.0.0.1" : c.bind, true);
        WriteRegString(CommonPath("HttpToken"), c.token, true);
        QString problem;
        const ApiSettings read = ReadApiSettings(&problem);
        EXPECT_EQ(problem.isEmpty(), c.usable) << c.port << c.bind.toStdString() << c.token.toStdString();
        EXPECT_EQ(read.port, c.usable ? c.port : 0) << c.port;
        EXPECT_FALSE(problem.contains("plain-token"));  // the token itself is never repeated
    }
    // The caps and time-outs: each from 1 up, to a bound of its own.
    WriteRegInteger(CommonPath("HttpPort"), 8470, true);
    WriteRegString(CommonPath("HttpBind"), "127.0.0.1", true);
    WriteRegString(CommonPath("HttpToken"), "", true);
    struct Limit {
        const char* name;
        int value;
        bool usable;
        int ApiSettings::*field;
    };
    for (const Limit& l : {Limit{"HttpIdleTimeout", 0, false, &ApiSettings::idleSeconds},
                           Limit{"HttpHeaderTimeout", 5, true, &ApiSettings::headerSeconds},
                           Limit{"HttpHeaderTimeout", 3601, false, &ApiSettings::headerSeconds},
                           Limit{"HttpMaxConnections", -1, false, &ApiSettings::maxConnections},
                           Limit{"HttpMaxPerAddress", 4, true, &ApiSettings::maxPerAddress}}) {
        WriteRegInteger(CommonPath(l.name), l.value, true);
        QString problem;
        const ApiSettings read = ReadApiSettings(&problem);
        EXPECT_EQ(problem.isEmpty(), l.usable) << l.name << " " << l.value;
        EXPECT_EQ(read.port, l.usable ? 8470 : 0) << l.name;
        if (l.usable) {
            EXPECT_EQ(read.*l.field, l.value) << l.name;
        } else {
            EXPECT_TRUE(problem.contains(l.name)) << problem.toStdString();
        }
        WriteRegInteger(CommonPath(l.name), 10, true);
    }
}


// The API's thread reads what the station's threads keep changing: the
// snapshot, the link journal and the database, all at once.
TEST(StationApi, ConcurrentUpdatesRequestsAndCounts)
{
    StationFixture s;
    s.addDevice("Вход", 1, 1, true);
    s.sql("INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-07', '10:00', 7, 1);");
    LinkJournal links;
    StationApi api(links);
    ApiSettings settings;  // port 0: any free one
    settings.tokenHash = QCryptographicHash::hash("t0k3n", QCryptographicHash::Sha256);
    QString error;
    ASSERT_TRUE(api.Start(settings, &error)) << error.toStdString();
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread station([&] {
        for (int i = 0; !stop; ++i, ++rounds) {
            api.Update([&](ApiSnapshot& snap) {
                snap.devices = {{1, "Вход", 1, true, i, 0}};
                snap.polling = i % 2 == 0;
                snap.databaseName = s.db.name();
                snap.databaseParams = {"user_name=SYSDBA", "password=" + s.db.password(), "lc_ctype=WIN1251"};
            });
            links.Note(1, i % 2 ? LinkState::Linked : LinkState::NotLinked, i % 2 ? 0 : 2, "x", QDateTime::currentDateTime());
        }
    });
    while (rounds == 0) std::this_thread::yield();  // the station has told its devices once
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(HttpGet(api.Port(), "/api/v1/devices", "t0k3n").contains("\"number\":1")) << i;
        EXPECT_TRUE(HttpGet(api.Port(), "/metrics", "t0k3n").contains("talvik_device_in_today{device=\"1\"")) << i;
        EXPECT_TRUE(HttpGet(api.Port(), "/api/v1/devices").startsWith("HTTP/1.1 401"));
    }
    const QByteArray counts = HttpGet(api.Port(), "/api/v1/counts?from=2026-12-07&to=2026-12-08&step=hour", "t0k3n");
    EXPECT_TRUE(counts.contains("\"in\":7")) << counts.toStdString();
    stop = true;
    station.join();
    api.Stop();
    EXPECT_FALSE(api.Running());
}

// Settings that change while a request waits in its database query: the
// caller (the window's thread, in the station) does not wait for it; the API
// moves to its new port once the request has ended.
TEST(StationApi, ApplyingSettingsDoesNotWaitForARequestsQuery)
{
    TestEventLoop loop;
    auto freePort = [] {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        return probe.serverPort();
    };
    QTcpServer silent;  // takes the API's connection and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const int kSilentSeconds = 3;
    LinkJournal links;
    StationApi api(links);
    ApiSettings first, second;
    first.port = freePort();
    second.port = freePort();
    api.Apply(first);
    // The API applies settings on a thread of its own that tells no other
    // thread: these waits look again every few milliseconds (Qt's qWaitFor).
    ASSERT_TRUE(QTest::qWaitFor([&] { return api.Port() == first.port; }, 10000));
    api.Update([&](ApiSnapshot& snap) {
        snap.databaseName = QString("127.0.0.1/%1:/talvik.gdb").arg(silent.serverPort());
        snap.databaseParams = {"user_name=SYSDBA", "password=x", "lc_ctype=WIN1251", QString("connect_timeout=%1").arg(kSilentSeconds)};
    });
    std::thread request([&] { HttpGet(first.port, "/api/v1/counts?from=2026-12-07&to=2026-12-08&step=hour"); });
    ASSERT_TRUE(waitEvents([&] { return silent.hasPendingConnections(); }, 10000));
    QElapsedTimer clock;
    clock.start();
    api.Apply(second);
    EXPECT_LT(clock.elapsed(), kSilentSeconds * 1000 / 2);  // waiting for the query would take its time-out
    EXPECT_TRUE(QTest::qWaitFor([&] { return api.Port() == second.port; }, 20000));
    request.join();
    ApiSettings off;
    api.Apply(off);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !api.Running(); }, 10000));
}

namespace {

const QString kToken = QStringLiteral("s3cret-token-42");

// The API in this process, without a token unless asked, for clients that
// speak HTTP byte by byte.
struct LocalApi {
    explicit LocalApi(talvik::ApiSettings settings = {}, bool token = true)
    {
        if (token) settings.tokenHash = QCryptographicHash::hash(kToken.toUtf8(), QCryptographicHash::Sha256);
        QString error;
        started = api.Start(settings, &error);
        EXPECT_TRUE(started) << error.toStdString();
    }
    talvik::LinkJournal links;
    talvik::StationApi api{links};
    bool started = false;
};

// A connection from a loopback address of the test's choosing (the caps count per address).
struct Client {
    Client(quint16 port, const char* from = "127.0.0.1")
    {
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.bind(QHostAddress(QString::fromLatin1(from)));
        socket.connectToHost(QHostAddress::LocalHost, port);
        connected = socket.waitForConnected(5000);
    }
    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.waitForBytesWritten(5000);
    }
    QByteArray ask(const QByteArray& request)
    {
        send(request);
        return ReadHttpAnswer(socket);
    }
    // The server closes the connection within timeoutMs.
    bool closed(int timeoutMs = 5000)
    {
        return socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(timeoutMs);
    }
    QTcpSocket socket;
    bool connected = false;
};

QByteArray getRequest(const QByteArray& path, const QByteArray& extra = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken.toUtf8() + "\r\n" + extra + "\r\n";
}

}  // namespace

TEST(StationApiLimits, KeepAliveServesManyRequestsOnAConnectionAndConnectionCloseEndsIt)
{
    LocalApi local;
    Client c(local.api.Port());
    ASSERT_TRUE(c.connected);
    for (int i = 0; i < 2; ++i) {
        const QByteArray answer = c.ask(getRequest("/api/v1/health"));
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << i << answer.toStdString();
        EXPECT_TRUE(answer.contains("\"polling\":false")) << i;
    }
    EXPECT_EQ(c.socket.state(), QAbstractSocket::ConnectedState);
    const QByteArray last = c.ask(getRequest("/metrics", "Connection: close\r\n"));
    EXPECT_TRUE(last.startsWith("HTTP/1.1 200")) << last.toStdString();
    EXPECT_TRUE(c.closed());
}

// Only the head is sent: the answer comes without the body, which no
// endpoint takes, and the connection closes after it.
TEST(StationApiLimits, BodiesAreJudgedBeforeTheyAreRead)
{
    LocalApi local;
    struct Case {
        const char* name;
        QByteArray head;
        QByteArray body;
        const char* status;
    };
    const QByteArray auth = "Authorization: Bearer " + kToken.toUtf8() + "\r\n";
    const QByteArray huge = "Content-Length: 268435456\r\n";
    const Case cases[] = {
        {"huge body, no token", "POST /api/v1/devices HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n", {}, "HTTP/1.1 401"},
        {"huge body, wrong token", "POST /api/v1/devices HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\n" + huge + "\r\n", {}, "HTTP/1.1 401"},
        {"huge body, token", "POST /api/v1/devices HTTP/1.1\r\nHost: x\r\n" + auth + huge + "\r\n", {}, "HTTP/1.1 413"},
        {"body over 1 KiB on a GET", "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 1025\r\n\r\n", {}, "HTTP/1.1 413"},
        {"chunked body", "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n", {}, "HTTP/1.1 413"},
        {"small body, read and dropped", "POST /api/v1/devices HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 4\r\n\r\n", "abcd", "HTTP/1.1 405"},
    };
    for (const Case& c : cases) {
        Client client(local.api.Port());
        const QByteArray answer = client.ask(c.head + c.body);
        EXPECT_TRUE(answer.startsWith(c.status)) << c.name << ": " << answer.toStdString();
        if (c.body.isEmpty()) {
            EXPECT_TRUE(client.closed()) << c.name;
        }
    }
}

TEST(StationApiLimits, OversizedRequestLineOrHeadersAreRefused)
{
    LocalApi local;
    const QByteArray big(64 * 1024, 'b');
    for (const QByteArray& request : {getRequest("/api/v1/health", "X-Big: " + big + "\r\n"), getRequest("/api/v1/health?" + big),
                                      getRequest("/api/v1/health", QByteArray("X-Many: y\r\n").repeated(4000))}) {
        Client c(local.api.Port());
        const QByteArray answer = c.ask(request);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 431") || answer.startsWith("HTTP/1.1 414") || answer.startsWith("HTTP/1.1 400"))
            << answer.left(200).toStdString();
        EXPECT_TRUE(c.closed());
    }
    EXPECT_TRUE(HttpGet(local.api.Port(), "/api/v1/health", kToken.toUtf8()).startsWith("HTTP/1.1 200"));
}

// One address gets no more than its share. At the cap in all, a new
// connection takes the place of the one that has waited longest without
// asking, so clients that hold connections idle keep nobody out.
TEST(StationApiLimits, ConnectionsAreCappedPerAddressAndInAll)
{
    EXPECT_EQ(talvik::ApiConnectionCap(256, 1024), 256);
    EXPECT_EQ(talvik::ApiConnectionCap(256, 300), 300 - talvik::kDescriptorReserve);
    EXPECT_EQ(talvik::ApiConnectionCap(256, 100), 0);
    EXPECT_EQ(talvik::ApiConnectionCap(256, -1), 256);

    talvik::ApiSettings settings;
    settings.maxPerAddress = 3;
    settings.maxConnections = 5;
    LocalApi local(settings);
    const quint16 port = local.api.Port();
    std::vector<std::unique_ptr<Client>> held;
    // A request on each makes sure the server has taken them, in order.
    auto hold = [&](const char* from) {
        held.push_back(std::make_unique<Client>(port, from));
        EXPECT_TRUE(held.back()->ask(getRequest("/api/v1/health")).startsWith("HTTP/1.1 200")) << from;
    };
    for (int i = 0; i < 3; ++i) hold("127.0.0.2");
    Client extra(port, "127.0.0.2");
    EXPECT_TRUE(extra.closed());
    hold("127.0.0.3");
    hold("127.0.0.3");
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->socket.state(), QAbstractSocket::ConnectedState) << i;

    Client newcomer(port, "127.0.0.4");
    const QByteArray answer = newcomer.ask(getRequest("/api/v1/health"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_TRUE(held.front()->closed());
    for (size_t i = 1; i < held.size(); ++i) EXPECT_EQ(held[i]->socket.state(), QAbstractSocket::ConnectedState) << i;
}

// A silent connection is closed after the idle time-out; one that keeps
// dribbling bytes of a head that never ends, after the header time-out.
TEST(StationApiLimits, IdleAndSlowConnectionsAreClosed)
{
    talvik::ApiSettings settings;
    settings.idleSeconds = 1;
    settings.headerSeconds = 3;
    LocalApi local(settings);
    QElapsedTimer clock;
    clock.start();
    Client silent(local.api.Port());
    ASSERT_TRUE(silent.closed(10000));
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 3000);

    Client slow(local.api.Port());
    clock.restart();
    const QByteArray head = getRequest("/api/v1/health", "X-Slow: " + QByteArray(1000, 's'));
    for (qsizetype i = 0; i < head.size() && !slow.closed(300); ++i) slow.send(head.mid(i, 1));
    EXPECT_GE(clock.elapsed(), 2900);
    EXPECT_LT(clock.elapsed(), 6000);

    // After an answer, a kept-alive connection left silent goes the same way.
    Client kept(local.api.Port());
    EXPECT_TRUE(kept.ask(getRequest("/api/v1/health")).startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(kept.closed(10000));
}

// A counts query that hangs (its database server never answers) holds its
// own request only: the others are answered and time-outs kept meanwhile; a
// second counts request waits its turn. Stopping waits for the query and
// answers both.
TEST(StationApiLimits, ASlowQueryHoldsOnlyItsOwnRequest)
{
    TestEventLoop loop;
    QTcpServer silent;  // takes the API's attachment and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    talvik::ApiSettings settings;
    settings.idleSeconds = 1;
    LocalApi local(settings);
    local.api.Update([&](talvik::ApiSnapshot& snap) {
        snap.databaseName = QString("127.0.0.1/%1:/talvik.gdb").arg(silent.serverPort());
        snap.databaseParams = {"user_name=SYSDBA", "password=x", "lc_ctype=WIN1251", "connect_timeout=8"};
    });
    std::atomic<int> answered{0};
    QByteArray counts[2];
    auto ask = [&](int i) {
        Client c(local.api.Port());
        c.send(getRequest("/api/v1/counts?from=2026-12-07&to=2026-12-08"));
        counts[i] = ReadHttpAnswer(c.socket, 20000);
        ++answered;
    };
    std::thread first(ask, 0);
    ASSERT_TRUE(waitEvents([&] { return silent.hasPendingConnections(); }, 10000));
    std::thread second(ask, 1);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(HttpGet(local.api.Port(), "/api/v1/devices", kToken.toUtf8()).startsWith("HTTP/1.1 200"));
    Client idle(local.api.Port());
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(answered, 0);
    local.api.Stop();
    first.join();
    second.join();
    EXPECT_TRUE(counts[0].contains("the database cannot answer now")) << counts[0].toStdString();
    EXPECT_TRUE(counts[1].contains("the API is stopping")) << counts[1].toStdString();
    for (const QByteArray& c : counts) EXPECT_TRUE(c.startsWith("HTTP/1.1 503")) << c.toStdString();
}

// The server listens on the address the settings name, IPv6 too; a port
// already taken is an error that says so, and the API stays off.
TEST(StationApiLimits, ListensWhereTheSettingsSay)
{
    talvik::ApiSettings v6;
    v6.bind = QHostAddress::LocalHostIPv6;
    LocalApi local(v6);
    ASSERT_TRUE(local.started);
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress::LocalHostIPv6, local.api.Port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(getRequest("/api/v1/health", "Connection: close\r\n"));
    EXPECT_TRUE(ReadHttpAnswer(socket).startsWith("HTTP/1.1 200"));

    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    talvik::ApiSettings busy;
    busy.port = taken.serverPort();
    talvik::LinkJournal links;
    talvik::StationApi api(links);
    QString error;
    EXPECT_FALSE(api.Start(busy, &error));
    EXPECT_TRUE(error.startsWith(QString("cannot listen on 127.0.0.1 port %1: ").arg(busy.port))) << error.toStdString();
    EXPECT_TRUE(error.contains("Address already in use")) << error.toStdString();
    EXPECT_FALSE(api.Running());
    EXPECT_EQ(api.Port(), 0);
}
