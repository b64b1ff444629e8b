#pragma once
// A clock that tests set by hand, shared by the device object and the
// simulated line (which reads it from its own thread).
#include "platform/DateTime.h"

#include <atomic>

class TestClock {
public:
    explicit TestClock(const QDateTime& start) { set(start); }
    void set(const QDateTime& t) { ms_ = talvik::toEpochMs(talvik::toTDateTime(t)); }
    QDateTime now() const { return talvik::fromTDateTime(talvik::fromEpochMs(ms_)); }
    talvik::TDateTime tnow() const { return talvik::fromEpochMs(ms_); }

private:
    std::atomic<qint64> ms_{0};
};
