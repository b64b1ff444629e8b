#pragma once
// The station's data module: the database connection with its
// transactions, queries and procedure, the device table that the poll
// thread walks, and the live table. No widgets: the main window reaches it
// through TDMHost.
#include "platform/DateTime.h"
#include "platform/Firebird.h"
#include "station/MainTable.h"
#include "station/StationDevices.h"

#include <functional>

namespace talvik {

enum class PanelColour { ButtonFace, Red };
enum class StationCursor { Default, Hourglass, DatabaseWait };

// What the data module asks of the main window.
class TDMHost {
public:
    virtual ~TDMHost() = default;
    virtual void UpdateStatusBar(int panel, const QString& text, PanelColour colour) = 0;
    virtual QString StatusPanelText(int panel) const = 0;
    virtual void SetTotal(const QString& text) = 0;  // the caption of InSumLabel
    virtual void SetCursor(StationCursor cursor) = 0;
    virtual void ProcessEvents() = 0;
};

class TDM {
public:
    explicit TDM(TDMHost& host);
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    void DataModuleCreate(const QString& programFile);  // RegRoot and ExeDir
    bool DBConnect(bool ShowErrors);
    void RefreshDevices();
    void TalviksInit();
    void MainGridUpdate();
    void UpdateCountersInDB();
    bool IsDBConnected() const { return Database.Connected(); }

    fb::Connection Database;
    fb::Transaction WorkTrans{Database};
    fb::Transaction MainTrans{Database};
    fb::Transaction DeviceTrans{Database};
    fb::Transaction WorkQueryTrans{Database};
    fb::Transaction ReportTrans{Database};
    fb::Query WorkQuery{Database, WorkQueryTrans};
    fb::Query MainDS{Database, MainTrans};
    fb::Query DeviceDS{Database, DeviceTrans};
    fb::StoredProc WorkSP{Database, WorkTrans};
    MainTable MainTableModel;
    StationDevices Devices;

    // Rows of DEVICES beyond the 32 that are held (put there by other means); 0 normally.
    int IgnoredDevices = 0;
    // The computer's local time; replaceable so that tests need not wait for the clock.
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };
    // The clock of new device objects (the computer's local time).
    std::function<TDateTime()> DeviceNow = nowTDateTime;

private:
    void reload(fb::Query& query, fb::Transaction& transaction);
    TDMHost& host_;
};

}  // namespace talvik
