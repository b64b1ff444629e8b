/*
 * MqttLink keeps one libmosquitto session on a std::thread of its own. Callers hand it notices
 * (Publish waits for the acknowledgement), the retained occupancy and the count spans; the spans
 * are kept in a file until acknowledged. Each pass of run() calls loop(): while Down it waits out
 * the back-off or starts an asynchronous connect; otherwise it publishes what waits and runs
 * mosquitto_loop once, with mutex_ released because the onConnect, onDisconnect and onPublish
 * callbacks run inside that call and take it. Any failure goes through down(), which answers
 * waiting callers, forgets what was in flight and sets the next attempt. Changes reach the
 * OnConnected and OnChange hooks, which are called without mutex_.
 */
#include "station/alerts/Mqtt.h"

#include "platform/DateTime.h"
#include "platform/Error.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <mosquitto.h>

#include <chrono>
#include <cstring>
#include <utility>

namespace talvik::alerts {

namespace {

constexpr int kFirstBackoffSeconds = 2;
constexpr int kMaxBackoffSeconds = 300;
constexpr int kConnectWaitMs = 10000;  // for the broker's answer to CONNECT
constexpr int kKeepAliveSeconds = 30;
// At most this many spans await a PUBACK at once.
constexpr int kMaxInFlightCounts = 20;

// The CONNECT time-out uses the steady clock, so a change to the wall clock (now_) cannot cut it
// short or stretch it.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString mosquittoError(int rc)
{
    // MOSQ_ERR_ERRNO means the cause is in errno.
    if (rc == MOSQ_ERR_ERRNO) return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

QJsonValue timeValue(const QDateTime& t)
{
    // Keeps the time's own UTC offset in the ISO text; an invalid time becomes JSON null.
    return t.isValid() ? QJsonValue(t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate)) : QJsonValue();
}

}  // namespace

// Shared by the Publish caller that waits on it and the link's thread; sent is set once
// mosquitto_publish has it, and finished once it is acknowledged or failed by down().
struct MqttLink::Request {
    QString topic;
    QByteArray payload;
    bool sent = false;
    bool finished = false;
    QString error;  // when finished: empty when the broker took it
};

// What a message id stands for until its PUBACK: the request for a notice, the span's id for
// counts, and the exact payload sent for occupancy.
struct MqttLink::InFlight {
    enum Kind { Notice, Occupancy, Counts } kind = Notice;
    std::shared_ptr<Request> request;
    quint64 count = 0;
    QByteArray occupancy;
};

MqttLink::MqttLink(MqttSettings settings, QByteArray password, QString countsFile, std::function<QDateTime()> now)
    : settings_(std::move(settings)), password_(std::move(password)), countsFile_(std::move(countsFile)), now_(std::move(now))
{
    // The library is set up once per process, however many links are made.
    static std::once_flag library;
    std::call_once(library, [] { mosquitto_lib_init(); });
    QFile f(countsFile_);
    if (f.open(QIODevice::ReadOnly)) {
        // Each kept span gets a new id from nextCount_, and entries that are not objects are
        // skipped.
        for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).array())
            if (v.isObject()) counts_.emplace_back(nextCount_++, QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
        if (!counts_.empty())
            Log(LogLevel::Info, QStringLiteral("alerts: %1 spans wait for the MQTT broker").arg(counts_.size()));
    }
    thread_ = std::thread([this] { run(); });
}

MqttLink::~MqttLink()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    // done_ is notified too, so a Publish that is waiting sees quit_ and returns.
    done_.notify_all();
    // After its loop, run() disconnects and destroys the handle, so join returns with the session
    // gone.
    thread_.join();
}

QString MqttLink::Topic(const char* leaf) const
{
    // For example, site "north" and leaf "alerts" give "talvik/north/alerts".
    return QStringLiteral("talvik/%1/%2").arg(settings_.site, QLatin1String(leaf));
}

QString MqttLink::Publish(const QString& topic, const QByteArray& payload, int timeoutMs)
{
    auto request = std::make_shared<Request>();
    request->topic = topic;
    request->payload = payload;
    std::unique_lock lock(mutex_);
    // Down after a failure (lastError_ set): that error is returned at once rather than after
    // timeoutMs, and the caller's own queue tries again later.
    if (state_ == MqttState::Down && !lastError_.isEmpty()) return lastError_;
    requests_.push_back(request);
    wake_.notify_all();
    if (!done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return request->finished || quit_; })) {
        // Given up: not sent later behind the caller's back (one already sent may still arrive: QoS 1 is at least once).
        std::erase(requests_, request);
        return QStringLiteral("%1:%2: no acknowledgement in %3 ms").arg(settings_.host).arg(settings_.port).arg(timeoutMs);
    }
    // Woken by quit_ before the broker acknowledged it.
    if (!request->finished) return QStringLiteral("the station is stopping");
    return request->error;
}

