/*
 * Runs device commands on one worker thread of their own. start hands a task to the thread through
 * next_ under the mutex and wakes it. run takes the task, runs it on device_, turns anything it
 * throws into a Failed outcome, stores that in outcome_ and queues deliver, which emits finished
 * on the object's own thread. cancel_ is an atomic flag that tasks check before each device
 * exchange: Cancel sets it and start clears it, and a start before the thread has taken the
 * previous task replaces that task.
 */
#include "configurator/DeviceTasks.h"

#include "platform/Error.h"
#include "platform/Log.h"

#include <QFile>

namespace talvik {

namespace {
// 8192 bytes in blocks of 32 make 256 ReadMemory exchanges per dump; the last address read is
// 8160.
constexpr int kMemorySize = 8192;
constexpr int kBlock = 32;

// What a task threw ends the task, not the program: the user sees its text.
TaskOutcome thrown(const QString& text)
{
    // The task's text is both logged and returned, so the user sees the same words that the log
    // holds.
    Log(LogLevel::Error, QStringLiteral("device task: %1").arg(text));
    return {TaskOutcome::Kind::Failed, text};
}
}  // namespace

// thread_ starts run at once; members are made in declaration order and thread_ is declared last,
// so the mutex, the flags and device_ exist before run touches them.
DeviceTasks::DeviceTasks(QObject* parent) : QObject(parent), thread_(&DeviceTasks::run, this) {}

DeviceTasks::~DeviceTasks()
{
    // Set first, so a running task stops before its next exchange instead of running to its end
    // before the join.
    cancel_ = true;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the wait's predicate in run cannot miss it between its check and
        // its sleep.
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DeviceTasks::Cancel() { cancel_ = true; }

void DeviceTasks::start(Task task)
{
    // Cleared before the task is handed over, so a Cancel left from the previous task does not
    // stop this one.
    cancel_ = false;
    {
        std::lock_guard lock(mutex_);
        next_ = std::move(task);
    }
    wake_.notify_all();
}

void DeviceTasks::run()
{
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // The predicate covers a notify that came before the wait and spurious wakeups; quit_
            // is tested first, so a pending task is dropped at shutdown.
            wake_.wait(lock, [this] { return quit_ || next_; });
            if (quit_) return;
            // exchange empties next_, so the predicate blocks again until the next start.
            task = std::exchange(next_, nullptr);
        }
        TaskOutcome outcome;
        if (auto failure = FailureOf([&] { outcome = task(device_); })) outcome = thrown(*failure);
        {
            std::lock_guard lock(mutex_);
            outcome_ = std::move(outcome);
        }
        // Queued, deliver runs later in the event loop of the thread that owns this object, not on
        // this task thread.
        QMetaObject::invokeMethod(this, &DeviceTasks::deliver, Qt::QueuedConnection);
    }
}

void DeviceTasks::deliver()
{
    std::optional<TaskOutcome> outcome;
    {
        std::lock_guard lock(mutex_);
        // exchange empties outcome_, so a deliver that finds nothing emits no signal.
        outcome = std::exchange(outcome_, std::nullopt);
    }
    if (outcome) emit finished(*outcome);
}

void DeviceTasks::WriteSettings(const DeviceSettingsOrder& order)
{
    start([this, order](TTalvik& device) -> TaskOutcome {
        device.PortNumber = order.port;
        device.NetNumber = order.netNumber;
        // Steps run in order; a step the order does not ask for counts as success, e.g. with
        // syncClock false the first lambda returns true without a command.
        const std::function<bool()> steps[] = {
            [&] { return !order.syncClock || device.SyncClock(); },
            [&] { return !order.indicatorMode || device.SetIndicatorMode(*order.indicatorMode); },
            [&] { return device.SetPassSound(order.passSound); },
            [&] { return device.SetReverseDirection(order.reverseDirection); },
        };
        for (const auto& step : steps) {
            // Checked between steps only, so a cancel waits for the command already on the line.
            if (cancel_) return {TaskOutcome::Kind::Cancelled, {}};
            if (!step()) return {TaskOutcome::Kind::Failed, device.ErrorText()};
        }
        return {};
    });
}

void DeviceTasks::DumpMemory(int port, int netNumber, const QString& fileName)
{
    start([this, port, netNumber, fileName](TTalvik& device) {
        device.PortNumber = port;
        device.NetNumber = netNumber;
        return dump(device, fileName);
    });
}

TaskOutcome DeviceTasks::dump(TTalvik& device, const QString& fileName)
{
    QFile file(fileName);
    // The old file is removed so that the dump is made anew; on a failure the blocks written so
    // far stay in the file.
    if (file.exists()) file.remove();
    if (!file.open(QIODevice::WriteOnly))
        return {TaskOutcome::Kind::Failed,
                QStringLiteral("Не удается создать файл \"%1\".\r\n%2").arg(fileName, file.errorString())};
    uint8_t block[kBlock];
    for (int address = 0; address < kMemorySize; address += kBlock) {
        if (cancel_) return {TaskOutcome::Kind::Cancelled, {}};
        if (!device.ReadMemory(uint16_t(address), kBlock, block)) return {TaskOutcome::Kind::Failed, device.ErrorText()};
        if (file.write(reinterpret_cast<const char*>(block), kBlock) != kBlock)
            return {TaskOutcome::Kind::Failed,
                    QStringLiteral("Ошибка записи в файл \"%1\".\r\n%2").arg(fileName, file.errorString())};
    }
    return {};
}

}  // namespace talvik
