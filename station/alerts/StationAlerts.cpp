/*
 * Ties the alert engine to the rest of the station. Apply builds one ChannelQueue for each
 * configured channel (mail, webhook, MQTT), each with its file in settings.queueDir. Refresh
 * gathers a round's facts into StationFacts, evaluates the rules, keeps the changed states in the
 * store and pushes each notice to every queue. It also feeds the MQTT link the occupancy and the
 * finished spans. The hub and database clock notes, the firing alerts, the time of the last round
 * and the MQTT link pointer sit under mutex_, because other threads write or read them. The upload
 * notes, the queues and the rest are touched only by the worker.
 */
#include "station/alerts/StationAlerts.h"

#include "database/StationDatabase.h"
#include "platform/Log.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QStorageInfo>

namespace talvik::alerts {

StationAlerts::StationAlerts() = default;
// The link's thread must stop calling into the queues before they are destroyed, so the channels
// are closed here rather than left to member destruction.
StationAlerts::~StationAlerts() { closeChannels(); }

void StationAlerts::closeChannels()
{
    // The link's thread calls into the MQTT queue: that ends first.
    if (mqtt_) mqtt_->OnConnected({});
    queues_.clear();  // a delivery under way ends first; what waits stays in the files
    std::lock_guard lock(mutex_);
    // Reset under mutex_ because Mqtt() hands out copies to other threads; a caller holding such a
    // copy keeps the link alive past this point.
    mqtt_.reset();
}

void StationAlerts::Apply(const AlertSettings& settings)
{
    // With no queues yet, or with settings that configure no channel at all, the channels are
    // rebuilt on every Apply.
    const bool channelsChanged = settings.mail != settings_.mail || settings.webhook != settings_.webhook ||
                                 settings.mqtt != settings_.mqtt || settings.queueDir != settings_.queueDir ||
                                 queues_.empty();
    settings_ = settings;
    engine_.Site = settings.site;
    // The qint64 cast comes before the multiply, so large hour counts cannot overflow int; 24
    // hours gives 86400.
    engine_.ReminderSeconds = qint64(settings.reminderHours) * 3600;
    // The site and the reminder interval take effect without disturbing the queues; the channels
    // are rebuilt only when their own settings changed.
    if (!channelsChanged) return;
    closeChannels();
    auto add = [&](std::unique_ptr<Channel> channel) {
        // For example, queueDir "/data/q" and the channel "mqtt" give "/data/q/mqtt.queue".
        const QString file = settings.queueDir + u'/' + channel->Name() + QStringLiteral(".queue");
        queues_.push_back(std::make_unique<ChannelQueue>(std::move(channel), file, [this] { return Now(); }));
    };
    if (!settings.mail.to.isEmpty()) add(std::make_unique<MailChannel>(settings.mail));
    if (!settings.webhook.url.isEmpty()) {
        QString problem;
        const QByteArray secret = ReadSecretFile(settings.webhook.secretFile, &problem);
        // A missing or unreadable secret skips only the webhook; the other channels are still
        // built.
        if (secret.isEmpty())
            Log(LogLevel::Error, QStringLiteral("alerts: no webhook: its secret (\\Common\\Alerts\\WebhookSecretFile): %1").arg(problem));
        else add(std::make_unique<WebhookChannel>(QUrl(settings.webhook.url), secret));
    }
    if (!settings.mqtt.host.isEmpty()) {
        QString problem;
        // The password file is read only when a user is set; with no user the link gets an empty
        // password.
        const QByteArray password =
            settings.mqtt.user.isEmpty() ? QByteArray() : ReadSecretFile(settings.mqtt.passwordFile, &problem);
        if (!settings.mqtt.user.isEmpty() && password.isEmpty()) {
            Log(LogLevel::Error, QStringLiteral("alerts: no MQTT: its password (\\Common\\Alerts\\MqttPasswordFile): %1").arg(problem));
        } else {
            // The spans have their own file, apart from the "mqtt.queue" of the notices' queue.
            auto link = std::make_shared<MqttLink>(settings.mqtt, password, settings.queueDir + QStringLiteral("/mqtt-counts.queue"),
                                                   [this] { return Now(); });
            add(std::make_unique<MqttChannel>(link));
            // The MQTT channel's queue is the one just pushed last. The raw pointer stays valid
            // because closeChannels clears OnConnected before it clears queues_.
            ChannelQueue* queue = queues_.back().get();
            // Each connection the broker takes makes the notices' queue retry its waiting notices
            // at once.
            link->OnConnected([queue] { queue->RetryNow(); });
            std::lock_guard lock(mutex_);
            mqtt_ = std::move(link);
        }
    }
}

void StationAlerts::NoteUpload(bool ok, const QString& error)
{
    if (ok) {
        uploadFailingSince_ = QDateTime();
        uploadError_.clear();
        return;
    }
    // Only the first failure of a run sets the start time; later failures update just the error,
    // until a success clears both.
    if (!uploadFailingSince_.isValid()) uploadFailingSince_ = Now();
    uploadError_ = error;
}

void StationAlerts::NoteHub(bool failing, const QString& error, std::optional<qint64> clockSkew)
{
    std::lock_guard lock(mutex_);
    // The skew is replaced on every note, including with none.
    hubClockSkew_ = clockSkew;
    if (!failing) {
        hubFailing_ = false;
        hubFailingSince_ = QDateTime();
        hubError_.clear();
        return;
    }
    // The failing start is kept across repeated failing notes, as in NoteUpload.
    if (!hubFailing_) hubFailingSince_ = Now();
    hubFailing_ = true;
    hubError_ = error;
}

void StationAlerts::NoteDatabaseClock(std::optional<qint64> skew)
{
    std::lock_guard lock(mutex_);
    databaseClockSkew_ = skew;
}

void StationAlerts::restore(fb::Connection& database)
{
    // Once the firing alerts were read back this does nothing. A missing table is logged once but
    // checked again each round. On an error, restored_ stays false, so the next round retries and
    // the store is not flushed meanwhile.
    if (restored_) return;
    try {
        if (!AlertStore::Kept(database)) {
            if (!storeMissing_)
                Log(LogLevel::Warning, QStringLiteral("alerts: the database has no ALERTS table: alerts are kept in memory "
                                                      "until it is upgraded (talvik-dbinit --upgrade)"));
            storeMissing_ = true;
            return;
        }
        engine_.Restore(AlertStore::Firing(database));
        restored_ = true;
    } catch (const Error& e) {
        Log(LogLevel::Warning, QStringLiteral("alerts: the firing alerts cannot be read: %1").arg(e.text()));
    }
}

void StationAlerts::loadHours(fb::Connection& database, const QDateTime& now)
{
    // The hours change seldom: read again every 10 minutes.
    if (hoursRead_.isValid() && hoursRead_.secsTo(now) < 600 && hoursRead_ <= now) return;
    // The hours are also read again when the clock went back before hoursRead_. On failure,
    // hoursRead_ stays unchanged, so the next round retries while the previous hours_ stay in use.
    try {
        hours_ = LoadOpeningHours(database);
        hoursRead_ = now;
    } catch (const Error& e) {
        Log(LogLevel::Warning, QStringLiteral("alerts: the opening hours cannot be read: %1").arg(e.text()));
    }
}

void StationAlerts::Refresh(TDM& dm, const OccupancyFigure& occupancy)
{
    const QDateTime now = Now();
    StationFacts f;
    f.now = now;
    f.devices = &dm.Devices;
    f.links = &dm.Links;
    f.occupancy = occupancy;
    // The database is read only when the alerts are on and it is connected. History is loaded for
    // today and the seven days before; dates already cached cost no query.
    if (settings_.on && dm.IsDBConnected()) {
        restore(dm.Database);
        loadHours(dm.Database, now);
        // The days a silent device's trouble may reach back to, as far as the caches go.
        for (int back = 0; back < 8; ++back) history_.Load(dm.Database, now.date().addDays(-back));
    }
    f.hours = &hours_;
    f.history = &history_;
    // Losing the database counts as an upload failure that starts now. Reconnecting does not clear
    // it: only NoteUpload(true) does.
    if (!dm.IsDBConnected() && !uploadFailingSince_.isValid()) uploadFailingSince_ = now;
    f.uploadFailing = uploadFailingSince_.isValid();
    f.uploadFailingSince = uploadFailingSince_;
    f.uploadError = dm.IsDBConnected() ? uploadError_ : QStringLiteral("нет подключения к базе данных");
    const QString database = dm.Database.DatabaseName;
    // The disk figure is measured only for a local database. For example, 5 GB available of 100 GB
    // gives 5.0; otherwise diskFreePercent stays empty.
    if (!database.isEmpty() && IsLocalDatabaseName(database)) {
        const QStorageInfo disk(QFileInfo(database).absolutePath());
        if (disk.isValid() && disk.bytesTotal() > 0) {
            f.diskFreePercent = 100.0 * double(disk.bytesAvailable()) / double(disk.bytesTotal());
            f.diskPath = disk.rootPath();
        }
    }
    {
        // Copied under the lock, since NoteHub and NoteDatabaseClock write these fields from other
        // threads.
        std::lock_guard lock(mutex_);
        f.hubFailing = hubFailing_;
        f.hubFailingSince = hubFailingSince_;
        f.hubError = hubError_;
        f.hubClockSkew = hubClockSkew_;
        f.databaseClockSkew = databaseClockSkew_;
    }
    const std::vector<Notice> notices = engine_.Evaluate(StationConditions(settings_, f, engine_), now);
    store_.Keep(engine_.TakeChanged());
    // The changed states wait in the store until the database is connected and the firing alerts
    // have been read back from it.
    if (store_.Waiting() > 0 && dm.IsDBConnected() && restored_) {
        QString problem;
        if (!store_.Flush(dm.Database, &problem))
            Log(LogLevel::Warning, QStringLiteral("alerts: not written to the database yet: %1").arg(problem));
    }
    for (const Notice& n : notices) {
        Log(n.kind == NoticeKind::Resolved ? LogLevel::Info : LogLevel::Warning,
            QStringLiteral("alert %1: %2").arg(QLatin1String(NoticeKindName(n.kind)), n.alert.title));
        for (auto& q : queues_) q->Push(n);
    }
    // Every queue is nudged each round, even when there was no notice, so waiting retries can fall
    // due.
    for (auto& q : queues_) q->Nudge();
    if (mqtt_) {
        // The occupancy is handed over every round; the link itself decides whether it differs
        // from what the broker has.
        mqtt_->SetOccupancy(QJsonDocument(OccupancyJson(settings_.mqtt.site, occupancy)).toJson(QJsonDocument::Compact));
        for (const QJsonObject& span : spans_.Take(settings_.mqtt.site, dm.Devices, dm.Links, now))
            mqtt_->AddCounts(QJsonDocument(span).toJson(QJsonDocument::Compact));
        mqtt_->Nudge();
    }
    std::vector<Alert> firing = engine_.Firing();
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // OnChange runs outside the lock, and only when the firing list differs from the previous
        // round's.
        changed = firing != firing_;
        if (changed) firing_ = firing;
        evaluatedAt_ = now;
    }
    if (changed && OnChange) OnChange(firing);
}

std::vector<Alert> StationAlerts::Firing() const
{
    std::lock_guard lock(mutex_);
    return firing_;
}

QDateTime StationAlerts::EvaluatedAt() const
{
    std::lock_guard lock(mutex_);
    return evaluatedAt_;
}

QJsonArray StationAlerts::FiringJson() const
{
    QJsonArray out;
    // Firing() returns a copy, so the lock is not held while each alert is converted.
    for (const Alert& a : Firing()) out.append(AlertJson(a));
    return out;
}

std::shared_ptr<MqttLink> StationAlerts::Mqtt() const
{
    std::lock_guard lock(mutex_);
    return mqtt_;
}

std::vector<ChannelQueue*> StationAlerts::Queues()
{
    std::vector<ChannelQueue*> out;
    // The pointers stay valid only until an Apply rebuilds the channels, or until this object is
    // destroyed.
    for (auto& q : queues_) out.push_back(q.get());
    return out;
}

}  // namespace talvik::alerts
