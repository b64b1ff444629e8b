#pragma once
// The station's alerts: the rules evaluated at each refresh, the alerts'
// states kept in the station database, and the channels' queues. Refresh,
// Apply and the notes of the uploads run on the station's worker; the hub's
// note comes from the pusher's thread; Firing may be read from any thread.
#include "station/alerts/AlertEngine.h"
#include "station/alerts/AlertSettings.h"
#include "station/alerts/AlertStore.h"
#include "station/alerts/ChannelQueue.h"
#include "station/alerts/Mqtt.h"
#include "station/alerts/StationRules.h"
#include "station/core/DataModule.h"

#include <QJsonArray>

#include <functional>
#include <memory>
#include <mutex>

namespace talvik::alerts {

class StationAlerts {
public:
    StationAlerts();
    ~StationAlerts();

    // The station's clock (the data module's).
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };
    // After each refresh whose firing alerts differ from the last one's (worker thread).
    std::function<void(const std::vector<Alert>& firing)> OnChange;

    // The settings in force (worker): the channels are made anew when theirs changed.
    void Apply(const AlertSettings& settings);
    const AlertSettings& Settings() const { return settings_; }
    // An upload's outcome (worker).
    void NoteUpload(bool ok, const QString& error);
    // The hub's pusher: whether it fails, and why, and the station's clock
    // minus the hub's at its last contact (none while there is no hub) (any thread).
    void NoteHub(bool failing, const QString& error, std::optional<qint64> clockSkew = std::nullopt);
    // The station's clock minus the database server's, as last read (any thread).
    void NoteDatabaseClock(std::optional<qint64> skew);
    // One round of the rules on what the station knows now (worker).
    void Refresh(TDM& dm, const OccupancyFigure& occupancy);

    std::vector<Alert> Firing() const;  // any thread
    QDateTime EvaluatedAt() const;      // the station's time of the last round; any thread
    QJsonArray FiringJson() const;      // any thread, for the API
    // The channels' queues, for the log and the tests.
    std::vector<ChannelQueue*> Queues();
    // The MQTT broker's connection; none without one.
    std::shared_ptr<MqttLink> Mqtt() const;

private:
    void restore(fb::Connection& database);
    void loadHours(fb::Connection& database, const QDateTime& now);
    void closeChannels();

    AlertSettings settings_;
    AlertEngine engine_;
    AlertStore store_;
    bool restored_ = false;  // the firing alerts read back from the database
    bool storeMissing_ = false;
    WeekdayHistory history_;
    OpeningHours hours_;
    QDateTime hoursRead_;
    QDateTime uploadFailingSince_;
    QString uploadError_;
    std::vector<std::unique_ptr<ChannelQueue>> queues_;
    std::shared_ptr<MqttLink> mqtt_;  // read by other threads under mutex_
    FinishedSpans spans_;

    mutable std::mutex mutex_;  // what other threads read or note
    std::vector<Alert> firing_;
    QDateTime evaluatedAt_;
    bool hubFailing_ = false;
    QDateTime hubFailingSince_;
    QString hubError_;
    std::optional<qint64> hubClockSkew_, databaseClockSkew_;
};

}  // namespace talvik::alerts
