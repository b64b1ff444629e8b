#pragma once
// One channel's notices waiting to be delivered, in order, kept in a file
// (rewritten whole as it changes) so that a restart loses none, and
// delivered on a thread of the queue's own: a slow or dead receiver holds
// up neither polling nor the other channels. A failed delivery is tried
// again after a back-off that doubles from FirstBackoffSeconds up to
// MaxBackoffSeconds, by the queue's clock; Nudge makes it look at the
// clock again (the station nudges at each refresh).
#include "station/alerts/Channels.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace talvik::alerts {

class ChannelQueue {
public:
    // file: where the queue is kept (its notices are read back from it).
    ChannelQueue(std::unique_ptr<Channel> channel, QString file, std::function<QDateTime()> now);
    ~ChannelQueue();  // waits for a delivery under way; what waits stays in the file
    ChannelQueue(const ChannelQueue&) = delete;
    ChannelQueue& operator=(const ChannelQueue&) = delete;

    QString Name() const { return name_; }
    // From any thread; in the file before it returns.
    void Push(const Notice& notice);
    void Nudge();
    // The receiver is known to be back: the next attempt at once, the back-off from its start.
    void RetryNow();
    size_t Waiting() const;
    quint64 Delivered() const;
    QString LastError() const;  // of the last failed delivery; empty once one went through
    // Called on the queue's thread after each attempt, whatever its outcome.
    void OnAttempt(std::function<void()> fn);

    int FirstBackoffSeconds = 10;
    int MaxBackoffSeconds = 300;

private:
    void run();
    void save();  // under the lock

    std::unique_ptr<Channel> channel_;
    const QString name_;
    const QString file_;
    std::function<QDateTime()> now_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Notice> queue_;
    QDateTime due_;  // the next attempt; invalid: at once
    int failures_ = 0;
    quint64 delivered_ = 0;
    QString lastError_;
    std::function<void()> onAttempt_;
    bool nudged_ = false;
    bool quit_ = false;
    std::unique_ptr<QThread> thread_;  // a QThread: the sockets of a delivery need one
};

}  // namespace talvik::alerts
