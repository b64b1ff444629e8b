#pragma once
// Waiting on what a test's own thread is told: the event loop runs until
// the condition holds, woken by each event that comes in (a queued signal
// from a worker, a socket, a window system's event, a timer) rather than by
// a clock, and gives up at the deadline. State that another thread changes
// without telling this one (a simulated line's bytes) wakes the waits
// through WakeWaiters.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <mutex>
#include <set>

namespace waitevents_detail {
inline std::mutex& mutex()
{
    static std::mutex m;
    return m;
}
inline std::set<QObject*>& waiting()
{
    static std::set<QObject*> w;
    return w;
}
}  // namespace waitevents_detail

// From any thread: every waitEvents under way looks at its condition again.
inline void WakeWaiters()
{
    std::lock_guard lock(waitevents_detail::mutex());
    for (QObject* waiter : waitevents_detail::waiting()) QMetaObject::invokeMethod(waiter, [] {}, Qt::QueuedConnection);
}

template <class Pred>
bool waitEvents(Pred pred, int timeoutMs = 30000)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;  // the deadline is an event too: a wait with no other events ends there
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire before the deadline, and the wait then never ends
    wake.start(timeoutMs);
    QObject waiter;  // what WakeWaiters posts to, on this thread
    {
        std::lock_guard lock(waitevents_detail::mutex());
        waitevents_detail::waiting().insert(&waiter);
    }
    struct Leave {
        QObject* waiter;
        ~Leave()
        {
            std::lock_guard lock(waitevents_detail::mutex());
            waitevents_detail::waiting().erase(waiter);
        }
    } leave{&waiter};
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
