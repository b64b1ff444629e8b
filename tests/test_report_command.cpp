// talvik-report against station databases on the tests' own Firebird
// server and the viewer's site list: the rows the report window's code
// reads, its errors, and its PDF and XLSX read back by other programs.
#include "testsupport/DbFixture.h"
#include "testsupport/HubFixture.h"
#include "testsupport/TempConfig.h"
#include "reports/OpeningHours.h"
#include "reports/ReportRows.h"
#include "database/StationDatabase.h"
#include "settings/QuickReg.h"
#include "viewer/ChainReport.h"
#include "viewer/HubReport.h"
#include "viewer/SiteList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace talvik;
using namespace talvik::viewer;

namespace {

bool serverAvailable() { return DbFixture::available(DbMode::Server); }

// A station database on the server with three devices and passes spread over two years.
struct SiteDb {
    explicit SiteDb(const QString& records) : db(DbMode::Server)
    {
        fb::Connection c;
        db.connect(c);
        fb::ExecuteScript(c, "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Вход', 1, 1);\n"
                             "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Выход', 2, 1);\n"
                             "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Склад', 3, 1);\n" + records);
    }
    Site site(const QString& description) const
    {
        return {description, db.name().section(':', 0, 0), db.name().section(':', 1), db.password()};
    }
    DbFixture db;
};

QString counter(int net, const char* date, const char* time, int count)
{
    return QString("INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (%1, '%2', '%3', %4, 0);\n")
        .arg(net).arg(date, time).arg(count);
}

struct ToolRun {
    int exit = -1;
    QByteArray out;
    QString err;
};

struct CommandBench {
    CommandBench()
        : north(counter(1, "2026-12-07", "09:00", 16) + counter(2, "2026-12-07", "10:20", 7) +
                counter(3, "2026-12-13", "23:50", 32) + counter(1, "2026-01-31", "10:00", 3) +
                counter(2, "2025-12-07", "09:10", 5)),
          south(counter(1, "2026-12-07", "09:10", 4) + counter(2, "2026-03-02", "12:00", 9) + counter(3, "2026-12-08", "08:00", 11))
    {
        SetProgramPaths(config.path() + "/TalvikReport");  // the viewer's settings root, as the tool reads it
        SaveObjects({north.site("Север"), south.site("Юг")});
        QFile pw(out.filePath("sysdba.pw"));
        pw.open(QIODevice::WriteOnly);
        pw.write(north.db.password().toUtf8() + "\n");
    }

    // Runs the tool in the test's own locale and time zone, or in those named.
    ToolRun run(const QStringList& args, const QString& locale = {}, const QString& timeZone = {}) const
    {
        QProcess p;
        if (!locale.isEmpty() || !timeZone.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            if (!locale.isEmpty()) {
                env.remove("LC_ALL");
                env.insert("LANG", locale);
            }
            if (!timeZone.isEmpty()) env.insert("TZ", timeZone);
            p.setProcessEnvironment(env);
        }
        p.start(TALVIK_REPORT_PROGRAM, args);
        ToolRun r;
        if (!p.waitForFinished(60000)) return r;
        r.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    QString file(const QString& name) const { return out.filePath(name); }

    TempConfig config;
    SiteDb north, south;
    QTemporaryDir out;
};

// The cells of the window's table: titles, then each row's display text.
std::vector<QStringList> shownCells(const QStringList& fieldNames, const std::vector<std::vector<QVariant>>& rows)
{
    std::vector<QStringList> cells{TableTitles(fieldNames)};
    for (const auto& row : rows) {
        QStringList line;
        for (const QVariant& v : row) line << CellText(v);
        cells.push_back(line);
    }
    return cells;
}

// CSV as the window writes it: a byte-order mark, cells in double quotes, ";" and CR LF.
std::vector<QStringList> csvCells(const QByteArray& bytes)
{
    std::vector<QStringList> cells;
    QString text = QString::fromUtf8(bytes);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    for (const QString& line : text.split("\r\n", Qt::SkipEmptyParts)) {
        QStringList row;
        for (QString c : line.split(';')) row << c.mid(1, c.size() - 2).replace("\"\"", "\"");
        cells.push_back(row);
    }
    return cells;
}

// The tool's words in the test's locale, which it inherits: Russian under a
// Russian one, English elsewhere.
QString said(const char* english, const char* russian)
{
    return QString::fromUtf8(QLocale::system().uiLanguages().value(0).startsWith("ru") ? russian : english);
}

const QDate kDate(2026, 12, 7);
const QStringList kSpan = {"--date", "2026-12-07", "--start", "08:07", "--end", "17:03"};

}  // namespace

// Every kind, for a station database (all devices, as the station's window),
// a site's one device and all sites side by side (as the viewer's window):
// the tool's CSV holds exactly the rows the windows' code reads.
TEST(ReportCommand, SameRowsAsTheWindowsForEveryKind)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    fb::Connection c;
    b.north.db.connect(c);
    fb::Transaction t(c);
    t.Params = fb::Transaction::ReadCommitted;
    enum class Source { Database, SiteDevice, AllSitesBySite };
    int counted = 0;
    for (int kind = 0; kind < kReportKinds; ++kind) {
        for (Source source : {Source::Database, Source::SiteDevice, Source::AllSitesBySite}) {
            const ReportInputs inputs{kDate, QTime(8, 7), QTime(17, 3), source == Source::SiteDevice ? QVariant(2) : QVariant()};
            std::vector<QStringList> expected;
            QStringList args = QStringList{"--kind", QString::number(kind), "--format", "csv"} + kSpan;
            if (source == Source::AllSitesBySite) {
                const ChainTable chain = ChainTotal({RunSiteReport(b.north.site("Север"), ReportKind(kind), inputs),
                                                     RunSiteReport(b.south.site("Юг"), ReportKind(kind), inputs)},
                                                    true);
                expected = shownCells(chain.fieldNames, chain.rows);
                args << "--all-sites" << "--by-site";
            } else {
                const SlotRows rows = ReadSlotRows(c, t, ReportKind(kind), inputs);
                expected = shownCells(rows.fieldNames, rows.rows);
                if (source == Source::Database)
                    args << "--database" << b.north.db.name() << "--password-file" << b.file("sysdba.pw");
                else
                    args << "--site" << "Север" << "--device" << "2";
            }
            const ToolRun r = b.run(args);
            SCOPED_TRACE("kind " + std::to_string(kind) + ": " + args.join(' ').toStdString());
            ASSERT_EQ(r.exit, 0) << r.err.toStdString();
            EXPECT_EQ(csvCells(r.out), expected);
            for (size_t row = 1; row < expected.size(); ++row) counted += expected[row].last() != "0";
        }
    }
    EXPECT_GT(counted, 10);  // the comparisons are of passes, not of empty reports
    // A known figure: 7 December at the north site, both devices of the day.
    const ToolRun month = b.run({"--kind", "month-days", "--date", "2026-12-01", "--site", "Север"});
    ASSERT_EQ(month.exit, 0) << month.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(month.out).contains("07.12.2026\t23\r\n"));
}

