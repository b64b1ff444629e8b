// The database contract through our Firebird layer: device and counter
// procedures, the eight report procedures, text and errors. Runs on the
// embedded engine, and again on a server when one is configured.
#include "testsupport/ToolLanguage.h"
#include "testsupport/DbFixture.h"
#include "testsupport/StationProcedures.h"
#include "database/Backup.h"
#include "reports/OpeningHours.h"
#include "reports/ReportKinds.h"
#include "reports/ReportRows.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <random>

#include <sys/stat.h>

using namespace talvik;
using namespace talvik::fb;

namespace {

// Firebird transaction options: read-only or writable, no waiting on locks, read committed with
// record versions; the fixture's reads use kRead and its changes kWrite.
const QStringList kRead = {"read", "nowait", "rec_version", "read_committed"};
const QStringList kWrite = {"write", "nowait", "rec_version", "read_committed"};

// The tool's words in the test's locale, which it inherits: Russian under a
// Russian one, English elsewhere.
QString said(const char* english, const char* russian)
{
    // The first of the system's UI languages picks the text; when the list is empty, value(0)
    // gives an empty string and English is chosen.
    return QString::fromUtf8(QLocale::system().uiLanguages().value(0).startsWith("ru") ? russian : english);
}

// Parameterised by DbMode: each test gets a DbFixture made in SetUp, a connection to it, and a
// read and a write transaction on that one connection.
class DatabaseContract : public testing::TestWithParam<DbMode> {
protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp at once and the test body does not run, so db_ is left empty
        // only in skipped tests.
        if (!DbFixture::available(GetParam())) GTEST_SKIP() << "no Firebird server configured";
        db_ = std::make_unique<DbFixture>(GetParam());
        db_->connect(connection);
        readTrans.Params = kRead;
        workTrans.Params = kWrite;
    }

    // Mode 0 adds a device and mode 1 changes the one whose DEVICE_ID is id; the result is the
    // procedure's code, 0 on success, with the other codes traced in DeviceProcedures.
    int updateDevice(int mode, const QVariant& name, const QVariant& net, const QVariant& port, int active,
                     const QVariant& id = {})
    {
        return UpdateDevice(connection, mode, name, net, port, active, id);
    }

    // A record belongs to a device: its device is added first when missing.
    void record(int net, const QDate& day, const QTime& time, int in, int out = 0)
    {
        // The SELECT from RDB$DATABASE yields one row, or none once the number is taken, so the
        // device "Прибор N" on port 1 is added at most once: record(7, …) twice makes one device
        // 7.
        ExecuteScript(connection, QString("INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) SELECT 'Прибор %1', %1, 1 "
                                          "FROM RDB$DATABASE WHERE NOT EXISTS "
                                          "(SELECT 1 FROM DEVICES WHERE NET_NUM = %1)")
                                      .arg(net));
        UpdateCounters(connection, net, day, time, in, out);
    }

    // The DEVICE_ID of the device with this number, -1 when there is none.
    qint64 deviceIdOf(int net)
    {
        // Read in a transaction of its own that is committed before the rows are used; the rows
        // fetched stay readable after the commit.
        Query q(connection, readTrans);
        q.SetSQL("SELECT DEVICE_ID FROM DEVICES WHERE NET_NUM = :N");
        q.SetParam("N", net);
        readTrans.StartTransaction();
        q.Open();
        readTrans.Commit();
        // With no row the answer is -1, which the random test uses to skip numbers no record has
        // made yet.
        return q.RecordCount() ? q.FieldAt(0, 0).AsInteger() : -1;
    }

    // Runs a query the way a report slot does and returns its rows.
    std::vector<std::pair<QVariant, qint64>> report(const QString& sql, const QVariantMap& params)
    {
        Query q(connection, readTrans);
        q.SetSQL(sql);
        // Parameters are set by name, so the sorted order in which a QVariantMap visits its keys
        // does not matter.
        for (auto it = params.begin(); it != params.end(); ++it) q.SetParam(it.key(), it.value());
        readTrans.StartTransaction();
        q.Open();
        readTrans.Commit();
        std::vector<std::pair<QVariant, qint64>> rows;
        // Each report read here must start with R_DATE and R_COUNTER; R_DATE is kept as a QVariant
        // because it holds a date in some kinds and a time of day in others.
        EXPECT_EQ(q.FieldNames().mid(0, 2), (QStringList{"R_DATE", "R_COUNTER"}));
        for (int r = 0; r < q.RecordCount(); ++r)
            rows.emplace_back(q.FieldByName(r, "R_DATE").value(), q.FieldAt(r, 1).AsInteger());
        return rows;
    }

    static qint64 sum(const std::vector<std::pair<QVariant, qint64>>& rows)
    {
        qint64 s = 0;
        for (const auto& r : rows) s += r.second;
        return s;
    }

    // readTrans and workTrans are declared after connection, so they are built on a connection
    // that already exists and destroyed before it.
    std::unique_ptr<DbFixture> db_;
    Connection connection;
    Transaction readTrans{connection};
    Transaction workTrans{connection};
};

// A folder the database server's own user writes in, with SYSDBA's password
// in a file for the tools.
struct ToolFolder {
    // password is made from dir, which is declared first and so exists when this initialiser runs.
    explicit ToolFolder(const DbFixture& db) : password(dir.filePath("password"))
    {
        // 0x7777 in Qt's permission flags gives reading, writing and running to owner, user, group
        // and others, so a server running as its own user can write in the folder.
        QFile::setPermissions(dir.path(), QFile::Permissions(0x7777));
        // The password is written without a newline; the tools are given this file's name.
        if (password.open(QIODevice::WriteOnly)) password.write(db.password().toUtf8());
        password.close();
    }
    QTemporaryDir dir;
    QFile password;
};

}  // namespace

// Codes seen here: 1 number missing, 2 number taken, 3 number out of range (0 or 256), 4 port
// missing, 5 port out of range (0 or 100), 6 address clash on a port.
TEST_P(DatabaseContract, DeviceProcedures)
{
    EXPECT_EQ(updateDevice(0, "Главный вход «Север»", 1, 1, 1), 0);
    EXPECT_EQ(updateDevice(0, "Склад", 2, 3, 0), 0);
    EXPECT_EQ(updateDevice(0, "Другой", 1, 2, 1), 2);      // network number taken
    EXPECT_EQ(updateDevice(0, "Пустой", QVariant(), 2, 1), 1);
    EXPECT_EQ(updateDevice(0, "Без порта", 5, QVariant(), 1), 4);
    EXPECT_EQ(updateDevice(0, "Ноль", 0, 1, 1), 3);
    EXPECT_EQ(updateDevice(0, "Много", 256, 1, 1), 3);
    EXPECT_EQ(updateDevice(0, "Порт", 6, 0, 1), 5);
    EXPECT_EQ(updateDevice(0, "Порт", 6, 100, 1), 5);
    // With everything missing the answer is 1, the number's code.
    EXPECT_EQ(updateDevice(0, QVariant(), QVariant(), QVariant(), 1), 1);  // several wrong: the number first

    Query devices(connection, readTrans);
    devices.SetSQL("SELECT * FROM DEVICES ORDER BY NAME");
    readTrans.StartTransaction();
    devices.Open();
    readTrans.Commit();
    ASSERT_EQ(devices.RecordCount(), 2);
    EXPECT_EQ(devices.FieldByName(0, "NAME").AsString(), "Главный вход «Север»");  // rows outlive the commit
    // Ordered by NAME, "Склад" comes second, and it was added with active 0.
    EXPECT_EQ(devices.FieldByName(1, "DEV_ACTIVE").AsInteger(), 0);
    const qint64 id = devices.FieldByName(0, "DEVICE_ID").AsInteger();

    // Mode 1 with the device's own number gives 0; number 2 belongs to "Склад", so the next call
    // gives 2.
    EXPECT_EQ(updateDevice(1, "Главный вход", 1, 4, 1, id), 0);  // keeps its own number: no duplicate
    EXPECT_EQ(updateDevice(1, "Главный вход", 2, 4, 1, id), 2);
    // Changing a DEVICE_ID that does not exist throws a Database error carrying the procedure's
    // words instead of returning a code.
    try {
        updateDevice(1, "Нет такого", 9, 1, 1, 9999);
        ADD_FAILURE() << "changing a missing device must fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Database);
        EXPECT_TRUE(e.text().contains("Изменяемый прибор не найден")) << e.text().toStdString();
    }
    EXPECT_FALSE(workTrans.Active());  // the failed call was rolled back

    StoredProc count(connection, workTrans);
    count.SetProcName("SPC_GET_DEVICE_COUNT");
    count.ExecProc();
    // R_COUNT is 2 though "Склад" is inactive.
    EXPECT_EQ(count.ParamByName("R_COUNT").AsInteger(), 2);  // inactive ones too

    // Device 2 now has a record, so SPC_DELETE_DEVICE answers 1 and keeps it.
    record(2, QDate(2026, 12, 10), QTime(10, 0), 3);
    StoredProc del(connection, workTrans);
    del.SetProcName("SPC_DELETE_DEVICE");
    del.SetParam("I_NET_NUM", 2);
    del.ExecProc();
    EXPECT_EQ(del.ParamByName("R_RESULT").AsInteger(), 1);
    // Only once every record is gone does the same deletion go through, leaving one device.
    Query clear(connection, workTrans);
    clear.SetSQL("DELETE FROM COUNTERS");
    workTrans.StartTransaction();
    clear.ExecSQL();
    workTrans.Commit();
    del.SetParam("I_NET_NUM", 2);
    del.ExecProc();
    EXPECT_NE(del.ParamByName("R_RESULT").AsInteger(), 1);
    count.ExecProc();
    EXPECT_EQ(count.ParamByName("R_COUNT").AsInteger(), 1);

    // Numbers up to 255, each port's address bytes kept apart (100 and 109 are both sent as 0x10).
    EXPECT_EQ(updateDevice(0, "Сто", 100, 3, 1), 0);
    EXPECT_EQ(updateDevice(0, "Сто девять", 109, 3, 1), 6);
    // 10 also clashes on port 3, but on port 5 nothing holds its address, so the next call gives
    // 0.
    EXPECT_EQ(updateDevice(0, "Десять", 10, 3, 1), 6);
    EXPECT_EQ(updateDevice(0, "Десять", 10, 5, 1), 0);  // another port: another line
    EXPECT_EQ(updateDevice(0, "Последний", 255, 5, 1), 0);
    EXPECT_EQ(updateDevice(1, "Главный вход", 1, 5, 1, id), 0);  // its own address is no clash
    // 250 clashes on port 5 with one of the devices already there.
    EXPECT_EQ(updateDevice(1, "Главный вход", 250, 5, 1, id), 6);
}

