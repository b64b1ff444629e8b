#pragma once
// Work that a window hands to another thread. The work's exceptions stop at
// the task's boundary and become its outcome's error text; the outcome comes
// back to the window's thread, or nowhere once the window has withdrawn its
// address (it closed, or is going).
#include "platform/Error.h"

#include <QObject>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace talvik {

template <class T>
struct Outcome {
    std::optional<T> value;  // empty when the work failed
    QString error;           // the reason then
};

class ReturnAddress {
public:
    explicit ReturnAddress(QObject* receiver) : box_(std::make_shared<Box>(receiver)) {}
    ~ReturnAddress() { Withdraw(); }
    ReturnAddress(const ReturnAddress&) = delete;
    ReturnAddress& operator=(const ReturnAddress&) = delete;

    // No outcome is delivered from now on, not even one already on its way.
    void Withdraw()
    {
        std::lock_guard lock(box_->mutex);
        box_->receiver = nullptr;
    }

    // The work wrapped for another thread: done gets its outcome on the
    // receiver's thread unless the address was withdrawn meanwhile.
    template <class T>
    std::function<void()> Task(std::function<T()> work, std::function<void(Outcome<T>)> done) const
    {
        return [box = box_, work = std::move(work), done = std::move(done)] {
            auto outcome = std::make_shared<Outcome<T>>();
            if (auto failure = FailureOf([&] { outcome->value.emplace(work()); })) outcome->error = std::move(*failure);
            // Posted under the lock: the receiver cannot go between the check and the post, and
            // Qt drops what is still queued for an object when it goes.
            std::lock_guard lock(box->mutex);
            if (!box->receiver) return;
            QMetaObject::invokeMethod(
                box->receiver,
                [box, done, outcome] {
                    {
                        std::lock_guard check(box->mutex);
                        if (!box->receiver) return;
                    }
                    done(std::move(*outcome));
                },
                Qt::QueuedConnection);
        };
    }

private:
    struct Box {
        explicit Box(QObject* r) : receiver(r) {}
        std::mutex mutex;
        QObject* receiver;
    };
    std::shared_ptr<Box> box_;
};

inline std::atomic<int>& DetachedTasksRunning()
{
    static std::atomic<int> running{0};
    return running;
}

// Runs a task on a thread of its own that nobody joins: a window can go
// while a server keeps the task waiting.
inline void StartDetached(std::function<void()> task)
{
    ++DetachedTasksRunning();
    std::thread([task = std::move(task)]() mutable {
        task();
        task = nullptr;  // what it holds (a connection) goes before it counts as ended
        --DetachedTasksRunning();
    }).detach();
}

// The end of a program whose windows have gone. The database client library
// waits at the process's exit for every thread still inside it, so a site's
// connection attempt would hold the program up to its time-out: while
// detached tasks still run, the process ends at once, without the exit
// handlers (what the tasks would bring is for nobody; settings and logs are
// written as they change). Otherwise it returns.
inline void LeaveDetachedTasks(int code)
{
    if (DetachedTasksRunning() == 0) return;
    std::fflush(nullptr);
    std::quick_exit(code);
}

}  // namespace talvik