// Errors: the exit status, a message that names what failed, and no file
// written (an older one kept as it was).
TEST(ReportCommand, ErrorsLeaveNoFile)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    QTcpServer probe;  // a port where no server listens
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    Site closed{"Закрыт", QString("127.0.0.1/%1").arg(closedPort), "/nowhere/Talvik.gdb", "x"};
    SaveObjects({b.north.site("Север"), b.south.site("Юг"), closed});
    QDir dir(b.out.path());
    dir.mkdir("reports");
    const QString kept = b.out.filePath("reports/kept.csv");
    QFile old(kept);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    struct Case {
        QStringList args;
        int exit;
        QString message;
    } cases[] = {
        {{"--kind", "weekly", "--site", "Север"}, 2, said("bad report kind \"weekly\"", "неверный вид отчета «weekly»")},
        {{"--kind", "day-hours", "--date", "2026-02-30", "--site", "Север"}, 2,
         said("bad date \"2026-02-30\"", "неверная дата «2026-02-30»")},
        {{"--kind", "day-hours", "--from", "2026-12-08", "--to", "2026-12-01", "--site", "Север"}, 2,
         said("ends before it starts", "кончается раньше, чем начинается")},
        {{"--kind", "day-hours", "--start", "25:00", "--site", "Север"}, 2, said("bad time \"25:00\"", "неверное время «25:00»")},
        {{"--kind", "day-hours", "--site", "Нет такого"}, 2, said("no site Нет такого", "нет объекта Нет такого")},
        {{"--kind", "day-hours", "--site", "Север", "--device", "9"}, 2, said("no device 9 in Север", "в Север нет счетчика 9")},
        {{"--kind", "day-hours", "--site", "Север", "--all-sites"}, 2, said("name one of", "укажите одно из")},
        {{"--kind", "day-hours", "--site", "Закрыт"}, 3, said("site Закрыт not reached", "объект Закрыт недоступен")},
        {{"--kind", "day-hours", "--all-sites"}, 3, said("sites not reached: Закрыт", "недоступны объекты: Закрыт")},
        {{"--kind", "day-hours", "--database", "127.0.0.1/" + QString::number(closedPort) + ":/nowhere.gdb"}, 3,
         said("database 127.0.0.1/%1:/nowhere.gdb not reached", "база данных 127.0.0.1/%1:/nowhere.gdb недоступна").arg(closedPort)},
    };
    for (const Case& c : cases) {
        for (const QString& output : {b.file("reports/new.pdf"), kept}) {
            const ToolRun r = b.run(c.args + QStringList{"--output", output});
            SCOPED_TRACE(c.args.join(' ').toStdString() + " > " + output.toStdString());
            EXPECT_EQ(r.exit, c.exit);
            EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
            EXPECT_EQ(QDir(b.out.filePath("reports")).entryList(QDir::Files | QDir::Hidden), QStringList{"kept.csv"});
            ASSERT_TRUE(old.open(QIODevice::ReadOnly));
            EXPECT_EQ(old.readAll(), "old");
            old.close();
        }
    }
    // A folder that cannot hold the file: not written, nothing left.
    const ToolRun r = b.run({"--kind", "day-hours", "--site", "Север", "--output", b.file("no/such/folder/r.csv")});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.contains("no/such/folder/r.csv")) << r.err.toStdString();
}