TEST_P(DatabaseContract, CounterRecordsAreReplacedNotAdded)
{
    // The same number, day and time twice: the second call replaces the record, leaving 9 and 2,
    // not 14 and 3.
    record(7, QDate(2026, 12, 10), QTime(14, 0), 5, 1);
    record(7, QDate(2026, 12, 10), QTime(14, 0), 9, 2);
    // An upload commits once for many calls.
    StoredProc sp(connection, workTrans);
    sp.SetProcName("SPC_UPDATE_COUNTERS");
    sp.AutoCommit = false;
    workTrans.StartTransaction();
    for (int k = 0; k < 3; ++k) {
        sp.SetParam("I_NET_NUM", 7);
        sp.SetParam("I_REC_DATE", QDate(2026, 12, 11));
        // Three records at 00:00, 00:10 and 00:20 of the next day.
        sp.SetParam("I_REC_TIME", QTime(0, 10 * k));
        sp.SetParam("I_INCOUNTER", k + 1);
        sp.SetParam("I_OUTCOUNTER", 0);
        sp.ExecProc();
    }
    EXPECT_TRUE(workTrans.Active());
    workTrans.Commit();

    Query q(connection, readTrans);
    q.SetSQL("SELECT REC_TIME, INCOUNTER, OUTCOUNTER FROM COUNTERS WHERE NET_NUM = :N AND REC_DATE = :D ORDER BY REC_TIME");
    q.SetParam("N", 7);
    q.SetParam("D", QDate(2026, 12, 10));
    readTrans.StartTransaction();
    q.Open();
    readTrans.Commit();
    ASSERT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.FieldAt(0, 1).AsInteger(), 9);
    EXPECT_EQ(q.FieldAt(0, 2).AsInteger(), 2);
    // The time comes back as a fraction of a day: 14:00 is 14 / 24, about 0.583.
    EXPECT_DOUBLE_EQ(q.FieldAt(0, 0).AsDateTime(), 14.0 / 24.0);  // a time of day on day 0

    // The same counts again write nothing: the record keeps its version.
    auto version = [&] {
        // RDB$RECORD_VERSION changes when the row is written again, which the two calls below
        // compare.
        Query v(connection, readTrans);
        v.SetSQL("SELECT RDB$RECORD_VERSION FROM COUNTERS WHERE NET_NUM = 7 AND REC_DATE = '2026-12-10'");
        readTrans.StartTransaction();
        v.Open();
        readTrans.Commit();
        return v.FieldAt(0, 0).AsInteger();
    };
    const qint64 before = version();
    record(7, QDate(2026, 12, 10), QTime(14, 0), 9, 2);
    EXPECT_EQ(version(), before);
    record(7, QDate(2026, 12, 10), QTime(14, 0), 9, 3);
    // A different OUTCOUNTER does write, so the version moves.
    EXPECT_NE(version(), before);
}

