#pragma once
// The station's read-only HTTP API for other programs: the devices with
// their link state and today's counts, the counts in the database, the
// station's health, and its metrics in the Prometheus text format. The
// server runs on a thread of its own, so a slow client or a long query
// never holds up polling or the window; the station hands it what it shows
// through Update, and the counts come from an attachment of its own.
#include "station/core/LinkJournal.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class QThread;

namespace talvik {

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
    bool polling = false;
    bool databaseConnected = false;
    QString databaseName;      // for the API's own attachment
    QStringList databaseParams;
    QDateTime lastUpload;      // invalid: none yet
    bool lastUploadOk = false;
    QString lastUploadError;
    quint64 uploadErrors = 0;
    double uploadSeconds = 0;
    double pollRoundSeconds = 0;
    // The pusher to the chain's hub.
    struct Hub {
        bool on = false;      // a hub is configured
        bool up = false;      // the last contact with it went through
        QString state;        // off, connecting, reconciling, pushing, up_to_date, failing
        qint64 backlog = -1;  // rows waiting for it; -1 while not known
        QDateTime lastPush;   // invalid: none yet
        QString error;
    } hub;
};

struct ApiSettings {
    quint16 port = 0;  // 0: off
    QHostAddress bind{QHostAddress::LocalHost};
    QByteArray tokenHash;  // SHA-256 of the token; empty: no token
    bool operator==(const ApiSettings&) const = default;
};
// \Common\HttpPort, \Common\HttpBind, \Common\HttpToken ("sha256:" and 64
// hex digits, so that the settings never hold the token itself). A setting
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
    // Waits for a request under way (its database query) to end.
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
    class Server;
    const LinkJournal& links_;
    ApiSettings settings_;
    mutable std::mutex mutex_;
    ApiSnapshot snapshot_;
    std::unique_ptr<QThread> thread_;
    Server* server_ = nullptr;  // lives on thread_
    std::atomic<quint16> port_{0};
    std::atomic<bool> running_{false};

    void applyWhatIsWanted();
    std::mutex applyMutex_;
    std::condition_variable applyWake_;
    std::optional<ApiSettings> wanted_;  // not yet applied
    bool leaving_ = false;               // the API is going: apply nothing more
    std::thread applier_;
};

}  // namespace talvik
