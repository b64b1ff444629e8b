// What the occupancy costs: 32 in/out devices with eight full days cached,
// the reset a whole day back (the longest run of slots). Prints the time of
// one occupancy refresh beside the live table's day sums of the same devices
// (the floor: what every refresh already does), and the latency of
// /api/v1/occupancy and /api/v1/dashboard beside /api/v1/health (the floor:
// the API's smallest answer), all measured the same way in the same run;
// the goal is an answer well under 5 ms.
//   bench_occupancy [REQUESTS]   (2000 by default)
#include "testsupport/HttpGet.h"
#include "station/api/StationApi.h"
#include "station/core/Occupancy.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <random>

using namespace talvik;

namespace {

struct Spread {
    double median, p99;
};
Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty()) return {0, 0};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

template <class Fn>
Spread timed(int times, Fn fn)
{
    std::vector<double> ms;
    for (int i = 0; i < times; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return spread(ms);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int requests = argc > 1 ? std::max(10, QString(argv[1]).toInt()) : 2000;
    const QDate today(2026, 12, 10);
    const QDateTime now(today, QTime(0, 0));

    StationDevices devices;
    std::mt19937 random(7);
    for (int net = 1; net <= StationDevices::kMaxDevices; ++net) {
        auto& d = devices.Devices[size_t(devices.DeviceCount++)];
        d = std::make_unique<TTalvik>();
        d->NetNumber = net;
        d->Active = true;
        d->DeviceType = 1;
        d->DeviceVersion = 0x10;
        for (int p = 0; p < TTalvik::kDays; ++p) {
            d->DayDates[size_t(p)] = toTDateTime(today.addDays(p - 7));
            d->DayValid[size_t(p)] = true;
        }
        for (TCountRecord& r : d->Slots4) {
            r.InCount = int32_t(random() % 6);
            r.OutCount = int32_t(random() % 6);
        }
    }

    SiteOccupancy occupancy;
    occupancy.Apply({QTime(0, 4), 200, {}});
    SiteView view;
    const Spread refresh = timed(200, [&] { view = occupancy.Refresh(devices, now); });
    const Spread floor = timed(200, [&] {
        qint64 sum = 0;
        for (int p = 1; p <= devices.DeviceCount; ++p) {
            TCountRecord r;
            devices.at(p)->CountsForSpan(23, 58, toTDateTime(today), r);
            sum += r.InCount;
        }
        if (sum < 0) std::abort();
    });
    std::printf("occupancy refresh of 32 in/out devices over %lld slots: median %.3f ms, 99th percentile %.3f ms; "
                "floor (the live table's day sums): median %.3f ms, 99th percentile %.3f ms\n",
                view.occupancy.since.secsTo(now) / 240 + 1, refresh.median, refresh.p99, floor.median, floor.p99);

    LinkJournal links;
    StationApi api(links);
    api.Update([&](ApiSnapshot& s) {
        for (int net = 1; net <= StationDevices::kMaxDevices; ++net)
            s.devices.push_back({net, QStringLiteral("Вход %1").arg(net), 1, true, 0, 0});
        s.site = view;
    });
    QString error;
    if (!api.Start({}, &error)) {
        std::fprintf(stderr, "the API did not start: %s\n", error.toUtf8().constData());
        return 1;
    }
    for (const char* path : {"/api/v1/health", "/api/v1/occupancy", "/api/v1/dashboard"}) {
        int failed = 0;
        const Spread s = timed(requests, [&] { failed += !HttpGet(api.Port(), path).startsWith("HTTP/1.1 200"); });
        std::printf("%d requests of %s, each on a new connection: median %.2f ms, 99th percentile %.2f ms, %d failed%s\n",
                    requests, path, s.median, s.p99, failed, path == std::string("/api/v1/health") ? " (floor)" : "");
    }
    api.Stop();
    return 0;
}