// Records carry 1, 2, 4 … 256, one bit each, so a sum tells which records it holds: 7 is 1 + 2 +
// 4.
TEST_P(DatabaseContract, ReportsOfEveryKind)
{
    record(1, QDate(2026, 1, 1), QTime(0, 0), 1);
    record(2, QDate(2026, 1, 4), QTime(23, 50), 2);  // a Sunday: the first, partial week
    record(1, QDate(2026, 1, 5), QTime(10, 0), 4);
    record(1, QDate(2026, 2, 28), QTime(12, 30), 8);
    record(2, QDate(2026, 12, 7), QTime(9, 0), 16);  // a Monday
    record(1, QDate(2026, 12, 13), QTime(23, 50), 32);  // the Sunday of that week
    record(1, QDate(2026, 12, 31), QTime(8, 10), 64, 5);
    record(1, QDate(2025, 12, 31), QTime(10, 0), 128);
    record(1, QDate(2024, 2, 29), QTime(10, 0), 256);
    // A null NET_NUM asks for all devices.
    const QVariant all;

    auto months = report("SELECT * FROM SPC_REPORT_YEAR_MONTH(:YEAR,:NET_NUM)", {{"YEAR", 2026}, {"NET_NUM", all}});
    ASSERT_EQ(months.size(), 12u);
    // January holds 1 + 2 + 4 = 7, February 8, December 16 + 32 + 64 = 112.
    EXPECT_EQ(months[0].second, 7);
    EXPECT_EQ(months[1].second, 8);
    EXPECT_EQ(months[11].second, 112);
    EXPECT_EQ(months[11].first.toDate(), QDate(2026, 12, 1));
    // Device 2 alone: 2 + 16 = 18.
    EXPECT_EQ(sum(report("SELECT * FROM SPC_REPORT_YEAR_MONTH(:YEAR,:NET_NUM)", {{"YEAR", 2026}, {"NET_NUM", 2}})), 18);

    auto weeks = report("SELECT * FROM SPC_REPORT_YEAR_WEEK(:YEAR,:NET_NUM)", {{"YEAR", 2026}, {"NET_NUM", all}});
    // 53 rows: the year's first days, Thursday to Sunday, make a partial row holding 1 + 2 = 3,
    // and each later row starts on a Monday.
    ASSERT_EQ(weeks.size(), 53u);
    EXPECT_EQ(weeks[0].first.toDate(), QDate(2026, 1, 1));
    EXPECT_EQ(weeks[0].second, 3);
    EXPECT_EQ(weeks[1].first.toDate(), QDate(2026, 1, 5));
    EXPECT_EQ(weeks[1].second, 4);
    EXPECT_EQ(weeks[49].first.toDate(), QDate(2026, 12, 7));
    // Row 49 holds that week's Monday 16 and Sunday 32, 48; the last row, from the year's last
    // Monday, holds 64.
    EXPECT_EQ(weeks[49].second, 48);
    EXPECT_EQ(weeks[52].first.toDate(), QDate(2026, 12, 28));
    EXPECT_EQ(weeks[52].second, 64);
    // 127 is 1 + 2 + … + 64; the 128 and 256 of other years stay out.
    EXPECT_EQ(sum(weeks), 127);

    auto days = report("SELECT * FROM SPC_REPORT_YEAR_DAY(:YEAR,:NET_NUM)", {{"YEAR", 2026}, {"NET_NUM", all}});
    ASSERT_EQ(days.size(), 365u);
    EXPECT_EQ(days[0].second, 1);
    EXPECT_EQ(days[364].first.toDate(), QDate(2026, 12, 31));
    EXPECT_EQ(days[364].second, 64);
    auto leap = report("SELECT * FROM SPC_REPORT_YEAR_DAY(:YEAR,:NET_NUM)", {{"YEAR", 2024}, {"NET_NUM", 1}});
    ASSERT_EQ(leap.size(), 366u);
    // Index 59 is the 60th day, 31 + 29: the leap day, which holds 256.
    EXPECT_EQ(leap[59].second, 256);

    auto february = report("SELECT * FROM SPC_REPORT_MONTH_DAY(:YEAR,:MONTH,:NET_NUM)",
                           {{"YEAR", 2024}, {"MONTH", 2}, {"NET_NUM", all}});
    // 29 rows for a leap February; index 28 is its last day.
    ASSERT_EQ(february.size(), 29u);
    EXPECT_EQ(february[28].second, 256);
    EXPECT_EQ(report("SELECT * FROM SPC_REPORT_MONTH_DAY(:YEAR,:MONTH,:NET_NUM)",
                     {{"YEAR", 2026}, {"MONTH", 1}, {"NET_NUM", all}}).size(), 31u);

    // A Sunday and a Monday of one week give the same seven rows, Monday first, so weeks run
    // Monday to Sunday.
    for (const QDate& chosen : {QDate(2026, 12, 13), QDate(2026, 12, 7)}) {  // a Sunday and a Monday
        auto week = report("SELECT * FROM SPC_REPORT_WEEK_DAY(:REP_DATE,:NET_NUM)", {{"REP_DATE", chosen}, {"NET_NUM", all}});
        ASSERT_EQ(week.size(), 7u);
        EXPECT_EQ(week[0].first.toDate(), QDate(2026, 12, 7));
        EXPECT_EQ(week[0].second, 16);
        EXPECT_EQ(week[6].first.toDate(), QDate(2026, 12, 13));
        EXPECT_EQ(week[6].second, 32);
    }

    const QString dayKinds[3] = {"SPC_REPORT_DAY_HOUR", "SPC_REPORT_DAY_30MIN", "SPC_REPORT_DAY_10MIN"};
    const size_t rowsPerDay[3] = {24, 48, 144};
    // The row holding 08:10: hour 8 of 24, half hour 16 of 48 (08:00), and 8 × 6 + 1 = 49 of 144
    // ten-minute spans.
    const size_t rowOf0810[3] = {8, 16, 49};
    for (int k = 0; k < 3; ++k) {
        const QString sql = "SELECT * FROM " + dayKinds[k] + "(:REP_DATE,:START_TIME,:END_TIME,:NET_NUM)";
        auto rows = report(sql, {{"REP_DATE", QDate(2026, 12, 31)}, {"START_TIME", QTime(0, 0)},
                                 {"END_TIME", QTime(23, 50)}, {"NET_NUM", all}});
        ASSERT_EQ(rows.size(), rowsPerDay[k]) << k;
        EXPECT_EQ(rows.front().first.toTime(), QTime(0, 0));
        EXPECT_EQ(rows[rowOf0810[k]].second, 64) << k;
        EXPECT_EQ(sum(rows), 64);
        EXPECT_EQ(sum(report(sql, {{"REP_DATE", QDate(2026, 12, 31)}, {"START_TIME", QTime(0, 0)},
                                   {"END_TIME", QTime(23, 50)}, {"NET_NUM", 2}})), 0);
        // A start after the end gives no rows at all.
        EXPECT_TRUE(report(sql, {{"REP_DATE", QDate(2026, 12, 31)}, {"START_TIME", QTime(9, 0)},
                                 {"END_TIME", QTime(8, 0)}, {"NET_NUM", all}}).empty());
    }
    // Partial hours count only their spans inside the chosen times; the end is the end of the last span.
    auto partial = report("SELECT * FROM SPC_REPORT_DAY_HOUR(:REP_DATE,:START_TIME,:END_TIME,:NET_NUM)",
                          {{"REP_DATE", QDate(2026, 12, 31)}, {"START_TIME", QTime(8, 20)},
                           {"END_TIME", QTime(9, 10)}, {"NET_NUM", all}});
    // 08:20 to 09:10 gives the hours of 08:00 and 09:00; the span of the 08:10 record ends at
    // 08:20, where the stretch starts, so the sum is 0.
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0].first.toTime(), QTime(8, 0));
    EXPECT_EQ(sum(partial), 0);
    const struct {
        QTime start, end;
        size_t rows;
        qint64 passes;
    } spans[] = {
        {QTime(8, 10), QTime(8, 20), 1, 64},  // the one span 08:10 to 08:20
        {QTime(8, 10), QTime(8, 10), 0, 0},   // an empty stretch
        {QTime(8, 0), QTime(8, 10), 1, 0},    // ends where the span of 08:10 begins
        {QTime(8, 0), QTime(8, 13), 2, 64},   // an end inside a span takes that span
        {QTime(23, 40), QTime(23, 50), 2, 0}, // the 23:50 cap takes the day's last span
    };
    // Each stretch is asked for device 1 alone, on the day of the 64.
    for (const auto& c : spans) {
        auto rows = report("SELECT * FROM SPC_REPORT_DAY_10MIN(:REP_DATE,:START_TIME,:END_TIME,:NET_NUM)",
                           {{"REP_DATE", QDate(2026, 12, 31)}, {"START_TIME", c.start},
                            {"END_TIME", c.end}, {"NET_NUM", 1}});
        EXPECT_EQ(rows.size(), c.rows) << c.start.toString().toStdString() << "-" << c.end.toString().toStdString();
        EXPECT_EQ(sum(rows), c.passes) << c.start.toString().toStdString() << "-" << c.end.toString().toStdString();
    }
}

// A record belongs to the device it was counted for, through any renumbering;
// a device with records cannot be deleted, not even by going round the procedure.
TEST_P(DatabaseContract, RenumberingCarriesTheRecords)
{
    // Device 5's 7 + 11 = 18 should follow it through renumbering; device 6's 100 stay with device
    // 6.
    record(5, QDate(2026, 12, 7), QTime(10, 0), 7);    // a Monday
    record(5, QDate(2026, 12, 9), QTime(17, 10), 11);
    record(6, QDate(2026, 12, 9), QTime(17, 10), 100);  // another device's
    // The DEVICE_ID stays put while the number changes, so it names device 5 through all that
    // follows.
    const qint64 id = deviceIdOf(5);
    EXPECT_EQ(updateDevice(1, "Вход", 6, 1, 1, id), 2);  // another device has 6
    // Renumbered 5 to 7, then 7 to 8.
    EXPECT_EQ(updateDevice(1, "Вход", 7, 1, 1, id), 0);
    EXPECT_EQ(updateDevice(1, "Вход", 8, 1, 1, id), 0);
    // A new device takes 5, so with(5) below must not find the old records.
    EXPECT_EQ(updateDevice(0, "Новый", 5, 1, 1), 0);  // the old number for a new device
    const QVariant all;
    const struct {
        const char* sql;
        QVariantMap params;
    } kinds[] = {
        {"SELECT * FROM SPC_REPORT_YEAR_WEEK(:YEAR,:NET_NUM)", {{"YEAR", 2026}}},
        {"SELECT * FROM SPC_REPORT_MONTH_DAY(:YEAR,:MONTH,:NET_NUM)", {{"YEAR", 2026}, {"MONTH", 12}}},
        {"SELECT * FROM SPC_REPORT_WEEK_DAY(:REP_DATE,:NET_NUM)", {{"REP_DATE", QDate(2026, 12, 9)}}},
    };
    for (const auto& k : kinds) {
        auto with = [&](const QVariant& net) {
            QVariantMap p = k.params;
            p["NET_NUM"] = net;
            return sum(report(k.sql, p));
        };
        // 18 go with 8, none with 5 or 7, and 118 = 18 + 100 with all devices.
        EXPECT_EQ(with(8), 18) << k.sql;
        EXPECT_EQ(with(5), 0) << k.sql;
        EXPECT_EQ(with(7), 0) << k.sql;
        EXPECT_EQ(with(all), 118) << k.sql;
    }
    // On the 9th, device 8 holds only the 11.
    EXPECT_EQ(sum(report("SELECT * FROM SPC_REPORT_DAY_10MIN(:REP_DATE,:START_TIME,:END_TIME,:NET_NUM)",
                         {{"REP_DATE", QDate(2026, 12, 9)}, {"START_TIME", QTime(0, 0)},
                          {"END_TIME", QTime(23, 50)}, {"NET_NUM", 8}})),
              11);

    // The procedure refuses with 1, and a direct DELETE throws as well, so the database holds the
    // rule; the device keeps its DEVICE_ID.
    StoredProc del(connection, workTrans);
    del.SetProcName("SPC_DELETE_DEVICE");
    del.SetParam("I_NET_NUM", 8);
    del.ExecProc();
    EXPECT_EQ(del.ParamByName("R_RESULT").AsInteger(), 1);
    EXPECT_THROW(ExecuteScript(connection, "DELETE FROM DEVICES WHERE NET_NUM = 8"), Error);
    EXPECT_EQ(deviceIdOf(8), id);
}

