#include "station/hub/Pusher.h"

#include "platform/Log.h"
#include "platform/Postgres.h"
#include "settings/QuickReg.h"

#include <QElapsedTimer>


#include <algorithm>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace talvik::hub {

namespace {

// The hub keeps the station's wall-clock times as they are: a local time
// that a zone's clock change skips must not be moved.
QDateTime wallClock(const QDate& date, const QTime& time) { return QDateTime(date, time, Qt::UTC); }
QDateTime wallClock(const QDateTime& t) { return wallClock(t.date(), t.time()); }

// One push function called with array parameters.
void call(pg::Connection& hub, const char* function, const pg::Params& arrays)
{
    QStringList markers;
    for (size_t i = 1; i <= arrays.size(); ++i) markers << QStringLiteral("$%1").arg(i);
    hub.exec(QStringLiteral("SELECT talvik.%1(%2)").arg(QLatin1String(function), markers.join(u',')), arrays);
}

// Rows in pieces of at most size, each sent by push.
template <class Row, class Push>
void inPieces(const std::vector<Row>& rows, int size, Push push)
{
    for (size_t at = 0; at < rows.size(); at += size_t(size))
        push(std::vector<Row>(rows.begin() + qsizetype(at), rows.begin() + qsizetype(std::min(rows.size(), at + size_t(size)))));
}

void pushCounts(pg::Connection& hub, const std::vector<CountRow>& counts)
{
    std::vector<int> net, in, out;
    std::vector<QDateTime> slot;
    for (const CountRow& c : counts) {
        net.push_back(c.net);
        slot.push_back(wallClock(c.date, c.time));
        in.push_back(c.in);
        out.push_back(c.out);
    }
    call(hub, "push_counts", {pg::ArrayLiteral(net), pg::ArrayLiteral(slot), pg::ArrayLiteral(in), pg::ArrayLiteral(out)});
}

void pushDevices(pg::Connection& hub, const std::vector<DeviceRow>& devices)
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
    call(hub, "push_devices",
         {pg::ArrayLiteral(net), pg::ArrayLiteral(name), pg::ArrayLiteral(port), pg::ArrayLiteral(active)});
}

void pushLinkEvents(pg::Connection& hub, const std::vector<LinkEventRow>& events)
{
    std::vector<qint64> id;
    std::vector<int> net;
    std::vector<QDateTime> at;
    std::vector<short> state, code;
    std::vector<std::optional<QString>> reason;
    for (const LinkEventRow& e : events) {
        id.push_back(e.id);
        net.push_back(e.net);
        at.push_back(wallClock(e.at));
        state.push_back(short(e.state));
        code.push_back(short(e.code));
        reason.push_back(e.reason.isNull() ? std::nullopt : std::optional<QString>(e.reason));
    }
    call(hub, "push_link_events",
         {pg::ArrayLiteral(id), pg::ArrayLiteral(net), pg::ArrayLiteral(at), pg::ArrayLiteral(state),
          pg::ArrayLiteral(code), pg::ArrayLiteral(reason)});
}

}  // namespace

QString PusherStateName(PusherState state)
{
    switch (state) {
    case PusherState::Off: return QStringLiteral("off");
    case PusherState::Connecting: return QStringLiteral("connecting");
    case PusherState::Reconciling: return QStringLiteral("reconciling");
    case PusherState::Pushing: return QStringLiteral("pushing");
    case PusherState::UpToDate: return QStringLiteral("up_to_date");
    case PusherState::Failing: return QStringLiteral("failing");
    }
    return {};
}

