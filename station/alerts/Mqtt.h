#pragma once
// MQTT through libmosquitto: one connection to the broker, kept by a thread
// of its own that connects, reconnects after a back-off that doubles from
// 2 s up to 5 min by the station's clock, and publishes at QoS 1 what the
// station hands it; polling and the station's worker never wait on the
// network (only the notices' queue waits, on its own thread, for an
// acknowledgement):
//   talvik/<site>/alerts     each notice (NoticeJson), through a ChannelQueue
//                            that keeps it in a file until the broker took it;
//   talvik/<site>/occupancy  the occupancy and its state, retained, the latest
//                            only, again after each connection;
//   talvik/<site>/counts     each device's finished 10-minute spans, kept in a
//                            file of their own (at most kMaxCounts, the oldest
//                            dropped first) until the broker took them.
#include "station/alerts/Channels.h"
#include "station/core/LinkJournal.h"
#include "station/core/Occupancy.h"
#include "station/core/StationDevices.h"

#include <QJsonObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

struct mosquitto;

namespace talvik::alerts {

enum class MqttState {
    Down,        // no connection: waiting out the back-off (or the first attempt, at once)
    Connecting,  // the socket is open, the broker's answer to CONNECT not yet there
    Connected,   // the broker took the connection: messages go out
};

class MqttLink {
public:
    // password: from settings.passwordFile (empty with no user); countsFile:
    // where the spans waiting for the broker are kept; now: the station's clock.
    MqttLink(MqttSettings settings, QByteArray password, QString countsFile, std::function<QDateTime()> now);
    ~MqttLink();  // disconnects; what waits stays in its file
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // "talvik/<site>/<leaf>".
    QString Topic(const char* leaf) const;
    // Publishes at QoS 1 and waits for the broker's acknowledgement up to
    // timeoutMs: empty when the broker took it, else why not. Answers at once
    // while the broker is known to be away.
    QString Publish(const QString& topic, const QByteArray& payload, int timeoutMs);
    // The retained occupancy; sent when it differs from what the broker has.
    void SetOccupancy(const QByteArray& payload);
    // A finished span, kept until the broker takes it.
    void AddCounts(const QByteArray& payload);
    // Makes the thread look at the clock again (the station nudges at each refresh).
    void Nudge();
    // Called on the link's thread after each connection the broker took;
    // after OnConnected({}) returns it is called no more.
    void OnConnected(std::function<void()> fn);
    // Called on the link's thread soon after it is set, then after each
    // change of its state and each message the broker took (the tests wait
    // on it); the same promise as OnConnected.
    void OnChange(std::function<void()> fn);

    MqttState State() const;
    QString LastError() const;  // of the last failed connection or publication; empty once connected
    int Attempts() const;       // connections tried
    size_t CountsWaiting() const;

    static constexpr size_t kMaxCounts = 32 * 144;  // a day of a full line

private:
    struct Request;
    struct InFlight;
    void run();
    void loop(std::unique_lock<std::mutex>& lock);
    QString connect();             // without the lock
    void down(const QString& why);  // under the lock
    void publishWaiting();          // under the lock
    void saveCounts();              // under the lock
    void dropHandle();
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);

    const MqttSettings settings_;
    const QByteArray password_;
    const QString countsFile_;
    std::function<QDateTime()> now_;
    mosquitto* mosq_ = nullptr;  // the link's thread alone

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the thread: a nudge, work, the end
    std::condition_variable done_;  // Publish's callers
    MqttState state_ = MqttState::Down;
    QDateTime due_;  // the next attempt by the station's clock; invalid: at once
    qint64 connectingSinceMs_ = 0;
    int failures_ = 0;
    int attempts_ = 0;
    QString lastError_;
    QString refusal_;  // the broker's answer to CONNECT when it refused
    std::deque<std::shared_ptr<Request>> requests_;
    QByteArray occupancy_, occupancySent_;
    bool occupancyInFlight_ = false;
    std::deque<std::pair<quint64, QByteArray>> counts_;  // by their own numbers
    quint64 nextCount_ = 1;
    size_t countsDropped_ = 0;
    std::map<int, InFlight> inFlight_;  // by message id
    bool nudged_ = false;
    bool quit_ = false;
    std::mutex callbackMutex_;
    std::function<void()> onConnected_, onChange_;
    bool changed_ = false;      // under mutex_: onChange_ is due
    bool connectedNow_ = false;  // under mutex_: onConnected_ is due
    std::thread thread_;
};

// The notices on talvik/<site>/alerts: NoticeJson, as the webhook sends it.
class MqttChannel : public Channel {
public:
    explicit MqttChannel(std::shared_ptr<MqttLink> link) : link_(std::move(link)) {}
    QString Name() const override { return QStringLiteral("mqtt"); }
    QString Deliver(const Notice& notice) override;
    int TimeoutMs = 10000;

private:
    std::shared_ptr<MqttLink> link_;
};

// What talvik/<site>/occupancy carries.
QJsonObject OccupancyJson(const QString& site, const OccupancyFigure& occupancy);

// Each active device's 10-minute spans as they finish: a span is told
// once, kGraceSeconds after its end (the poll has read its slots by then),
// while the device is linked; spans of a device that was away are told
// when it is back, up to a day of them. The spans before the first round
// are not told.
class FinishedSpans {
public:
    static constexpr qint64 kGraceSeconds = 180;
    std::vector<QJsonObject> Take(const QString& site, const StationDevices& devices, const LinkJournal& links,
                                  const QDateTime& now);

private:
    std::map<int, QDateTime> next_;  // by network number: the start of the next span to tell
};

}  // namespace talvik::alerts