// The day totals stay the sum of the records through random uploads,
// deletions and renumberings, and the deletion of every record.
TEST_P(DatabaseContract, DayTotalsStayTheSumOfTheRecords)
{
    using Sums = std::map<std::pair<int, QDate>, std::pair<qint64, qint64>>;
    // Maps number and day to the in and out sums, from a query whose four columns are number, day,
    // in and out.
    auto sums = [&](const QString& sql) {
        Query q(connection, readTrans);
        q.SetSQL(sql);
        readTrans.StartTransaction();
        q.Open();
        readTrans.Commit();
        Sums out;
        for (int r = 0; r < q.RecordCount(); ++r)
            out[{int(q.FieldAt(r, 0).AsInteger()), q.FieldAt(r, 1).value().toDate()}] = {q.FieldAt(r, 2).AsInteger(),
                                                                                       q.FieldAt(r, 3).AsInteger()};
        return out;
    };
    // COUNTERS grouped by number and day must equal DAY_TOTALS, whose rows with both sums 0 are
    // left out.
    auto consistent = [&] {
        return sums("SELECT NET_NUM, REC_DATE, SUM(INCOUNTER), SUM(OUTCOUNTER) FROM COUNTERS GROUP BY 1, 2")
               == sums("SELECT NET_NUM, REC_DATE, INCOUNTER, OUTCOUNTER FROM DAY_TOTALS "
                       "WHERE INCOUNTER <> 0 OR OUTCOUNTER <> 0");
    };
    // A fixed seed makes every run take the same 300 steps, so a failure repeats.
    std::mt19937 random(20261212);
    std::vector<int> numbers = {1, 2, 3, 4, 5};
    for (int step = 0; step < 300; ++step) {
        const int net = numbers[random() % numbers.size()];
        const QDate day = QDate(2026, 12, 1).addDays(int(random() % 4));
        // Kinds 0 to 6 write a record, 7 and 8 delete part of a day, 9 renumbers: about 70, 20 and
        // 10 steps in 100.
        const int kind = int(random() % 10);
        if (kind < 7) {
            // random % 144 × 600 seconds picks a ten-minute start: 51 gives 30600 seconds, 08:30.
            record(net, day, QTime(0, 0).addSecs(int(random() % 144) * 600), int(random() % 20), int(random() % 4));
        } else if (kind < 9) {
            // Deletes the records before hour H of that day; with H 0 nothing goes, as no time is
            // before 00:00.
            ExecuteScript(connection, QString("DELETE FROM COUNTERS WHERE NET_NUM = %1 AND REC_DATE = '%2' AND "
                                              "REC_TIME < '%3:00'")
                                          .arg(net)
                                          .arg(day.toString("yyyy-MM-dd"))
                                          .arg(random() % 24));
        } else {
            // The lowest number from 6 up that is not in use: with {1, 2, 6, 4, 5} it is 7.
            int renumbered = 6;
            while (std::count(numbers.begin(), numbers.end(), renumbered)) ++renumbered;
            const qint64 id = deviceIdOf(net);
            // continue also skips this step's periodic check.
            if (id < 0) continue;  // no record made it yet
            ASSERT_EQ(updateDevice(1, "Прибор", renumbered, 1, 1, id), 0);
            *std::find(numbers.begin(), numbers.end(), net) = renumbered;
        }
        // Checked at steps 49, 99, … 299, then after the loop and after every record is deleted.
        if (step % 50 == 49) {
            ASSERT_TRUE(consistent()) << "after step " << step;
        }
    }
    EXPECT_TRUE(consistent());
    ExecuteScript(connection, "DELETE FROM COUNTERS");
    EXPECT_TRUE(consistent());
}

TEST_P(DatabaseContract, LayerErrorsAndParameters)
{
    Query q(connection, readTrans);
    q.SetSQL("SELECT * FROM NO_SUCH_TABLE");
    readTrans.StartTransaction();
    try {
        q.Open();
        ADD_FAILURE() << "a missing table must fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Database);
        EXPECT_TRUE(e.text().contains("NO_SUCH_TABLE")) << e.text().toStdString();
        // shown() holds the words a person reads, here the general ones for Other, while text()
        // keeps the engine's message with the table's name.
        EXPECT_EQ(e.shown(), TroubleWords(DatabaseTrouble::Other));
    }
    readTrans.Commit();
    // A name the statement has no parameter for throws.
    EXPECT_THROW(q.SetParam("NOTHING", 1), Error);
    EXPECT_THROW(q.Open(), Error);  // no active transaction

    // A name too long for its column is an error, not a silent cut.
    EXPECT_THROW(updateDevice(0, QString(101, QChar(0x0416)), 1, 1, 1), Error);

    if (GetParam() == DbMode::Server) {  // the server's own words reach the user
        Connection denied;
        denied.DatabaseName = db_->name();
        // The password with "wrong" in front can never match the real one.
        denied.Params = {"user_name=SYSDBA", "password=wrong" + db_->password(), "lc_ctype=WIN1251"};
        try {
            denied.Open();
            ADD_FAILURE() << "a wrong password must be refused";
        } catch (const Error& e) {
            EXPECT_TRUE(e.text().contains("password")) << e.text().toStdString();
            EXPECT_EQ(e.shown(), TroubleWords(DatabaseTrouble::Login));
        }
    }
    // A person reads words of our own for each failure to connect; the
    // engine's text stays the error's text, for the log.
    QTcpServer probe;  // a port where no server listens
    // listen() without a port picks a free one; closing it leaves a port where nothing listens,
    // named in the host/port:path form.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QString deadPort = QString("127.0.0.1/%1:/nowhere/Talvik.gdb").arg(probe.serverPort());
    probe.close();
    const struct {
        QString database;
        DatabaseTrouble trouble;
    } failures[] = {
        {db_->name() + ".missing", DatabaseTrouble::DatabaseFile},
        {deadPort, DatabaseTrouble::Unreachable},
    };
    for (const auto& f : failures) {
        Connection wrong;
        wrong.DatabaseName = f.database;
        // connect_timeout bounds the wait at the dead port.
        wrong.Params = {"user_name=SYSDBA", "password=" + db_->password(), "lc_ctype=WIN1251", "connect_timeout=5"};
        try {
            wrong.Open();
            ADD_FAILURE() << f.database.toStdString() << " must not open";
        } catch (const Error& e) {
            EXPECT_EQ(e.shown(), TroubleWords(f.trouble)) << e.text().toStdString();
            EXPECT_FALSE(e.text().isEmpty());
            // No Latin letter may reach the person, so none of the engine's English shows in
            // shown().
            EXPECT_FALSE(e.shown().contains(QRegularExpression("[A-Za-z]"))) << e.shown().toStdString();
        }
        EXPECT_FALSE(wrong.Connected());
    }
    // Once the connection is closed, its transactions cannot start.
    connection.Close();
    EXPECT_FALSE(connection.Connected());
    EXPECT_THROW(readTrans.StartTransaction(), Error);
}

// Each TEST_P runs twice, embedded and on a server, named by dbModeName; the server runs skip in
// SetUp when none is configured.
INSTANTIATE_TEST_SUITE_P(Firebird, DatabaseContract, testing::Values(DbMode::Embedded, DbMode::Server), dbModeName);

// Names are taken in upper case and a repeated one is listed each time it appears, each becoming
// '?'; quoted text and comments keep their colons.
TEST(NamedParams, QuotesAndCommentsAreLeftAlone)
{
    const auto [sql, names] = parseNamedParams(
        "SELECT ':NOT', \"A:B\" FROM T -- :NOPE\n WHERE X = :year AND Y = :NET_NUM /* :no */ AND Z = :YEAR");
    EXPECT_EQ(names, (QStringList{"YEAR", "NET_NUM", "YEAR"}));
    EXPECT_EQ(sql, "SELECT ':NOT', \"A:B\" FROM T -- :NOPE\n WHERE X = ? AND Y = ? /* :no */ AND Z = ?");
}

// Parameters and scripts are read by one tokenizer: quoted text and comments
// hide what looks like a parameter or a terminator inside them.
TEST(SqlText, ParametersAreFoundOutsideQuotesAndComments)
{
    struct Case {
        const char* sql;
        const char* replaced;
        QStringList names;
    };
    // Doubled quotes stay inside their string; a name takes letters, digits, _ and $ and ends at
    // '+'; a comment or quote left open hides the rest; a colon after a word or before a space
    // starts no parameter.
    const Case cases[] = {
        {"SELECT 'it''s :X' FROM T WHERE A = :a", "SELECT 'it''s :X' FROM T WHERE A = ?", {"A"}},
        {"SELECT \"A\"\":B\" FROM T WHERE C = :C", "SELECT \"A\"\":B\" FROM T WHERE C = ?", {"C"}},
        {"SELECT 1 -- :X\nFROM T WHERE Y = :Y", "SELECT 1 -- :X\nFROM T WHERE Y = ?", {"Y"}},
        {"SELECT /* :X */ :Y, :_z FROM T", "SELECT /* :X */ ?, ? FROM T", {"Y", "_Z"}},
        {"SELECT TIME '10:30' FROM T WHERE N = :N1_$b+1", "SELECT TIME '10:30' FROM T WHERE N = ?+1", {"N1_$B"}},
        {"SELECT 1 FROM T /* :OPEN", "SELECT 1 FROM T /* :OPEN", {}},
        {"SELECT 'open :X", "SELECT 'open :X", {}},
        {"SELECT a:1, : B", "SELECT a:1, : B", {}},
    };
    for (const Case& c : cases) {
        const auto [sql, names] = parseNamedParams(QString::fromUtf8(c.sql));
        EXPECT_EQ(sql, QString::fromUtf8(c.replaced)) << c.sql;
        EXPECT_EQ(names, c.names) << c.sql;
    }
}

