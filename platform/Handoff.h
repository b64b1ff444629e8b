#pragma once
// Work that a window hands to another thread. The work's exceptions stop at
// the task's boundary and become its outcome's error text; the outcome comes
// back to the window's thread, or nowhere once the window has withdrawn its
// address (it closed, or is going). No window waits for such a task.
#include "platform/Error.h"

#include <QObject>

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
            try {
                outcome->value.emplace(work());
            } catch (const Error& e) {
                outcome->error = e.text();
            } catch (const std::exception& e) {
                outcome->error = QString::fromUtf8(e.what());
            } catch (...) {
                outcome->error = QStringLiteral("unknown error");
            }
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

// Runs a task on a thread of its own that nobody joins: a window can go
// while a server keeps the task waiting.
inline void StartDetached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace talvik