// The tool speaks the user's language, with the same exit status: Russian
// under ru_RU.UTF-8, English under C.UTF-8; its usage follows in the same language.
TEST(ReportCommand, SpeaksTheUsersLanguage)
{
    const struct {
        const char* locale;
        const char* message;
        const char* usage;
    } cases[] = {
        {"ru_RU.UTF-8", "talvik-report: неверный вид отчета «no-such»", "Использование: talvik-report --kind ВИД"},
        {"C.UTF-8", "talvik-report: bad report kind \"no-such\"", "Usage: talvik-report --kind KIND"},
    };
    for (const auto& c : cases) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("LC_ALL");
        env.remove("LANGUAGE");
        env.insert("LANG", c.locale);
        p.setProcessEnvironment(env);
        p.start(TALVIK_REPORT_PROGRAM, {"--kind", "no-such"});
        ASSERT_TRUE(p.waitForFinished(30000));
        const QStringList lines = QString::fromUtf8(p.readAllStandardError()).split('\n');
        EXPECT_EQ(p.exitCode(), 2) << c.locale;
        EXPECT_EQ(lines.value(0), QString::fromUtf8(c.message)) << c.locale;
        EXPECT_TRUE(lines.value(1).startsWith(QString::fromUtf8(c.usage))) << lines.value(1).toStdString();
    }
}

// The PDF, read by pdftotext: the Russian title, the site and device, and
// every row of the table; its fonts embedded (pdffonts).
TEST(ReportCommand, PdfReadBack)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    const QString pdf = b.file("север.pdf");
    const ToolRun r = b.run({"--kind", "month-days", "--date", "2026-12-07", "--site", "Север", "--output", pdf});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    QProcess text;
    text.start("pdftotext", {"-layout", pdf, "-"});
    ASSERT_TRUE(text.waitForFinished(30000));
    const QString shown = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(shown.contains("Отчет за месяц по дням")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Север. Все счетчики")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Период: дек.2026")) << shown.toStdString();
    fb::Connection c;
    b.north.db.connect(c);
    fb::Transaction t(c);
    t.Params = fb::Transaction::ReadCommitted;
    const SlotRows rows = ReadSlotRows(c, t, ReportKind::MonthDays, {kDate, {}, {}, {}});
    ASSERT_EQ(rows.rows.size(), 31u);
    for (const auto& row : rows.rows) {
        const QRegularExpression line("^\\s*" + QRegularExpression::escape(CellText(row[0])) + "\\s+" + CellText(row[1]) + "\\s*$",
                                      QRegularExpression::MultilineOption);
        EXPECT_TRUE(line.match(shown).hasMatch()) << CellText(row[0]).toStdString();
    }
    QProcess fonts;
    fonts.start("pdffonts", {pdf});
    ASSERT_TRUE(fonts.waitForFinished(30000));
    const QStringList lines = QString::fromUtf8(fonts.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).mid(2);
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& l : lines) EXPECT_TRUE(l.contains(QRegularExpression("\\s+yes\\s+(yes|no)\\s+yes\\s+"))) << l.toStdString();
}

// The XLSX of a range over all sites by site, read by openpyxl: one sheet
// with the weeks' days one after the other, dates typed as dates and counts
// as numbers, the title row frozen, a chart.
TEST(ReportCommand, XlsxReadBack)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    const QString xlsx = b.file("chain.xlsx");
    const ToolRun r = b.run({"--kind", "week-days", "--from", "2026-11-30", "--to", "2026-12-13", "--all-sites", "--by-site",
                         "--output", xlsx});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    QProcess dump;
    dump.start("/usr/bin/python3", {XLSX_DUMP, xlsx});
    ASSERT_TRUE(dump.waitForFinished(30000));
    const QJsonArray sheets = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
    ASSERT_EQ(sheets.size(), 1) << dump.readAllStandardError().toStdString();
    std::vector<std::vector<QVariant>> expected;
    for (const QDate& monday : {QDate(2026, 11, 30), QDate(2026, 12, 7)}) {
        const ReportInputs inputs{monday, {}, {}, {}};
        const ChainTable chain = ChainTotal({RunSiteReport(b.north.site("Север"), ReportKind::WeekDays, inputs),
                                             RunSiteReport(b.south.site("Юг"), ReportKind::WeekDays, inputs)},
                                            true);
        expected.insert(expected.end(), chain.rows.begin(), chain.rows.end());
    }
    const QJsonObject sheet = sheets[0].toObject();
    EXPECT_TRUE(sheet["title"].toString().startsWith(PeriodLabel(ReportKind::WeekDays, QDate(2026, 11, 30), false))) << sheet["title"].toString().toStdString();
    EXPECT_EQ(sheet["charts"].toInt(), 1);
    // The heading (what the sheet shows), a blank line, the frozen titles, the rows, the totals.
    const QJsonArray all = sheet["rows"].toArray();
    qsizetype titles = 0;
    while (titles < all.size() && all[titles].toArray().at(0).toArray().at(1).toString() != "Дата/Время") ++titles;
    ASSERT_LT(titles, all.size());
    EXPECT_EQ(all[0].toArray().at(0).toArray().at(1).toString(), "Отчет за неделю по дням");
    EXPECT_EQ(sheet["frozen"].toString(), QString("A%1").arg(titles + 2));
    const QJsonArray rows = QJsonArray::fromVariantList(all.toVariantList().mid(titles));
    ASSERT_EQ(rows.size(), qsizetype(expected.size()) + 2);
    EXPECT_EQ(rows[0].toArray().toVariantList(),
              (QVariantList{QVariantList{"str", "Дата/Время"}, QVariantList{"str", "Север"}, QVariantList{"str", "Юг"},
                            QVariantList{"str", "Итого"}}));
    EXPECT_EQ(rows.last().toArray().at(0).toArray().at(1).toString(), "Итого");
    for (size_t i = 0; i < expected.size(); ++i) {
        const QJsonArray cells = rows[qsizetype(i) + 1].toArray();
        EXPECT_EQ(cells[0].toArray().toVariantList(), (QVariantList{"date", expected[i][0].toDate().toString("yyyy-MM-dd")}));
        for (int col = 1; col <= 3; ++col)
            EXPECT_EQ(cells[col].toArray().toVariantList(), (QVariantList{"int", expected[i][size_t(col)].toLongLong()}));
    }
}