TEST(SqlText, ScriptsSplitAtTheirTerminatorOutsideQuotesAndComments)
{
    struct Case {
        const char* script;
        QStringList statements;
    };
    // SET TERM lines change the terminator and vanish; COMMIT and SET SQL DIALECT are dropped; a
    // last statement without terminator is kept; an open quote keeps the rest as one statement;
    // pieces of only comment or blanks give nothing; with $ as terminator, "SELECT :A$" ends at
    // the $.
    const Case cases[] = {
        {"INSERT INTO T VALUES ('a;b', 'it''s; ok'); -- c; d\nSELECT 2 FROM T /* ; */;",
         {"INSERT INTO T VALUES ('a;b', 'it''s; ok')", "SELECT 2 FROM T"}},
        {"SET TERM ^ ;\nCREATE PROCEDURE P (N INTEGER) AS BEGIN SELECT 1 FROM T WHERE A = :N INTO :R; END^\n"
         "SET TERM ; ^\nSELECT \"X;Y\" FROM RDB$DATABASE;",
         {"CREATE PROCEDURE P (N INTEGER) AS BEGIN SELECT 1 FROM T WHERE A = :N INTO :R; END",
          "SELECT \"X;Y\" FROM RDB$DATABASE"}},
        {"set term !! ;\nSELECT '!!' FROM T!! SELECT 1 FROM T /* !! */ !!", {"SELECT '!!' FROM T", "SELECT 1 FROM T"}},
        {"SET TERM $ ;\nSELECT :A$", {"SELECT :A"}},
        {"COMMIT; SET SQL DIALECT 3; SELECT 1 FROM T", {"SELECT 1 FROM T"}},
        {"SELECT 'open; FROM T", {"SELECT 'open; FROM T"}},
        {"SELECT 1 FROM T; /* open; SELECT 2 FROM T;", {"SELECT 1 FROM T"}},
        {"-- only a comment;\n  ;  ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitScript(QString::fromUtf8(c.script)), c.statements) << c.script;
}

TEST(DatabaseNames, LocalFilesAndServersAreToldApart)
{
    const std::pair<const char*, bool> cases[] = {
        {"/var/lib/talvik/Talvik.gdb", true},
        {"DataBase/Talvik.gdb", true},
        {"./Talvik.gdb", true},
        {"C:\\Talvik\\Talvik.gdb", true},
        {"Talvik.gdb", true},
        {"localhost:/var/lib/talvik/Talvik.gdb", false},
        {"127.0.0.1/13057:/srv/db/Talvik.gdb", false},
        {"dbserver/gds_db:/srv/Talvik.gdb", false},
        {"dbserver:C:\\Talvik\\Talvik.gdb", false},
        {"inet://dbserver:3050//srv/Talvik.gdb", false},
        {"my-host.example.org:/srv/Talvik.gdb", false},
    };
    for (const auto& [name, local] : cases) EXPECT_EQ(talvik::IsLocalDatabaseName(name), local) << name;
}

// talvik-dbinit speaks the user's language, Russian under a Russian locale and
// English under any other, with the same exit codes.
TEST(DatabaseInit, SpeaksTheUsersLanguage)
{
    // Each row: arguments, exit code, and the line in English and in Russian; an unknown option
    // exits 1, a bad timeout and no arguments exit 2.
    ExpectAnswersInEitherLanguage(TALVIK_DBINIT_PROGRAM, {
        {{"--no-such", "x.gdb"}, 1, "talvik-dbinit: unknown option --no-such", "talvik-dbinit: неизвестный параметр --no-such"},
        {{"--restore", "x.fbk", "--timeout", "soon", "x.gdb"}, 2, "--timeout needs a number of seconds",
         "для --timeout нужно число секунд"},
        {{}, 2, "Usage: talvik-dbinit [--upgrade] PATH", "Использование: talvik-dbinit [--upgrade] ПУТЬ"},
    });
}

// talvik-dbinit as the operator runs it: what it makes can be connected to,
// and what it fails to make leaves neither a database nor a folder behind.
TEST(DatabaseInit, MakesAConnectableDatabaseOrLeavesNothing)
{
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFile::Permissions(0x7777));  // a server's own user writes here
    const QString server = qEnvironmentVariable("TALVIK_TEST_FB_SERVER");
    const QString passwordFile = qEnvironmentVariable("TALVIK_TEST_FB_PASSWORD_FILE");
    // The tool runs in dir, so anything it made under a relative name would appear there, as the
    // final listing checks; only server names get the password file.
    auto dbinit = [&](const QString& name) {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        QStringList args{name};
        if (!IsLocalDatabaseName(name)) args << "--password-file" << passwordFile;
        p.start(TALVIK_DBINIT_PROGRAM, args);
        p.waitForFinished(60000);
        return p.exitCode();
    };
    // Local files use "masterkey" and server names the first line of the password file; a failure
    // is reported with the engine's text and gives false.
    auto connectable = [&](const QString& name) {
        QString password = "masterkey";
        QFile f(passwordFile);
        if (!IsLocalDatabaseName(name) && f.open(QIODevice::ReadOnly))
            password = QString::fromUtf8(f.readLine()).trimmed();
        Connection c;
        c.DatabaseName = name;
        c.Params = {"user_name=SYSDBA", "password=" + password, "lc_ctype=WIN1251"};
        try {
            c.Open();
            Transaction t(c);
            t.Params = kRead;
            t.StartTransaction();
            Query q(c, t);
            q.SetSQL("SELECT COUNT(*) FROM DEVICES");
            q.Open();
            return true;
        } catch (const Error& e) {
            ADD_FAILURE() << name.toStdString() << ": " << e.text().toStdString();
            return false;
        }
    };

    // Two folders that do not exist yet.
    const QString fresh = dir.path() + "/new/folders/Talvik.gdb";
    EXPECT_EQ(dbinit(fresh), 0);
    EXPECT_TRUE(connectable(fresh));
    const QFileInfo before(fresh);
    EXPECT_NE(dbinit(fresh), 0);  // an existing database is never touched
    EXPECT_EQ(QFileInfo(fresh).lastModified(), before.lastModified());

    // A path ending in a slash is refused before "other" or "place" is made.
    EXPECT_NE(dbinit(dir.path() + "/other/place/"), 0);  // a folder is no database
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/other"));

    // A new file keeps to the umask (the engine alone makes it 0660 whatever it is).
    auto mode = [](const QString& path) {
        // The permission bits from stat(), or 0 when the file is missing.
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    QTemporaryDir masked;
    // The tool runs under umask 077, then 027, and must give 0600 and 0640; the test's own umask
    // is put back afterwards.
    const mode_t umaskBefore = ::umask(077);
    const QString own = masked.path() + "/Own.gdb";
    EXPECT_EQ(dbinit(own), 0);
    ::umask(027);
    const QString group = masked.path() + "/Group.gdb";
    EXPECT_EQ(dbinit(group), 0);
    ::umask(umaskBefore);
    EXPECT_EQ(mode(own), 0600u);
    EXPECT_EQ(mode(group), 0640u);
    EXPECT_TRUE(connectable(own));

    // Where this machine has no security database for the users, the viewer's
    // user on a local file is refused with what to do instead.
    if (!QFileInfo::exists("/var/lib/firebird/3.0/system/security3.fdb")) {
        QFile viewerPassword(masked.path() + "/viewer.password");
        ASSERT_TRUE(viewerPassword.open(QIODevice::WriteOnly));
        viewerPassword.write("read\n");
        viewerPassword.close();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(TALVIK_DBINIT_PROGRAM, {"--viewer-user", "VIEWER1", "--viewer-password-file", viewerPassword.fileName(), own});
        p.waitForFinished(60000);
        // Output and errors are merged, so the advice is found wherever the tool writes it.
        const QString out = QString::fromUtf8(p.readAll());
        EXPECT_NE(p.exitCode(), 0);
        EXPECT_TRUE(out.contains(said("make the viewer's user on the database's server",
                                      "создайте пользователя просмотрщика на сервере базы")))
            << out.toStdString();
    }

    if (server.isEmpty()) GTEST_SKIP() << "no Firebird server configured";
    // The server writes to this folder, so the new file appears in dir.
    const QString onServer = server + ":" + dir.path() + "/Server.gdb";
    EXPECT_EQ(dbinit(onServer), 0);
    EXPECT_TRUE(connectable(onServer));
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/Server.gdb"));
    EXPECT_NE(dbinit(server + ":" + dir.path() + "/missing/Server.gdb"), 0);
    // Nothing named after the server's address was made where the tool ran.
    QStringList made = QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    // Sorted, the listing must be just "new" from the first database and Server.gdb; Own.gdb and
    // Group.gdb are in masked.
    made.sort();
    EXPECT_EQ(made, (QStringList{"Server.gdb", "new"}));
}

// A database of the earlier schema: records of a number no device holds,
// no reference from COUNTERS to DEVICES, no day totals, a day report that
// took the span starting at its end. talvik-dbinit --upgrade keeps every
// record and brings it up to date, and a second run changes nothing more.
TEST(DatabaseInit, UpgradeKeepsEveryRecord)
{
    DbFixture db(DbMode::Embedded);
    Connection c;
    db.connect(c);
    // The current text of SPC_REPORT_SPANS, taken from the schema script.
    const QString spans = SplitScript(QString::fromUtf8(kStationSchemaSql)).filter("PROCEDURE SPC_REPORT_SPANS").first();
    // The earlier schema: COUNTERS loses its reference, and device 1 gets a record while number 4
    // gets two with no device.
    ExecuteScript(c, "ALTER TABLE COUNTERS DROP CONSTRAINT FK_COUNTERS_DEVICE;\n"
                     "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Вход', 1, 1);\n"
                     "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-07', '10:00', 3, 0);\n"
                     "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (4, '2026-12-07', '10:00', 5, 0);\n"
                     "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (4, '2026-12-08', '10:10', 6, 0);\n");
    // Without "- 1" after I_END, the spans take the one that starts at the end.
    ExecuteStatements(c, {QString(spans).replace("CREATE PROCEDURE", "ALTER PROCEDURE")
                              .replace("TO I_END) - 1;", "TO I_END);")},
                      true);
    const QString sumDays = SplitScript(QString::fromUtf8(kStationSchemaSql)).filter("PROCEDURE SPC_SUM_DAYS").first();
    // SPC_SUM_DAYS reads COUNTERS again and loses the plan that names DAY_TOTALS, so the table can
    // be dropped next.
    ExecuteStatements(c, {QString(sumDays).replace("CREATE PROCEDURE", "ALTER PROCEDURE")
                              .replace("FROM DAY_TOTALS", "FROM COUNTERS")
                              .replace("PLAN (DAY_TOTALS INDEX (PK_DAY_TOTALS))", "")},
                      true);
    // The trigger goes before the table it reads.
    ExecuteScript(c, "DROP TRIGGER COUNTERS_DAY_TOTALS;\nDROP TABLE DAY_TOTALS;\n");
    c.Close();
    auto dbinit = [&] {
        QProcess p;
        p.start(TALVIK_DBINIT_PROGRAM, {"--upgrade", db.name()});
        p.waitForFinished(60000);
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAll()));
    };
    // The first run makes the missing device and keeps the day totals; the second finds the tables
    // current.
    for (int run = 0; run < 2; ++run) {
        const auto [code, out] = dbinit();
        EXPECT_EQ(code, 0) << out.toStdString();
        EXPECT_TRUE(out.contains(run == 0 ? "1 inactive devices made" : "had the current tables")) << out.toStdString();
        if (run == 0) {
            EXPECT_TRUE(out.contains("day totals kept")) << out.toStdString();
        }
    }
    db.connect(c);
    Transaction t(c);
    t.Params = {"read", "nowait", "rec_version", "read_committed"};
    t.StartTransaction();
    Query q(c, t);
    // Device 4 now exists as "Прибор 4", inactive, with 5 + 6 = 11; device 1 keeps its 3.
    q.SetSQL("SELECT D.NAME, D.DEV_ACTIVE, SUM(C.INCOUNTER) FROM COUNTERS C JOIN DEVICES D ON D.NET_NUM = C.NET_NUM "
             "GROUP BY 1, 2 ORDER BY 1");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2);
    EXPECT_EQ(q.FieldAt(0, 0).AsString(), "Вход");
    EXPECT_EQ(q.FieldAt(0, 2).AsInteger(), 3);
    EXPECT_EQ(q.FieldAt(1, 0).AsString(), "Прибор 4");
    EXPECT_EQ(q.FieldAt(1, 1).AsInteger(), 0);
    EXPECT_EQ(q.FieldAt(1, 2).AsInteger(), 11);
    Query day(c, t);
    day.SetSQL("SELECT SUM(R_COUNTER) FROM SPC_REPORT_DAY_10MIN('2026-12-08', '10:00', '10:10', NULL)");
    day.Open();
    EXPECT_EQ(day.FieldAt(0, 0).AsInteger(), 0);  // the span of 10:10 is after the end
    Query week(c, t);
    week.SetSQL("SELECT SUM(R_COUNTER) FROM SPC_REPORT_WEEK_DAY('2026-12-08', 4)");
    week.Open();
    // The 11 come from the rebuilt DAY_TOTALS, which SPC_SUM_DAYS reads once more.
    EXPECT_EQ(week.FieldAt(0, 0).AsInteger(), 11);  // from the day totals
    t.Commit();
    // The reference from COUNTERS is back, so device 4 with records cannot be deleted.
    EXPECT_THROW(ExecuteScript(c, "DELETE FROM DEVICES WHERE NET_NUM = 4"), Error);
}

