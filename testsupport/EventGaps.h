#pragma once
// How a window answers: a 1 ms timer that notes the longest gap between two
// of its ticks, that is between two handled events, while it lives; the
// first gap runs from its making, so work done at once after it counts too.
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace talvik::bench {

class EventGaps {
public:
    EventGaps()
    {
        clock_.start();
        tick_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
            if (onTick) onTick();
        });
        tick_.start(1);
    }
    qint64 elapsedNs() const { return clock_.nsecsElapsed(); }
    double longestMs() const { return double(longest_) / 1e6; }
    std::function<void()> onTick;  // after each tick

private:
    QElapsedTimer clock_;
    QTimer tick_;
    qint64 last_ = 0, longest_ = 0;
};

}  // namespace talvik::bench
