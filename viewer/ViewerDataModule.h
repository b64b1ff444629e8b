#pragma once
// The viewer's data module: one connection at a time, to the chosen site,
// and the device list of that site. It reads only DEVICES; it writes nothing.
#include "platform/Firebird.h"
#include "viewer/SiteList.h"

#include <optional>
#include <vector>

namespace talvik::viewer {

// Opens connection to a site's database as the viewer does (its user, and
// its time-out for a server that does not answer). Throws Error.
void OpenSiteDatabase(fb::Connection& connection, const Site& site);

struct DeviceEntry {
    QString Description;  // at most 20 characters
    int Num = 0;          // 0: all devices of the site
};
// A device list: closed (nothing) or open with its rows.
using DeviceList = std::optional<std::vector<DeviceEntry>>;

class TDM {
public:
    TDM();
    fb::Connection Database;
    fb::Transaction ReportTrans{Database};
    fb::Transaction WorkTrans{Database};
    fb::Query WorkDS{Database, WorkTrans};

    // Closes the previous site and connects to this one; the server's reason
    // when it cannot (empty when connected). No window: it runs on a worker.
    QString OpenSite(const Site& site);
    void DisconnectObject();
    static QString ConnectError(const QString& reason);  // the box's text
    bool FillDevices(DeviceList& list);
    // Takes over the connection of a module that reached a site on a worker.
    void TakeOver(TDM& other) { Database.TakeOver(other.Database); }
};

}  // namespace talvik::viewer
