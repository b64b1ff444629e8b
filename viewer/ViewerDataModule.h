#pragma once
// The viewer's data module: one connection at a time, to the chosen site,
// and the device list of that site. It reads only DEVICES; it writes nothing.
#include "platform/Firebird.h"

#include <optional>
#include <vector>

namespace talvik::viewer {

// How the viewer connects to a site's database.
QStringList SiteConnectionParams(const QString& user, const QString& password, int timeoutSeconds);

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
    // when it cannot (empty when connected). A server that does not answer
    // within timeoutSeconds is given up. No window: it runs on a worker.
    QString OpenSite(const QString& host, const QString& path, const QString& password, const QString& user,
                     int timeoutSeconds);
    void DisconnectObject();
    static QString ConnectError(const QString& reason);  // the box's text
    bool FillDevices(DeviceList& list);
};

}  // namespace talvik::viewer
