#pragma once
// The median time in seconds of runs of work (called with the run's number).
#include <QElapsedTimer>

#include <algorithm>
#include <vector>

template <class Work>
double median(int runs, Work work)
{
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        work(r);
        times.push_back(double(t.nsecsElapsed()) / 1e9);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}
