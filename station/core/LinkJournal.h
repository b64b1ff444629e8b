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
    // Events a device may keep while the database is away; the oldest go
    // first. The log tells when a device starts losing events and, once they
    // are written again, how many it lost.
    static constexpr size_t kMaxPendingPerDevice = 10000;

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
    };
    Current State(int netNum) const;

private:
    struct Device {
        bool known = false;
        LinkEvent last;
        QDateTime lastAnswer;
        std::deque<LinkEvent> pending;
        size_t droppedSinceWritten = 0;
    };
    mutable std::mutex mutex_;
    std::map<int, Device> devices_;
    size_t dropped_ = 0;
    quint64 sequence_ = 0;
};

}  // namespace talvik
