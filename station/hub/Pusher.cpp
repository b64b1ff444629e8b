/*
 * Pushes the station's stamped changes to the PostgreSQL hub on a background thread. Apply starts
 * run with its own copy of the settings. run repeats cycles, opening the station attachment and
 * the hub link as needed, and on a failure drops the link and backs off with doubling waits. cycle
 * asks the hub for its acknowledged stamp, reconciles when needed, and pushes Outbox batches
 * through PushBatch until it reaches the horizon. Status, the stop and nudge flags, the cycle
 * counters and the pointers to the live connections are shared under mutex_, and wake_ is
 * signalled on each change. Stop cancels the live hub query and station operation so that the
 * thread can be joined.
 */
#include "station/hub/Pusher.h"

#include "platform/Log.h"
#include "platform/Postgres.h"
#include "settings/QuickReg.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>


#include <algorithm>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace talvik::hub {

namespace {

// One push function called with its arguments.
void call(pg::Connection& hub, const HubCall& c)
{
    // One $n marker per argument; two arguments give "$1,$2", and push_clear gives "SELECT
    // talvik.push_clear()".
    QStringList markers;
    for (size_t i = 1; i <= c.arguments.size(); ++i) markers << QStringLiteral("$%1").arg(i);
    hub.exec(QStringLiteral("SELECT talvik.%1(%2)").arg(QLatin1String(c.function), markers.join(u',')), c.arguments);
}

// Rows in pieces of at most size, each sent by push.
template <class Row, class Push>
void inPieces(const std::vector<Row>& rows, int size, Push push)
{
    // With 5 rows and a size of 2, the pieces are [0,2), [2,4) and [4,5). No rows means push is
    // never called, and size must be above 0.
    for (size_t at = 0; at < rows.size(); at += size_t(size))
        push(std::vector<Row>(rows.begin() + qsizetype(at), rows.begin() + qsizetype(std::min(rows.size(), at + size_t(size)))));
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
    case PusherState::Refused: return QStringLiteral("refused");
    }
    // A value outside the listed states gives an empty name.
    return {};
}

// Returns an empty string when the settings can be used, otherwise the first problem found,
// checked in this order.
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
    // lstat judges a symbolic link itself, so S_ISREG below rejects it.
    if (::lstat(path.constData(), &st) != 0)
        return QStringLiteral("the hub's passfile %1 cannot be read").arg(settings.passFile);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("the hub's passfile %1 is not a regular file").arg(settings.passFile);
    if ((st.st_mode & 077) != 0)
        return QStringLiteral("the hub's passfile %1 may be read by others than its owner (mode %2): "
                              "it is not used; chmod 600 it")
            .arg(settings.passFile)
            .arg(st.st_mode & 0777, 3, 8, QChar(u'0'));
    // The owner must be the effective user of this process.
    if (st.st_uid != ::geteuid())
        return QStringLiteral("the hub's passfile %1 belongs to another user than the station's").arg(settings.passFile);
    return {};
}

std::optional<PusherSettings> ReadPusherSettings(QString* problem)
{
    PusherSettings s;
    s.uri = ReadRegString(CommonPath("HubUri"), QString()).trimmed();
    // An empty URI means no hub: the result is nullopt with *problem left untouched, unlike a bad
    // setting.
    if (s.uri.isEmpty()) return std::nullopt;
    s.site = ReadRegInteger(CommonPath("HubSite"), 0);
    s.passFile = ReadRegString(CommonPath("HubPassFile"), QString()).trimmed();
    // Out-of-range values are pulled into 1..120 s, so 0 gives 1 and 300 gives 120.
    s.connectTimeout = std::clamp(ReadRegInteger(CommonPath("ConnectTimeout"), 10), 1, 120);
    if (const QString why = CheckPusherSettings(s); !why.isEmpty()) {
        if (problem) *problem = why;
        return std::nullopt;
    }
    return s;
}

