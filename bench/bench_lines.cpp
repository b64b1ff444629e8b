// Polling over several lines. Every simulated line is paced at 115200 baud
// and the station pauses 500 ms after every device, as it does in service;
// every archive is in memory before the rounds are timed (the preparation
// of polling), so a round is the steady one: the day table and the new
// records of every device.
// - 32 devices on one line, the same 32 on 8 lines of 4, and one line of 4
//   alone, the floor: lines polled side by side should go round in the
//   time of one (at most 1.2 times it).
// - 255 devices on 8 lines beside 32 devices on 8 lines: the round, the
//   first upload of eight days and an upload with nothing new, a refresh
//   of the live table, and a year report over every device (a year of day
//   totals), each also as the cost per device, which should be no worse
//   than for 32. The first upload is also compared within the 255 devices'
//   database, its first 32 alone and all taken in turn, since a disk shared
//   with other work makes it drift from one database to the next.
// Run: bench_lines
#include "bench/Median.h"
#include "bench/QuietHost.h"
#include "database/StationDatabase.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"
#include "simulator/SimLine.h"
#include "station/core/ReadThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace talvik;

namespace {

const QString kPassword = QStringLiteral("plumbfrog");

struct Site {
    int count = 0;
    qint64 roundMs = 0;  // the slowest line's
    double firstUpload = 0, idleUpload = 0, refresh = 0, yearReport = 0;
    // The first upload of the first 32 devices alone and of all, in this one
    // database, taken in turn so that the machine's drift falls on both alike.
    double firstUploadOf32 = 0, firstUploadOfAll = 0;
};

constexpr int kFew = 32;

// count two-minute devices with a full history, spread in table order over
// lines simulated lines (the first ceil(count / lines) on COM1, and so on),
// in a station database of their own; polled until every line has gone
// round once after the preparation.
Site measure(const QString& dir, const QString& tag, int count, int lines, bool database)
{
    Site site;
    site.count = count;
    std::vector<std::unique_ptr<devsim::SimLine>> simulated;
    QString ports;
    for (int l = 1; l <= lines; ++l) {
        simulated.push_back(std::make_unique<devsim::SimLine>());
        ports += QStringLiteral("COM%1=%2\n").arg(l).arg(simulated.back()->url());
    }
    QDir().mkpath(dir + QStringLiteral("/config/Ostrel"));
    QFile map(dir + QStringLiteral("/config/Ostrel/ports.conf"));
    map.open(QIODevice::WriteOnly | QIODevice::Truncate);
    map.write(ports.toUtf8());
    map.close();

    const QString name = dir + QStringLiteral("/") + tag + QStringLiteral(".gdb");
    CreateStationDatabase(name, kPassword);
    WriteRegString(RegRoot() + QStringLiteral("\\Common\\GDBPath"), name, true);
    bench::QuietHost quiet;
    TDM dm(quiet);
    dm.DataModuleCreate(dir + QStringLiteral("/config/Talvik2"));
    if (!dm.OpenDatabase(false)) {
        std::fprintf(stderr, "%s: no database\n", qPrintable(tag));
        return site;
    }
    const int perLine = (count + lines - 1) / lines;
    const QDateTime now = QDateTime::currentDateTime();
    QString script = QStringLiteral("SET TERM ^ ;\nEXECUTE BLOCK AS BEGIN\n");
    for (int net = 1; net <= count; ++net) {
        devsim::SimLine& line = *simulated[size_t((net - 1) / perLine)];
        line.addDevice(net, devsim::Kind::TwoMinute, uint64_t(net));
        line.withDevice(net, [&](devsim::SimDevice& d) { d.generateHistory(now); });
        script += QStringLiteral("INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Вход %1', %2, %3);\n")
                      .arg(net, 3, 10, QChar(u'0'))
                      .arg(net)
                      .arg((net - 1) / perLine + 1);
    }
    fb::ExecuteScript(dm.Database, script + QStringLiteral("END^\n"));
    dm.TalviksInit();

    // The preparation, at loopback speed: every archive loaded, every clock set.
    {
        std::vector<std::thread> preparing;
        for (int l = 0; l < lines; ++l)
            preparing.emplace_back([&, l] {
                for (int i = l * perLine + 1; i <= std::min(count, (l + 1) * perLine); ++i) {
                    dm.Devices.at(i)->UpdateArchive();
                    dm.Devices.at(i)->SyncClock();
                }
            });
        for (std::thread& t : preparing) t.join();
    }
    for (auto& line : simulated) line->setPacing(true);
    TReadThread poll(dm.Devices);
    poll.Resume();
    auto everyLineRound = [&] {
        const std::vector<LineRound> rounds = poll.LineRounds();
        return std::all_of(rounds.begin(), rounds.end(), [](const LineRound& r) { return r.ms > 0; });
    };
    while (!everyLineRound()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poll.Stop();
    site.roundMs = poll.LastRoundMs;
    for (int i = 1; i <= count; ++i)
        if (!dm.Devices.at(i)->Linked) std::fprintf(stderr, "%s: device %d did not answer\n", qPrintable(tag), i);
    if (!database) return site;

    constexpr int kRuns = 3;
    site.firstUpload = median(kRuns, [&](int) {
        dm.DeleteRecords();
        dm.UpdateCountersInDB();
    });
    site.idleUpload = median(5, [&](int) { dm.UpdateCountersInDB(); });
    site.refresh = median(51, [&](int) { dm.MainGridUpdate(); });
    if (count > kFew) {
        std::vector<double> few, all;
        for (int r = 0; r < kRuns; ++r)
            for (int active : {kFew, count}) {
                for (int i = 1; i <= count; ++i) dm.Devices.at(i)->Active = i <= active;
                dm.DeleteRecords();
                QElapsedTimer t;
                t.start();
                dm.UpdateCountersInDB();
                (active == kFew ? few : all).push_back(double(t.nsecsElapsed()) / 1e9);
            }
        for (int i = 1; i <= count; ++i) dm.Devices.at(i)->Active = true;
        for (auto* v : {&few, &all}) std::sort(v->begin(), v->end());
        site.firstUploadOf32 = few[few.size() / 2];
        site.firstUploadOfAll = all[all.size() / 2];
    }

    // A year (2025) of day totals for every device, then the report of a year by months over all of them.
    fb::ExecuteScript(dm.Database, QStringLiteral("SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE D INTEGER; DECLARE DAY_ DATE = "
                                                  "DATE '2025-01-01'; BEGIN WHILE (DAY_ <= DATE '2025-12-31') DO BEGIN "
                                                  "D = 1; WHILE (D <= %1) DO BEGIN INSERT INTO DAY_TOTALS (NET_NUM, "
                                                  "REC_DATE, INCOUNTER, OUTCOUNTER) VALUES (:D, :DAY_, MOD(:D * 7, 400), "
                                                  "0); D = D + 1; END DAY_ = DAY_ + 1; END END^\n")
                                      .arg(count));
    fb::Transaction read(dm.Database);
    read.Params = fb::Transaction::ReadCommitted;
    fb::Query report(dm.Database, read);
    report.SetSQL(QStringLiteral("SELECT * FROM SPC_REPORT_YEAR_MONTH(2025, NULL)"));
    site.yearReport = median(5, [&](int) {
        read.StartTransaction();
        report.Open();
        report.Close();
        read.Commit();
    });
    dm.Database.Close();
    return site;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    qputenv("XDG_STATE_HOME", (dir.path() + "/state").toUtf8());
    SetProgramPaths(dir.path() + "/config/Talvik2");
    WriteRegBool(RegRoot() + "\\Common\\LocalConnect", true, true);
    WriteScrambledPassword(RegRoot() + "\\Common\\DBP", kPassword);

    const Site four = measure(dir.path(), "four", 4, 1, false);
    const Site one = measure(dir.path(), "one", 32, 1, false);
    const Site eight = measure(dir.path(), "eight", 32, 8, true);
    std::printf("32 devices on 1 line: round %.2f s\n", double(one.roundMs) / 1000);
    std::printf("32 devices on 8 lines of 4: round %.2f s (one line of 4 alone: %.2f s, %.2fx)\n",
                double(eight.roundMs) / 1000, double(four.roundMs) / 1000, double(eight.roundMs) / double(four.roundMs));

    const Site many = measure(dir.path(), "many", 255, 8, true);
    auto line = [&](const char* what, double big, double small) {
        std::printf("%s: 255 devices %.1f ms, 32 devices %.1f ms; per device %.1f us against %.1f us (%.2fx)\n", what,
                    big * 1e3, small * 1e3, big / many.count * 1e6, small / eight.count * 1e6,
                    (big / many.count) / (small / eight.count));
    };
    line("round on 8 lines", double(many.roundMs) / 1000, double(eight.roundMs) / 1000);
    line("first upload of eight days", many.firstUpload, eight.firstUpload);
    line("first upload, one database, in turn", many.firstUploadOfAll, many.firstUploadOf32);
    line("upload with nothing new", many.idleUpload, eight.idleUpload);
    line("live table refresh", many.refresh, eight.refresh);
    line("year report over every device", many.yearReport, eight.yearReport);
    return 0;
}
