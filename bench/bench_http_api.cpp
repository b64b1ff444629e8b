// What the HTTP API costs the station: 32 devices polled on one simulated
// line paced at 115200 baud, with requests of /api/v1/devices made one after
// another by a client on another thread, at least 1,000 of them and for as
// long as the floor was measured (20 s). Prints the requests' median and
// 99th-percentile latency, and the poll round time while they run beside
// the round time with the API off (the floor), measured the same way in the
// same run; the goal is a round under 5 % longer.
//   bench_http_api [REQUESTS]   (1000 by default)
#include "testsupport/HttpGet.h"
#include "bench/PollRounds.h"
#include "bench/SimulatedSite.h"
#include "settings/QuickReg.h"
#include "simulator/SimLine.h"
#include "station/controller/StationController.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace talvik;

namespace {

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int requests = argc > 1 ? std::max(10, QString(argv[1]).toInt()) : 1000;
    QTemporaryDir dir;
    bench::UseBenchFolders(dir.path());

    devsim::SimLine line;
    const QString db = bench::MakePacedSite(line, dir.path(), 32);
    StationController station(dir.path() + "/Talvik2");
    WriteRegString(RegRoot() + "\\Common\\GDBPath", db, true);
    WriteRegInteger(CommonPath("RefreshInterval"), 1, true);
    WriteRegInteger(CommonPath("HttpPort"), 0, true);
    station.ReadThread().PauseMs = 20;
    station.Start(false);
    QElapsedTimer clock;
    clock.start();
    rounds(station, [&] { return station.Busy() || !station.PollingOn(); });  // the preparation: 32 full loads
    // A round to settle, then the floor: rounds with the API off.
    clock.restart();
    std::vector<double> off = rounds(station, [&] { return clock.elapsed() < 20000; });

    {
        // A free port: the API listens where the settings say, so find one first.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        WriteRegInteger(CommonPath("HttpPort"), probe.serverPort(), true);
    }
    station.ReloadSettings();
    clock.restart();  // the API starts on a thread of its own
    rounds(station, [&] {
        return (station.Busy() || !station.PollingOn() || station.Api().Port() == 0) && clock.elapsed() < 30000;
    });
    const quint16 port = station.Api().Port();
    if (port == 0) {
        std::fprintf(stderr, "the API did not start\n");
        return 1;
    }

    std::vector<double> latencies;
    std::atomic<bool> done{false};
    int failed = 0;
    std::thread client([&] {
        QElapsedTimer running;
        running.start();
        for (int i = 0; i < requests || running.elapsed() < 20000; ++i) {
            QElapsedTimer took;  // to the end of the answer
            took.start();
            if (!HttpGet(port, "/api/v1/devices").startsWith("HTTP/1.1 200")) ++failed;
            else latencies.push_back(double(took.nsecsElapsed()) / 1e6);
        }
        done = true;
    });
    std::vector<double> on = rounds(station, [&] { return !done; });
    client.join();
    station.SetPolling(false);
    rounds(station, [&] { return station.Busy(); });

    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    std::printf("%zu requests of /api/v1/devices in a row while polling 32 devices: median %.2f ms, 99th percentile "
                "%.2f ms, %d failed\n",
                latencies.size() + size_t(failed), median(latencies), p99, failed);
    const double roundOn = median(on), roundOff = median(off);
    std::printf("poll round: %.3f s with the requests (%zu rounds), floor %.3f s with the API off (%zu rounds): "
                "%+.1f %% (goal < 5 %%)\n",
                roundOn, on.size(), roundOff, off.size(), roundOff > 0 ? (roundOn / roundOff - 1) * 100 : 0.0);
    return 0;
}
