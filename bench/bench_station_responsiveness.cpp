// How the station's window answers while polling is prepared: 32 devices
// (or the number given) on one simulated line paced at 115200 baud, each
// loaded in full, with the real window offscreen. A 1 ms timer measures the
// longest gap between two handled events while the preparation runs; the
// floor is the same measurement over the same time with an idle window.
#include "testsupport/EventGaps.h"
#include "bench/SimulatedSite.h"
#include "settings/QuickReg.h"
#include "simulator/SimLine.h"
#include "station/windows/TalvikForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

using namespace talvik;

namespace {

// The longest gap between two ticks of a 1 ms timer while running() holds.
qint64 longestGap(const std::function<bool()>& running)
{
    bench::EventGaps gaps;
    gaps.onTick = [&] {
        if (!running()) QCoreApplication::exit(0);
    };
    QCoreApplication::exec();
    return qint64(gaps.longestMs());
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::clamp(QString(argv[1]).toInt(), 1, 32) : 32;
    QTemporaryDir dir;
    bench::UseBenchFolders(dir.path());

    devsim::SimLine line;
    const QString db = bench::MakePacedSite(line, dir.path(), count);

    StationController station(dir.path() + "/Talvik2");
    WriteRegString(RegRoot() + "\\Common\\GDBPath", db, true);
    TTalvikForm form(station);
    form.show();
    station.Start(true);
    longestGap([&] { return station.Busy(); });

    QElapsedTimer took;
    took.start();
    form.AutoReadTB->click();
    const qint64 ours = longestGap([&] { return station.Busy(); });
    const double seconds = double(took.elapsed()) / 1000;
    if (!station.PollingOn()) {
        std::fprintf(stderr, "polling did not start\n");
        return 1;
    }
    station.SetPolling(false);
    longestGap([&] { return station.Busy(); });

    took.restart();
    const qint64 floor = longestGap([&] { return took.elapsed() < qint64(seconds * 1000); });
    std::printf("preparation of %d devices at 115200 baud: %.1f s\n", count, seconds);
    std::printf("longest gap between handled events: ours %lld ms, floor (idle window, same time) %lld ms\n",
                static_cast<long long>(ours), static_cast<long long>(floor));
    return 0;
}