// The workbook is the same file in every locale: made under ru_RU.UTF-8
// (whose decimal comma the writing library would take for its numbers) it
// has the bytes it has under C.UTF-8, the file's own timestamp aside, and
// openpyxl and LibreOffice read its times of day and counts.
TEST(ReportCommand, XlsxIsTheSameFileInEveryLocale)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    for (const char* locale : {"C.UTF-8", "ru_RU.UTF-8"}) {
        const ToolRun r = b.run({"--kind", "day-hours", "--date", "2026-12-07", "--site", "Север", "--output",
                                 b.file(QString("%1.xlsx").arg(locale))},
                                locale);
        ASSERT_EQ(r.exit, 0) << locale << ": " << r.err.toStdString();
    }
    // Every part of the two files but the one holding the time of writing.
    QProcess parts;
    parts.start("/usr/bin/python3", {"-c", "import sys, zipfile\n"
                                           "def parts(name):\n"
                                           "    z = zipfile.ZipFile(name)\n"
                                           "    return {n: z.read(n) for n in z.namelist() if n != 'docProps/core.xml'}\n"
                                           "c, ru = parts(sys.argv[1]), parts(sys.argv[2])\n"
                                           "print(sorted(n for n in c.keys() | ru.keys() if c.get(n) != ru.get(n)), len(c))",
                                     b.file("C.UTF-8.xlsx"), b.file("ru_RU.UTF-8.xlsx")});
    ASSERT_TRUE(parts.waitForFinished(30000));
    const QString differing = QString::fromUtf8(parts.readAllStandardOutput()).trimmed();
    EXPECT_TRUE(differing.startsWith("[] ")) << differing.toStdString() << parts.readAllStandardError().toStdString();

    const QString xlsx = b.file("ru_RU.UTF-8.xlsx");
    QProcess dump;
    dump.start("/usr/bin/python3", {XLSX_DUMP, xlsx});
    ASSERT_TRUE(dump.waitForFinished(30000));
    const QJsonArray sheets = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
    ASSERT_EQ(sheets.size(), 1) << dump.readAllStandardError().toStdString();
    // The hours' rows, wherever the sheet's heading and total put them.
    QVariantList hours;
    for (const QJsonValue& row : sheets[0].toObject()["rows"].toArray())
        if (row.toArray()[0].toArray()[0] == "time") hours << QVariant(row.toArray().toVariantList());
    ASSERT_EQ(hours.size(), 24);
    for (int hour = 0; hour < 24; ++hour) {
        const int count = hour == 9 ? 16 : hour == 10 ? 7 : 0;
        EXPECT_EQ(hours[hour].toList(),
                  (QVariantList{QVariantList{"time", QTime(hour, 0).toString("HH:mm")}, QVariantList{"int", count}}))
            << hour;
    }

    // LibreOffice Calc, with a profile of its own, as text: every time of
    // day as it shows it (a wrong number reads as 12:00:00 AM).
    QProcess calc;
    calc.start("soffice", {"-env:UserInstallation=file://" + b.file("lo-profile"), "--headless", "--convert-to", "csv",
                           "--outdir", b.file("calc"), xlsx});
    ASSERT_TRUE(calc.waitForFinished(120000));
    QFile csv(b.file("calc/ru_RU.UTF-8.csv"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly)) << calc.readAll().toStdString();
    std::vector<std::pair<QTime, QString>> shownHours;
    for (const QString& line : QString::fromUtf8(csv.readAll()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList cells = line.trimmed().split(',');
        QTime shown;  // in the locale's way: 09:00:00 AM, 09:00:00 or 09:00
        for (const char* format : {"hh:mm:ss AP", "HH:mm:ss", "HH:mm"})
            if (!shown.isValid()) shown = QTime::fromString(cells[0], format);
        if (shown.isValid() && cells.size() >= 2) shownHours.emplace_back(shown, cells[1]);
    }
    ASSERT_EQ(shownHours.size(), 24u);
    for (int hour = 0; hour < 24; ++hour) {
        EXPECT_EQ(shownHours[size_t(hour)].first, QTime(hour, 0));
        EXPECT_EQ(shownHours[size_t(hour)].second, QString::number(hour == 9 ? 16 : hour == 10 ? 7 : 0)) << hour;
    }
}

