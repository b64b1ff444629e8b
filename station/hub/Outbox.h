#pragma once
// The station's side of the hub's store-and-forward: what changed in the
// station database after a stamp the hub has acknowledged, read only up to
// a horizon below which every stamp is committed, so that a writer still
// under way can never have a stamp skipped. No widgets, no hub: the pusher
// sends what this reads.
#include "platform/Firebird.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <optional>
#include <vector>

namespace talvik::hub {

struct CountRow {
    int net = 0;
    QDate date;
    QTime time;
    int in = 0, out = 0;
    bool operator==(const CountRow&) const = default;
};
struct SlotKey {
    int net = 0;
    QDate date;
    QTime time;
    bool operator==(const SlotKey&) const = default;
};
struct DeviceRow {
    int net = 0;
    QString name;
    int port = 0;
    bool active = false;
    bool operator==(const DeviceRow&) const = default;
};
struct LinkEventRow {
    qint64 id = 0;
    int net = 0;
    QDateTime at;
    int state = 0, code = 0;
    QString reason;
    bool operator==(const LinkEventRow&) const = default;
};
struct DayTotal {
    int net = 0;
    QDate day;
    qint64 in = 0, out = 0;
    bool operator==(const DayTotal&) const = default;
};

// The changes with stamps in (after, to], as the station's rows are now.
struct OutboxBatch {
    qint64 after = 0;
    qint64 to = 0;       // what the hub acknowledges once the batch is applied
    qint64 horizon = 0;  // to < horizon: more follows at once
    bool clear = false;  // every record was deleted: the hub forgets the site's counts first
    std::optional<std::vector<DeviceRow>> devices;  // the whole list, when it changed
    std::vector<SlotKey> gone;
    std::vector<CountRow> counts;
    std::vector<LinkEventRow> linkEvents;
    QDateTime readAt;  // the station's local time when it was read
    bool Empty() const { return !clear && !devices && gone.empty() && counts.empty() && linkEvents.empty(); }
};

// A local day's link events in a few sums, the hub's and the station's
// made alike: a day whose sums differ is taken anew.
struct EventDay {
    QDate day;
    qint64 events = 0, idSum = 0, secondSum = 0, contentSum = 0;
    bool operator==(const EventDay&) const = default;
};

// The station's current rows by day, for a reconciliation with the hub: a
// row per device and day and one per day of link events, never the records
// or events themselves.
struct OutboxState {
    qint64 horizon = 0;
    std::vector<DayTotal> dayTotals;
    std::vector<DeviceRow> devices;
    std::vector<EventDay> eventDays;
    QDateTime readAt;
};

// What waits for the hub: changes with a stamp above the acknowledged one,
// and the earliest record or link event among them (invalid when none).
struct Backlog {
    qint64 rows = 0;
    QDateTime oldest;
};

class Outbox {
public:
    // connection: an attachment of the reader's own (the horizon leaves
    // out its own transactions), opened by the caller.
    explicit Outbox(fb::Connection& connection) : connection_(connection) {}

    // Up to about maxRows changes of each kind after the stamp; nullopt
    // while a writer that began before the horizon was read is still open
    // (nothing may be read past it then: try again shortly).
    std::optional<OutboxBatch> Read(qint64 after, int maxRows);
    // The day totals, devices and link event days; nullopt as for Read.
    std::optional<OutboxState> ReadState();
    // The records of these device-days (a day the hub must take anew).
    std::vector<CountRow> CountsOfDays(const std::vector<std::pair<int, QDate>>& days);
    // The link events of these local days.
    std::vector<LinkEventRow> EventsOfDays(const std::vector<QDate>& days);
    // What waits for the hub above acked.
    talvik::hub::Backlog Backlog(qint64 acked);
    // The station database's identity (STATION_IDENTITY), and the stamp the
    // hub last acknowledged as the station keeps it.
    QString Identity();
    qint64 StoredAck();
    void StoreAck(qint64 acked);
    // The station's local clock (tests and benchmarks set their own).
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };

private:
    // Begins t after reading the horizon; false when a writer is open below it.
    bool begin(fb::Transaction& t, qint64& horizon);
    fb::Connection& connection_;
};

}  // namespace talvik::hub
