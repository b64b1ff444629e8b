/*
 * Turns the rows of an outbox batch into calls of the hub's push functions. Each builder splits
 * its rows into one vector per column and renders each vector as a PostgreSQL array literal, so a
 * single call carries every row. HubCalls puts those calls in the hub's order and ends with the
 * acknowledgement.
 */
#include "station/hub/Batch.h"

#include "platform/Postgres.h"

namespace talvik::hub {

// Position i of every array belongs to the same device. An empty list gives four empty arrays.
HubCall DevicesCall(const std::vector<DeviceRow>& devices)
{
    std::vector<int> net, port;
    std::vector<QString> name;
    std::vector<bool> active;
    for (const DeviceRow& d : devices) {
        net.push_back(d.net);
        name.push_back(d.name);
        port.push_back(d.port);
        active.push_back(d.active);
    }
    return {"push_devices", {pg::ArrayLiteral(net), pg::ArrayLiteral(name), pg::ArrayLiteral(port), pg::ArrayLiteral(active)}};
}

HubCall GoneCall(const std::vector<SlotKey>& gone)
{
    std::vector<int> net;
    std::vector<QDateTime> slot;
    for (const SlotKey& g : gone) {
        net.push_back(g.net);
        // WallClock relabels the local date and time as UTC without shifting them, so a slot keeps
        // its digits even across a clock change.
        slot.push_back(WallClock(g.date, g.time));
    }
    return {"push_gone", {pg::ArrayLiteral(net), pg::ArrayLiteral(slot)}};
}

HubCall CountsCall(const std::vector<CountRow>& counts)
{
    std::vector<int> net, in, out;
    std::vector<QDateTime> slot;
    for (const CountRow& c : counts) {
        net.push_back(c.net);
        slot.push_back(WallClock(c.date, c.time));
        in.push_back(c.in);
        out.push_back(c.out);
    }
    return {"push_counts", {pg::ArrayLiteral(net), pg::ArrayLiteral(slot), pg::ArrayLiteral(in), pg::ArrayLiteral(out)}};
}

HubCall LinkEventsCall(const std::vector<LinkEventRow>& events)
{
    std::vector<qint64> id;
    std::vector<int> net;
    std::vector<QDateTime> at;
    std::vector<short> state, code;
    std::vector<std::optional<QString>> reason;
    for (const LinkEventRow& e : events) {
        id.push_back(e.id);
        net.push_back(e.net);
        at.push_back(WallClock(e.at));
        state.push_back(short(e.state));
        code.push_back(short(e.code));
        // A null reason becomes a NULL array element. An empty but non-null string stays an empty
        // text element.
        reason.push_back(e.reason.isNull() ? std::nullopt : std::optional<QString>(e.reason));
    }
    return {"push_link_events",
            {pg::ArrayLiteral(id), pg::ArrayLiteral(net), pg::ArrayLiteral(at), pg::ArrayLiteral(state),
             pg::ArrayLiteral(code), pg::ArrayLiteral(reason)}};
}

std::vector<HubCall> OutboxBatch::HubCalls() const
{
    std::vector<HubCall> calls;
    // push_clear goes first so that the hub drops the site's old counts before this batch's counts
    // arrive.
    if (clear) calls.push_back({"push_clear", {}});
    if (devices) calls.push_back(DevicesCall(*devices));
    if (!gone.empty()) calls.push_back(GoneCall(gone));
    if (!counts.empty()) calls.push_back(CountsCall(counts));
    if (!linkEvents.empty()) calls.push_back(LinkEventsCall(linkEvents));
    // push_ack is appended for every batch, even an empty one, so the hub's stamp still moves to
    // `to`.
    calls.push_back({"push_ack", {QString::number(to), pg::TimestampText(WallClock(readAt))}});
    return calls;
}

}  // namespace talvik::hub