void MqttLink::SetOccupancy(const QByteArray& payload)
{
    std::lock_guard lock(mutex_);
    // Only the latest payload is kept; publishWaiting sends it when it differs from the last one
    // acknowledged.
    occupancy_ = payload;
}

void MqttLink::AddCounts(const QByteArray& payload)
{
    std::lock_guard lock(mutex_);
    // Ids only grow, so publishWaiting can send the spans in order and onPublish can remove
    // exactly the one acknowledged.
    counts_.emplace_back(nextCount_++, payload);
    if (counts_.size() > kMaxCounts) {
        // The oldest go first; one in flight is simply not removed twice.
        counts_.pop_front();
        // Warns only at the first drop since the list was last empty (onPublish resets the count),
        // so a long outage logs once.
        if (countsDropped_++ == 0)
            Log(LogLevel::Warning, QStringLiteral("alerts: the MQTT broker has been away too long: the oldest spans are "
                                                  "dropped (more than %1 wait)")
                                       .arg(kMaxCounts));
    }
    // The file is rewritten at each span added, so a restart resends what was not yet
    // acknowledged.
    saveCounts();
}

void MqttLink::Nudge()
{
    {
        std::lock_guard lock(mutex_);
        nudged_ = true;
    }
    wake_.notify_all();
}

void MqttLink::OnConnected(std::function<void()> fn)
{
    // callbackMutex_ is separate from mutex_, so run() can call the hooks without mutex_ while a
    // hook still cannot be replaced during its call.
    std::lock_guard lock(callbackMutex_);
    onConnected_ = std::move(fn);
}

void MqttLink::OnChange(std::function<void()> fn)
{
    {
        std::lock_guard lock(callbackMutex_);
        onChange_ = std::move(fn);
    }
    {
        std::lock_guard lock(mutex_);
        // changed_ makes the next pass call the new hook at once; nudged_ ends a back-off wait so
        // that happens promptly.
        changed_ = nudged_ = true;  // the state as it is now, too
    }
    wake_.notify_all();
}

MqttState MqttLink::State() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

QString MqttLink::LastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

int MqttLink::Attempts() const
{
    std::lock_guard lock(mutex_);
    return attempts_;
}

size_t MqttLink::CountsWaiting() const
{
    std::lock_guard lock(mutex_);
    return counts_.size();
}

void MqttLink::saveCounts()
{
    QJsonArray list;
    // Payloads are parsed back into objects so that the file holds a single JSON array.
    for (const auto& [id, payload] : counts_) list.append(QJsonDocument::fromJson(payload).object());
    QDir().mkpath(QFileInfo(countsFile_).absolutePath());
    QSaveFile f(countsFile_);
    if (f.open(QIODevice::WriteOnly)) {
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        f.write(QJsonDocument(list).toJson(QJsonDocument::Compact));
        if (f.commit()) return;
    }
    Log(LogLevel::Error, QStringLiteral("alerts: the MQTT spans cannot be kept in %1: %2").arg(countsFile_, f.errorString()));
}

void MqttLink::run()
{
    std::unique_lock lock(mutex_);
    while (!quit_) {
        // Nothing leaves the thread: a failure ends the connection, which is tried again after its back-off.
        if (const std::optional<QString> failure = FailureOf([&] { loop(lock); }); failure && !quit_) down(*failure);
        // Nothing to report: the loop goes round and checks quit_ again.
        if (!changed_) continue;
        // The hooks run without the link's lock: they may call back into it.
        const bool connected = std::exchange(connectedNow_, false);
        changed_ = false;
        lock.unlock();
        {
            std::lock_guard hooks(callbackMutex_);
            if (connected && onConnected_) onConnected_();
            if (onChange_) onChange_();
        }
        lock.lock();
    }
    lock.unlock();
    // Done without the lock, after the loop has ended.
    if (mosq_) mosquitto_disconnect(mosq_);
    dropHandle();
}

