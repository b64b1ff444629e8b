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
//   bench_station_memory [HOURS]   (24 by default)
#include "bench/SimulatedSite.h"
#include "settings/QuickReg.h"
#include "simulator/SimLine.h"
#include "station/windows/TalvikForm.h"

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <cstdio>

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
    const int hours = argc > 1 ? std::max(2, QString(argv[1]).toInt()) : 24;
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

    // The simulated clock: a minute a tick.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    std::atomic<qint64> minutes{0};
    auto now = [&] { return QDateTime::fromMSecsSinceEpoch(start + minutes * 60000); };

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
        dm.DeviceNow = [&] { return toTDateTime(now()); };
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
        ++minutes;
        // The station's own timers follow the simulated minute.
        if (station.RefreshTimer.interval() != 100) station.RefreshTimer.setInterval(100);
        if (station.DBUpdateTimer.interval() != 100) station.DBUpdateTimer.setInterval(100);
        if (minutes >= hours * 60) QCoreApplication::exit(0);
    });
    tick.start(100);
    double afterHour = 0;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (afterHour == 0 && minutes >= 60) afterHour = residentMb();
    });
    sample.start(100);
    QCoreApplication::exec();
    const double atEnd = residentMb();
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