// A hub of the list: every kind's chain total with each site beside it, as
// the viewer reads the hub; a site whose data ends early is told on the
// error output and the report is still written, as the window shows it.
TEST(ReportCommand, AHubOfTheListAsTheViewerReadsIt)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    HubBench hub;
    pg::Connection north = hub.addSite("Север", "Europe/Moscow");
    pg::Connection south = hub.addSite("Юг", "Europe/Kaliningrad");
    auto push = [](pg::Connection& site, std::vector<int> nets, std::vector<QDateTime> starts, std::vector<int> ins) {
        pg::Transaction t(site);
        site.exec("SELECT talvik.push_counts($1, $2, $3, $4)", {pg::ArrayLiteral(nets), pg::ArrayLiteral(starts),
                                                                 pg::ArrayLiteral(ins), pg::ArrayLiteral(std::vector<int>(ins.size(), 0))});
        t.commit();
    };
    push(north, {1, 2, 1}, {QDateTime(kDate, QTime(9, 0)), QDateTime(kDate, QTime(10, 20)), QDateTime(QDate(2026, 3, 2), QTime(12, 0))},
         {16, 7, 9});
    push(south, {3}, {QDateTime(kDate, QTime(9, 10))}, {4});
    north.exec("SELECT talvik.push_ack(1, (now() AT TIME ZONE 'Europe/Moscow') + interval '1 hour')");
    SaveObjects({b.north.site("Север"), b.south.site("Юг"), hub.entry("Сеть")});
    int counted = 0;
    for (int kind = 0; kind < kReportKinds; ++kind) {
        const HubReport expected = RunHubReport(hub.entry("Сеть"), ReportKind(kind), {kDate, QTime(8, 7), QTime(17, 3), {}}, true);
        ASSERT_TRUE(expected.connectError.isEmpty()) << expected.connectError.toStdString();
        const ToolRun r = b.run(QStringList{"--kind", QString::number(kind), "--site", "Сеть", "--by-site", "--format", "csv"} + kSpan);
        SCOPED_TRACE("kind " + std::to_string(kind));
        ASSERT_EQ(r.exit, 0) << r.err.toStdString();
        const auto cells = shownCells(expected.fieldNames, expected.rows);
        EXPECT_EQ(csvCells(r.out), cells);
        EXPECT_EQ(cells.front(), (QStringList{"Дата/Время", "Север", "Юг", "Итого"}));
        for (size_t row = 1; row < cells.size(); ++row) counted += cells[row].last() != "0";
        ASSERT_FALSE(expected.behind.isEmpty());  // the south never told how far its data reaches
        EXPECT_TRUE(r.err.contains(expected.behind.first())) << r.err.toStdString();
    }
    EXPECT_GT(counted, 5);
    const ToolRun device = b.run({"--kind", "day-hours", "--site", "Сеть", "--device", "2"});
    EXPECT_EQ(device.exit, 2);
    EXPECT_TRUE(device.err.contains(said("Сеть is a hub", "Сеть — сервер сети"))) << device.err.toStdString();
}

// Opening hours on a site: Friday's pass midnight, a Tuesday closed as a
// holiday. The window's rows and talvik-report keep the open hours' passes,
// put the rest in a row of their own and mark the holiday day by day.
TEST(ReportCommand, OpeningHoursAcrossMidnightAndAHoliday)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    fb::Connection c;
    b.north.db.connect(c);
    fb::ExecuteScript(c, "DELETE FROM COUNTERS;\nDROP TABLE OPENING_EXCEPTIONS;\nDROP TABLE OPENING_HOURS;\n" +
                             counter(1, "2026-12-11", "09:50", 5) + counter(1, "2026-12-11", "10:00", 7) +
                             counter(1, "2026-12-11", "23:50", 3) + counter(1, "2026-12-12", "00:10", 4) +
                             counter(2, "2026-12-12", "02:00", 6) + counter(1, "2026-12-12", "12:00", 8) +
                             counter(1, "2026-12-08", "12:00", 9) + counter(1, "2026-12-09", "12:00", 2));
    c.Close();
    // A database made before the hours gets their tables from the upgrade.
    EXPECT_TRUE(UpgradeStationDatabase(b.north.db.name(), b.north.db.password()).contains("opening hours kept"));
    b.north.db.connect(c);
    OpeningHours hours;
    for (int d = 0; d < 7; ++d) hours.week[size_t(d)] = DayHours{QTime(9, 0), QTime(21, 0)};
    hours.week[4] = DayHours{QTime(10, 0), QTime(2, 0)};
    hours.week[5] = DayHours{QTime(10, 0), QTime(18, 0)};
    hours.exceptions[QDate(2026, 12, 8)] = {std::nullopt, "День теста"};
    hours.exceptions[QDate(2026, 12, 10)] = {DayHours{QTime(12, 0), QTime(15, 0)}, ""};
    SaveOpeningHours(c, hours);
    EXPECT_EQ(LoadOpeningHours(c), hours);

    const QStringList site = {"--site", "Север", "--format", "csv"};
    auto rowOf = [](const std::vector<QStringList>& cells, const QString& first) {
        for (const QStringList& row : cells)
            if (row.front() == first) return row.back();
        return QString("none");
    };
    // Saturday by hours: 00:10 still in Friday's hours, 02:00 not.
    ToolRun r = b.run(QStringList{"--kind", "day-hours", "--date", "2026-12-12", "--open-hours"} + site);
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    std::vector<QStringList> cells = csvCells(r.out);
    ASSERT_EQ(cells.size(), 26u);
    EXPECT_EQ(rowOf(cells, "00:00"), "4");
    EXPECT_EQ(rowOf(cells, "02:00"), "0");
    EXPECT_EQ(rowOf(cells, "12:00"), "8");
    EXPECT_EQ(cells.back(), QStringList({kOutsideHoursRow, "6"}));
    // The week day by day: the holiday marked and all its passes outside.
    const struct {
        bool openOnly;
        QStringList holiday, friday, outside;
    } weeks[] = {
        {false, {"08.12.2026 (праздник: День теста)", "9"}, {"11.12.2026", "15"}, {}},
        {true, {"08.12.2026 (праздник: День теста)", "0"}, {"11.12.2026", "10"}, {kOutsideHoursRow, "20"}},
    };
    for (const auto& w : weeks) {
        r = b.run(QStringList{"--kind", "week-days", "--date", "2026-12-09"} + site + (w.openOnly ? QStringList{"--open-hours"} : QStringList{}));
        ASSERT_EQ(r.exit, 0) << r.err.toStdString();
        cells = csvCells(r.out);
        ASSERT_EQ(cells.size(), w.openOnly ? 9u : 8u);
        EXPECT_EQ(cells[2], w.holiday);
        EXPECT_EQ(cells[4].front(), "10.12.2026 (особые часы)");
        EXPECT_EQ(cells[5], w.friday);
        if (w.openOnly) {
            EXPECT_EQ(cells.back(), w.outside);
        }
    }
    // The window's rows are the same: the counts typed, the outside row last.
    fb::Transaction t(c);
    t.Params = fb::Transaction::ReadCommitted;
    const SlotRows rows = ReadSlotRows(c, t, ReportKind::WeekDays, {QDate(2026, 12, 9), {}, {}, 1}, HoursView::OpenOnly);
    ASSERT_EQ(rows.rows.size(), 8u);
    EXPECT_EQ(rows.rows[4].back().toLongLong(), 10);  // Friday of device 1: 09:50 outside, 23:50 in
    EXPECT_EQ(rows.rows.back().back().toLongLong(), 5 + 9);
    EXPECT_EQ(rows.marks[1], "праздник: День теста");
    // One site's hours are not a chain's.
    EXPECT_EQ(b.run({"--kind", "week-days", "--all-sites", "--open-hours"}).exit, 2);
}

