#pragma once
// The station's rules: what each finds at a refresh, from what the station
// already knows (the devices' link states and archive caches, the
// occupancy, the uploads, the disk, the hub), with the site's opening hours
// and the passes of the same weekday's same hours of the last 4 weeks.
#include "platform/Firebird.h"
#include "reports/OpeningHours.h"
#include "station/alerts/AlertEngine.h"
#include "station/alerts/AlertSettings.h"
#include "station/core/LinkJournal.h"
#include "station/core/Occupancy.h"
#include "station/core/StationDevices.h"

#include <array>
#include <map>

namespace talvik::alerts {

// Each device's passes in of the same weekday of the last 4 weeks,
// averaged, per 10-minute span; read from COUNTERS once per day.
class WeekdayHistory {
public:
    static constexpr int kWeeks = 4;
    // Reads the weeks behind date when not read yet; false when the database did not answer.
    bool Load(fb::Connection& database, const QDate& date);
    // The passes a device usually has from from to to (across days), or
    // none when a day of it is not loaded.
    std::optional<double> Passes(int netNum, const QDateTime& from, const QDateTime& to) const;
    void Forget() { days_.clear(); }

private:
    using Spans = std::array<double, 144>;
    std::map<QDate, std::map<int, Spans>> days_;
};

struct StationFacts {
    QDateTime now;
    const StationDevices* devices = nullptr;
    const LinkJournal* links = nullptr;
    OccupancyFigure occupancy;
    const OpeningHours* hours = nullptr;  // none defined: open all day
    const WeekdayHistory* history = nullptr;
    bool uploadFailing = false;
    QDateTime uploadFailingSince;
    QString uploadError;
    std::optional<double> diskFreePercent;
    QString diskPath;
    bool hubFailing = false;
    QDateTime hubFailingSince;
    QString hubError;
    // The station's clock minus the hub's (at the pusher's last contact) and
    // minus the database server's (where it is not this computer); none: not known.
    std::optional<qint64> hubClockSkew;
    std::optional<qint64> databaseClockSkew;
};

// Whether the site is open at t (all day when it has no hours).
bool OpenAt(const OpeningHours* hours, const QDateTime& t);
// A device's passes in from its archive cache between from and to.
int CachedPasses(const TTalvik& device, const QDateTime& from, const QDateTime& to);

std::vector<Condition> StationConditions(const AlertSettings& settings, const StationFacts& facts,
                                         const AlertEngine& engine);

}  // namespace talvik::alerts
