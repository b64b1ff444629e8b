// What open dashboards cost the station: 32 devices (in/out and in-only in
// turn) polled on one simulated line paced at 115200 baud, and 20 clients
// each asking /api/v1/dashboard every 5 s as the page does (their starts
// spread over the period). Prints the requests' median and 99th-percentile
// latency (goal ≤ 5 ms) and the poll round time while they run beside the
// round time with the API listening and no client (the floor), measured the
// same way in the same run; the goal is a round under 2 % longer.
//   bench_dashboard [SECONDS]   (60 by default, for each half)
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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace talvik;

namespace {

constexpr int kDashboards = 20;
constexpr auto kPeriod = std::chrono::seconds(5);  // the page's own

double percentile(std::vector<double> v, int p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * size_t(p) / 100)];
}

// The dashboards: each asks at the page's period until stopped.
class Dashboards {
public:
    explicit Dashboards(quint16 port)
    {
        for (int i = 0; i < kDashboards; ++i)
            clients_.emplace_back([this, port, i] { poll(port, kPeriod * i / kDashboards); });
    }
    ~Dashboards() { Stop(); }
    void Stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : clients_)
            if (t.joinable()) t.join();
    }
    std::vector<double> latencies;
    int failed = 0;

private:
    void poll(quint16 port, std::chrono::steady_clock::duration offset)
    {
        auto next = std::chrono::steady_clock::now() + offset;
        std::unique_lock lock(mutex_);
        while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
            lock.unlock();
            QElapsedTimer took;  // to the end of the answer
            took.start();
            const bool ok = HttpGet(port, "/api/v1/dashboard").startsWith("HTTP/1.1 200");
            const double ms = double(took.nsecsElapsed()) / 1e6;
            lock.lock();
            if (ok) latencies.push_back(ms);
            else ++failed;
            next += kPeriod;
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::thread> clients_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, QString(argv[1]).toInt()) : 60;
    QTemporaryDir dir;
    bench::UseBenchFolders(dir.path());

    devsim::SimLine line;
    line.setPacing(true);
    const QString db = dir.path() + QStringLiteral("/Talvik.gdb");
    bench::MakeSimulatedSite(
        line, dir.path() + QStringLiteral("/config"), db, 32,
        [](int net) { return net % 2 ? devsim::Kind::FourMinute : devsim::Kind::TwoMinute; },
        [](devsim::SimDevice& d) { d.generateHistory(QDateTime::currentDateTime()); });
    StationController station(dir.path() + "/Talvik2");
    WriteRegString(RegRoot() + "\\Common\\GDBPath", db, true);
    WriteRegInteger(CommonPath("RefreshInterval"), 1, true);
    WriteRegInteger(CommonPath("Capacity"), 500, true);
    {
        // A free port: the API listens where the settings say, so find one first.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        WriteRegInteger(CommonPath("HttpPort"), probe.serverPort(), true);
    }
    station.ReadThread().PauseMs = 20;
    station.Start(false);
    QElapsedTimer clock;
    clock.start();
    // The preparation (32 full loads) and the API's start on a thread of its own.
    rounds(station, [&] {
        return (station.Busy() || !station.PollingOn() || station.Api().Port() == 0) && clock.elapsed() < 600000;
    });
    const quint16 port = station.Api().Port();
    if (port == 0 || !HttpGet(port, "/api/v1/dashboard").startsWith("HTTP/1.1 200")) {
        std::fprintf(stderr, "the API did not start, or has no dashboard\n");
        return 1;
    }

    // The floor: rounds with the API listening and nobody asking.
    clock.restart();
    const std::vector<double> none = rounds(station, [&] { return clock.elapsed() < seconds * 1000; });
    Dashboards dashboards(port);
    clock.restart();
    const std::vector<double> open = rounds(station, [&] { return clock.elapsed() < seconds * 1000; });
    dashboards.Stop();
    station.SetPolling(false);
    rounds(station, [&] { return station.Busy(); });

    std::printf("%d dashboards asking /api/v1/dashboard every %lld s while polling 32 devices: %zu requests, median "
                "%.2f ms, 99th percentile %.2f ms, %d failed (goal <= 5 ms)\n",
                kDashboards, static_cast<long long>(kPeriod.count()), dashboards.latencies.size() + size_t(dashboards.failed),
                percentile(dashboards.latencies, 50), percentile(dashboards.latencies, 99), dashboards.failed);
    const double roundOpen = percentile(open, 50), roundNone = percentile(none, 50);
    std::printf("poll round: %.3f s with the dashboards (%zu rounds), floor %.3f s with none (%zu rounds): %+.2f %% "
                "(goal < 2 %%)\n",
                roundOpen, open.size(), roundNone, none.size(), roundNone > 0 ? (roundOpen / roundNone - 1) * 100 : 0.0);
    return 0;
}
