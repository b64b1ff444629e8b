#pragma once
// Making and keeping the hub: its schema (hub-schema.sql), the sites with
// their login roles and the analysts' and the watch's logins. Runs as a role that may
// create roles. Role names are made here, never taken from user text as
// they are; passwords reach the server only as SCRAM verifiers, through
// parameters.
#include "platform/Postgres.h"

#include <optional>
#include <vector>

namespace talvik::hub {

extern const char* const kHubSchemaSql;
constexpr int kHubSchemaVersion = 3;

// Makes or upgrades the schema in one transaction; a rerun changes nothing.
void MakeHubSchema(pg::Connection& connection);

// The hub's groups, roles of its database's own: the owner of every
// object, the sites' logins, the analysts' logins, the watch's logins.
enum class HubGroup { Owner, Sites, Analyst, Watcher };
QString GroupRole(pg::Connection& connection, HubGroup group);

// The login role of a site: the hub's role prefix and the site's id
// (talvik_<database>_site_<id>; talvik_site_<id> in hubs made before).
QString SiteRole(pg::Connection& connection, int siteId);

// Makes a site (name stored as given, zone checked against the server's
// zones) and its login role, bounded in connections and statement time;
// returns the site's id. Bad input throws a DatabaseError with SQLSTATE 22023.
int AddSite(pg::Connection& connection, const QString& name, const QString& timeZone, const QString& password);

// A site as the chain's IT sees it (talvik.site_health).
struct SiteHealth {
    int id = 0;
    QString name;
    QString timeZone;
    QString login;
    QString state;      // fresh, behind, silent, never_pushed, disabled
    QString lastPush;   // UTC, "YYYY-MM-DD HH:MM:SS"; empty when never
    QString dataUntil;  // the site's local time; empty when never
    std::optional<qint64> secondsBehind;
    QString station;    // the identity of the station bound to the site; empty before its first push
};
std::vector<SiteHealth> ListSites(pg::Connection& connection);

void RenameSite(pg::Connection& connection, int siteId, const QString& name);
// A new zone also moves the UTC instants of the site's records.
void SetSiteTimeZone(pg::Connection& connection, int siteId, const QString& timeZone);
// Makes the site's login when it has none (a copy of a hub restored under
// another name).
void SetSitePassword(pg::Connection& connection, int siteId, const QString& password);
// A disabled site keeps its login and data and stays out of every report.
void SetSiteDisabled(pg::Connection& connection, int siteId, bool disabled);
// Removes a site and its login; a site that holds data only withData (its
// records, sums, devices and link events go with it).
void RemoveSite(pg::Connection& connection, int siteId, bool withData);

// Drops the monthly partitions of records that lie wholly more than months
// months back (day totals and daily sums stay); the partitions dropped.
QStringList DropOldCounts(pg::Connection& connection, int months);

// What a station needs to push to the hub at stationUri (a libpq URI of
// the hub's database as the stations reach it, no user, no password): its
// settings as talvik-reg commands, and its passfile's line with the
// password left out.
QString StationSetup(const QString& stationUri, int siteId, const QString& role, const QString& passFile);

// Makes an analyst login NAME: lower-case letters, digits and "_", starting
// with a letter, at most 63, not talvik_... or pg_..., and no role of that
// name yet (an existing role is never given the analyst's rights).
void AddAnalyst(pg::Connection& connection, const QString& name, const QString& password);

// Makes NAME (named as an analyst) a login of the hub's watch, a member of
// its watcher group: a new login with the password, or without one a login
// through the local socket's peer authentication, new or existing (another
// hub's watch on the same machine). Returns the group's name.
QString AddWatcher(pg::Connection& connection, const QString& name, const std::optional<QString>& password);

// Gives site siteId to the station database that the hub last refused on
// its login (a station that replaces the site's computer): that station
// may push from then on, and its first push compares the hub's rows with
// its own day by day. Returns the station's identity; throws when no other
// station has tried the site's login since it was bound.
QString MoveSite(pg::Connection& connection, int siteId);

// The earliest slot the hub takes from any site (before it, a push is refused).
void SetEarliestSlot(pg::Connection& connection, const QDate& day);

}  // namespace talvik::hub