QString CheckPusherSettings(const PusherSettings& settings)
{
    try {
        if (pg::ConninfoHasPassword(settings.uri))
            return QStringLiteral("\\Common\\HubUri holds a password: the hub is not used. Keep the password in the "
                                  "passfile that \\Common\\HubPassFile names, and the URI without it");
    } catch (const Error& e) {
        return QStringLiteral("\\Common\\HubUri cannot be read as a PostgreSQL URI: %1").arg(e.text());
    }
    if (settings.site <= 0) return QStringLiteral("\\Common\\HubSite must be the site's id at the hub (a number above 0)");
    if (settings.passFile.isEmpty())
        return QStringLiteral("\\Common\\HubPassFile must name the passfile that holds the site's password");
    struct stat st {};
    const QByteArray path = settings.passFile.toLocal8Bit();
    if (::lstat(path.constData(), &st) != 0)
        return QStringLiteral("the hub's passfile %1 cannot be read").arg(settings.passFile);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("the hub's passfile %1 is not a regular file").arg(settings.passFile);
    if ((st.st_mode & 077) != 0)
        return QStringLiteral("the hub's passfile %1 may be read by others than its owner (mode %2): "
                              "it is not used; chmod 600 it")
            .arg(settings.passFile)
            .arg(st.st_mode & 0777, 3, 8, QChar(u'0'));
    if (st.st_uid != ::geteuid())
        return QStringLiteral("the hub's passfile %1 belongs to another user than the station's").arg(settings.passFile);
    return {};
}

std::optional<PusherSettings> ReadPusherSettings(QString* problem)
{
    PusherSettings s;
    s.uri = ReadRegString(CommonPath("HubUri"), QString()).trimmed();
    if (s.uri.isEmpty()) return std::nullopt;
    s.site = ReadRegInteger(CommonPath("HubSite"), 0);
    s.passFile = ReadRegString(CommonPath("HubPassFile"), QString()).trimmed();
    s.connectTimeout = std::clamp(ReadRegInteger(CommonPath("ConnectTimeout"), 10), 1, 120);
    if (const QString why = CheckPusherSettings(s); !why.isEmpty()) {
        if (problem) *problem = why;
        return std::nullopt;
    }
    return s;
}

qint64 HubAcked(pg::Connection& hub, int site)
{
    const pg::Result r = hub.exec(QStringLiteral("SELECT site_id, acked_stamp FROM talvik.push_state()"));
    if (r.rows() != 1) throw Error(ErrorKind::Database, QStringLiteral("the hub did not say which site this login belongs to"));
    if (r.int64(0, 0) != site)
        throw Error(ErrorKind::Database, QStringLiteral("the hub's login belongs to site %1, not to site %2 "
                                                        "(\\Common\\HubSite)")
                                             .arg(r.int64(0, 0))
                                             .arg(site));
    return r.int64(0, 1);
}

bool PushBatch(pg::Connection& hub, int site, const OutboxBatch& batch)
{
    pg::Transaction t(hub);
    if (HubAcked(hub, site) != batch.after) return false;  // another push moved it meanwhile
    if (batch.clear) hub.exec(QStringLiteral("SELECT talvik.push_clear()"));
    if (batch.devices) pushDevices(hub, *batch.devices);
    if (!batch.gone.empty()) {
        std::vector<int> net;
        std::vector<QDateTime> slot;
        for (const SlotKey& g : batch.gone) {
            net.push_back(g.net);
            slot.push_back(wallClock(g.date, g.time));
        }
        call(hub, "push_gone", {pg::ArrayLiteral(net), pg::ArrayLiteral(slot)});
    }
    if (!batch.counts.empty()) pushCounts(hub, batch.counts);
    if (!batch.linkEvents.empty()) pushLinkEvents(hub, batch.linkEvents);
    hub.exec(QStringLiteral("SELECT talvik.push_ack($1, $2)"),
             {QString::number(batch.to), pg::TimestampText(wallClock(batch.readAt))});
    t.commit();
    return true;
}

Pusher::Pusher() = default;

Pusher::~Pusher() { Stop(); }

void Pusher::set(const std::function<void(PusherStatus&)>& change)
{
    PusherStatus now;
    {
        std::lock_guard lock(mutex_);
        change(status_);
        now = status_;
    }
    if (OnChange) OnChange(now);
}

PusherStatus Pusher::Status() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

void Pusher::Apply(const std::optional<PusherSettings>& settings, const QString& refused)
{
    {
        std::lock_guard lock(mutex_);
        if (settings && settings_ == settings && thread_.joinable()) return;
    }
    Stop();
    {
        std::lock_guard lock(mutex_);
        settings_ = settings;
        stopping_ = false;
        nudged_ = false;
    }
    if (!settings) {
        set([&](PusherStatus& s) { s = PusherStatus{PusherState::Off, -1, 0, {}, refused}; });
        return;
    }
    set([](PusherStatus& s) { s = PusherStatus{PusherState::Connecting, -1, 0, {}, {}}; });
    thread_ = std::thread([this, s = *settings] { run(s); });
}

