#pragma once
// The station's alerts in its database (ALERTS): written as they fire, are
// reminded of and resolve, read back at a start so that a restart neither
// repeats nor forgets one. Writes that find no database wait in memory,
// the latest state of each alert, until one is there.
#include "platform/Firebird.h"
#include "station/alerts/Alert.h"

#include <map>
#include <vector>

namespace talvik::alerts {

class AlertStore {
public:
    // Whether the database has the table (an older one may not: talvik-dbinit --upgrade).
    static bool Kept(fb::Connection& database);
    // The alerts that still held when the station stopped, and the latest
    // resolved ones (at most limit), newest first. Throws Error.
    static std::vector<Alert> Firing(fb::Connection& database);
    static std::vector<Alert> Recent(fb::Connection& database, int limit);

    void Keep(const std::vector<Alert>& changed);
    // Writes what waits, in one transaction; false (the rest kept for the
    // next time) when the database refuses it.
    bool Flush(fb::Connection& database, QString* problem);
    size_t Waiting() const { return waiting_.size(); }

private:
    std::map<QString, Alert> waiting_;  // by uid
};

}  // namespace talvik::alerts