void MqttLink::loop(std::unique_lock<std::mutex>& lock)
{
    if (state_ == MqttState::Down) {
        const QDateTime now = now_();
        // Still in back-off: the wait is at most 1 s, or until a nudge, and then control goes back
        // to run() so that hooks and quit_ are handled between waits.
        if (due_.isValid() && now < due_) {
            const qint64 ms = std::clamp<qint64>(now.msecsTo(due_), 1, 1000);
            wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return quit_ || nudged_; });
            nudged_ = false;
            return;
        }
        // Each attempt is counted, and an old refusal_ is cleared so it cannot end the new
        // attempt.
        state_ = MqttState::Connecting;
        ++attempts_;
        refusal_.clear();
        connectingSinceMs_ = steadyMs();
        lock.unlock();
        const QString error = connect();
        lock.lock();
        if (!error.isEmpty()) down(error);
        return;
    }
    // publishWaiting may itself call down(), hence the check that follows.
    if (state_ == MqttState::Connected) publishWaiting();
    if (state_ == MqttState::Down) return;
    lock.unlock();
    // Waits up to 100 ms on the socket; the callbacks run inside this call and take mutex_, which
    // is why it is released here.
    const int rc = mosquitto_loop(mosq_, 100, 1);
    lock.lock();
    // A refusal noted by a callback wins over the loop's own error; otherwise a Connecting state
    // older than kConnectWaitMs, for example 10001 ms, ends as "no answer to CONNECT in 10 s".
    if (!refusal_.isEmpty()) down(refusal_);
    else if (rc != MOSQ_ERR_SUCCESS) down(mosquittoError(rc));
    else if (state_ == MqttState::Connecting && steadyMs() - connectingSinceMs_ > kConnectWaitMs)
        down(QStringLiteral("no answer to CONNECT in %1 s").arg(kConnectWaitMs / 1000));
}

QString MqttLink::connect()
{
    dropHandle();  // a new session each time: nothing of the last one is sent twice
    const QByteArray id = settings_.clientId.toUtf8();
    // Clean session on, and this as the user data that the static callbacks receive as self.
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_) return QStringLiteral("libmosquitto: %1").arg(mosquittoError(MOSQ_ERR_ERRNO));
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MqttLink::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::onDisconnect);
    mosquitto_publish_callback_set(mosq_, &MqttLink::onPublish);
    int rc = MOSQ_ERR_SUCCESS;
    if (!settings_.user.isEmpty()) {
        rc = mosquitto_username_pw_set(mosq_, settings_.user.toUtf8().constData(), password_.constData());
        if (rc != MOSQ_ERR_SUCCESS) return QStringLiteral("the user name: %1").arg(mosquittoError(rc));
    }
    if (settings_.tls) {
        const QByteArray ca = QFile::encodeName(settings_.caFile);
        // With no CA file, the certificates are taken from the directory /etc/ssl/certs.
        rc = mosquitto_tls_set(mosq_, ca.isEmpty() ? nullptr : ca.constData(), ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                               nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);  // the name in the certificate too
        if (rc != MOSQ_ERR_SUCCESS) return QStringLiteral("TLS (\\Common\\Alerts\\MqttCaFile): %1").arg(mosquittoError(rc));
    }
    // Without waiting for the socket: the loop finishes the connection, and a host that never answers ends
    // at kConnectWaitMs, so that stopping the link never waits on the network.
    rc = mosquitto_connect_async(mosq_, settings_.host.toUtf8().constData(), settings_.port, kKeepAliveSeconds);
    // The 30 s keep-alive goes to the broker with CONNECT.
    if (rc != MOSQ_ERR_SUCCESS) return QStringLiteral("%1:%2: %3").arg(settings_.host).arg(settings_.port).arg(mosquittoError(rc));
    return {};
}

