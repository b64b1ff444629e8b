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

#include <map>
#include <mutex>

namespace waitevents_detail {
inline std::mutex& mutex()
{
    static std::mutex m;
    return m;
}
// Each waiting loop, and whether a wake is already on its way to it.
inline std::map<QObject*, bool>& waiting()
{
    static std::map<QObject*, bool> w;
    return w;
}
}  // namespace waitevents_detail

// From any thread: every waitEvents under way looks at its condition again.
// Wakes that come while one is on its way are one: the condition is looked
// at after that wake arrives, which is after them all.
inline void WakeWaiters()
{
    std::lock_guard lock(waitevents_detail::mutex());
    for (auto& [waiter, pending] : waitevents_detail::waiting()) {
        if (pending) continue;
        pending = true;
        QMetaObject::invokeMethod(
            waiter,
            [waiter = waiter] {
                std::lock_guard arrived(waitevents_detail::mutex());
                if (auto i = waitevents_detail::waiting().find(waiter); i != waitevents_detail::waiting().end()) i->second = false;
            },
            Qt::QueuedConnection);
    }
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
        waitevents_detail::waiting().emplace(&waiter, false);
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