void Pusher::Nudge()
{
    std::lock_guard lock(mutex_);
    nudged_ = true;
    wake_.notify_all();
}

void Pusher::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        if (hub_) hub_->cancel();
        if (station_) station_->CancelOperation();
    }
    if (thread_.joinable()) thread_.join();
}

void Pusher::Finish(int waitMs)
{
    {
        std::unique_lock lock(mutex_);
        const quint64 asked = cyclesBegun_;
        if (thread_.joinable() && status_.state != PusherState::Failing) {
            nudged_ = true;
            wake_.notify_all();
            wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return lastCycleEnded_ > asked || stopping_; });
        }
    }
    Stop();
}

bool Pusher::stopping() const
{
    std::lock_guard lock(mutex_);
    return stopping_;
}

Pusher::Wake Pusher::wait(int ms, bool nudgeable)
{
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_ || (nudgeable && nudged_); });
    if (stopping_) return Wake::Stopping;
    return nudgeable && std::exchange(nudged_, false) ? Wake::Nudged : Wake::TimedOut;
}

void Pusher::run(PusherSettings settings)
{
    fb::Connection station;
    std::unique_ptr<pg::Connection> hub;
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        hub_ = nullptr;
        station_ = nullptr;
    };
    int backoffMs = FirstBackoffMs;
    bool reconciled = false;
    QString lastReason;
    while (!stopping()) {
        quint64 begun = 0;
        {
            std::lock_guard lock(mutex_);
            begun = ++cyclesBegun_;
            nudged_ = false;  // this cycle takes what a nudge asked for
        }
        const std::optional<QString> failure = FailureOf([&] {
            if (!station.Connected()) {
                station.DatabaseName = settings.databaseName;
                station.Params = settings.databaseParams;
                station.Open();
                std::lock_guard lock(mutex_);
                station_ = &station;
            }
            if (!hub) {
                set([](PusherStatus& s) { s.state = PusherState::Connecting; });
                auto made = std::make_unique<pg::Connection>(
                    settings.uri, std::vector<pg::Option>{{QStringLiteral("passfile"), settings.passFile},
                                                          {QStringLiteral("connect_timeout"), QString::number(settings.connectTimeout)},
                                                          {QStringLiteral("keepalives"), QStringLiteral("1")},
                                                          {QStringLiteral("keepalives_idle"), QStringLiteral("30")},
                                                          {QStringLiteral("keepalives_interval"), QStringLiteral("10")},
                                                          {QStringLiteral("keepalives_count"), QStringLiteral("3")},
                                                          {QStringLiteral("application_name"), QStringLiteral("talvik-station")}});
                std::lock_guard lock(mutex_);
                hub = std::move(made);
                hub_ = hub.get();
            }
            cycle(settings, station, reconciled);
        });
        {
            std::lock_guard lock(mutex_);
            lastCycleEnded_ = begun;
            wake_.notify_all();
        }
        if (stopping()) break;
        if (!failure) {
            if (!lastReason.isEmpty()) Log(LogLevel::Info, QStringLiteral("hub: pushing again"));
            lastReason.clear();
            backoffMs = FirstBackoffMs;
            if (wait(PeriodMs) == Wake::Stopping) break;
            continue;
        }
        // A broken link is made anew; the station's attachment too when it is what failed.
        forget();
        hub.reset();
        reconciled = false;
        if (station.Connected() && !station.Alive()) station.Close();
        if (*failure != lastReason) Log(LogLevel::Error, QStringLiteral("hub: %1").arg(*failure));
        lastReason = *failure;
        set([&](PusherStatus& s) {
            s.state = PusherState::Failing;
            s.error = *failure;
        });
        if (wait(backoffMs, false) == Wake::Stopping) break;
        backoffMs = std::min(backoffMs * 2, MaxBackoffMs);
    }
    forget();
}

