#pragma once
// What a test waits on when the station's bytes are what it looks for: the
// simulated lines hearing from the station. Every simulated line of the
// test support tells it of each chunk of bytes the station sends, and a
// waiter wakes to look again: one without an event loop here, one in
// waitEvents through its event loop.
#include "testsupport/WaitEvents.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class LineActivity {
public:
    static void Note()
    {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        wake_.notify_all();
        WakeWaiters();
    }
    static uint64_t Count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits for activity after seen, or until deadline; false at the deadline.
    static bool WaitPast(uint64_t seen, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mutex_);
        return wake_.wait_until(lock, deadline, [seen] { return count_ > seen; });
    }

private:
    static inline std::mutex mutex_;
    static inline std::condition_variable wake_;
    static inline uint64_t count_ = 0;
};
