#pragma once
// The station's pusher: a thread of its own that sends the outbox of the
// station database to the chain's hub (PostgreSQL), one transaction a
// batch, with its own attachments to both, so that it never holds up
// polling, the upload or the window. It pushes after every upload (Nudge)
// and at least once a minute, backs off while the hub fails, and reconciles
// the hub with the station's day totals and link event days at its start
// and whenever the station's stamps fall behind what the hub acknowledged
// (a database restored from a backup). It pushes as the station database's
// identity, which the hub binds the site to; it compares the station's
// clock with the hub's at each contact, and keeps records more than an hour
// past the hub's clock until they are due.
#include "station/hub/Outbox.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace talvik::pg {
class Connection;
}

namespace talvik::hub {

enum class PusherState {
    Off,          // no hub configured (or the settings refused)
    Connecting,   // attaching to the station database and the hub
    Reconciling,  // the hub's days compared with the station's and mended
    Pushing,      // batches under way
    UpToDate,     // everything up to the horizon acknowledged; waiting for a nudge or the minute
    Failing,      // the last attempt failed; waiting out the backoff
    Refused,      // the hub gives the site to another station database; asked again after the backoff
};
QString PusherStateName(PusherState state);

struct PusherSettings {
    QString uri;       // libpq URI without a password
    int site = 0;      // the site id the hub's login must belong to
    QString passFile;  // libpq passfile, readable by its owner alone
    int connectTimeout = 10;
    QString databaseName;  // the station database, for the pusher's own attachment
    QStringList databaseParams;
    bool operator==(const PusherSettings&) const = default;
};

// \Common\HubUri, \Common\HubSite, \Common\HubPassFile and
// \Common\ConnectTimeout. No HubUri: nullopt with no problem (the pusher is
// off). Settings that cannot be used: nullopt and the reason in problem.
std::optional<PusherSettings> ReadPusherSettings(QString* problem);
// The checks ReadPusherSettings makes: empty when the settings may be used.
QString CheckPusherSettings(const PusherSettings& settings);

// How far the station's clock may differ from the hub's before it is said.
inline constexpr qint64 kClockToleranceSeconds = 60;

struct PusherStatus {
    PusherState state = PusherState::Off;
    qint64 backlog = -1;       // rows waiting for the hub, from the station database; -1 while not known
    qint64 acked = 0;          // the stamp the hub acknowledged
    QDateTime lastPush;        // the last batch the hub took (or the last time it had nothing to take)
    QString error;             // the hub's or the settings' reason while failing or refused
    QDateTime oldestUnpushed;  // the earliest record or link event waiting for the hub (invalid when none)
    std::optional<qint64> clockSkewSeconds;  // the station's clock minus the hub's, at the last contact
    qint64 held = 0;           // records past the hub's clock, kept until they are due
    bool up() const
    {
        return state == PusherState::Reconciling || state == PusherState::Pushing || state == PusherState::UpToDate;
    }
    bool clockOff() const { return clockSkewSeconds && std::abs(*clockSkewSeconds) > kClockToleranceSeconds; }
};

// What the hub says to the calling login at the start of a contact.
struct HubState {
    qint64 acked = 0;
    qint64 hubTimeMs = 0;  // the hub's clock, ms since the epoch
    QDateTime siteTime;    // the hub's clock as the site's wall-clock time (Qt::UTC, as slots are sent)
    QString refused;       // why the hub refuses this station database; empty when it may push
    bool reconcile = false;  // the hub's rows came from another station database
};

// The hub's state for the calling login's site, which is bound to station
// (the station database's identity; empty: none is named and nothing may be
// written on a bound site). Throws when the login belongs to another site
// than site.
HubState HubAcked(pg::Connection& hub, int site, const QString& station);
// Applies one batch in one hub transaction (its HubCalls: clear, devices, gone, counts,
// link events, then the acknowledgement); false, with nothing changed, when
// the hub's acknowledged stamp is not the batch's start. Throws when the hub
// refuses the station or the batch.
bool PushBatch(pg::Connection& hub, int site, const QString& station, const OutboxBatch& batch);

class Pusher {
public:
    Pusher();
    ~Pusher();  // Stop
    Pusher(const Pusher&) = delete;
    Pusher& operator=(const Pusher&) = delete;

    // Runs with these settings (the thread restarted when they changed),
    // or stops and shows Off, or Off with the reason of refused settings.
    void Apply(const std::optional<PusherSettings>& settings, const QString& refused = {});
    // A push soon (after an upload); from any thread.
    void Nudge();
    // Ends the thread: a statement under way at the hub is cancelled, so
    // this waits at most for a connection attempt's time-out.
    void Stop();
    // At closing: one more push of what is there now, given at most waitMs
    // (none while the hub fails or refuses), then Stop.
    void Finish(int waitMs);
    PusherStatus Status() const;

    // Called on the pusher's thread (or Apply's) whenever the status changes.
    std::function<void(const PusherStatus&)> OnChange;
    // Set before Apply: tests and benchmarks shorten the waits.
    int MaxRows = 5000;
    int PeriodMs = 60000;
    int FirstBackoffMs = 5000;
    int MaxBackoffMs = 60000;
    int HorizonRetryMs = 500;  // a writer still open at the station
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };

private:
    enum class Wake { Nudged, TimedOut, Stopping };
    void run(PusherSettings settings);
    // Records past the hub's clock, left out of what was pushed.
    struct Held {
        std::set<std::pair<QDateTime, int>> keys;  // wall-clock slot and network number
        std::optional<QDateTime> first() const
        {
            return keys.empty() ? std::nullopt : std::optional<QDateTime>(keys.begin()->first);
        }
    };
    void cycle(const PusherSettings& settings, fb::Connection& station, bool& reconciled);
    void reconcile(const PusherSettings& settings, Outbox& outbox, const QString& identity, qint64 acked);
    // The hub's state, with the clock compared; throws (and notes the
    // refusal) when the hub refuses this station.
    HubState contact(pg::Connection& hub, int site, const QString& identity);
    // The records of counts that are due by the hub's clock; the rest held.
    std::vector<CountRow> due(std::vector<CountRow> counts, const QDateTime& siteTime, Held& held) const;
    void showBacklog(Outbox& outbox, qint64 acked);
    // Until ms have passed, the pusher stops or (when nudgeable) a nudge comes.
    Wake wait(int ms, bool nudgeable = true);
    bool stopping() const;
    void set(const std::function<void(PusherStatus&)>& change);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool nudged_ = false;
    bool stopping_ = false;
    quint64 cyclesBegun_ = 0;  // for Finish: a cycle that began after its nudge has ended
    quint64 lastCycleEnded_ = 0;
    PusherStatus status_;
    // Set on the pusher's thread only.
    bool refused_ = false;     // the last contact was refused
    bool clockSaid_ = false;   // the log told of a clock off by more than the tolerance
    Held held_;
    QDateTime hubSiteTime_;    // the hub's clock in the site's zone at the last contact
    pg::Connection* hub_ = nullptr;  // the thread's, for Stop's cancel; guarded by mutex_
    fb::Connection* station_ = nullptr;
    std::optional<PusherSettings> settings_;
    std::thread thread_;
};

}  // namespace talvik::hub
