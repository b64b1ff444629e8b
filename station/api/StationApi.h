#pragma once
// The station's read-only HTTP API for other programs: the devices with
// their link state and today's counts, the counts in the database, the
// station's health, and its metrics in the Prometheus text format; and
// beside it the web dashboard and the door screen (WebPages.h). The
// endpoints are one table with their handlers (Endpoints.h); the HTTP
// server (HttpServer.h) runs on threads of its own, holds hostile clients
// within bounds and runs a counts query on its worker, so it never holds up
// other requests, polling or the window. The station hands the API what it
// shows through Update; this façade starts, stops and reconfigures it.
#include "station/core/LinkJournal.h"
#include "station/core/Occupancy.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QStringList>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace talvik {

namespace http {
class Server;
}
class Endpoints;

// What the station shows, as of the last refresh and upload.
struct ApiSnapshot {
    struct Device {
        int number = 0;
        QString name;
        int port = 0;
        bool active = false;
        std::optional<int> inToday, outToday;  // empty until the first refresh
    };
    std::vector<Device> devices;
    // The occupancy and the day's figures of the last refresh (time invalid:
    // none yet, the occupancy then says so).
    SiteView site;
    bool polling = false;
    bool databaseConnected = false;
    std::optional<qint64> databaseClockSkewSeconds;  // with no hub: the station's clock minus the database server's
    QString databaseName;      // for the API's own attachment
    QStringList databaseParams;
    QDateTime lastUpload;      // invalid: none yet
    bool lastUploadOk = false;
    QString lastUploadError;
    quint64 uploadErrors = 0;
    double uploadSeconds = 0;
    double pollRoundSeconds = 0;  // the slowest line's
    struct Line {
        QString name;  // "COM1"
        std::optional<double> roundSeconds;  // empty before its first whole round
    };
    std::vector<Line> lines;
    // The pusher to the chain's hub.
    struct Hub {
        bool on = false;      // a hub is configured
        bool up = false;      // the last contact with it went through
        QString state;        // off, connecting, reconciling, pushing, up_to_date, failing, refused
        qint64 backlog = -1;  // rows waiting for it; -1 while not known
        QDateTime oldestUnpushed;  // the earliest record or event among them; invalid: none
        QDateTime lastPush;   // invalid: none yet
        QString error;
        std::optional<qint64> clockSkewSeconds;  // the station's clock minus the hub's
        bool clockOff = false;  // they differ by more than the pusher tolerates
        qint64 held = 0;      // records past the hub's clock, kept until due
    } hub;
    // The alerts that hold, as /api/v1/alerts gives them.
    QJsonArray alerts;
};

struct ApiSettings {
    quint16 port = 0;  // 0: off
    QHostAddress bind{QHostAddress::LocalHost};
    QByteArray tokenHash;  // SHA-256 of the token; empty: no token
    QByteArray displayTokenHash;  // SHA-256 of the door screen's token, which reads the occupancy only; empty: none
    int maxConnections = 256;    // in all; lowered to what the descriptor limit leaves
    int maxPerAddress = 32;      // from one client address
    int idleSeconds = 15;        // a connection silent this long is closed
    int headerSeconds = 30;      // a request's head must be whole this long after the connection or the last answer
    bool operator==(const ApiSettings&) const = default;
};
// Descriptors the station keeps for itself beyond the API's connections:
// its device ports, the database, logs and the libraries' own.
constexpr int kDescriptorReserve = 256;
// The connections the API may hold at most: the wanted number, or what the
// descriptor limit leaves after the reserve (softLimit < 0: no limit).
int ApiConnectionCap(int wanted, long long softLimit);

// \Common\HttpPort, \Common\HttpBind, \Common\HttpToken and
// \Common\HttpDisplayToken ("sha256:" and 64 hex digits, so that the
// settings never hold a token itself),
// \Common\HttpMaxConnections, \Common\HttpMaxPerAddress,
// \Common\HttpIdleTimeout and \Common\HttpHeaderTimeout (seconds). A setting
// that cannot be used is named in problem and the API stays off.
ApiSettings ReadApiSettings(QString* problem);

class StationApi {
public:
    explicit StationApi(const LinkJournal& links);
    ~StationApi();
    StationApi(const StationApi&) = delete;
    StationApi& operator=(const StationApi&) = delete;

    // Listens as settings say (a running server stops first); false with the reason on failure.
    bool Start(const ApiSettings& settings, QString* error);
    // Waits for a request under way (its database query) to end; the
    // requests still waiting for a query are answered 503.
    void Stop();
    // Start (or Stop, for port 0) on a thread of the API's own, logging the
    // outcome: the caller never waits for a request's query. Of the settings
    // that come while one is carried out only the latest is applied.
    void Apply(const ApiSettings& settings);
    // From any thread.
    bool Running() const { return running_; }
    quint16 Port() const { return port_; }  // the port listened on; 0 when not

    // From any thread.
    void Update(const std::function<void(ApiSnapshot&)>& change);
    ApiSnapshot Snapshot() const;

private:
    const LinkJournal& links_;
    ApiSettings settings_;
    mutable std::mutex mutex_;
    ApiSnapshot snapshot_;
    std::unique_ptr<Endpoints> endpoints_;
    std::unique_ptr<http::Server> server_;
    std::atomic<quint16> port_{0};
    std::atomic<bool> running_{false};
    int connectionCap_ = 0;  // of the server running, for its log line

    void applyWhatIsWanted();
    std::mutex applyMutex_;
    std::condition_variable applyWake_;
    std::optional<ApiSettings> wanted_;  // not yet applied
    bool leaving_ = false;               // the API is going: apply nothing more
    std::thread applier_;
};

}  // namespace talvik
