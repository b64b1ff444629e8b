#pragma once
// A clock that tests set by hand, shared by the device object and the
// simulated line (which reads it from its own thread).
#include "platform/DateTime.h"

#include <atomic>

class TestClock {
public:
    explicit TestClock(const QDateTime& start) { set(start); }
    void set(const QDateTime& t) { ms_ = talvik::toEpochMs(talvik::toTDateTime(t)); }
    // In UTC terms, so that reading it from several threads never consults the time zone.
    QDateTime now() const
    {
        const qint64 ms = ms_;
        return QDateTime(talvik::epochDate(talvik::epochDay(ms)), QTime::fromMSecsSinceStartOfDay(talvik::msOfDay(ms)),
                         Qt::UTC);
    }
    talvik::TDateTime tnow() const { return talvik::fromEpochMs(ms_); }

private:
    std::atomic<qint64> ms_{0};
};
