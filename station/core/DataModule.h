#pragma once
// The station's data module: the database connection with its
// transactions, queries and procedure, the device table that the poll
// thread walks, and the live table's rows. No widgets: whoever shows the
// station (the window, the headless log) is reached through TDMHost. One
// thread at a time works with it: the station controller's worker, or the
// window's settings dialog while the controller holds still.
#include "platform/DateTime.h"
#include "platform/Firebird.h"
#include "platform/Messages.h"
#include "station/core/ClockWatch.h"
#include "station/core/LinkJournal.h"
#include "station/core/MainTable.h"
#include "station/core/Occupancy.h"
#include "reports/OpeningHours.h"
#include "station/core/StationDevices.h"

#include <chrono>
#include <functional>

namespace talvik {

enum class PanelColour { ButtonFace, Red };
// The main window's status panels, left to right.
enum class StatusPanel {
    Activity,  // what the station is doing (" Опрос приборов включен")
    Progress,  // the progress bar of a preparation lies over it
    Database,  // " Нет подключения к БД" while the connection has failed
    Ignored,   // rows of DEVICES beyond the devices the station holds
};
enum class StationCursor { Default, Hourglass, DatabaseWait };

// What the data module asks of the main window.
class TDMHost {
public:
    virtual ~TDMHost() = default;
    virtual void UpdateStatusBar(StatusPanel panel, const QString& text, PanelColour colour) = 0;
    virtual QString StatusPanelText(StatusPanel panel) const = 0;
    virtual void SetTotal(const QString& text) = 0;  // the caption of InSumLabel
    virtual void SetCursor(StationCursor cursor) = 0;
    virtual void LiveTableChanged(const std::vector<MainTable::Row>& rows) = 0;
    virtual void Message(const QString& text, const QString& caption, MsgIcon icon) = 0;
    // The occupancy and the site's figures of the day, at each refresh.
    virtual void SiteChanged(const SiteView& view) { (void)view; }
};

class TDM {
public:
    explicit TDM(TDMHost& host);
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    void DataModuleCreate(const QString& programFile);  // RegRoot and ExeDir
    bool DBConnect(bool ShowErrors);  // OpenDatabase, then TalviksInit
    // Steps 1 to 6 of the connection: settings, a fresh attachment, the error box.
    bool OpenDatabase(bool ShowErrors);
    // The report window's own attachment to the same database, so reports
    // and uploads never share one.
    void OpenReportDatabase();
    void DeleteRecords();  // "DELETE FROM COUNTERS"
    void ClearStatuses();  // Status 0 in every row: polling is off
    void RefreshDevices();
    void TalviksInit();
    void MainGridUpdate();  // the site's figures too
    void SiteUpdate();      // the site's figures alone (the occupancy's settings changed)
    // The administrator's figure of the people inside; false with the reason when it cannot be set.
    bool CorrectOccupancy(int value, QString* problem);
    void UpdateCountersInDB();
    bool IsDBConnected() const { return Database.Connected(); }

    fb::Connection Database;
    fb::Transaction WorkTrans{Database};
    fb::Transaction MainTrans{Database};
    fb::Transaction DeviceTrans{Database};
    fb::Transaction WorkQueryTrans{Database};
    fb::Connection ReportDatabase;
    fb::Transaction ReportTrans{ReportDatabase};
    fb::Query WorkQuery{Database, WorkQueryTrans};
    fb::Query MainDS{Database, MainTrans};
    fb::Query DeviceDS{Database, DeviceTrans};
    fb::StoredProc WorkSP{Database, WorkTrans};
    // One device-day of the upload in one call: the day's 144 spans as
    // parameters, a NULL count leaving its span as it is. Prepared once per
    // connection, so an upload compiles nothing.
    fb::Query DayUpload{Database, WorkTrans};
    fb::Query LinkInsert{Database, WorkTrans};
    // Every device's link changes, written to LINK_EVENTS with its upload.
    LinkJournal Links;
    bool LinkHistoryKept() const { return linkEventsTable_; }
    // A device's link changes, oldest first: the latest 1,000 the database
    // holds (when connected), then those still waiting for the upload.
    std::vector<LinkEvent> LinkHistory(int netNum);
    std::vector<MainTable::Row> LiveRows;  // what MainTable shows
    StationDevices Devices;
    SiteOccupancy Occupancy;

    // Rows of DEVICES beyond the kMaxDevices that are held (put there by other means); 0 normally.
    int IgnoredDevices = 0;
    // The computer's local time; replaceable so that tests need not wait for the clock.
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };
    // The clock of new device objects (the computer's local time).
    std::function<TDateTime()> DeviceNow = nowTDateTime;
    // A clock that never jumps, in milliseconds, against which Now's jumps show.
    std::function<qint64()> SteadyMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };

private:
    void reload(fb::Query& query, fb::Transaction& transaction);
    void uploadDevice(const TTalvik& device);
    void noteResult(const TTalvik& device, int code, const QString& text);
    void clockJumped(const ClockJump& jump);
    std::optional<bool> openNow(const QDateTime& now);
    // The site's opening hours as last read, for the door screen.
    OpeningHours hours_;
    QString hoursProblem_;
    ClockWatch clockWatch_;  // looked at with every refresh of the live table
    bool linkEventsTable_ = false;  // the database has LINK_EVENTS (an older one may not)
    TDMHost& host_;
    // What the database holds of each device's spans, as far as this station
    // has written and seen it committed: an upload sends only what differs.
    // Forgotten for a device on an error in its upload or a new load of its
    // archive, and for all on a new connection, a reload of the devices and
    // the deletion of the records.
    struct Acknowledged {
        unsigned loads = 0;                                    // the device's ArchiveLoads it belongs to
        std::unordered_map<qint64, std::pair<int, int>> spans;  // day * 144 + span -> in, out
    };
    std::map<int, Acknowledged> acknowledged_;  // by network number
    // After the clock was set back: each device's records from `from` on were
    // counted while the clock was ahead. They are removed from the database
    // with the first upload after the device's load has left them out of its
    // cache (its AheadLeftOut passed `leftOut`).
    struct AheadRemoval {
        TDateTime from = 0;
        unsigned leftOut = 0;
    };
    std::map<int, AheadRemoval> aheadRemovals_;  // by network number
    QString removeAhead(const TTalvik& device, const AheadRemoval& removal);
};

}  // namespace talvik