// The viewer's read-only account, made by talvik-dbinit on the tests' server:
// it builds every report kind and can change nothing, by any route.
TEST(DatabaseInit, TheViewerUserReadsEveryReportAndChangesNothing)
{
    const QString server = qEnvironmentVariable("TALVIK_TEST_FB_SERVER");
    const QString passwordFile = qEnvironmentVariable("TALVIK_TEST_FB_PASSWORD_FILE");
    if (server.isEmpty()) GTEST_SKIP() << "no Firebird server configured";
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFile::Permissions(0x7777));  // a server's own user writes here
    QFile viewerPassword(dir.path() + "/viewer.password");
    ASSERT_TRUE(viewerPassword.open(QIODevice::WriteOnly));
    // The password holds an apostrophe, and the viewer connects with it below, quote and all.
    viewerPassword.write("it's read-only\n");
    viewerPassword.close();
    const QString name = server + ":" + dir.path() + "/Site.gdb";
    auto dbinit = [&](const QStringList& extra) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(TALVIK_DBINIT_PROGRAM, QStringList{name, "--password-file", passwordFile} + extra);
        p.waitForFinished(60000);
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAll()));
    };
    const QStringList viewer{"--viewer-user", "VIEWER1", "--viewer-password-file", viewerPassword.fileName()};
    auto made = dbinit(viewer);  // a new database, then the user
    ASSERT_EQ(made.first, 0) << made.second.toStdString();
    EXPECT_TRUE(made.second.contains(said("created ", "создана база "))) << made.second.toStdString();
    // A second run on the existing database gives the user a role too.
    made = dbinit(viewer + QStringList{"--viewer-role", "TALVIK_VIEWER"});  // an existing one: the user renewed
    ASSERT_EQ(made.first, 0) << made.second.toStdString();
    EXPECT_TRUE(made.second.contains(said(" exists", " уже существует"))) << made.second.toStdString();
    // A user's name holding a quote and a semicolon is refused with a nonzero exit.
    EXPECT_NE(dbinit({"--viewer-user", "X'; DROP", "--viewer-password-file", viewerPassword.fileName()}).first, 0);

    QString sysdba;
    QFile f(passwordFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    sysdba = QString::fromUtf8(f.readLine()).trimmed();
    Connection admin;
    admin.DatabaseName = name;
    admin.Params = {"user_name=SYSDBA", "password=" + sysdba, "lc_ctype=WIN1251"};
    admin.Open();
    // One row in each table the viewer reads.
    ExecuteScript(admin, "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Вход', 1, 1);\n"
                         "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-07', '09:00', 16, 0);\n"
                         "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE) VALUES (1, '2026-12-07 08:00', 1, 0);\n"
                         "INSERT INTO OPENING_HOURS (WEEKDAY, OPEN_TIME, CLOSE_TIME) VALUES (1, '09:00', '21:00');\n"
                         "INSERT INTO OPENING_EXCEPTIONS (EX_DATE, NOTE) VALUES ('2026-12-08', 'x');\n");
    // Once without a role and once with TALVIK_VIEWER.
    for (const QString& role : {QString(), QString("TALVIK_VIEWER")}) {
        Connection c;
        c.DatabaseName = name;
        c.Params = {"user_name=VIEWER1", "password=it's read-only", "lc_ctype=WIN1251"};
        if (!role.isEmpty()) c.Params << "sql_role_name=" + role;
        c.Open();
        Transaction t(c);
        t.Params = kRead;
        for (int kind = 0; kind < kReportKinds; ++kind) {
            Query q(c, t);
            q.SetSQL(ReportQueryText(ReportKind(kind)));
            // One parameter set serves every kind: the records' day, a whole day's times, all
            // devices.
            RunReportQuery(q, t, ReportKind(kind), {QDate(2026, 12, 7), QTime(0, 0), QTime(23, 59), QVariant()});
            EXPECT_GT(q.RecordCount(), 0) << kind;
        }
        EXPECT_EQ(LoadOpeningHours(c).exceptions.size(), 1u);
        Transaction w(c);
        w.Params = {"write", "nowait", "rec_version", "read_committed"};
        for (const char* change :
             {"INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-08', '09:00', 1, 0)", "UPDATE COUNTERS SET INCOUNTER = 0",
              "DELETE FROM COUNTERS", "DELETE FROM DEVICES", "UPDATE DEVICES SET NAME = 'x'", "DELETE FROM DAY_TOTALS",
              "DELETE FROM LINK_EVENTS", "EXECUTE PROCEDURE SPC_UPDATE_COUNTERS(1, '2026-12-07', '09:00', 99, 0)",
              "EXECUTE PROCEDURE SPC_UPDATE_DEVICES(2, NULL, 1, 1, 1, NULL)", "DROP TABLE LINK_EVENTS",
              "CREATE TABLE T (A INTEGER)", "ALTER TABLE COUNTERS ADD X INTEGER", "DELETE FROM OPENING_HOURS",
              "INSERT INTO OPENING_EXCEPTIONS (EX_DATE) VALUES ('2026-12-31')"}) {
            // Each change must throw; a failed statement can leave w active, so it is rolled back
            // before the next one.
            EXPECT_THROW(ExecuteImmediate(w, change), Error) << change << " " << role.toStdString();
            if (w.Active()) w.Rollback();
        }
    }
    // A viewer's user made before the hours (no right to read them) still
    // gets its reports, without the marks; only the open hours' report fails.
    ExecuteScript(admin, "REVOKE SELECT ON OPENING_EXCEPTIONS FROM VIEWER1;\n");
    {
        Connection c;
        c.DatabaseName = name;
        c.Params = {"user_name=VIEWER1", "password=it's read-only", "lc_ctype=WIN1251"};
        c.Open();
        Transaction r(c);
        r.Params = kRead;
        // A month of 31 rows with no marks, as the exceptions can no longer be read.
        const SlotRows rows = ReadSlotRows(c, r, ReportKind::MonthDays, {QDate(2026, 12, 7), {}, {}, {}});
        EXPECT_EQ(rows.rows.size(), 31u);
        EXPECT_TRUE(rows.marks.empty());
        EXPECT_THROW(ReadSlotRows(c, r, ReportKind::MonthDays, {QDate(2026, 12, 7), {}, {}, {}}, HoursView::OpenOnly), Error);
    }
    // Nothing the viewer tried went through.
    Transaction t(admin);
    t.Params = kRead;
    t.StartTransaction();
    Query q(admin, t);
    q.SetSQL("SELECT SUM(INCOUNTER) FROM COUNTERS");
    q.Open();
    // 16, the admin's insert alone, so neither the viewer's insert nor its 99 through the
    // procedure went in.
    EXPECT_EQ(q.FieldAt(0, 0).AsInteger(), 16);
}

