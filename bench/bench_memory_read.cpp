// Reads a device's whole 8192-byte memory in 30-byte reads over a simulated
// line paced at 115200 baud, and prints the time beside the line-rate floor
// (the bytes that must cross the line at 11 bits each).
#include "device/Talvik.h"
#include "simulator/SimLine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace talvik;

int main()
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    devsim::SimLine line;
    line.addDevice(1, devsim::Kind::TwoMinute);
    line.setPacing(true);
    QDir().mkpath(config.path() + "/Ostrel");
    QFile map(config.path() + "/Ostrel/ports.conf");
    map.open(QIODevice::WriteOnly);
    map.write(QStringLiteral("COM1=%1\n").arg(line.url()).toUtf8());
    map.close();

    constexpr double kByteSeconds = 11.0 / 115200.0;
    for (const auto* profile : {&DeviceProfile::Station, &DeviceProfile::Configurator}) {
        TTalvik dev(*profile);
        dev.PortNumber = 1;
        dev.NetNumber = 1;
        uint8_t memory[8192];
        double floorBytes = 0;
        int reads = 0;
        QElapsedTimer t;
        t.start();
        for (int address = 0; address < 8192; address += 30) {
            const int count = std::min(30, 8192 - address);
            if (!dev.ReadMemory(uint16_t(address), count, memory + address)) {
                std::fprintf(stderr, "read at %d failed: %s\n", address, qPrintable(dev.ErrorText()));
                return 1;
            }
            floorBytes += 1 + 1 + 6 + 1 + count + 2;  // address, echo, request, ack, answer
            ++reads;
        }
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        std::printf("%-12s 8192 bytes in %d reads of 30: %.3f s (line-rate floor %.3f s, %.2fx)\n",
                    profile == &DeviceProfile::Station ? "station" : "configurator", reads, seconds,
                    floorBytes * kByteSeconds, seconds / (floorBytes * kByteSeconds));
    }
    return 0;
}