HubState HubAcked(pg::Connection& hub, int site, const QString& station)
{
    const pg::Result r = hub.exec(
        QStringLiteral("SELECT site_id, acked_stamp, hub_time_ms, site_time, refused, reconcile FROM talvik.push_state($1)"),
        {station.isEmpty() ? pg::Param() : pg::Param(station)});
    if (r.rows() != 1) throw Error(ErrorKind::Database, QStringLiteral("the hub did not say which site this login belongs to"));
    if (r.int64(0, 0) != site)
        throw Error(ErrorKind::Database, QStringLiteral("the hub's login belongs to site %1, not to site %2 "
                                                        "(\\Common\\HubSite)")
                                             .arg(r.int64(0, 0))
                                             .arg(site));
    HubState state;
    state.acked = r.int64(0, 1);
    state.hubTimeMs = r.int64(0, 2);
    // The hub's site time comes as text and is relabelled as wall clock, so it compares with
    // record slots made by WallClock.
    const QDateTime siteTime = QDateTime::fromString(r.text(0, 3), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    state.siteTime = WallClock(siteTime.date(), siteTime.time());
    state.refused = r.isNull(0, 4) ? QString() : r.text(0, 4);
    state.reconcile = r.boolean(0, 5);
    return state;
}

// Checks and applies in one hub transaction. It returns false before committing when the hub's ack
// no longer equals batch.after, and throws when the hub refuses the site.
bool PushBatch(pg::Connection& hub, int site, const QString& station, const OutboxBatch& batch)
{
    pg::Transaction t(hub);
    const HubState state = HubAcked(hub, site, station);
    if (!state.refused.isEmpty()) throw Error(ErrorKind::Database, state.refused);
    if (state.acked != batch.after) return false;  // another push moved it meanwhile
    for (const HubCall& c : batch.HubCalls()) call(hub, c);
    t.commit();
    return true;
}

Pusher::Pusher() = default;

Pusher::~Pusher() { Stop(); }

// The change is applied and copied under the lock, and OnChange then receives the copy with mutex_
// released.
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
        // The same settings with a live thread change nothing. Any other call, including one with
        // nullopt, stops the thread first.
        if (settings && settings_ == settings && thread_.joinable()) return;
    }
    Stop();
    {
        std::lock_guard lock(mutex_);
        // The flags are reset only after Stop has joined the old thread, so that thread never sees
        // stopping_ cleared.
        settings_ = settings;
        stopping_ = false;
        nudged_ = false;
    }
    if (!settings) {
        set([&](PusherStatus& s) {
            s = PusherStatus();
            s.error = refused;
        });
        return;
    }
    set([](PusherStatus& s) {
        s = PusherStatus();
        s.state = PusherState::Connecting;
    });
    // The thread gets its own copy of the settings.
    thread_ = std::thread([this, s = *settings] { run(s); });
}

// The flag stays set until a nudgeable wait consumes it or the next cycle begins.
void Pusher::Nudge()
{
    std::lock_guard lock(mutex_);
    nudged_ = true;
    wake_.notify_all();
}

// Cancelling under the lock keeps forget from clearing the pointers mid-call. The join happens
// outside the lock because run takes mutex_ on its way out.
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