void MqttLink::dropHandle()
{
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

void MqttLink::down(const QString& why)
{
    const bool wasUp = state_ == MqttState::Connected;
    state_ = MqttState::Down;
    changed_ = true;
    const QString error = why.isEmpty() ? QStringLiteral("the connection ended") : why;
    // Logged only when the reason changes or a live connection was lost, so repeated identical
    // failures log once.
    if (error != lastError_ || wasUp)
        Log(LogLevel::Warning, QStringLiteral("alerts: the MQTT broker %1:%2: %3; tried again later")
                                   .arg(settings_.host)
                                   .arg(settings_.port)
                                   .arg(error));
    lastError_ = error;
    // What was under way is sent again on the next connection; its callers hear now.
    for (const auto& r : requests_) {
        r->finished = true;
        r->error = error;
    }
    requests_.clear();
    // Spans stay in counts_ and, no longer marked in flight, are sent again after reconnecting;
    // clearing occupancySent_ makes the occupancy go out again too.
    inFlight_.clear();
    occupancyInFlight_ = false;
    occupancySent_.clear();
    done_.notify_all();
    // The waits run 2, 4, 8 and so on up to 256 s, then 300 s for every failure after.
    const qint64 wait = std::min<qint64>(qint64(kFirstBackoffSeconds) << std::min(failures_, 20), kMaxBackoffSeconds);
    ++failures_;
    due_ = now_().addSecs(wait);
}

void MqttLink::publishWaiting()
{
    // A failed publish calls down(), which clears requests_ and inFlight_, so every caller below
    // returns at once rather than keep iterating.
    auto publish = [&](const QString& topic, const QByteArray& payload, bool retain, InFlight what) {
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, topic.toUtf8().constData(), int(payload.size()), payload.constData(), 1, retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            down(QStringLiteral("publishing: %1").arg(mosquittoError(rc)));
            return false;
        }
        inFlight_[mid] = std::move(what);
        return true;
    };
    // The sent flag keeps a request from going out twice while its PUBACK is awaited.
    for (const auto& r : requests_)
        if (!r->sent) {
            r->sent = true;
            if (!publish(r->topic, r->payload, false, InFlight{InFlight::Notice, r, 0, {}})) return;
        }
    // Sent retained, and only when it differs from the last value acknowledged and none is in
    // flight; the payload sent is kept in InFlight, so one set meanwhile goes out next.
    if (!occupancy_.isEmpty() && occupancy_ != occupancySent_ && !occupancyInFlight_) {
        occupancyInFlight_ = true;
        if (!publish(Topic("occupancy"), occupancy_, true, InFlight{InFlight::Occupancy, nullptr, 0, occupancy_})) return;
    }
    // lastSent is the highest span id in flight; counts_ is in id order, so sending resumes after
    // it. With ids 5 to 9 waiting and 5 and 6 in flight, lastSent is 6, counting is 2, and 7, 8
    // and 9 are published.
    quint64 lastSent = 0;
    int counting = 0;
    for (const auto& [mid, f] : inFlight_)
        if (f.kind == InFlight::Counts) {
            lastSent = std::max(lastSent, f.count);
            ++counting;
        }
    for (const auto& [id, payload] : counts_) {
        if (counting >= kMaxInFlightCounts) break;
        if (id <= lastSent) continue;
        if (!publish(Topic("counts"), payload, false, InFlight{InFlight::Counts, nullptr, id, {}})) return;
        ++counting;
    }
}

void MqttLink::onConnect(mosquitto*, void* self, int rc)
{
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard lock(link->mutex_);
    // A refusal is only noted here; loop() turns it into down() after mosquitto_loop returns.
    if (rc != 0) {
        link->refusal_ = QStringLiteral("the broker refused the connection: %1").arg(QString::fromUtf8(mosquitto_connack_string(rc)));
        return;
    }
    link->state_ = MqttState::Connected;
    // A successful connection restarts the back-off from kFirstBackoffSeconds.
    link->failures_ = 0;
    link->due_ = QDateTime();
    link->changed_ = link->connectedNow_ = true;
    if (!link->lastError_.isEmpty())
        Log(LogLevel::Info, QStringLiteral("alerts: the MQTT broker %1:%2 takes messages again")
                                .arg(link->settings_.host)
                                .arg(link->settings_.port));
    link->lastError_.clear();
}

void MqttLink::onDisconnect(mosquitto*, void* self, int rc)
{
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard lock(link->mutex_);
    // Noted only while still Connecting and when no refusal is noted yet, so the first reason is
    // the one reported.
    if (rc != 0 && link->refusal_.isEmpty() && link->state_ == MqttState::Connecting)
        link->refusal_ = QStringLiteral("the broker closed the connection: %1").arg(mosquittoError(rc));
}

