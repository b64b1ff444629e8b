#pragma once
// The poll thread: walks the device table from position 1, lets each active
// device bring its clock and archive up to date, pauses 500 ms after every
// position, and starts over. It suspends itself (blocks) when asked to stop.
#include "station/core/StationDevices.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <thread>

namespace talvik {

// How a stop is asked for: only when the thread runs (switching polling
// off), or whatever it does (closing, which must not miss a resumption
// still on its way).
enum class StopMode { IfRunning, Regardless };

class TReadThread {
public:
    explicit TReadThread(StationDevices& devices);  // created suspended
    ~TReadThread();  // ends the thread; only at program end
    TReadThread(const TReadThread&) = delete;
    TReadThread& operator=(const TReadThread&) = delete;

    void Resume();
    bool Suspended() const { return suspended_; }
    std::atomic<bool> StopRequest{false};
    // The stop protocol: ask when running, then wait until the thread has
    // suspended itself. A pause after a device ends at the request, so a
    // stop takes at most the rest of the current poll step. Blocks: never
    // call it on the window's thread.
    void Stop(StopMode mode = StopMode::IfRunning);
    // The last error a device operation raised (also logged); the thread went on.
    QString LastError() const;

    int PauseMs = 500;
    // How long the last whole round took, pauses included (0 before the first).
    std::atomic<qint64> LastRoundMs{0};

private:
    void Execute();
    // Polls the device at CurrentDevice; lines holds the ports left open by
    // the round's earlier devices, by port number.
    void PollDevice(std::map<int, std::unique_ptr<SerialPort>>& lines);
    bool SuspendIfRequested();  // false when the program ends
    void noteError(const TTalvik* device, const QString& text);

    StationDevices& devices_;
    int CurrentDevice = 0;
    std::atomic<bool> suspended_{true};
    bool quit_ = false;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    QString lastError_;
    std::thread thread_;
};

}  // namespace talvik