// Asks for one more cycle and waits up to waitMs for it. With cyclesBegun_ at 7 and cycle 7
// running, only the end of cycle 8 counts. A pusher that is Failing or Refused is stopped at once.
void Pusher::Finish(int waitMs)
{
    {
        std::unique_lock lock(mutex_);
        const quint64 asked = cyclesBegun_;
        if (thread_.joinable() && status_.state != PusherState::Failing && status_.state != PusherState::Refused) {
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
    // Stopping wins over a nudge, and a wait that is not nudgeable leaves nudged_ set for later.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_ || (nudgeable && nudged_); });
    if (stopping_) return Wake::Stopping;
    return nudgeable && std::exchange(nudged_, false) ? Wake::Nudged : Wake::TimedOut;
}

void Pusher::run(PusherSettings settings)
{
    // Both connections live on this thread. station_ and hub_ only point at them, so that Stop can
    // cancel, and forget clears the pointers before these objects go away.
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
    refused_ = false;
    clockSaid_ = false;
    held_ = {};
    while (!stopping()) {
        quint64 begun = 0;
        {
            std::lock_guard lock(mutex_);
            begun = ++cyclesBegun_;
            // A nudge that came before this point is served by this cycle.
            nudged_ = false;  // this cycle takes what a nudge asked for
        }
        auto openStation = [&] {
            if (station.Connected()) return;
            station.DatabaseName = settings.databaseName;
            station.Params = settings.databaseParams;
            station.Open();
            std::lock_guard lock(mutex_);
            // Published only after Open succeeded.
            station_ = &station;
        };
        refused_ = false;
        const std::optional<QString> failure = FailureOf([&] {
            openStation();
            if (!hub) {
                set([](PusherStatus& s) { s.state = PusherState::Connecting; });
                // Connecting can take up to connect_timeout, so it runs outside the lock. With
                // these keepalives, a silent link is declared dead after about 30 + 3·10 = 60 s.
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
            // Finish waits on this number.
            lastCycleEnded_ = begun;
            wake_.notify_all();
        }
        if (stopping()) break;
        if (!failure) {
            if (!lastReason.isEmpty()) Log(LogLevel::Info, QStringLiteral("hub: pushing again"));
            lastReason.clear();
            backoffMs = FirstBackoffMs;
            int waitMs = PeriodMs;
            if (held_.first() && hubSiteTime_.isValid())  // wake when the first held record falls due
                waitMs = int(std::clamp<qint64>(hubSiteTime_.addSecs(3600).msecsTo(*held_.first()) + 1000, 100, PeriodMs));
            if (wait(waitMs) == Wake::Stopping) break;
            continue;
        }
        // A broken link is made anew; the station's attachment too when it is what failed.
        forget();
        // A new link must reconcile again before pushing, when the hub already holds an ack.
        hub.reset();
        reconciled = false;
        // The station attachment is dropped only when it is the part that failed.
        if (station.Connected() && !station.Alive()) station.Close();
        // The log gets each reason only when it changes, so a repeating failure is logged once.
        if (*failure != lastReason) Log(LogLevel::Error, QStringLiteral("hub: %1").arg(*failure));
        lastReason = *failure;
        // What waits for the hub is the station's to tell, whether the hub
        // answers or not: told with the failure, and after each upload
        // during the backoff.
        // The station keeps the hub's last acknowledgement for that (a
        // write only when the hub fails, none on the pushing path).
        auto backlog = [&] {
            FailureOf([&] {
                openStation();
                Outbox outbox(station);
                const qint64 acked = Status().acked;
                // The ack this run last saw is stored. When there is none, the stored one is used
                // for the backlog.
                if (acked > 0) outbox.StoreAck(acked);
                showBacklog(outbox, acked > 0 ? acked : outbox.StoredAck());
            });
        };
        backlog();
        // contact sets refused_ when the hub refused the site.
        const bool refused = refused_;
        set([&](PusherStatus& s) {
            s.state = refused ? PusherState::Refused : PusherState::Failing;
            s.error = *failure;
        });
        const QDeadlineTimer backoff(backoffMs);
        Wake woke;
        while ((woke = wait(int(backoff.remainingTime()))) == Wake::Nudged) backlog();
        if (woke == Wake::Stopping) break;
        // The backoff doubles with each failure: FirstBackoffMs, twice that, and so on up to
        // MaxBackoffMs.
        backoffMs = std::min(backoffMs * 2, MaxBackoffMs);
    }
    forget();
    // On exit the last known ack is kept in the station database, when it is still attached.
    if (const qint64 acked = Status().acked; acked > 0 && station.Connected())
        FailureOf([&] { Outbox(station).StoreAck(acked); });
}

HubState Pusher::contact(pg::Connection& hub, int site, const QString& identity)
{
    const qint64 before = Now().toMSecsSinceEpoch();
    HubState state = HubAcked(hub, site, identity);
    // The hub's clock was read between before and now: compare with the middle.
    const qint64 skew = ((before + Now().toMSecsSinceEpoch()) / 2 - state.hubTimeMs) / 1000;
    hubSiteTime_ = state.siteTime;
    refused_ = !state.refused.isEmpty();
    const bool off = std::abs(skew) > kClockToleranceSeconds;
    // The log notes only changes between agreeing and disagreeing clocks.
    if (off != clockSaid_) {
        if (off)
            Log(LogLevel::Warning, QStringLiteral("hub: the station's clock is %1 the hub's by %2 s: set it right; "
                                                  "records more than an hour ahead of the hub's clock wait until they are due")
                                       .arg(skew > 0 ? QStringLiteral("ahead of") : QStringLiteral("behind"))
                                       .arg(std::abs(skew)));
        else
            Log(LogLevel::Info, QStringLiteral("hub: the station's clock agrees with the hub's again"));
        clockSaid_ = off;
    }
    set([&](PusherStatus& s) { s.clockSkewSeconds = skew; });
    // The skew and hubSiteTime_ are recorded before a refusal throws.
    if (refused_) throw Error(ErrorKind::Database, state.refused);
    return state;
}

std::vector<CountRow> Pusher::due(std::vector<CountRow> counts, const QDateTime& siteTime, Held& held) const
{
    // Example: site time 10:00 gives a limit of 11:00. A slot at 11:00 is sent, and one at 11:10
    // is held. Keys are (slot, net), so a repeated key is held once.
    const QDateTime limit = siteTime.addSecs(3600);
    std::erase_if(counts, [&](const CountRow& c) {
        const QDateTime slot = WallClock(c.date, c.time);
        if (slot <= limit) return false;
        held.keys.insert({slot, c.net});
        return true;
    });
    return counts;
}

void Pusher::showBacklog(Outbox& outbox, qint64 acked)
{
    const Backlog backlog = outbox.Backlog(acked);
    set([&](PusherStatus& s) {
        s.backlog = backlog.rows;
        s.oldestUnpushed = backlog.oldest;
    });
}

void Pusher::cycle(const PusherSettings& settings, fb::Connection& station, bool& reconciled)
{
    Outbox outbox(station);
    // The outbox stamps readAt with the pusher's clock.
    outbox.Now = Now;
    const QString identity = outbox.Identity();
    QElapsedTimer held;  // since when an open writer holds the horizon
    while (!stopping()) {
        const HubState hub = contact(*hub_, settings.site, identity);
        set([&](PusherStatus& s) { s.acked = hub.acked; });
        // Held records that fell due are sent with their days.
        if (held_.first() && *held_.first() <= hub.siteTime.addSecs(3600)) reconciled = false;
        // Reconciliation runs after each new link when the hub already holds data, and whenever
        // the hub asks. continue then makes a fresh contact.
        if ((!reconciled && hub.acked > 0) || hub.reconcile) {
            reconcile(settings, outbox, identity, hub.acked);
            reconciled = true;
            continue;
        }
        // A hub with ack 0 takes everything as plain batches, without reconciliation.
        reconciled = true;
        std::optional<OutboxBatch> batch = outbox.Read(hub.acked, MaxRows);
        if (!batch) {  // a writer is still open at the station
            if (!held.isValid()) held.start();
            const QString why = QStringLiteral("pushing waits for a transaction that writes to the station database and has "
                                               "been open for over %1 s").arg(PeriodMs / 1000);
            // What holds the push now is told, over an earlier failure's reason.
            if (held.elapsed() > PeriodMs && Status().error != why) {
                Log(LogLevel::Warning, QStringLiteral("hub: %1").arg(why));
                set([&](PusherStatus& s) { s.error = why; });
            }
            if (wait(HorizonRetryMs) == Wake::Stopping) return;
            continue;
        }
        held.invalidate();
        // The horizon is below the hub's ack, so the station's stamps went back.
        if (batch->horizon < hub.acked) {  // the station's stamps went back: a restored database
            reconcile(settings, outbox, identity, hub.acked);
            continue;
        }
        // held_ changes only when the push commits.
        Held ahead = held_;
        batch->counts = due(std::move(batch->counts), hub.siteTime, ahead);
        // Nothing new is acknowledged too: the hub learns that the site is
        // alive and how far its data reaches, so a quiet night is not silence.
        if (!batch->Empty() || batch->to > hub.acked) set([](PusherStatus& s) { s.state = PusherState::Pushing; });
        // The hub's ack moved meanwhile; the next contact reads it afresh.
        if (!PushBatch(*hub_, settings.site, identity, *batch)) continue;
        held_ = ahead;
        set([&](PusherStatus& s) {
            s.acked = batch->to;
            s.lastPush = Now();
            s.error.clear();
            s.held = qint64(held_.keys.size());
        });
        // to reached the horizon: the station is caught up for now. Otherwise some kind filled up,
        // and the next batch follows at once.
        if (batch->to >= batch->horizon) break;
    }
    if (stopping()) return;
    showBacklog(outbox, Status().acked);
    set([&](PusherStatus& s) { s.state = PusherState::UpToDate; });
}

void Pusher::reconcile(const PusherSettings& settings, Outbox& outbox, const QString& identity, qint64 acked)
{
    set([](PusherStatus& s) { s.state = PusherState::Reconciling; });
    std::optional<OutboxState> local;
    // Retried like Read while a writer is open.
    while (!(local = outbox.ReadState()))
        if (wait(HorizonRetryMs) == Wake::Stopping) return;
    pg::Connection& hub = *hub_;
    // Contact, comparison, replacement and reset all happen in one hub transaction, committed at
    // the end.
    pg::Transaction t(hub);
    const HubState state = contact(hub, settings.site, identity);
    // Returns without committing.
    if (state.acked != acked) return;  // moved meanwhile: the cycle starts again

    // Device-days whose totals differ, either way.
    std::map<std::pair<int, QDate>, std::pair<qint64, qint64>> theirs;
    const pg::Result r = hub.exec(QStringLiteral("SELECT net_num, day, incount, outcount FROM talvik.push_day_totals()"));
    for (int i = 0; i < r.rows(); ++i)
        theirs[{int(r.int64(i, 0)), QDate::fromString(r.text(i, 1), Qt::ISODate)}] = {r.int64(i, 2), r.int64(i, 3)};
    std::vector<std::pair<int, QDate>> differ;
    for (const DayTotal& d : local->dayTotals) {
        const auto it = theirs.find({d.net, d.day});
        // Example: station (3, day) 120/118 against hub 120/117 differs, and a device-day the hub
        // lacks differs too.
        if (it == theirs.end() || it->second != std::pair(d.in, d.out)) differ.push_back({d.net, d.day});
        if (it != theirs.end()) theirs.erase(it);
    }
    // CountsOfDays finds no records for these days, so they are sent with none.
    for (const auto& [key, totals] : theirs) differ.push_back(key);  // days the station no longer has
    local->dayTotals.clear();

    // Days of link events whose sums differ, either way.
    std::map<QDate, EventDay> theirEvents;
    const pg::Result e = hub.exec(
        QStringLiteral("SELECT day, events, id_sum, second_sum, content_sum FROM talvik.push_event_days()"));
    for (int i = 0; i < e.rows(); ++i) {
        const QDate day = QDate::fromString(e.text(i, 0), Qt::ISODate);
        theirEvents[day] = {day, e.int64(i, 1), e.text(i, 2).toLongLong(), e.int64(i, 3), e.int64(i, 4)};
    }
    std::vector<QDate> eventDays;
    for (const EventDay& d : local->eventDays) {
        const auto it = theirEvents.find(d.day);
        if (it == theirEvents.end() || it->second != d) eventDays.push_back(d.day);
        if (it != theirEvents.end()) theirEvents.erase(it);
    }
    for (const auto& [day, sums] : theirEvents) eventDays.push_back(day);

    // The device list goes first, so every record that follows names a device the hub has.
    call(hub, DevicesCall(local->devices));
    // A few days at a time, so that what is held stays small whatever the history.
    constexpr size_t kDaysAtOnce = 31;
    Held ahead;
    for (size_t at = 0; at < differ.size(); at += kDaysAtOnce) {
        const std::vector<std::pair<int, QDate>> days(differ.begin() + qsizetype(at),
                                                      differ.begin() + qsizetype(std::min(differ.size(), at + kDaysAtOnce)));
        std::vector<int> net;
        std::vector<QDate> day;
        for (const auto& [n, d] : days) {
            net.push_back(n);
            day.push_back(d);
        }
        call(hub, {"push_replace_days", {pg::ArrayLiteral(net), pg::ArrayLiteral(day)}});
        // Records more than an hour ahead of the hub's site time are held. The rest go in pieces
        // of MaxRows.
        inPieces(due(outbox.CountsOfDays(days), state.siteTime, ahead), MaxRows,
                 [&hub](const auto& piece) { call(hub, CountsCall(piece)); });
    }
    for (size_t at = 0; at < eventDays.size(); at += kDaysAtOnce) {
        const std::vector<QDate> days(eventDays.begin() + qsizetype(at),
                                      eventDays.begin() + qsizetype(std::min(eventDays.size(), at + kDaysAtOnce)));
        const std::vector<LinkEventRow> events = outbox.EventsOfDays(days);
        std::vector<qint64> keep;
        // The ids the station still has on these days.
        for (const LinkEventRow& ev : events) keep.push_back(ev.id);
        call(hub, {"push_replace_event_days", {pg::ArrayLiteral(days), pg::ArrayLiteral(keep)}});
        inPieces(events, MaxRows, [&hub](const auto& piece) { call(hub, LinkEventsCall(piece)); });
    }
    // The station's stamps went back, or the hub's rows came from another
    // station database: what this one writes from now on lies above its horizon.
    const bool restart = local->horizon < acked || state.reconcile;
    // The hub's stamp restarts at the station's horizon, so later stamps lie above it.
    if (restart) hub.exec(QStringLiteral("SELECT talvik.push_reset($1)"), {QString::number(local->horizon)});
    t.commit();
    // The held set is replaced only after the commit.
    held_ = ahead;
    set([&](PusherStatus& s) { s.held = qint64(held_.keys.size()); });
    if (!differ.empty() || !eventDays.empty() || restart)
        Log(LogLevel::Warning,
            QStringLiteral("hub: %1 device-days and %2 days of link events taken anew from the station database%3")
                .arg(differ.size())
                .arg(eventDays.size())
                .arg(local->horizon < acked ? QStringLiteral("; its stamps went back (restored from a copy?)")
                     : state.reconcile      ? QStringLiteral("; the hub's rows came from another station database")
                                            : QString()));
}

}  // namespace talvik::hub