void MqttLink::onPublish(mosquitto*, void* self, int mid)
{
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard lock(link->mutex_);
    const auto it = link->inFlight_.find(mid);
    // Ids that are not in inFlight_ are ignored.
    if (it == link->inFlight_.end()) return;
    InFlight f = std::move(it->second);
    link->inFlight_.erase(it);
    link->changed_ = true;
    switch (f.kind) {
    case InFlight::Notice:
        f.request->finished = true;
        // Taking the request out of requests_ and notifying done_ wakes its Publish with no error.
        std::erase(link->requests_, f.request);
        link->done_.notify_all();
        break;
    case InFlight::Occupancy:
        link->occupancyInFlight_ = false;
        link->occupancySent_ = f.occupancy;
        break;
    case InFlight::Counts:
        // The span is removed by id and the file rewritten; once none wait, the next overflow
        // warns again.
        std::erase_if(link->counts_, [&](const auto& c) { return c.first == f.count; });
        if (link->counts_.empty()) link->countsDropped_ = 0;
        link->saveCounts();
        break;
    }
}

QString MqttChannel::Deliver(const Notice& notice)
{
    // nudged_ is what ends the link's back-off wait early; Publish's notify alone does not satisfy
    // that wait's predicate.
    link_->Nudge();
    return link_->Publish(link_->Topic("alerts"), QJsonDocument(NoticeJson(notice)).toJson(QJsonDocument::Compact), TimeoutMs);
}

QJsonObject OccupancyJson(const QString& site, const OccupancyFigure& o)
{
    // When unavailable, the object has only site, available (false) and reason.
    QJsonObject out{{QStringLiteral("site"), site}, {QStringLiteral("available"), o.available}};
    if (!o.available) {
        out.insert(QStringLiteral("reason"), o.reason);
        return out;
    }
    QString text;
    switch (o.state) {
    case OccupancyState::None:
    case OccupancyState::Normal: text = QStringLiteral("Свободно"); break;
    case OccupancyState::Near: text = QStringLiteral("Здание почти заполнено"); break;
    case OccupancyState::Full: text = QStringLiteral("Здание заполнено"); break;
    }
    out.insert(QStringLiteral("inside"), o.inside);
    // A capacity of 0 or less becomes JSON null.
    out.insert(QStringLiteral("capacity"), o.capacity > 0 ? QJsonValue(o.capacity) : QJsonValue());
    out.insert(QStringLiteral("state"), QLatin1String(OccupancyStateName(o.state)));
    out.insert(QStringLiteral("text"), text);
    out.insert(QStringLiteral("since"), timeValue(o.since));
    return out;
}

// Returns each active device's finished 10-minute spans once, oldest first, and keeps in next_ the
// span each device reaches next. The current span starts at the time rounded down to ten minutes:
// 14:37:20 gives 14:30. A span counts as finished once its end plus kGraceSeconds has passed, so
// the 14:20 span goes out when 14:30 plus the grace is at or before now.
std::vector<QJsonObject> FinishedSpans::Take(const QString& site, const StationDevices& devices, const LinkJournal& links,
                                             const QDateTime& now)
{
    std::vector<QJsonObject> out;
    const QDateTime current(now.date(), QTime(now.time().hour(), now.time().minute() / 10 * 10), now.timeSpec());
    std::map<int, QDateTime> next;
    for (int i = 1; i <= devices.DeviceCount; ++i) {
        const TTalvik* d = devices.at(i);
        if (!d || !d->Active) continue;
        const auto known = next_.find(d->NetNumber);
        QDateTime span = known == next_.end() ? current : known->second;
        // A clock set back, or a device away for more than a day: from the current span on.
        if (span > current || span.secsTo(current) > 24 * 3600) span = current;
        const LinkJournal::Current link = links.State(d->NetNumber);
        // While a device is not linked or is loading, its span does not move, and it is caught up
        // later if that is within a day.
        if (link.known && link.last.state == LinkState::Linked && !d->Loading)
            for (; span.addSecs(600 + kGraceSeconds) <= now; span = span.addSecs(600)) {
                TCountRecord r;
                d->CountsForSpan(0, 8, toTDateTime(span), r);
                out.push_back({{QStringLiteral("site"), site},
                               {QStringLiteral("device"), d->NetNumber},
                               {QStringLiteral("device_name"), d->DeviceName},
                               {QStringLiteral("from"), timeValue(span)},
                               {QStringLiteral("to"), timeValue(span.addSecs(600))},
                               {QStringLiteral("in"), int(r.InCount)},
                               {QStringLiteral("out"), d->KnownSlotMinutes() == 4 ? QJsonValue(int(r.OutCount)) : QJsonValue()}});
            }
        // next is built only from active devices, so a device that drops out forgets its place and
        // starts again at the current span.
        next[d->NetNumber] = span;
    }
    next_ = std::move(next);
    return out;
}

}  // namespace talvik::alerts
