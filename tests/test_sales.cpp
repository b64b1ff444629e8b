// A till's sales exports read into hours (CSV in both encodings and
// separators, XLSX written by another program), and talvik-sales-import
// against a station database on the tests' Firebird server: all or
// nothing, a bad line named, an hour imported again replaced, the sales
// table made by an upgrade.
#include "testsupport/DbFixture.h"
#include "database/StationDatabase.h"
#include "platform/Cp1251.h"
#include "platform/Error.h"
#include "tools/SalesFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace talvik;

namespace {

// An hour as the tests write it: date, hour, receipts, revenue in kopecks (-1: none).
struct Hour {
    QDate date;
    int hour;
    qint64 receipts;
    qint64 cents;
    bool operator==(const Hour&) const = default;
};

void PrintTo(const Hour& h, std::ostream* os)
{
    *os << h.date.toString(Qt::ISODate).toStdString() << ' ' << h.hour << "h " << h.receipts << " receipts " << h.cents;
}

std::vector<Hour> hoursOf(const SalesFile& f)
{
    std::vector<Hour> out;
    for (const SalesHour& h : f.hours) out.push_back({h.date, h.hour, h.receipts, h.revenueCents.value_or(-1)});
    return out;
}

// An XLSX written by openpyxl: dates as the spreadsheet's dates, counts as numbers.
QByteArray workbook(const QString& dir, const char* rows)
{
    const QString file = dir + "/till.xlsx";
    QProcess p;
    p.start("/usr/bin/python3", {"-c", QString("import datetime, openpyxl\n"
                                      "wb = openpyxl.Workbook()\n"
                                      "for row in %1: wb.active.append(row)\n"
                                      "wb.save(r'%2')\n")
                                  .arg(QString::fromUtf8(rows), file)});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return p.readAllStandardError();
    QFile f(file);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

const QDate kDay(2026, 1, 5);

struct ToolRun {
    int exit = -1;
    QString out, err;
};

ToolRun importSales(const QStringList& args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("LC_ALL");
    env.insert("LANG", "ru_RU.UTF-8");
    p.setProcessEnvironment(env);
    p.start(TALVIK_SALES_IMPORT, args);
    ToolRun r;
    if (!p.waitForFinished(60000)) return r;
    r.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

std::vector<Hour> storedSales(const DbFixture& db)
{
    fb::Connection c;
    db.connect(c);
    fb::Transaction t(c);
    t.Params = fb::Transaction::ReadCommitted;
    t.StartTransaction();
    fb::Query q(c, t);
    q.SetSQL("SELECT SALE_DATE, SALE_HOUR, RECEIPTS, CAST(REVENUE * 100 AS BIGINT) FROM SALES ORDER BY 1, 2");
    q.Open();
    std::vector<Hour> out;
    for (const auto& row : q.Rows())
        out.push_back({row[0].toDate(), int(row[1].toLongLong()), row[2].toLongLong(), row[3].isNull() ? -1 : row[3].toLongLong()});
    return out;
}

}  // namespace

// The usual shapes of a till's export, each read into the same kind of hours.
TEST(SalesFile, TillExportsOfEveryShape)
{
    QTemporaryDir dir;
    const struct {
        const char* what;
        QByteArray bytes;
        std::vector<Hour> hours;
    } cases[] = {
        {"Windows-1251, \";\", Russian titles, a time span, sums with spaces and commas, two tills in one hour, the export's total",
         toCp1251(u"Дата;Время;Касса;Количество чеков;Средний чек;Выручка, руб.\r\n"
                  u"05.01.2026;10:00-11:00;1;12;1028,80;12 345,67\r\n"
                  u"05.01.2026;10:30;2;3;33,33;100\r\n"
                  u"5.1.2026;11:00;1;0;;\r\n"
                  u"Итого;;;15;;12 445,67\r\n"),
         {{kDay, 10, 15, 1244567}, {kDay, 11, 0, -1}}},
        {"UTF-8 with its mark, \",\", English titles, ISO dates, quoted cells",
         "\xEF\xBB\xBF" "date,hour,receipts\n2026-01-05,9,7\n\"2026-01-05\",\"23\",\"8\"\n\n",
         {{kDay, 9, 7, -1}, {kDay, 23, 8, -1}}},
        {"tabs, the hour in the date's own cell",
         QString("Дата и время\tЧеки\tСумма\n05.01.2026 14:00\t4\t-50,5\n2026-01-06T00:59\t1\t10\n").toUtf8(),
         {{kDay, 14, 4, -5050}, {kDay.addDays(1), 0, 1, 1000}}},
        {"XLSX: a date cell, a text date, hours as numbers and as a time of day",
         workbook(dir.path(), "[['Дата', 'Час', 'Чеки', 'Выручка'],"
                              " [datetime.date(2026, 1, 5), 10, 12, 1500.5],"
                              " ['06.01.2026', datetime.time(18, 0), 3, None],"
                              " [datetime.datetime(2026, 1, 5, 0, 0), 10, 1, 0.25]]"),
         {{kDay, 10, 13, 150075}, {kDay.addDays(1), 18, 3, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SalesFile f;
        try {
            f = ReadSalesFile(c.bytes);
        } catch (const Error& e) {
            ADD_FAILURE() << e.text().toStdString();
            continue;
        }
        EXPECT_EQ(f.errors, QStringList());
        EXPECT_EQ(hoursOf(f), c.hours);
    }
}

// Each bad line is named with all that is wrong in it; a file without the
// columns needed is refused as a whole.
TEST(SalesFile, BadLinesNamedAndMissingColumnsRefused)
{
    const SalesFile f = ReadSalesFile("Date;Hour;Receipts;Revenue\n"
                                      "32.01.2026;10;5;1\n"
                                      "05.01.2026;10;5;1\n"
                                      "\n"
                                      "05.01.2026;24;x;1\n"
                                      "05.01.2026;9;-1;abc\n");
    ASSERT_EQ(f.errors.size(), 3);
    // In the test's language: Russian under a Russian locale.
    const QString line = QLocale::system().uiLanguages().value(0).startsWith("ru") ? "строка %1: " : "line %1: ";
    const struct {
        int line;
        QStringList values;
    } bad[] = {{2, {"32.01.2026"}}, {5, {"24", "x"}}, {6, {"-1", "abc"}}};
    for (size_t i = 0; i < std::size(bad); ++i) {
        EXPECT_TRUE(f.errors[qsizetype(i)].startsWith(line.arg(bad[i].line))) << f.errors[qsizetype(i)].toStdString();
        for (const QString& v : bad[i].values) EXPECT_TRUE(f.errors[qsizetype(i)].contains(v)) << f.errors[qsizetype(i)].toStdString();
    }
    for (const char* file : {"Дата;Час;Выручка\n05.01.2026;10;5\n", "", "Дата;Чеки;Дата\n"})
        EXPECT_THROW(ReadSalesFile(QByteArray(file)), Error) << file;
    // A date without a time and no hour column: the line says so.
    EXPECT_EQ(ReadSalesFile("Дата;Чеки\n05.01.2026;5\n").errors.size(), 1);
}

TEST(SalesImport, AllOrNothingAndAgainReplaces)
{
    if (!DbFixture::available(DbMode::Server)) GTEST_SKIP() << "no Firebird server configured";
    DbFixture db(DbMode::Server);
    QTemporaryDir dir;
    auto file = [&dir](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    };
    QFile pw(dir.filePath("pw"));
    pw.open(QIODevice::WriteOnly);
    pw.write(db.password().toUtf8() + "\n");
    pw.close();
    const QStringList base{"--database", db.name(), "--password-file", pw.fileName()};

    // A database made before the sales: refused with what to do, then upgraded.
    {
        fb::Connection c;
        db.connect(c);
        fb::ExecuteScript(c, "DROP TABLE SALES;\n");
    }
    const QString first = file("first.csv", "Дата;Час;Чеки;Выручка\n05.01.2026;10;12;1200,50\n05.01.2026;11;4;400\n");
    ToolRun r = importSales(base + QStringList{first});
    EXPECT_EQ(r.exit, 3);
    EXPECT_TRUE(r.err.contains("talvik-dbinit --upgrade")) << r.err.toStdString();
    EXPECT_TRUE(UpgradeStationDatabase(db.name(), db.password()).contains("sales kept"));

    r = importSales(base + QStringList{first});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("импортировано часов: 2")) << r.out.toStdString();
    const std::vector<Hour> imported{{kDay, 10, 12, 120050}, {kDay, 11, 4, 40000}};
    EXPECT_EQ(storedSales(db), imported);

    // A bad line anywhere: the file refused in Russian, naming the line, nothing of it written.
    const QString bad = file("bad.csv", "Дата;Час;Чеки\n05.01.2026;11;99\n06.01.2026;12;7\n31.02.2026;13;1\n");
    r = importSales(base + QStringList{bad});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.contains("ничего не импортировано")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("строка 4: ") && r.err.contains("31.02.2026")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("строка 2")) << r.err.toStdString();
    EXPECT_EQ(storedSales(db), imported);

    // The same hours again replace what was there; other hours stay.
    r = importSales(base + QStringList{file("again.csv", "date,hour,receipts\n2026-01-05,11,6\n2026-01-05,12,2\n")});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(storedSales(db), (std::vector<Hour>{{kDay, 10, 12, 120050}, {kDay, 11, 6, -1}, {kDay, 12, 2, -1}}));

    // A till system's own user, with the rights the README gives it: it
    // imports, and reads nothing else of the station's.
    {
        fb::Connection c;
        db.connect(c);
        fb::ExecuteStatements(c, {"CREATE OR ALTER USER TALVIK_POS_TEST PASSWORD 'pos-secret'"}, true);
        fb::ExecuteStatements(c, {"GRANT SELECT, INSERT, UPDATE, DELETE ON SALES TO USER TALVIK_POS_TEST"}, true);
    }
    QFile posPw(dir.filePath("pos.pw"));
    posPw.open(QIODevice::WriteOnly);
    posPw.write("pos-secret\n");
    posPw.close();
    r = importSales({"--database", db.name(), "--user", "TALVIK_POS_TEST", "--password-file", posPw.fileName(),
                     file("pos.csv", "Дата;Час;Чеки\n05.01.2026;12;3\n")});
    EXPECT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(storedSales(db).back(), (Hour{kDay, 12, 3, -1}));
    {
        fb::Connection pos;
        pos.DatabaseName = db.name();
        pos.Params = {"user_name=TALVIK_POS_TEST", "password=pos-secret", "lc_ctype=WIN1251"};
        pos.Open();
        fb::Transaction t(pos);
        t.Params = fb::Transaction::ReadCommitted;
        t.StartTransaction();
        fb::Query q(pos, t);
        q.SetSQL("SELECT COUNT(*) FROM COUNTERS");
        EXPECT_THROW(q.Open(), Error);
    }
    {
        fb::Connection c;
        db.connect(c);
        fb::ExecuteStatements(c, {"DROP USER TALVIK_POS_TEST"}, true);
    }

    // Not a workbook though it looks like one, and no file at all.
    EXPECT_EQ(importSales(base + QStringList{file("broken.xlsx", "PK\x03\x04 and nothing more")}).exit, 1);
    EXPECT_EQ(importSales(base + QStringList{dir.filePath("missing.csv")}).exit, 1);
    EXPECT_EQ(importSales({first}).exit, 2);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