TEST(Backups, SevenDaysAndTheNewestOfFourWeeksBeforeThemAreKept)
{
    // Backups of 40 days up to Sunday 13 December 2026, one day missing, and
    // files of other names beside them.
    const QDate last(2026, 12, 13);
    // "talvik-2026-13-01.fbk" has no month 13, so it is kept with the other names that are no
    // backups.
    QStringList names{"talvik.gdb", "talvik-2026-13-01.fbk", "notes.txt"};
    // back 9 leaves a day out of the week just before the seven kept days; that week's newest file
    // is kept still.
    for (int back = 0; back < 40; ++back)
        if (back != 9) names << BackupFileName(last.addDays(-back));
    QStringList kept;
    const QStringList removed = BackupsToRemove(names);
    for (const QString& n : names)
        if (!removed.contains(n)) kept << n;
    QStringList expected{"talvik.gdb", "talvik-2026-13-01.fbk", "notes.txt"};
    for (int back = 0; back < 7; ++back) expected << BackupFileName(last.addDays(-back));  // 7-13 December
    // The weeks before: the newest of each (6 December; 29 November; 22 November;
    // the week of 3 December lacks its Thursday, which changes nothing).
    expected << BackupFileName(QDate(2026, 12, 6)) << BackupFileName(QDate(2026, 11, 29))
             << BackupFileName(QDate(2026, 11, 22)) << BackupFileName(QDate(2026, 11, 15));
    kept.sort();
    expected.sort();
    EXPECT_EQ(kept, expected);
    EXPECT_TRUE(BackupsToRemove(expected).isEmpty());  // a second run removes nothing more
}

// A backup through the tool, restored as a new database that holds the same
// records, on the embedded engine and on a server; a database the tool
// cannot reach, or one that exists, leaves nothing behind.
TEST(Backups, TheToolBacksUpAndRestoresEveryRecord)
{
    // Each mode with an engine or server runs; SCOPED_TRACE names it in any failure.
    for (const DbMode mode : {DbMode::Embedded, DbMode::Server}) {
        if (!DbFixture::available(mode)) continue;
        SCOPED_TRACE(mode == DbMode::Embedded ? "embedded" : "server");
        DbFixture db(mode);
        ToolFolder folder(db);
        const QTemporaryDir& dir = folder.dir;
        const QFile& password = folder.password;
        ASSERT_TRUE(password.exists());
        {
            Connection c;
            db.connect(c);
            Transaction t(c);
            t.Params = {"write", "nowait", "read_committed", "rec_version"};
            ExecuteImmediate(t, "INSERT INTO DEVICES (NET_NUM, PORT_NUM, NAME, DEV_ACTIVE) VALUES (7, 1, 'Вход', 1)");
            // k / 6 hours and k % 6 × 10 minutes: k = 13 is 02:10 with 13 in and 3 out; in all 0 +
            // … + 143 = 10296 in and 286 out.
            for (int k = 0; k < 144; ++k)
                ExecuteImmediate(t, QString("INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) "
                                            "VALUES (7, '2026-12-12', '%1:%2', %3, %4)")
                                        .arg(k / 6)
                                        .arg(k % 6 * 10)
                                        .arg(k)
                                        .arg(k % 5));
            t.Commit();
        }
        auto dbinit = [&](const QStringList& args) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(TALVIK_DBINIT_PROGRAM, args + QStringList{"--password-file", password.fileName()});
            p.waitForFinished(60000);
            return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAll()));
        };
        const QString backups = dir.filePath("backups");
        ASSERT_TRUE(QDir().mkpath(backups));
        // The backup is named by today's date.
        const auto [made, madeOut] = dbinit({"--backup", backups, db.name()});
        ASSERT_EQ(made, 0) << madeOut.toStdString();
        const QString file = backups + "/" + BackupFileName(QDate::currentDate());
        ASSERT_TRUE(QFileInfo::exists(file)) << madeOut.toStdString();
        // Others may neither read nor write the backup.
        EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadOther | QFile::WriteOther), 0);

        // On a server the restore keeps the server part of the name; the file lands in dir either
        // way.
        const QString restored = mode == DbMode::Server
                                     ? db.name().section(':', 0, 0) + ":" + dir.filePath("restored.gdb")
                                     : dir.filePath("restored.gdb");
        const auto [back, backOut] = dbinit({"--restore", file, restored});
        ASSERT_EQ(back, 0) << backOut.toStdString();
        auto records = [&](const QString& name) {
            Connection c;
            c.DatabaseName = name;
            c.Params = {"user_name=SYSDBA", "password=" + db.password(), "lc_ctype=WIN1251"};
            c.Open();
            Transaction t(c);
            t.Params = Transaction::ReadCommitted;
            t.StartTransaction();
            Query q(c, t);
            // The records, and the station's identity that the hub knows it by.
            q.SetSQL("SELECT COUNT(*), SUM(INCOUNTER), SUM(OUTCOUNTER), (SELECT MAX(STATION_ID) FROM STATION_IDENTITY) "
                     "FROM COUNTERS WHERE NET_NUM = 7");
            q.Open();
            return std::make_tuple(q.FieldAt(0, 0).AsInteger(), q.FieldAt(0, 1).AsInteger(), q.FieldAt(0, 2).AsInteger(),
                                   q.FieldAt(0, 3).AsString());
        };
        EXPECT_EQ(std::get<0>(records(restored)), 144);
        // The station's identity is 36 characters long.
        EXPECT_EQ(std::get<3>(records(restored)).size(), 36);
        // The whole tuple must match: count, sums and station identity.
        EXPECT_EQ(records(restored), records(db.name()));

        // Restoring onto an existing database exits 1 and leaves it as it was.
        const auto [again, againOut] = dbinit({"--restore", file, restored});
        EXPECT_EQ(again, 1);
        EXPECT_EQ(records(restored), records(db.name())) << againOut.toStdString();

        // A missing backup exits 1 without making the target.
        const auto [lost, lostOut] = dbinit({"--restore", dir.filePath("missing.fbk"), dir.filePath("other.gdb")});
        EXPECT_EQ(lost, 1);
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("other.gdb"))) << lostOut.toStdString();

        if (mode == DbMode::Embedded) {
            // The engine of another process holds the file, as a running station does.
            Connection held;
            db.connect(held);
            // The earlier backup is removed so the folder starts empty; after the refused backup
            // it must still hold no file, hidden ones included.
            ASSERT_TRUE(QFile::remove(file));
            const auto [busy, busyOut] = dbinit({"--backup", backups, db.name()});
            EXPECT_EQ(busy, 1);
            EXPECT_TRUE(busyOut.contains("\\Common\\BackupDir")) << busyOut.toStdString();
            EXPECT_EQ(QDir(backups).entryList(QDir::Files | QDir::Hidden), QStringList{});
        }
    }
}

