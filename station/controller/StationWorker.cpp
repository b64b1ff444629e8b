/*
 * Runs posted jobs one at a time, in posting order, on a thread started at construction; post and
 * stop share the mutex-guarded queue and quit flag.
 */
#include "station/controller/StationWorker.h"

namespace talvik {

StationWorker::StationWorker() : thread_(&StationWorker::run, this) {}

StationWorker::~StationWorker() { stop(); }

void StationWorker::stop()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StationWorker::post(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void StationWorker::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
            // The queue is found empty here only when quit is set, so stop ends the thread after
            // every posted job has run.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();  // the controller's jobs catch what they throw
    }
}

}  // namespace talvik
