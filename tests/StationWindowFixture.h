#pragma once
// A station with its controller and main window on a temporary
// configuration. The window's work is asynchronous: tests handle events
// while they wait for it.
#include "testsupport/StationFixture.h"
#include "testsupport/WaitEvents.h"
#include "station/windows/TalvikForm.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <condition_variable>
#include <mutex>

// Holds the worker in the next job that reads the data module's clock (a
// refresh of the live table or an upload) until the test lets it go, and
// counts the jobs that read it. Each job that reads it wakes a test waiting
// for events on the window's thread.
class WorkerGate {
public:
    void arm()
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        reached_ = false;
    }
    void open()
    {
        {
            std::lock_guard lock(mutex_);
            armed_ = false;
        }
        wake_.notify_all();
    }
    bool reached()
    {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    int passes()
    {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    // The clock's reader: the worker waits here while armed (the window's thread never does).
    void pass()
    {
        if (QThread::currentThread() == qApp->thread()) return;
        QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection);
        std::unique_lock lock(mutex_);
        ++passes_;
        if (!armed_) return;
        reached_ = true;
        wake_.wait(lock, [this] { return !armed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool armed_ = false, reached_ = false;
    int passes_ = 0;
};

struct StationWindowFixture : StationFixture {
    StationWindowFixture()
    {
        station.ClearPauseMs = 0;
        station.CachePauseMs = 0;
    }

    // Handles events until the station has finished what it was doing.
    void settle() { ASSERT_TRUE(waitEvents([&] { return !station.Busy(); })); }

    WorkerGate clockGate;  // the station's clock readers pass it
    talvik::StationController station{{}, [this](talvik::TDM& module) {
                                          useClock(module);
                                          module.Now = [this] {
                                              clockGate.pass();
                                              return clock.now();
                                          };
                                      }};
    talvik::TTalvikForm form{station};
};
