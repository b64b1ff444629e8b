/*
 * Delivers one channel's notices in order on a QThread of the queue's own. The notices are kept in
 * a JSON file that is rewritten whole at each change. Public calls take mutex_, change state and
 * signal wake_. run() holds the same lock except while Deliver runs, pops a notice only once the
 * channel took it, and after a failure sets due_ by a doubling back-off. The destructor sets quit_
 * and waits for the thread.
 */
#include "station/alerts/ChannelQueue.h"

#include "platform/Error.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QThread>

#include <chrono>

namespace talvik::alerts {

// name_ may read channel_ here because channel_ is declared before it and so is already set.
ChannelQueue::ChannelQueue(std::unique_ptr<Channel> channel, QString file, std::function<QDateTime()> now)
    : channel_(std::move(channel)), name_(channel_->Name()), file_(std::move(file)), now_(std::move(now))
{
    QFile f(file_);
    if (f.open(QIODevice::ReadOnly)) {
        // An unreadable or non-array file yields an empty array, and entries NoticeFromJson
        // rejects are dropped.
        const QJsonArray kept = QJsonDocument::fromJson(f.readAll()).array();
        for (const QJsonValue& v : kept)
            if (const std::optional<Notice> n = NoticeFromJson(v.toObject())) queue_.push_back(*n);
        if (!queue_.empty())
            Log(LogLevel::Info, QStringLiteral("alerts: %1 notices wait for the %2 channel").arg(queue_.size()).arg(name_));
    }
    // The thread starts only after the kept notices are loaded, so run() sees them from its first
    // pass.
    thread_.reset(QThread::create([this] { run(); }));
    thread_->start();
}

ChannelQueue::~ChannelQueue()
{
    {
        std::lock_guard lock(mutex_);
        // quit_ is set under the lock so that run()'s wait predicates cannot miss it.
        quit_ = true;
    }
    wake_.notify_all();
    // Blocks until a delivery under way returns, which the channel's own time-out bounds.
    thread_->wait();
}

void ChannelQueue::Push(const Notice& notice)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(notice);
        // Saved under the lock, so the file holds the notice before Push returns; a failed save is
        // only logged and the notice stays in memory.
        save();
    }
    wake_.notify_all();
}

void ChannelQueue::Nudge()
{
    {
        std::lock_guard lock(mutex_);
        nudged_ = true;
    }
    wake_.notify_all();
}

void ChannelQueue::RetryNow()
{
    {
        std::lock_guard lock(mutex_);
        // An invalid due_ makes run() try at once, and failures_ at 0 restarts the back-off at
        // FirstBackoffSeconds; nudged_ ends a back-off wait already under way.
        due_ = QDateTime();
        failures_ = 0;
        nudged_ = true;
    }
    wake_.notify_all();
}

size_t ChannelQueue::Waiting() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

quint64 ChannelQueue::Delivered() const
{
    std::lock_guard lock(mutex_);
    return delivered_;
}

QString ChannelQueue::LastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

void ChannelQueue::OnAttempt(std::function<void()> fn)
{
    std::lock_guard lock(mutex_);
    onAttempt_ = std::move(fn);
}

void ChannelQueue::save()
{
    QJsonArray list;
    for (const Notice& n : queue_) list.append(NoticeJson(n));
    // The directory is created if needed and limited to its owner.
    QDir().mkpath(QFileInfo(file_).absolutePath());
    QFile::setPermissions(QFileInfo(file_).absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // QSaveFile writes a temporary file and replaces the old one only on commit, so a crash leaves
    // either the old queue or the new one, whole.
    QSaveFile f(file_);
    if (f.open(QIODevice::WriteOnly)) {
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        f.write(QJsonDocument(list).toJson(QJsonDocument::Compact));
        if (f.commit()) return;
    }
    Log(LogLevel::Error, QStringLiteral("alerts: the %1 queue cannot be kept in %2: %3").arg(name_, file_, f.errorString()));
}

void ChannelQueue::run()
{
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (queue_.empty()) {
            // An empty queue waits with no time limit, for a notice or for quit_.
            wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            continue;
        }
        const QDateTime now = now_();
        if (due_.isValid() && now < due_) {
            // Woken by a nudge, a new notice or the real time to the attempt, whichever comes first.
            const qint64 ms = std::clamp<qint64>(now.msecsTo(due_), 1, 60000);
            wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return quit_ || nudged_; });
            nudged_ = false;
            continue;
        }
        // Copied because the lock is released during Deliver; Push only appends and only this
        // thread pops, so the front is still this notice when it is popped.
        const Notice notice = queue_.front();
        lock.unlock();
        // A reason returned by Deliver is thrown as an Error, so both returned and thrown failures
        // end up as one text; none means delivered.
        const QString error = FailureOf([&] {
                                  const QString why = channel_->Deliver(notice);
                                  if (!why.isEmpty()) throw Error(ErrorKind::File, why);
                              }).value_or(QString());
        lock.lock();
        // onAttempt_ runs with mutex_ held, so it must not call this queue's locking methods.
        if (onAttempt_) onAttempt_();
        if (error.isEmpty()) {
            queue_.pop_front();
            save();
            ++delivered_;
            failures_ = 0;
            due_ = QDateTime();
            // The recovery is logged only when the previous attempt had failed.
            if (!lastError_.isEmpty())
                Log(LogLevel::Info, QStringLiteral("alerts: the %1 channel delivers again").arg(name_));
            lastError_.clear();
            continue;
        }
        // A failure with the same text as the last one is not logged again, so a receiver that
        // stays down logs once.
        if (error != lastError_)
            Log(LogLevel::Warning, QStringLiteral("alerts: the %1 channel failed, tried again later: %2").arg(name_, error));
        lastError_ = error;
        // With the defaults the waits are 10, 20, 40, 80, 160, then 300 s for every failure after;
        // the shift is capped at 20 so it cannot overflow before the min applies.
        const qint64 wait = std::min<qint64>(qint64(FirstBackoffSeconds) << std::min(failures_, 20), MaxBackoffSeconds);
        ++failures_;
        // The wait is counted from the end of the failed attempt, not from its start.
        due_ = now_().addSecs(wait);
    }
}

}  // namespace talvik::alerts
