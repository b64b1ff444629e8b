// talvik-report --schedule with a clock of the test's own: a daily report
// written and mailed once per day through a sendmail stand-in that stores
// each message, the message read back as MIME by python3's email module,
// missed days sent at the next run and never twice, a failing run retried.
#include "testsupport/DbFixture.h"
#include "testsupport/TempConfig.h"
#include "reports/ReportKinds.h"
#include "settings/QuickReg.h"
#include "viewer/SiteList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace talvik;
using namespace talvik::viewer;

namespace {

// Outcome of one run of the tool; exit stays -1 when the process did not finish in time or did not
// end normally, and err then holds nothing.
struct ToolRun {
    int exit = -1;
    QString err;
};

// Each bench gets its own server database, config and temporary directory, so state never passes
// from one test to another; a test may run the tool many times on one bench, and later runs see
// what earlier ones left.
struct ScheduleBench {
    ScheduleBench() : db(DbMode::Server)
    {
        fb::Connection c;
        db.connect(c);
        QString sql = "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Вход', 1, 1);\n";
        // Days 1 to 13 each get one counter row at 10:00 with IN equal to three times the day, so
        // the 7th carries 21, which the first test looks for in the written report.
        for (int day = 1; day <= 13; ++day)
            sql += QString("INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) "
                           "VALUES (1, '2026-12-%1', '10:00', %2, 0);\n").arg(day, 2, 10, QChar('0')).arg(day * 3);
        fb::ExecuteScript(c, sql);
        SetProgramPaths(config.path() + "/TalvikReport");
        // The site is stored with the part of the database name before the first colon and
        // everything after it as two separate fields, so a name with further colons keeps them in
        // the second field.
        SaveObjects({{"Север", db.name().section(':', 0, 0), db.name().section(':', 1), db.password()}});
        QDir(dir.path()).mkpath("mail");
        // The stand-in: its arguments, then the message in a file of its own; fails while "fail" exists.
        QFile sendmail(path("sendmail"));
        sendmail.open(QIODevice::WriteOnly);
        // Each message is numbered by how many files the mail folder already holds, giving 0.eml,
        // 1.eml and so on in send order; args is overwritten, so it holds only the last call's
        // arguments.
        sendmail.write("#!/bin/sh\n"
                       "dir=$(dirname \"$0\")\n"
                       "[ -e \"$dir/fail\" ] && exit 75\n"
                       "n=$(ls \"$dir/mail\" | wc -l)\n"
                       "echo \"$*\" > \"$dir/args\"\n"
                       "cat > \"$dir/mail/$n.eml\"\n");
        sendmail.close();
        // Owner execute permission is what lets the tool start the script directly.
        sendmail.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Writing truncates, so each call replaces the whole schedule file of that name.
    void schedule(const QByteArray& text, const QString& name = "schedule.ini") const
    {
        QFile f(path(name));
        f.open(QIODevice::WriteOnly);
        f.write(text);
    }

    // With no zone given the child keeps the caller's TZ; the clock comes only from the now
    // string, which may carry an offset to pick one of two equal wall times.
    ToolRun run(const QString& now, const QStringList& args = {"--schedule", "schedule.ini"}, const QString& zone = {}) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!zone.isEmpty()) env.insert("TZ", zone);
        env.insert("TALVIK_REPORT_NOW", now);
        env.insert("TALVIK_SENDMAIL", path("sendmail"));
        // The state location is inside the temporary directory, so whatever the tool keeps there
        // lasts across runs on one bench and nowhere else.
        env.insert("XDG_STATE_HOME", path("state"));
        p.setProcessEnvironment(env);
        // The working directory is what makes a relative schedule name and "folder = out" resolve
        // inside the temporary directory.
        p.setWorkingDirectory(dir.path());
        p.start(TALVIK_REPORT_PROGRAM, args);
        ToolRun r;
        if (!p.waitForFinished(120000)) return r;
        r.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // The stored mails as the email module reads them, in the order sent.
    QJsonArray mails() const
    {
        QStringList files;
        const QStringList names = QDir(path("mail")).entryList({"*.eml"}, QDir::Files);
        // The file names are rebuilt from the count instead of taken as listed, because the
        // listing sorts by name and would put 10.eml before 2.eml.
        for (int i = 0; i < names.size(); ++i) files << path(QString("mail/%1.eml").arg(i));
        if (files.isEmpty()) return {};
        QProcess dump;
        dump.start("/usr/bin/python3", QStringList{MAIL_DUMP} + files);
        // A dump failure is reported but the empty result lets the test go on, so the size checks
        // that follow also fail and show the extent.
        if (!dump.waitForFinished(60000) || dump.exitCode() != 0) {
            ADD_FAILURE() << dump.readAllStandardError().toStdString();
            return {};
        }
        return QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
    }