// The till's receipts beside the entries: a month with a holiday, its days
// and one day's hours, with exact receipts and conversion; none where whole
// hours cannot make the row (10 minutes), and the same figures as text.
TEST(ReportCommand, ReceiptsAndConversionOfAMonthWithAHoliday)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    fb::Connection c;
    b.north.db.connect(c);
    // The sales as a till system writes them itself, by the statement the README gives.
    auto sale = [](const char* date, int hour, int receipts) {
        return QString("UPDATE OR INSERT INTO SALES (SALE_DATE, SALE_HOUR, RECEIPTS, REVENUE) VALUES ('%1', %2, %3, NULL) "
                       "MATCHING (SALE_DATE, SALE_HOUR);\n").arg(date).arg(hour).arg(receipts);
    };
    fb::ExecuteScript(c, "DELETE FROM COUNTERS;\n" + counter(1, "2026-12-01", "10:00", 40) + counter(2, "2026-12-01", "10:10", 10) +
                             counter(1, "2026-12-01", "11:50", 20) + counter(1, "2026-12-02", "12:00", 25) +
                             counter(1, "2026-12-08", "12:00", 9) + sale("2026-12-01", 10, 10) + sale("2026-12-01", 11, 5) +
                             sale("2026-12-02", 12, 7) + sale("2026-12-02", 12, 5) + sale("2026-12-03", 9, 3) +
                             "INSERT INTO OPENING_EXCEPTIONS (EX_DATE, NOTE) VALUES ('2026-12-08', 'День теста');\n");
    auto rowOf = [](const std::vector<QStringList>& cells, const QString& first) {
        for (const QStringList& row : cells)
            if (row.front() == first) return row;
        return QStringList{"none"};
    };
    const QStringList site = {"--site", "Север"};
    ToolRun r = b.run(QStringList{"--kind", "month-days", "--date", "2026-12-15", "--format", "csv"} + site);
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    std::vector<QStringList> cells = csvCells(r.out);
    ASSERT_EQ(cells.size(), 32u);
    EXPECT_EQ(cells.front(), QStringList({"Дата/Время", "Проходы", "Чеки", "Конверсия, %"}));
    EXPECT_EQ(rowOf(cells, "01.12.2026"), QStringList({"01.12.2026", "70", "15", "21,4"}));
    EXPECT_EQ(rowOf(cells, "02.12.2026"), QStringList({"02.12.2026", "25", "5", "20,0"}));  // sent twice: the last stands
    EXPECT_EQ(rowOf(cells, "03.12.2026"), QStringList({"03.12.2026", "0", "3", ""}));
    EXPECT_EQ(rowOf(cells, "08.12.2026 (праздник: День теста)"), QStringList({"08.12.2026 (праздник: День теста)", "9", "", ""}));

    r = b.run(QStringList{"--kind", "day-hours", "--date", "2026-12-01", "--format", "csv"} + site);
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    cells = csvCells(r.out);
    ASSERT_EQ(cells.size(), 25u);
    EXPECT_EQ(rowOf(cells, "10:00"), QStringList({"10:00", "50", "10", "20,0"}));
    EXPECT_EQ(rowOf(cells, "11:00"), QStringList({"11:00", "20", "5", "25,0"}));
    EXPECT_EQ(rowOf(cells, "12:00"), QStringList({"12:00", "0", "", ""}));

    r = b.run(QStringList{"--kind", "day-10min", "--date", "2026-12-01", "--format", "csv"} + site);
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(csvCells(r.out).front(), QStringList({"Дата/Время", "Проходы"}));

    r = b.run(QStringList{"--kind", "year-months", "--date", "2026-12-01", "--format", "text"} + site);
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(r.out).contains("Дата/Время\tПроходы\tЧеки\tКонверсия, %\r\n")) << r.out.toStdString();
    EXPECT_TRUE(QString::fromUtf8(r.out).contains("01.12.2026\t104\t23\t22,1\r\n")) << r.out.toStdString();
}

