#pragma once
// The station's worker thread: database and device work that must not hold
// up the window runs here, one job after the other, in the order posted.
// Jobs and their results travel through std::mutex-guarded queues, so the
// hand-over between threads is visible to ThreadSanitizer as well.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace talvik {

class StationWorker {
public:
    StationWorker();
    ~StationWorker();  // stop()
    // Runs the jobs already posted, then ends the thread; no job may be posted after.
    void stop();
    StationWorker(const StationWorker&) = delete;
    StationWorker& operator=(const StationWorker&) = delete;

    void post(std::function<void()> job);
    bool onWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace talvik