    QStringList reportFiles(const QString& folder = "out") const { return QDir(path(folder)).entryList(QDir::Files, QDir::Name); }
    QByteArray read(const QString& name) const
    {
        QFile f(path(name));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    TempConfig config;
    DbFixture db;
    QTemporaryDir dir;
};

// Both entries write into out, but only north has mail, so the weekly entry never adds a message
// and its files are checked through the folder alone.
const QByteArray kSchedule = "# the daily report of the north, and its weekly one\n"
                             "[north]\n"
                             "kind = day-hours\n"
                             "site = Север\n"
                             "when = daily 07:00\n"
                             "format = csv\n"
                             "folder = out\n"
                             "mail = director@example.org, shop.12@example.org\n"
                             "\n"
                             "[north-week]\n"
                             "kind = week-days\n"
                             "site = Север\n"
                             "when = weekly mon 06:30\n"
                             "format = xlsx\n"
                             "folder = out\n";

TEST(ReportSchedule, DeliversEachPeriodOnceAndCatchesUp)
{
    if (!DbFixture::available(DbMode::Server)) GTEST_SKIP() << "no Firebird server configured";
    ScheduleBench b;
    b.schedule(kSchedule);

    // The first run: yesterday's day, and last week by the Monday's run.
    ToolRun r = b.run("2026-12-08T08:00:00");
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(b.reportFiles(), QStringList({"north-2026-12-07.csv", "north-week-2026-12-06.xlsx"}));
    QJsonArray mails = b.mails();
    ASSERT_EQ(mails.size(), 1);
    const QJsonObject mail = mails[0].toObject();
    EXPECT_EQ(mail["to"].toArray(), QJsonArray({"director@example.org", "shop.12@example.org"}));
    // The subject contains Cyrillic, so the next check that all headers are ASCII requires it to
    // be sent encoded.
    EXPECT_EQ(mail["subject"].toString(), Describe(ReportKind::DayHours).chartTitle + ": Север. Все счетчики, " + PeriodLabel(ReportKind::DayHours, QDate(2026, 12, 7), false));
    EXPECT_TRUE(mail["headersAscii"].toBool());
    EXPECT_EQ(mail["multipart"].toString(), "multipart/mixed");
    ASSERT_EQ(mail["attachments"].toArray().size(), 1);
    const QJsonObject attached = mail["attachments"].toArray()[0].toObject();
    EXPECT_EQ(attached["name"].toString(), "north-2026-12-07.csv");
    EXPECT_EQ(attached["type"].toString(), "text/csv");
    EXPECT_EQ(attached["encoding"].toString(), "base64");
    // The attachment is the file written, and the report talvik-report makes for that day.
    const QByteArray written = b.read("out/north-2026-12-07.csv");
    EXPECT_EQ(QByteArray::fromBase64(attached["data"].toString().toLatin1()), written);
    QProcess direct;
    // Running the tool for the same day without a schedule must print exactly the bytes that were
    // written and mailed.
    direct.start(TALVIK_REPORT_PROGRAM, {"--kind", "day-hours", "--date", "2026-12-07", "--site", "Север", "--format", "csv"});
    ASSERT_TRUE(direct.waitForFinished(60000));
    EXPECT_EQ(direct.readAllStandardOutput(), written);
    EXPECT_TRUE(written.contains("21")) << written.toStdString();  // the 7th's 21 passes
    EXPECT_EQ(b.read("args").trimmed(), "-t -i");

    // Later the same day: nothing new.
    r = b.run("2026-12-08T23:59:00");
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(b.mails().size(), 1);

    // Three days missed: each sent at the next run, in order; a run again sends none.
    ASSERT_EQ(b.run("2026-12-11T07:30:00").exit, 0);
    ASSERT_EQ(b.run("2026-12-11T07:45:00").exit, 0);
    mails = b.mails();
    ASSERT_EQ(mails.size(), 4);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(mails[i].toObject()["attachments"].toArray()[0].toObject()["name"].toString(),
                  QString("north-2026-12-%1.csv").arg(7 + i, 2, 10, QChar('0')));

    // The mail system fails: logged, nothing recorded; the next run sends both days once.
    QFile(b.path("fail")).open(QIODevice::WriteOnly);
    r = b.run("2026-12-12T08:00:00");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.contains("[north] 11.12.2026 not delivered, tried again at the next run")) << r.err.toStdString();
    EXPECT_EQ(b.mails().size(), 4);
    QFile::remove(b.path("fail"));
    // The run on the 14th sends the 11th again plus the 12th and 13th, seven mails in all, and
    // makes the second weekly file, named for the 13th.
    r = b.run("2026-12-14T08:00:00");
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    mails = b.mails();
    QStringList sent;
    for (const auto& m : mails) sent << m.toObject()["attachments"].toArray()[0].toObject()["name"].toString();
    EXPECT_EQ(sent, QStringList({"north-2026-12-07.csv", "north-2026-12-08.csv", "north-2026-12-09.csv", "north-2026-12-10.csv",
                                 "north-2026-12-11.csv", "north-2026-12-12.csv", "north-2026-12-13.csv"}));
    EXPECT_TRUE(b.reportFiles().contains("north-week-2026-12-13.xlsx"));
    EXPECT_EQ(b.reportFiles().filter("north-week").size(), 2);
}

// The schedule's times are the machine's wall clock, in zones whose clocks
// skip and repeat a time: a daily and a weekly (Sunday) entry due in the
// time skipped come at the first time after it, and once when due in the
// time repeated, however often the timer runs.
TEST(ReportSchedule, TimesTheClockSkipsOrShowsTwice)
{
    if (!DbFixture::available(DbMode::Server)) GTEST_SKIP() << "no Firebird server configured";
    ScheduleBench b;
    struct Run {
        const char* now;
        QStringList files;  // the files written once the run is over
    };
    struct Case {
        const char* zone;
        const char* at;
        Run runs[3];  // the day before or the first coming; just before or the second coming; after
    };
    // The first three cases put the entries in the hour the clock skips; the run at the first time
    // after the gap makes both the day before and the weekly file, each named for the Saturday
    // before the Sunday they are due. The last three put them in the repeated hour: the first of
    // the two equal times produces them, the second adds nothing, and the next day brings only the
    // new daily file.
    const Case cases[] = {
        {"Europe/Berlin", "02:30",
         {{"2026-03-28T12:00:00+01:00", {"d-2026-03-27.csv", "w-2026-03-21.csv"}},
          {"2026-03-29T01:59:00+01:00", {"d-2026-03-27.csv", "w-2026-03-21.csv"}},
          {"2026-03-29T03:00:00+02:00", {"d-2026-03-27.csv", "d-2026-03-28.csv", "w-2026-03-21.csv", "w-2026-03-28.csv"}}}},
        {"America/New_York", "02:30",
         {{"2026-03-07T12:00:00-05:00", {"d-2026-03-06.csv", "w-2026-02-28.csv"}},
          {"2026-03-08T01:59:00-05:00", {"d-2026-03-06.csv", "w-2026-02-28.csv"}},
          {"2026-03-08T03:00:00-04:00", {"d-2026-03-06.csv", "d-2026-03-07.csv", "w-2026-02-28.csv", "w-2026-03-07.csv"}}}},
        {"Australia/Lord_Howe", "02:15",
         {{"2026-10-03T12:00:00+10:30", {"d-2026-10-02.csv", "w-2026-09-26.csv"}},
          {"2026-10-04T01:59:00+10:30", {"d-2026-10-02.csv", "w-2026-09-26.csv"}},
          {"2026-10-04T02:30:00+11:00", {"d-2026-10-02.csv", "d-2026-10-03.csv", "w-2026-09-26.csv", "w-2026-10-03.csv"}}}},
        {"Europe/Berlin", "02:30",
         {{"2026-10-25T02:40:00+02:00", {"d-2026-10-24.csv", "w-2026-10-24.csv"}},
          {"2026-10-25T02:40:00+01:00", {"d-2026-10-24.csv", "w-2026-10-24.csv"}},
          {"2026-10-26T02:40:00+01:00", {"d-2026-10-24.csv", "d-2026-10-25.csv", "w-2026-10-24.csv"}}}},
        {"America/New_York", "01:30",
         {{"2026-11-01T01:40:00-04:00", {"d-2026-10-31.csv", "w-2026-10-31.csv"}},
          {"2026-11-01T01:40:00-05:00", {"d-2026-10-31.csv", "w-2026-10-31.csv"}},
          {"2026-11-02T01:40:00-05:00", {"d-2026-10-31.csv", "d-2026-11-01.csv", "w-2026-10-31.csv"}}}},
        {"Australia/Lord_Howe", "01:45",
         {{"2026-04-05T01:50:00+11:00", {"d-2026-04-04.csv", "w-2026-04-04.csv"}},
          {"2026-04-05T01:50:00+10:30", {"d-2026-04-04.csv", "w-2026-04-04.csv"}},
          {"2026-04-06T01:50:00+10:30", {"d-2026-04-04.csv", "d-2026-04-05.csv", "w-2026-04-04.csv"}}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has its own schedule file and output folder, so the files listed after a run
        // are those of that case alone.
        const QString name = QString("case-%1.ini").arg(++n), folder = QString("out-%1").arg(n);
        b.schedule(QString("[d]\nkind = day-hours\nsite = Север\nwhen = daily %1\nformat = csv\nfolder = %2\n"
                           "[w]\nkind = day-hours\nsite = Север\nwhen = weekly sun %1\nformat = csv\nfolder = %2\n")
                       .arg(c.at, folder)
                       .toUtf8(),
                   name);
        for (const Run& r : c.runs) {
            const ToolRun result = b.run(r.now, {"--schedule", name}, c.zone);
            ASSERT_EQ(result.exit, 0) << c.zone << " " << r.now << ": " << result.err.toStdString();
            EXPECT_EQ(b.reportFiles(folder), r.files) << c.zone << " " << r.now;
        }
    }
}

// An entry seen for the first time whose delivery fails sends that period
// at the next run, before the later ones.
TEST(ReportSchedule, ANewEntrysFailedFirstDeliveryGoesAtTheNextRun)
{
    if (!DbFixture::available(DbMode::Server)) GTEST_SKIP() << "no Firebird server configured";
    ScheduleBench b;
    b.schedule("[m]\nkind = day-hours\nsite = Север\nwhen = daily 07:00\nformat = csv\nmail = director@example.org\n");
    QFile(b.path("fail")).open(QIODevice::WriteOnly);
    // Europe/Moscow with an explicit offset fixes the wall time at 08:00, after the 07:00 time the
    // entry is due.
    ToolRun r = b.run("2026-12-08T08:00:00+03:00", {"--schedule", "schedule.ini"}, "Europe/Moscow");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.contains("[m] 07.12.2026 not delivered, tried again at the next run")) << r.err.toStdString();
    QFile::remove(b.path("fail"));
    r = b.run("2026-12-09T08:00:00+03:00", {"--schedule", "schedule.ini"}, "Europe/Moscow");
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    QStringList sent;
    for (const auto& m : b.mails()) sent << m.toObject()["attachments"].toArray()[0].toObject()["name"].toString();
    // The failed 7th must come before the 8th, though the entry had never been delivered before
    // the failure.
    EXPECT_EQ(sent, QStringList({"m-2026-12-07.csv", "m-2026-12-08.csv"}));
}

TEST(ReportSchedule, BadSchedulesNameTheLine)
{
    if (!DbFixture::available(DbMode::Server)) GTEST_SKIP() << "no Firebird server configured";
    ScheduleBench b;
    const QByteArray head = "[north]\nkind = day-hours\nsite = Север\nwhen = daily 07:00\n";
    const struct {
        QByteArray text;
        const char* message;
    } cases[] = {
        {head + "mail = a@example.org\rBcc: b@example.org\n", "schedule.ini:5: bad mail address"},
        {head + "mail = <a@example.org>\n", "schedule.ini:5: bad mail address"},
        {head + "folder = out\nfrom = x@y z\n", "schedule.ini:6: bad from"},
        {head + "folder = out\ndatabase = /x.gdb\n", "schedule.ini:6: [north] names more than one source"},
        {head, "[north] has neither \"folder\" nor \"mail\""},
        {"[north]\nkind = day-hours\nsite = Север\nwhen = hourly 07:00\n", "schedule.ini:4: bad when"},
        {"[../north]\n", "schedule.ini:1: an entry's name"},
        {head + "folder = out\nshell = rm\n", "schedule.ini:6: unknown setting \"shell\""},
    };
    for (const auto& c : cases) {
        b.schedule(c.text);
        const ToolRun r = b.run("2026-12-08T08:00:00");
        // Every bad schedule must end with 2, apart from the 1 of a failed delivery.
        EXPECT_EQ(r.exit, 2) << c.message;
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    }
    // No case may send anything, even those whose text before the bad line was valid.
    EXPECT_TRUE(b.mails().isEmpty());
    // Asking for a schedule and a single report kind together is also refused with 2.
    EXPECT_EQ(b.run("2026-12-08T08:00:00", {"--schedule", "schedule.ini", "--kind", "day-hours"}).exit, 2);
}

}  // namespace

int main(int argc, char** argv)
{
    // The application object is created before any test and kept for the whole run, so the Qt
    // classes the tests use have one to work with.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
