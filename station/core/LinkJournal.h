#pragma once
// The link history of the station's devices: every change of a device's
// link state, with its time, kept until the upload has written it to
// LINK_EVENTS in the same transaction as the device's records. Devices
// report from the poll thread, the upload takes the events on the worker,
// and the HTTP API reads the current states: every member takes the lock.
#include <QDateTime>
#include <QString>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace talvik {

enum class LinkState : int {
    Linked = 1,       // the device answered
    NotLinked = 2,    // no correct answer in five attempts
    Unsupported = 3,  // a kind of device the station does not support
    PortError = 4,    // the port could not be opened
};
QString LinkStateText(LinkState state);       // Russian, for the windows
const char* LinkStateName(LinkState state);  // "linked", "not_linked", ... for the API

struct LinkEvent {
    int netNum = 0;
    QDateTime time;
    LinkState state = LinkState::NotLinked;
    int resultCode = 0;
    QString reason;  // the system's reason for a port error, else the result's text
    quint64 sequence = 0;  // the journal's own order
};

class LinkJournal {
public:
    // The memory the events of all devices together may take while the
    // database is away; beyond it the oldest event of any device goes first.
    // The log tells when events start being lost and, once a device's events
    // are written again, how many of its own it lost.
    static constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;
    explicit LinkJournal(size_t maxPendingBytes = kMaxPendingBytes) : maxPendingBytes_(maxPendingBytes) {}
    // What an event is counted as against the bound.
    static size_t Footprint(const LinkEvent& event);

    // A device's result: a change of state becomes an event. time is when it was judged.
    void Note(int netNum, LinkState state, int resultCode, const QString& reason, const QDateTime& time);
    // The answering device's last answer (a successful operation).
    void Answered(int netNum, const QDateTime& time);

    std::vector<LinkEvent> Pending(int netNum) const;
    // The device's pending events up to this sequence number are in the database.
    void Written(int netNum, quint64 upTo);
    size_t Dropped() const;  // events lost to the bound since the start

    struct Current {
        bool known = false;
        LinkEvent last;          // the state as of its last change
        QDateTime lastAnswer;    // invalid: never answered in this run
        QDateTime linkedAgain;   // when the link last came back in this run; invalid: never lost in it
    };
    Current State(int netNum) const;

private:
    struct Device {
        bool known = false;
        LinkEvent last;
        QDateTime lastAnswer;
        QDateTime linkedAgain;
        std::deque<LinkEvent> pending;
        size_t droppedSinceWritten = 0;
    };
    mutable std::mutex mutex_;
    std::map<int, Device> devices_;
    const size_t maxPendingBytes_;
    size_t pendingBytes_ = 0;
    bool dropping_ = false;  // the bound was reached since the log last said so
    size_t dropped_ = 0;
    quint64 sequence_ = 0;
};

}  // namespace talvik
