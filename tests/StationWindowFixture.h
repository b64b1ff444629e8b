#pragma once
// A station with its controller and main window on a temporary
// configuration. The window's work is asynchronous: tests handle events
// while they wait for it.
#include "StationFixture.h"
#include "station/TalvikForm.h"

#include <QElapsedTimer>
#include <QTest>

template <class Pred>
bool waitEvents(Pred pred, int timeoutMs = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs) return false;
        QTest::qWait(5);
    }
    return true;
}

struct StationWindowFixture : StationFixture {
    StationWindowFixture()
    {
        useClock(station.DM());
        station.ClearPauseMs = 0;
        station.CachePauseMs = 0;
    }

    // Handles events until the station has finished what it was doing.
    void settle() { ASSERT_TRUE(waitEvents([&] { return !station.Busy(); })); }

    talvik::StationController station;
    talvik::TTalvikForm form{station};
};
