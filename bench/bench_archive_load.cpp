// One device's full archive load (the day table and 192 memory reads of 30
// bytes) over a simulated line paced at 115200 baud, printed beside the
// line-rate floor: the bytes that must cross the line at 11 bits each.
// Then the same load over a line that drops 30 % of new connections: how
// many of 20 loads complete, and how many connections they took.
#include "device/Talvik.h"
#include "simulator/SimLine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace talvik;

namespace {

void mapPort(const QString& config, const devsim::SimLine& line)
{
    QDir().mkpath(config + "/Ostrel");
    QFile map(config + "/Ostrel/ports.conf");
    map.open(QIODevice::WriteOnly | QIODevice::Truncate);
    map.write(QStringLiteral("COM1=%1\n").arg(line.url()).toUtf8());
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());

    {
        devsim::SimLine line;
        line.addDevice(1, devsim::Kind::TwoMinute);
        line.setPacing(true);
        mapPort(config.path(), line);
        TTalvik dev;
        dev.PortNumber = 1;
        dev.NetNumber = 1;
        if (!dev.SyncClock()) {  // identifies the device, outside the timing
            std::fprintf(stderr, "the device does not answer: %s\n", qPrintable(dev.ErrorText()));
            return 1;
        }
        constexpr double kByteSeconds = 11.0 / 115200.0;
        // address, echo, request, acknowledgement, answer
        const double floorBytes = (1 + 1 + 3 + 1 + 26) + 192.0 * (1 + 1 + 6 + 1 + 30 + 2);
        const double floor = floorBytes * kByteSeconds;
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            QElapsedTimer t;
            t.start();
            if (!dev.LoadArchive()) {
                std::fprintf(stderr, "the load failed: %s\n", qPrintable(dev.ErrorText()));
                return 1;
            }
            times.push_back(double(t.nsecsElapsed()) / 1e9);
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        std::printf("full archive load, paced line: median %.3f s of %d (line-rate floor %.3f s, %.2fx)\n", median,
                    rounds, floor, median / floor);
    }
    {
        devsim::SimLine line;
        line.addDevice(1, devsim::Kind::TwoMinute);
        line.dropConnections(0.3, 7);
        mapPort(config.path(), line);
        TTalvik dev;
        dev.PortNumber = 1;
        dev.NetNumber = 1;
        int completed = 0;
        constexpr int kLoads = 20;
        for (int r = 0; r < kLoads; ++r)
            if (dev.LoadArchive()) ++completed;
        std::printf("full archive load, line dropping 30 %% of new connections: %d of %d loads complete, "
                    "%d connections\n",
                    completed, kLoads, line.connections());
    }
    return 0;
}