void Pusher::cycle(const PusherSettings& settings, fb::Connection& station, bool& reconciled)
{
    Outbox outbox(station);
    outbox.Now = Now;
    QElapsedTimer held;  // since when an open writer holds the horizon
    while (!stopping()) {
        const qint64 acked = HubAcked(*hub_, settings.site);
        set([&](PusherStatus& s) { s.acked = acked; });
        if (!reconciled && acked > 0) {
            reconcile(settings, outbox, acked);
            reconciled = true;
            continue;
        }
        reconciled = true;
        const std::optional<OutboxBatch> batch = outbox.Read(acked, MaxRows);
        if (!batch) {  // a writer is still open at the station
            if (!held.isValid()) held.start();
            if (held.elapsed() > PeriodMs && Status().error.isEmpty()) {
                const QString why = QStringLiteral("pushing waits for a transaction that writes to the station database and has "
                                                   "been open for over %1 s").arg(PeriodMs / 1000);
                Log(LogLevel::Warning, QStringLiteral("hub: %1").arg(why));
                set([&](PusherStatus& s) { s.error = why; });
            }
            if (wait(HorizonRetryMs) == Wake::Stopping) return;
            continue;
        }
        held.invalidate();
        if (batch->horizon < acked) {  // the station's stamps went back: a restored database
            reconcile(settings, outbox, acked);
            continue;
        }
        if (!batch->Empty() || batch->to > acked) {
            set([](PusherStatus& s) { s.state = PusherState::Pushing; });
            if (!PushBatch(*hub_, settings.site, *batch)) continue;
        }
        set([&](PusherStatus& s) {
            s.acked = batch->to;
            s.lastPush = Now();
            s.error.clear();
        });
        if (batch->to >= batch->horizon) break;
    }
    if (stopping()) return;
    const qint64 backlog = outbox.Backlog(Status().acked);
    set([&](PusherStatus& s) {
        s.backlog = backlog;
        s.state = PusherState::UpToDate;
    });
}

void Pusher::reconcile(const PusherSettings& settings, Outbox& outbox, qint64 acked)
{
    set([](PusherStatus& s) { s.state = PusherState::Reconciling; });
    std::optional<OutboxState> local;
    while (!(local = outbox.ReadState()))
        if (wait(HorizonRetryMs) == Wake::Stopping) return;
    pg::Connection& hub = *hub_;
    pg::Transaction t(hub);
    if (HubAcked(hub, settings.site) != acked) return;  // moved meanwhile: the cycle starts again
    std::map<std::pair<int, QDate>, std::pair<qint64, qint64>> theirs;
    const pg::Result r = hub.exec(QStringLiteral("SELECT net_num, day, incount, outcount FROM talvik.push_day_totals()"));
    for (int i = 0; i < r.rows(); ++i)
        theirs[{int(r.int64(i, 0)), QDate::fromString(r.text(i, 1), Qt::ISODate)}] = {r.int64(i, 2), r.int64(i, 3)};
    std::vector<std::pair<int, QDate>> differ;
    for (const DayTotal& d : local->dayTotals) {
        const auto it = theirs.find({d.net, d.day});
        if (it == theirs.end() || it->second != std::pair(d.in, d.out)) differ.push_back({d.net, d.day});
        if (it != theirs.end()) theirs.erase(it);
    }
    for (const auto& [key, totals] : theirs) differ.push_back(key);  // days the station no longer has
    pushDevices(hub, local->devices);
    if (!differ.empty()) {
        std::vector<int> net;
        std::vector<QDate> day;
        for (const auto& [n, d] : differ) {
            net.push_back(n);
            day.push_back(d);
        }
        call(hub, "push_replace_days", {pg::ArrayLiteral(net), pg::ArrayLiteral(day)});
        inPieces(outbox.CountsOfDays(differ), MaxRows, [&hub](const auto& piece) { pushCounts(hub, piece); });
    }
    inPieces(local->linkEvents, MaxRows, [&hub](const auto& piece) { pushLinkEvents(hub, piece); });
    // The station's stamps went back: what it writes from now on lies above its own horizon.
    if (local->horizon < acked) hub.exec(QStringLiteral("SELECT talvik.push_reset($1)"), {QString::number(local->horizon)});
    t.commit();
    if (!differ.empty() || local->horizon < acked)
        Log(LogLevel::Warning, QStringLiteral("hub: %1 device-days taken anew from the station database%2")
                                   .arg(differ.size())
                                   .arg(local->horizon < acked ? QStringLiteral("; its stamps went back (restored from a copy?)")
                                                               : QString()));
}

}  // namespace talvik::hub
