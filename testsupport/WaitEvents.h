#pragma once
// Waiting on what a test's own thread is told: the event loop runs until
// the condition holds, woken by each event that comes in (a queued signal
// from a worker, a socket, a window system's event, a timer) rather than by
// a clock, and gives up at the deadline.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

template <class Pred>
bool waitEvents(Pred pred, int timeoutMs = 30000)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;  // the deadline is an event too: a wait with no other events ends there
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire before the deadline, and the wait then never ends
    wake.start(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
