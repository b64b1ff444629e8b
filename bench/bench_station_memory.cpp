// The station's memory over a day of polling: 32 devices with a daily
// profile on one simulated line, the real window offscreen, and a simulated
// clock that runs a minute for every 100 ms (a day in about 2.5 minutes;
// the refresh and the upload come every simulated minute, the day changes
// with its reloads). Prints the resident memory (VmRSS) of a bare Qt Widgets
// window (a table in a main window), of that window with the embedded
// Firebird engine attached to a database of its own (the engine's share,
// which any program holding an embedded database pays), and of the station
// after its first simulated hour and after 24 hours: the growth over the day
// should be under 1 MB, and the station under 15 MB above the bare window.
//
// With --soak the same station runs DAYS simulated days (10 by default, 9
// at least), a minute every 10 ms (the refresh and the upload every 10
// simulated minutes, a day in about 15 s): the devices' 8-day archives are
// full from the start, the database grows by a 10-minute record per device
// and span, and the station's memory is noted at each simulated midnight.
// Once the archives have been full for 8 days the station should grow by
// no more than 1 MB a day (the floor being no growth at all).
//   bench_station_memory [HOURS]   (24 by default)
//   bench_station_memory --soak [DAYS]
#include "bench/SimulatedSite.h"
#include "settings/QuickReg.h"
#include "simulator/SimLine.h"
#include "testsupport/TestClock.h"
#include "station/windows/TalvikForm.h"

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <vector>

using namespace talvik;

namespace {

double residentMb()
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

void runFor(int ms)
{
    QTimer::singleShot(ms, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool soak = argc > 1 && QByteArray(argv[1]) == "--soak";
    const int days = soak ? (argc > 2 ? std::max(9, QString(argv[2]).toInt()) : 10) : 0;
    const int hours = soak ? days * 24 : argc > 1 ? std::max(2, QString(argv[1]).toInt()) : 24;
    const int minuteMs = soak ? 10 : 100;  // real milliseconds a simulated minute
    QTemporaryDir dir;
    bench::UseBenchFolders(dir.path());

    {
        QMainWindow bare;
        bare.setCentralWidget(new QTableView);
        bare.show();
        runFor(500);
    }
    const double bare = residentMb();
    double withEngine = 0;
    {
        fb::Connection engine;
        bench::OpenNewStationDatabase(engine, dir.path() + "/Engine.gdb", "bench");
        fb::Transaction t(engine);
        t.StartTransaction();
        fb::Query q(engine, t);
        q.SetSQL(QStringLiteral("SELECT COUNT(*) FROM COUNTERS"));
        q.Open();
        withEngine = residentMb();
    }

    // The simulated clock: a minute a tick, from a midnight on.
    const QDateTime start(QDate::currentDate(), QTime(0, 0));
    TestClock clock(start);
    qint64 minutes = 0;
    auto now = [&] { return clock.now(); };

    devsim::SimLine line;
    line.setClock(now);
    const QString db = dir.path() + "/Talvik.gdb";
    bench::MakeSimulatedSite(
        line, dir.path() + "/config", db, 32,
        [](int net) { return net % 4 == 0 ? devsim::Kind::FourMinute : devsim::Kind::TwoMinute; },
        [&](devsim::SimDevice& d) {
            d.profile = true;
            d.generateHistory(now());
        });

    StationController station(dir.path() + "/Talvik2", [&](TDM& dm) {
        dm.Now = now;
        dm.DeviceNow = [&] { return clock.tnow(); };
        dm.SteadyMs = [&] { return now().toMSecsSinceEpoch(); };  // simulated days pass, the clock never jumps
    });
    WriteRegString(RegRoot() + "\\Common\\GDBPath", db, true);
    TTalvikForm form(station);
    form.show();
    station.Start(true);
    runFor(2000);
    form.AutoReadTB->click();
    station.ReadThread().PauseMs = 20;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        clock.set(start.addSecs(60 * ++minutes));
        // The station's own timers follow the simulated minute.
        if (station.RefreshTimer.interval() != 100) station.RefreshTimer.setInterval(100);
        if (station.DBUpdateTimer.interval() != 100) station.DBUpdateTimer.setInterval(100);
        if (minutes >= hours * 60) QCoreApplication::exit(0);
    });
    tick.start(minuteMs);
    double afterHour = 0;
    std::vector<double> atMidnight{residentMb()};  // [d]: after d simulated days
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (afterHour == 0 && minutes >= 60) afterHour = residentMb();
        if (minutes >= qint64(atMidnight.size()) * 1440) atMidnight.push_back(residentMb());
    });
    sample.start(minuteMs);
    QCoreApplication::exec();
    const double atEnd = residentMb();
    if (soak) {
        while (int(atMidnight.size()) <= days) atMidnight.push_back(atEnd);
        for (int d = 0; d <= days; ++d)
            std::printf("day %2d: %.1f MB%s\n", d, atMidnight[size_t(d)],
                        d == 0 ? " (polling, the archives full)" : d == 8 ? " (full for 8 days)" : "");
        const double firstDays = (atMidnight[8] - atMidnight[1]) / 7.0;
        const double after = (atMidnight[size_t(days)] - atMidnight[8]) / double(days - 8);
        std::printf("growth: %.2f MB a day over days 1 to 8; %.2f MB a day over days 8 to %d (goal <= 1 MB a day; "
                    "floor 0 MB a day); the station %.1f MB above the bare window (%.1f MB)\n",
                    firstDays, after, days, atEnd - bare, bare);
        station.SetPolling(false);
        runFor(2000);
        return after <= 1.0 ? 0 : 1;
    }
    std::printf("bare Qt Widgets window %.1f MB, with the embedded engine attached %.1f MB; the station after 1 h "
                "%.1f MB, after %d h %.1f MB\n",
                bare, withEngine, afterHour, hours, atEnd);
    std::printf("growth over the day %.1f MB (goal < 1 MB); above the bare window %.1f MB (goal < 15 MB): the "
                "engine's share %.1f MB, the rest (the station and the simulated line) %.1f MB\n",
                atEnd - afterHour, atEnd - bare, withEngine - bare, atEnd - withEngine);
    station.SetPolling(false);
    runFor(2000);
    return 0;
}
