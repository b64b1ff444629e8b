#pragma once
// The station's side of the hub's store-and-forward: what changed in the
// station database after a stamp the hub has acknowledged, read only up to
// a horizon below which every stamp is committed, so that a writer still
// under way can never have a stamp skipped. No widgets, no hub: the pusher
// sends what this reads (the protocol: docs/push-protocol.md).
#include "platform/Firebird.h"
#include "station/hub/Batch.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <optional>
#include <vector>

namespace talvik::hub {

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
    // The last stamp taken: read before the transaction that reads up to it begins.
    qint64 horizon();
    // Whether a writer that began before t, and so may hold a stamp below
    // the horizon, is still open.
    bool writerOpen(fb::Transaction& t);
    fb::Connection& connection_;
};

}  // namespace talvik::hub