// The flat export read back by Python's CSV reader: a header, a row per
// device and hour with ISO dates, weeks and weekdays, the site's receipts
// in rows of their own, a device name with a comma intact, both sites; and
// its workbook, typed, read back by openpyxl.
TEST(ReportCommand, FlatCsvReadBack)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    fb::Connection c;
    b.north.db.connect(c);
    fb::ExecuteScript(c, "DELETE FROM COUNTERS;\nUPDATE DEVICES SET NAME = 'Вход, \"главный\"' WHERE NET_NUM = 1;\n" +
                             counter(1, "2026-12-31", "10:00", 40) + counter(1, "2026-12-31", "10:50", 2) +
                             counter(2, "2026-12-31", "10:10", 10) + counter(1, "2027-01-01", "00:00", 3) +
                             "INSERT INTO SALES (SALE_DATE, SALE_HOUR, RECEIPTS) VALUES ('2026-12-31', 10, 12);\n");
    c.Close();
    const QString file = b.file("flat.csv");
    const ToolRun r = b.run({"--kind", "day-hours", "--from", "2026-12-31", "--to", "2027-01-01", "--all-sites", "--format",
                             "flat-csv", "--output", file});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    QProcess read;
    read.start("/usr/bin/python3", {"-c", "import csv, json, sys\n"
                                          "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                          "    rows = list(csv.reader(f))\n"
                                          "print(json.dumps(rows, ensure_ascii=False))\n",
                                    file});
    ASSERT_TRUE(read.waitForFinished(60000));
    const QJsonArray rows = QJsonDocument::fromJson(read.readAllStandardOutput()).array();
    std::vector<QStringList> cells;
    for (const auto& row : rows) {
        QStringList line;
        for (const auto& cell : row.toArray()) line << cell.toString();
        cells.push_back(line);
    }
    const std::vector<QStringList> expected = {
        {"site", "device", "net_num", "start", "date", "time", "iso_week", "weekday", "in", "out", "receipts"},
        {"Север", "Вход, \"главный\"", "1", "2026-12-31T10:00", "2026-12-31", "10:00", "2026-W53", "4", "42", "0", ""},
        {"Север", "Выход", "2", "2026-12-31T10:00", "2026-12-31", "10:00", "2026-W53", "4", "10", "0", ""},
        {"Север", "", "", "2026-12-31T10:00", "2026-12-31", "10:00", "2026-W53", "4", "", "", "12"},
        {"Север", "Вход, \"главный\"", "1", "2027-01-01T00:00", "2027-01-01", "00:00", "2026-W53", "5", "3", "0", ""},
    };
    // The south site has no passes these days: the north's rows and nothing else.
    EXPECT_EQ(cells, expected);
    // Numbers unquoted, the quoted name the only quotes.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("\nСевер,\"Вход, \"\"главный\"\"\",1,2026-12-31T10:00,2026-12-31,10:00,2026-W53,4,42,0,\n"));

    // The same rows as a workbook: dates, times and numbers typed, read back by openpyxl.
    const QString book = b.file("flat.xlsx");
    const ToolRun x = b.run({"--kind", "day-hours", "--from", "2026-12-31", "--to", "2027-01-01", "--all-sites", "--format",
                             "flat-xlsx", "--output", book});
    ASSERT_EQ(x.exit, 0) << x.err.toStdString();
    QProcess dump;
    dump.start("/usr/bin/python3", {XLSX_DUMP, book});
    ASSERT_TRUE(dump.waitForFinished(60000));
    const QJsonArray sheets = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
    ASSERT_EQ(sheets.size(), 1);
    const QJsonArray sheetRows = sheets[0].toObject()["rows"].toArray();
    ASSERT_EQ(sheetRows.size(), qsizetype(expected.size()));
    auto typed = [](const QJsonValue& row) { return QString::fromUtf8(QJsonDocument(row.toArray()).toJson(QJsonDocument::Compact)); };
    EXPECT_EQ(typed(sheetRows[1]), R"([["str","Север"],["str","Вход, \"главный\""],["int",1],["datetime","2026-12-31T10:00:00"],)"
                                   R"(["date","2026-12-31"],["time","10:00"],["str","2026-W53"],["int",4],["int",42],["int",0],["NoneType",null]])");
    EXPECT_EQ(typed(sheetRows[3]), R"([["str","Север"],["NoneType",null],["NoneType",null],["datetime","2026-12-31T10:00:00"],)"
                                   R"(["date","2026-12-31"],["time","10:00"],["str","2026-W53"],["int",4],["NoneType",null],["NoneType",null],["int",12]])");
}