// A restore from a file that is no whole backup of this Firebird is refused
// at once with the operator's words, by the tool itself or by gbak, which
// is never left waiting for an answer (a backup cut short makes it ask for
// its next volume), and nothing of the new database is left: the same name
// then takes a whole backup. A gbak that falls silent is given up after the
// silence the tool is given.
TEST(Backups, ARestoreRefusesWhatIsNoWholeBackupAndLeavesNothing)
{
    for (const DbMode mode : {DbMode::Embedded, DbMode::Server}) {
        if (!DbFixture::available(mode)) continue;
        SCOPED_TRACE(mode == DbMode::Embedded ? "embedded" : "server");
        DbFixture db(mode);
        ToolFolder folder(db);
        const QTemporaryDir& dir = folder.dir;
        const QFile& password = folder.password;
        ASSERT_TRUE(password.exists());
        {
            Connection c;
            db.connect(c);
            for (int net = 1; net <= 3; ++net) {
                // Three devices of 144 records each, 432 in all, counted after the whole restore.
                UpdateDevice(c, 0, QString("Вход %1").arg(net), net, 1, 1);
                for (int k = 0; k < 144; ++k) UpdateCounters(c, net, QDate(2026, 12, 12), QTime(k / 6, k % 6 * 10), k, 0);
            }
        }
        const int silence = 120;  // far beyond what a refusal takes
        auto dbinit = [&](const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.setProcessChannelMode(QProcess::MergedChannels);
            QElapsedTimer took;
            took.start();
            p.start(TALVIK_DBINIT_PROGRAM, args + QStringList{"--password-file", password.fileName()});
            // The wait is twice the silence, 240 seconds, so a hang ends as a failed check rather
            // than a stuck test.
            p.waitForFinished(silence * 2000);
            return std::make_tuple(p.exitCode(), QString::fromUtf8(p.readAll()), took.elapsed());
        };
        const QString backups = dir.filePath("backups");
        ASSERT_TRUE(QDir().mkpath(backups));
        ASSERT_EQ(std::get<0>(dbinit({"--backup", backups, db.name()})), 0);
        QFile whole(backups + "/" + BackupFileName(QDate::currentDate()));
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        const QByteArray backup = whole.readAll();
        ASSERT_GT(backup.size(), 4096);

        QByteArray newer = backup;
        // The copy differs only in byte 3, set one above kNewestBackupFormat.
        newer[3] = char(kNewestBackupFormat + 1);
        QFile ls("/bin/ls");
        ASSERT_TRUE(ls.open(QIODevice::ReadOnly));
        const struct {
            const char* name;
            QByteArray content;
            const char* said;
        } refused[] = {
            {"cut short", backup.left(backup.size() / 2), "неполна (файл обрезан)"},
            {"empty", {}, "пуст"},
            {"a program", ls.read(65536), "не является резервной копией"},
            {"a database", [&] {
                 // On a server the file's path is what follows the first colon.
                 QFile f(mode == DbMode::Server ? db.name().section(':', 1) : db.name());
                 return f.open(QIODevice::ReadOnly) ? f.read(65536) : QByteArray("unreadable");
             }(), "не является резервной копией"},
            {"newer", newer, "более новой версией Firebird"},
        };
        const QString target = mode == DbMode::Server ? db.name().section(':', 0, 0) + ":" + dir.filePath("restored.gdb")
                                                      : dir.filePath("restored.gdb");
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            QFile f(dir.filePath("given.fbk"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.content);
            f.close();
            const auto [code, out, ms] = dbinit({"--restore", f.fileName(), "--timeout", QString::number(silence), target});
            EXPECT_EQ(code, 1) << out.toStdString();
            EXPECT_TRUE(out.contains(QString::fromUtf8(c.said))) << out.toStdString();
            // Under a tenth of the silence, 12 seconds, so each refusal comes from reading the
            // file and not from the timeout.
            EXPECT_LT(ms, silence * 1000 / 10) << "refused by the silence, not by its reason";
            // The target is checked by its local path, which a server writes to as well.
            EXPECT_FALSE(QFileInfo::exists(dir.filePath("restored.gdb"))) << out.toStdString();
        }
        // The same target then takes the whole backup, showing nothing of the refused ones was
        // left.
        const auto [code, out, ms] = dbinit({"--restore", whole.fileName(), target});
        ASSERT_EQ(code, 0) << out.toStdString();
        Connection restored;
        restored.DatabaseName = target;
        restored.Params = {"user_name=SYSDBA", "password=" + db.password(), "lc_ctype=WIN1251"};
        restored.Open();
        Transaction t(restored);
        t.Params = Transaction::ReadCommitted;
        t.StartTransaction();
        Query q(restored, t);
        q.SetSQL("SELECT COUNT(*) FROM COUNTERS");
        q.Open();
        EXPECT_EQ(q.FieldAt(0, 0).AsInteger(), 3 * 144);
    }

    // A gbak that says nothing (a stand-in that never ends) is killed after the silence given.
    QTemporaryDir fake;
    QFile gbak(fake.filePath("gbak"));
    ASSERT_TRUE(gbak.open(QIODevice::WriteOnly));
    // A script that never writes and never exits.
    gbak.write("#!/bin/sh\nexec tail -f /dev/null\n");
    gbak.close();
    gbak.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    QFile backup(fake.filePath("talvik.fbk"));
    ASSERT_TRUE(backup.open(QIODevice::WriteOnly));
    // A seven-byte file; the test expects the tool to reach gbak with it.
    backup.write(QByteArray("\x00\x02\x04\x0a\x00\x00\x00", 7));
    backup.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The fake folder goes first on PATH, so this gbak is found before any other.
    env.insert("PATH", fake.path() + ":" + env.value("PATH"));
    const int silence = 2;
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer took;
    took.start();
    p.start(TALVIK_DBINIT_PROGRAM, {"--restore", backup.fileName(), "--timeout", QString::number(silence),
                                    fake.filePath("restored.gdb")});
    // Up to 30 times the silence, 60 seconds, for the tool to give up.
    ASSERT_TRUE(p.waitForFinished(silence * 1000 * 30));
    const QString out = QString::fromUtf8(p.readAll());
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(out.contains(QString("ничего не сообщал %1 с").arg(silence))) << out.toStdString();
    // Not before the silence given has passed.
    EXPECT_GE(took.elapsed(), silence * 1000);
    EXPECT_FALSE(QFileInfo::exists(fake.filePath("restored.gdb")));
}

// A backup is no more readable than its database: the owner's and group's
// reading at most, within the umask and the database file's own mode.
TEST(Backups, ABackupIsNoMoreReadableThanItsDatabase)
{
    // Each row fits database & ~umask & 0640: 0666 & ~002 & 0640 = 0640, so others' reading goes
    // even where the database and the umask allow it.
    const struct {
        mode_t umask, database, backup;
    } cases[] = {
        {022, 0660, 0640},
        {077, 0660, 0600},
        {022, 0600, 0600},
        {027, 0640, 0640},
        {002, 0666, 0640},
    };
    DbFixture db(DbMode::Embedded);
    QTemporaryDir dir;
    QFile password(dir.filePath("password"));
    ASSERT_TRUE(password.open(QIODevice::WriteOnly));
    password.write(db.password().toUtf8());
    password.close();
    for (const auto& c : cases) {
        // The umask and mode are shown in octal, padded to 3 and 4 digits.
        SCOPED_TRACE(QString("umask %1, database %2").arg(c.umask, 3, 8, QChar('0')).arg(c.database, 4, 8, QChar('0')).toStdString());
        ASSERT_EQ(::chmod(QFile::encodeName(db.name()).constData(), c.database), 0);
        const QString backups = dir.filePath(QString("backups-%1-%2").arg(c.umask).arg(c.database));
        ASSERT_TRUE(QDir().mkpath(backups));
        // The tool inherits the umask set here; the test's own is put back once it has ended.
        const mode_t before = ::umask(c.umask);
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(TALVIK_DBINIT_PROGRAM, {"--backup", backups, db.name(), "--password-file", password.fileName()});
        p.waitForFinished(60000);
        ::umask(before);
        ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(backups + "/" + BackupFileName(QDate::currentDate())).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.backup);
    }
}
