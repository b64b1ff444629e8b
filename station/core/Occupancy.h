#pragma once
// How many people are in the building, and the site's figures of the day,
// from the devices' archive caches at each refresh, so that the window, the
// headless log and the API show the same.
//
// Inside is the running sum of (in - out) of the site's active in/out
// (4-minute) devices over their slots since the daily reset, slot after
// slot in time order, all devices' passes of one slot taken together. A
// slot that would take the sum below 0 leaves it at 0 and is counted as a
// clamp; the slots after it add from 0, since the people who left cannot
// have been inside before. The administrator may set the figure: it then
// counts from the typed value on, until the next reset.
#include "station/core/StationDevices.h"

#include <QDateTime>
#include <QString>
#include <QTime>

#include <optional>
#include <vector>

namespace talvik {

enum class OccupancyState { None, Normal, Near, Full };
const char* OccupancyStateName(OccupancyState state);  // "none", "normal", "near", "full"
// Normal without a capacity; near from 90 %, full from 100 % of it.
OccupancyState StateOf(int inside, int capacity);

// The administrator's figure.
struct OccupancyCorrection {
    QDateTime time;   // when it was set, local time
    int value = 0;    // inside at that moment
    // in - out of the site's slot that holds time, as far as the station had
    // read it then: the rest of that slot's passes come after the figure.
    int slotNet = 0;
    // Set outside the station (Talvik2 --set-occupancy), stored without its
    // slot's net: the station takes that from its caches at its next
    // refresh, logs the figure as the window's is logged and stores it whole.
    bool outside = false;
    bool operator==(const OccupancyCorrection&) const = default;
};

struct OccupancySettings {
    QTime resetTime{4, 0};  // \Common\OccupancyReset, "HH:MM"
    int capacity = 0;       // \Common\Capacity; 0: none
    std::optional<OccupancyCorrection> correction;  // \Common\OccupancyCorrection, kept across restarts
};
// A value that cannot be used is named in problem, and its default is taken.
OccupancySettings ReadOccupancySettings(QString* problem);
bool WriteOccupancyCorrection(const OccupancyCorrection& correction);
// The administrator's figure for the site at time, from outside the station:
// stored for the station to complete (see OccupancyCorrection::outside).
bool WriteOutsideOccupancyCorrection(const QDateTime& time, int value);

// The last reset at or before now: today's reset time, or yesterday's before it.
QDateTime LastReset(const QDateTime& now, const QTime& resetTime);

// One 4-minute slot of the site: the passes of all its in/out devices.
struct SiteSlot {
    QDateTime start;
    int in = 0;
    int out = 0;
};
struct OccupancyRun {
    int inside = 0;
    struct Clamp {
        QDateTime slot;
        int below = 0;  // how far below 0 the sum would have gone
    };
    std::vector<Clamp> clamps;
};
// The running sum over slots in time order; a correction restarts it from
// its value within its own slot.
OccupancyRun RunOccupancy(const std::vector<SiteSlot>& series, const std::optional<OccupancyCorrection>& correction);

struct OccupancyFigure {
    bool available = false;
    int inside = 0;
    int capacity = 0;
    OccupancyState state = OccupancyState::None;
    QDateTime since;      // the last reset
    int clamped = 0;      // slots since the reset that would have taken the figure below 0
    QDateTime corrected;  // the administrator's figure since the reset; invalid: none
    QString reason;       // why not available, for people
};

// What the site shows at a refresh.
struct SiteView {
    QDateTime time;  // of the refresh; invalid: none yet
    OccupancyFigure occupancy;
    struct Device {
        int number = 0;
        std::optional<int> in, out;  // today; out empty for an in-only device, both while the kind is not known
    };
    std::vector<Device> devices;  // the active devices
    int totalIn = 0, totalOut = 0;  // out: in/out devices only
    struct Hour {
        std::optional<int> today;    // empty for hours still to come
        std::optional<int> weekAgo;  // empty when no device holds that day
    };
    std::vector<Hour> hours;  // 24, passes in
    std::optional<bool> open;  // within the site's opening hours now; empty when it has none
};

// The occupancy of one station: its settings, the administrator's figure,
// and what it logs (changes of state, new clamps). Used by one thread at a
// time (the data module's).
class SiteOccupancy {
public:
    void Apply(const OccupancySettings& settings);
    const OccupancySettings& Settings() const { return settings_; }
    // Before the first refresh: nothing known of the devices yet.
    OccupancyFigure Waiting(const QDateTime& now) const;
    // From the devices' caches at now.
    SiteView Refresh(const StationDevices& devices, const QDateTime& now);
    // The administrator's figure at now; false, with the reason, when there
    // is no occupancy to set. Kept in the settings for a restart.
    bool Correct(int value, const StationDevices& devices, const QDateTime& now, QString* problem);

private:
    std::vector<SiteSlot> siteSlots(const StationDevices& devices, const QDateTime& from, const QDateTime& now) const;
    // The figure set outside, completed from the caches, logged and stored whole.
    void takeOutsideCorrection(const StationDevices& devices, const QDateTime& since, const QDateTime& now);
    // Stored for a restart, and logged with the figure it replaces.
    void keepCorrection(const OccupancyCorrection& correction, int before) const;
    OccupancySettings settings_;
    std::optional<OccupancyCorrection> before_;  // in force when a figure set outside came
    // What was logged last, so that each change is logged once.
    OccupancyState loggedState_ = OccupancyState::None;
    QString loggedReason_;
    QDateTime loggedSince_;
    int loggedClamps_ = 0;
};

}  // namespace talvik
