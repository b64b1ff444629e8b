#include "station/core/ReadThread.h"

#include "platform/Log.h"
#include "platform/PortMap.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <map>

namespace talvik {

namespace {

// What a COM number reaches: two numbers that ports.conf maps to one tty or
// one network server are one line, never used by two workers at once.
QString lineKey(int portNumber)
{
    const QString target = portTarget(portNumber);
    if (target.isEmpty()) return QStringLiteral("COM%1").arg(portNumber);  // opening it fails and says why
    if (const auto net = parseRfc2217Target(target)) return QStringLiteral("rfc2217://%1:%2").arg(net->host.toLower()).arg(net->port);
    const QString canonical = QFileInfo(target).canonicalFilePath();
    return canonical.isEmpty() ? target : canonical;
}

}  // namespace

TReadThread::TReadThread(StationDevices& devices) : devices_(devices) {}

TReadThread::~TReadThread() { Stop(StopMode::Regardless); }

void TReadThread::Resume()
{
    std::lock_guard control(control_);
    if (state_ == State::Running) return;
    if (StopRequest.exchange(false)) return;  // a closing asked before this resumption came
    std::map<QString, Line*> byKey;
    std::map<int, QString> keys;  // by port number, each read once
    for (int i = 1; i <= devices_.DeviceCount; ++i) {
        TTalvik* device = devices_.at(i);
        if (!device) continue;
        auto known = keys.find(device->PortNumber);
        if (known == keys.end()) known = keys.emplace(device->PortNumber, lineKey(device->PortNumber)).first;
        Line*& line = byKey[known->second];
        const QString port = QStringLiteral("COM%1").arg(device->PortNumber);
        if (!line) {
            lines_.push_back(std::make_unique<Line>());
            line = lines_.back().get();
            line->name = port;
        } else if (!line->name.split(u'+').contains(port)) {
            line->name += u'+' + port;
        }
        line->positions.push_back(i);
        device->StopAsked = &StopRequest;  // a device operation ends after its current exchange
    }
    {
        std::lock_guard lock(mutex_);
        std::vector<LineRound> rounds;
        for (const auto& line : lines_) {
            const auto kept = std::find_if(rounds_.begin(), rounds_.end(), [&](const LineRound& r) { return r.line == line->name; });
            rounds.push_back({line->name, kept == rounds_.end() ? 0 : kept->ms});
        }
        rounds_ = std::move(rounds);
        noteSlowest();
    }
    state_ = State::Running;
    for (const auto& line : lines_) line->worker = std::thread(&TReadThread::Walk, this, std::cref(*line));
}

void TReadThread::Stop(StopMode mode)
{
    std::lock_guard control(control_);
    if (state_ == State::Suspended) {
        if (mode == StopMode::Regardless) StopRequest = true;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        StopRequest = true;
    }
    wake_.notify_all();  // the pauses end at once
    for (const auto& line : lines_) line->worker.join();
    for (const auto& line : lines_)
        for (int position : line->positions) devices_.at(position)->StopAsked = nullptr;
    lines_.clear();
    StopRequest = false;
    state_ = State::Suspended;
}

QString TReadThread::LastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

std::vector<LineRound> TReadThread::LineRounds() const
{
    std::lock_guard lock(mutex_);
    return rounds_;
}

bool TReadThread::Pause()
{
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(PauseMs), [this] { return StopRequest.load(); });
}

void TReadThread::Walk(const Line& line)
{
    while (!StopRequest) {
        // One connection serves the line's round: a port that served a
        // device well is passed on to the next, and closes when the round
        // ends or stops.
        std::unique_ptr<SerialPort> port;
        int portNumber = 0;
        const auto start = std::chrono::steady_clock::now();
        bool whole = true;
        for (int position : line.positions) {
            PollDevice(devices_.at(position), port, portNumber);
            if (!Pause()) {  // the next round after resumption starts with the line's first device
                whole = false;
                break;
            }
        }
        if (whole)
            roundDone(line.name,
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
}

void TReadThread::roundDone(const QString& line, qint64 ms)
{
    std::lock_guard lock(mutex_);
    for (LineRound& r : rounds_)
        if (r.line == line) r.ms = ms;
    noteSlowest();
}

void TReadThread::noteSlowest()
{
    qint64 slowest = 0;
    for (const LineRound& r : rounds_) slowest = std::max(slowest, r.ms);
    LastRoundMs = slowest;
}

void TReadThread::PollDevice(TTalvik* device, std::unique_ptr<SerialPort>& port, int& portNumber)
{
    if (!device->Active || device->Loading) return;
    // COM numbers that reach one port take turns on it: the one held closes first.
    if (device->PortNumber != portNumber) port.reset();
    portNumber = device->PortNumber;
    // An unexpected error must not end the line: a stop waits for it without a limit.
    try {
        device->LendPort(std::move(port));
        TTalvik::LinkHold hold(*device);
        // A stop is looked for between the operations too: a silent device
        // spends a whole exchange's attempts on each.
        if (!device->ClockSet) device->SyncClock();
        if (StopRequest) return;
        const bool changed = device->DayTableChanged();
        if (StopRequest) return;
        if (changed) device->ReloadArchive();
        else device->UpdateArchive();
        port = device->TakePort();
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
