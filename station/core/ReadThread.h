#pragma once
// Polling: one worker per line (a COM port, or several COM numbers that
// ports.conf maps to one tty or network server), each walking the devices
// of its line in table order, letting each active device bring its clock
// and archive up to date, pausing 500 ms after every position, and starting
// over. Lines are independent wires, so a silent device holds up its own
// line only; devices of one line are never addressed at the same time.
// The workers are made from the device table when polling resumes (the
// table changes only while polling is suspended) and end when it stops.
#include "station/core/StationDevices.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvik {

// How a stop is asked for: only when polling runs (switching polling off),
// or whatever it does (closing, which must not miss a resumption still on
// its way: that resumption then starts nothing).
enum class StopMode { IfRunning, Regardless };

// A line's last whole round, pauses included; 0 before its first.
struct LineRound {
    QString line;  // "COM1", or "COM1+COM4" for numbers that reach one port
    qint64 ms = 0;
};

class TReadThread {
public:
    explicit TReadThread(StationDevices& devices);  // created suspended
    ~TReadThread();  // stops the lines; only at program end
    TReadThread(const TReadThread&) = delete;
    TReadThread& operator=(const TReadThread&) = delete;

    // Starts one worker per line of the device table as it stands now.
    void Resume();
    bool Suspended() const { return state_ == State::Suspended; }
    // Set while a stop is under way; false again once every line has ended.
    std::atomic<bool> StopRequest{false};
    // Asks every line to stop and waits until all have: a pause ends at the
    // request, a device operation after its current exchange, so a stop
    // takes at most the current exchange of each line. Blocks: never call it
    // on the window's thread.
    void Stop(StopMode mode = StopMode::IfRunning);
    // The last error a device operation raised (also logged); the line went on.
    QString LastError() const;

    int PauseMs = 500;
    // The slowest line's last whole round (0 before the first).
    std::atomic<qint64> LastRoundMs{0};
    // Every line of the last resumption, in the order of their first devices.
    std::vector<LineRound> LineRounds() const;

private:
    enum class State { Suspended, Running };
    struct Line {
        QString name;
        std::vector<int> positions;  // table positions, in table order
        std::thread worker;
    };
    void Walk(const Line& line);
    // One poll step; port is the line's connection, handed from device to device.
    void PollDevice(TTalvik* device, std::unique_ptr<SerialPort>& port, int& portNumber);
    bool Pause();  // false when a stop has been asked for
    void roundDone(const QString& line, qint64 ms);
    void noteSlowest();  // LastRoundMs from rounds_; mutex_ held
    void noteError(const TTalvik* device, const QString& text);

    StationDevices& devices_;
    std::mutex control_;  // one Resume or Stop at a time; held while the lines end
    std::atomic<State> state_{State::Suspended};
    std::vector<std::unique_ptr<Line>> lines_;  // under control_

    mutable std::mutex mutex_;  // the pauses, the rounds and the last error
    std::condition_variable wake_;
    std::vector<LineRound> rounds_;
    QString lastError_;
};

}  // namespace talvik
