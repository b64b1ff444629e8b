#pragma once
// What the station pushes to the chain's hub, in one place: the rows of a
// batch as the outbox reads them (Outbox::Read) and the hub's push
// functions the pusher applies them with (PushBatch), in their order, each
// column an array parameter. The rows that reconcile a day come here too.
// The protocol as a whole (stamps, MaxRows, acks, reconciliation, refusal):
// docs/push-protocol.md.
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <optional>
#include <vector>

namespace talvik::hub {

// A 10-minute record (push_counts).
struct CountRow {
    int net = 0;
    QDate date;
    QTime time;
    int in = 0, out = 0;
    bool operator==(const CountRow&) const = default;
};
// The key of a record deleted, or renumbered away from (push_gone).
struct SlotKey {
    int net = 0;
    QDate date;
    QTime time;
    bool operator==(const SlotKey&) const = default;
};
// One device of the whole list (push_devices).
struct DeviceRow {
    int net = 0;
    QString name;
    int port = 0;
    bool active = false;
    bool operator==(const DeviceRow&) const = default;
};
// A change of a device's link state (push_link_events).
struct LinkEventRow {
    qint64 id = 0;
    int net = 0;
    QDateTime at;
    int state = 0, code = 0;
    QString reason;
    bool operator==(const LinkEventRow&) const = default;
};

// One call of a hub push function: its name after "talvik." and its
// arguments (nullopt is NULL), arrays as PostgreSQL's array literals.
struct HubCall {
    const char* function;
    std::vector<std::optional<QString>> arguments;
};
HubCall DevicesCall(const std::vector<DeviceRow>& devices);
HubCall GoneCall(const std::vector<SlotKey>& gone);
HubCall CountsCall(const std::vector<CountRow>& counts);
HubCall LinkEventsCall(const std::vector<LinkEventRow>& events);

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
    // The hub's calls that apply it, in one hub transaction after push_state:
    // push_clear, push_devices, push_gone, push_counts, push_link_events
    // (each when it has rows) and push_ack, which moves the hub's stamp to
    // `to` even for a batch without rows.
    std::vector<HubCall> HubCalls() const;
};

// For reconciliation: a device's day total (DAY_TOTALS; push_day_totals).
struct DayTotal {
    int net = 0;
    QDate day;
    qint64 in = 0, out = 0;
    bool operator==(const DayTotal&) const = default;
};
// A local day's link events in a few sums, the hub's (push_event_days) and
// the station's made alike: a day whose sums differ is taken anew.
struct EventDay {
    QDate day;
    qint64 events = 0, idSum = 0, secondSum = 0, contentSum = 0;
    bool operator==(const EventDay&) const = default;
};

// The hub keeps the station's wall-clock times as they are: a local time
// that a zone's clock change skips must not be moved.
inline QDateTime WallClock(const QDate& date, const QTime& time) { return QDateTime(date, time, Qt::UTC); }
inline QDateTime WallClock(const QDateTime& t) { return WallClock(t.date(), t.time()); }

}  // namespace talvik::hub