// --compare: the same hours a week back in the zones and on the days the
// clocks change (a skipped hour has no row; the totals hold every pass),
// and a month beside the same month a year back.
TEST(ReportCommand, CompareAcrossClockChanges)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    fb::Connection c;
    b.north.db.connect(c);
    fb::ExecuteScript(c, "DELETE FROM COUNTERS;\n" + counter(1, "2026-03-29", "01:00", 5) + counter(1, "2026-03-29", "03:00", 7) +
                             counter(1, "2026-03-22", "01:00", 4) + counter(1, "2026-03-22", "02:00", 6) +
                             counter(1, "2026-03-22", "03:00", 7) + counter(1, "2026-10-25", "02:00", 6) +
                             counter(1, "2026-10-18", "02:00", 3) + counter(1, "2026-12-01", "10:00", 70) +
                             counter(1, "2025-12-01", "10:00", 35));
    const struct {
        const char* zone;
        const char* date;
        QStringList oneAm, twoAm, threeAm, totals;
    } days[] = {
        {"Europe/Berlin", "2026-03-29", {"5", "4", "+25,0"}, {}, {"7", "7", "0,0"}, {"12", "17", "-29,4"}},
        {"Europe/Moscow", "2026-03-29", {"5", "4", "+25,0"}, {"0", "6", "-100,0"}, {"7", "7", "0,0"}, {"12", "17", "-29,4"}},
        {"Europe/Berlin", "2026-10-25", {"0", "0", ""}, {"6", "3", "+100,0"}, {"0", "0", ""}, {"6", "3", "+100,0"}},
    };
    for (const auto& d : days) {
        SCOPED_TRACE(std::string(d.zone) + " " + d.date);
        const ToolRun r = b.run({"--kind", "day-hours", "--date", d.date, "--compare", "week", "--site", "Север", "--format", "csv"},
                                {}, d.zone);
        ASSERT_EQ(r.exit, 0) << r.err.toStdString();
        const std::vector<QStringList> cells = csvCells(r.out);
        ASSERT_GE(cells.size(), 3u);
        EXPECT_EQ(cells.front().mid(0, 2), QStringList({"Дата/Время", "Проходы"}));
        EXPECT_TRUE(cells.front().value(2).startsWith("Неделя назад (")) << cells.front().join('|').toStdString();
        EXPECT_EQ(cells.front().value(3), "Разница, %");
        auto figures = [&cells](const QString& time) {
            for (const QStringList& row : cells)
                if (row.front().startsWith(time)) return row.mid(1);
            return QStringList();
        };
        EXPECT_EQ(figures("01:00"), d.oneAm);
        EXPECT_EQ(figures("02:00"), d.twoAm);
        EXPECT_EQ(figures("03:00"), d.threeAm);
        EXPECT_EQ(cells.back(), QStringList{"Итого"} + d.totals);
    }
    const ToolRun year = b.run({"--kind", "month-days", "--date", "2026-12-01", "--compare", "year", "--site", "Север", "--format", "csv"});
    ASSERT_EQ(year.exit, 0) << year.err.toStdString();
    const std::vector<QStringList> cells = csvCells(year.out);
    EXPECT_EQ(cells.front(), QStringList({"Дата/Время", "Проходы", "Год назад (дек.2025)", "Разница, %"}));
    EXPECT_EQ(cells[1], QStringList({"01.12.2026", "70", "35", "+100,0"}));
    EXPECT_EQ(cells.back(), QStringList({"Итого", "70", "35", "+100,0"}));
    // A week back is for days and weeks; a comparison is a table, not a workbook.
    EXPECT_EQ(b.run({"--kind", "month-days", "--compare", "week", "--site", "Север"}).exit, 2);
    EXPECT_EQ(b.run({"--kind", "day-hours", "--compare", "year", "--site", "Север", "--format", "pdf"}).exit, 2);
}

// --by-site over a range: one table, a column per site and the total, for
// days and for the hours of several days (each row saying its day).
TEST(ReportCommand, BySiteOverARangeIsOneTable)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    CommandBench b;
    ToolRun r = b.run({"--kind", "month-days", "--from", "2026-11-15", "--to", "2026-12-31", "--all-sites", "--by-site", "--format", "csv"});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    std::vector<QStringList> cells = csvCells(r.out);
    ASSERT_EQ(cells.size(), 1u + 30 + 31);
    EXPECT_EQ(cells.front(), QStringList({"Дата/Время", "Север", "Юг", "Итого"}));
    EXPECT_EQ(cells[1].front(), "01.11.2026");
    EXPECT_EQ(cells[37], QStringList({"07.12.2026", "23", "4", "27"}));
    EXPECT_EQ(cells[38], QStringList({"08.12.2026", "0", "11", "11"}));

    r = b.run({"--kind", "day-hours", "--from", "2026-12-07", "--to", "2026-12-08", "--all-sites", "--by-site", "--format", "csv"});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    cells = csvCells(r.out);
    ASSERT_EQ(cells.size(), 1u + 48);
    EXPECT_EQ(cells[10], QStringList({"07.12.2026 09:00", "16", "4", "20"}));
    EXPECT_EQ(cells[33], QStringList({"08.12.2026 08:00", "0", "11", "11"}));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
