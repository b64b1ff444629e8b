#pragma once
// The poll thread's round times, in seconds, as each round ends, while
// running() holds: the station's own event loop runs meanwhile.
#include "station/controller/StationController.h"

#include <QCoreApplication>
#include <QTimer>

#include <functional>
#include <vector>

inline std::vector<double> rounds(talvik::StationController& station, const std::function<bool()>& running)
{
    std::vector<double> out;
    qint64 last = station.ReadThread().LastRoundMs;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        const qint64 now = station.ReadThread().LastRoundMs;
        if (now != last) out.push_back(double(now) / 1000.0);
        last = now;
        if (!running()) QCoreApplication::exit(0);
    });
    sample.start(5);
    QCoreApplication::exec();
    return out;
}
