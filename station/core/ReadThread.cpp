#include "station/core/ReadThread.h"

#include "platform/Log.h"

#include <chrono>

namespace talvik {

TReadThread::TReadThread(StationDevices& devices) : devices_(devices), thread_(&TReadThread::Execute, this) {}

TReadThread::~TReadThread()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void TReadThread::Resume()
{
    {
        std::lock_guard lock(mutex_);
        suspended_ = false;
    }
    wake_.notify_all();
}

void TReadThread::Stop(StopMode mode)
{
    std::unique_lock lock(mutex_);
    if (mode == StopMode::Regardless || !suspended_) StopRequest = true;
    wake_.notify_all();  // a pause after a device ends at once
    wake_.wait(lock, [this] { return suspended_.load(); });
}

QString TReadThread::LastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

bool TReadThread::SuspendIfRequested()
{
    std::unique_lock lock(mutex_);
    if (StopRequest) {
        StopRequest = false;
        suspended_ = true;
        wake_.notify_all();
    }
    wake_.wait(lock, [this] { return !suspended_ || quit_; });
    return !quit_;
}

void TReadThread::Execute()
{
    for (;;) {
        if (!SuspendIfRequested()) return;
        const int n = devices_.DeviceCount;
        // One connection per line serves a round: a port that served a device
        // well is passed on to the next device on the same port, and all of
        // them close when the round ends or stops.
        std::map<int, std::unique_ptr<SerialPort>> lines;
        const auto roundStart = std::chrono::steady_clock::now();
        bool whole = true;
        for (int i = 1; i <= n; ++i) {
            CurrentDevice = i;
            PollDevice(lines);
            {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(PauseMs), [this] { return quit_ || StopRequest; });
                if (quit_) return;
            }
            if (StopRequest) {  // the next pass after resumption starts at position 1
                whole = false;
                break;
            }
        }
        if (whole && n > 0)
            LastRoundMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - roundStart)
                              .count();
    }
}

void TReadThread::PollDevice(std::map<int, std::unique_ptr<SerialPort>>& lines)
{
    TTalvik* device = devices_.at(CurrentDevice);
    if (!device || !device->Active || device->Loading) return;
    // An unexpected error must not end the thread: the main window waits
    // for it to suspend without a limit.
    try {
        std::unique_ptr<SerialPort>& line = lines[device->PortNumber];
        device->LendPort(std::move(line));
        {
            TTalvik::LinkHold hold(*device);
            if (!device->ClockSet) device->SyncClock();
            if (device->DayTableChanged()) device->ReloadArchive();
            else device->UpdateArchive();
            line = device->TakePort();
        }
    } catch (const std::exception& e) {
        noteError(device, QString::fromUtf8(e.what()));
    } catch (...) {
        noteError(device, QStringLiteral("unknown error in a device operation"));
    }
}

void TReadThread::noteError(const TTalvik* device, const QString& text)
{
    Log(LogLevel::Error, QStringLiteral("poll thread, device %1 (%2): %3").arg(device->NetNumber).arg(device->DeviceName, text));
    std::lock_guard lock(mutex_);
    lastError_ = text;
}

}  // namespace talvik
