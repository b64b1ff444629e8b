#pragma once
// The configurator's device work, on a thread of its own, so that the window
// keeps answering while it runs: a silent device costs 0.8 s a command, and
// a memory dump is 256 exchanges. One task at a time; its outcome comes back
// to the owner's thread as the signal finished. The device object lives here
// and is touched only by the task thread.
#include "device/Talvik.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace talvik {

struct DeviceSettingsOrder {
    int port = 1;
    int netNumber = 1;
    bool syncClock = true;
    std::optional<int> indicatorMode;  // none: the indicator is not written
    bool passSound = false;
    bool reverseDirection = false;
};

struct TaskOutcome {
    enum class Kind { Done, Failed, Cancelled };
    Kind kind = Kind::Done;
    QString text;  // why it failed, in the words the user is shown
};

class DeviceTasks : public QObject {
    Q_OBJECT
public:
    explicit DeviceTasks(QObject* parent = nullptr);
    ~DeviceTasks() override;  // cancels the running task and waits for its current exchange

    // From the owner's thread, while no task runs: SyncClock, the indicator,
    // the pass sound and the direction, stopping at the first failure.
    void WriteSettings(const DeviceSettingsOrder& order);
    // The whole memory in blocks of 32 bytes into a file made anew; a
    // failure leaves the blocks read so far.
    void DumpMemory(int port, int netNumber, const QString& fileName);
    // The running task stops before its next exchange, with the outcome Cancelled.
    void Cancel();

signals:
    void finished(const talvik::TaskOutcome& outcome);

private:
    using Task = std::function<TaskOutcome(TTalvik&)>;
    void start(Task task);
    void run();
    void deliver();
    TaskOutcome dump(TTalvik& device, const QString& fileName);

    TTalvik device_{DeviceProfile::Configurator};
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    Task next_;                           // handed to the task thread
    std::optional<TaskOutcome> outcome_;  // handed back
    bool quit_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

}  // namespace talvik
