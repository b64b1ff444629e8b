#pragma once
// The station database: its schema and the making of a new one.
#include <QString>

namespace talvik {

extern const char* const kStationSchemaSql;

// The page cache a station database keeps in its header: what eight days of
// 32 devices and their indexes take (4 MiB of 4 KiB pages), not the engine's
// default, in the station's own memory when the engine is embedded.
inline constexpr int kStationCachePages = 1024;

// Creates a database with the station schema at name: a local file path
// (embedded engine) or "host:path" on a server. Refuses an existing local
// file; a server refuses an existing database itself. Throws Error.
void CreateStationDatabase(const QString& name, const QString& password);

// Brings a station database made by an earlier schema up to this one,
// keeping every record: records of a network number that no device holds get
// an inactive device of their own ("Прибор N"), COUNTERS gains its reference
// to DEVICES (a renumbering carries the records, a device with records cannot
// be deleted), the day totals table is made, the hub's outbox is added (the
// stamps, tombstones, clears, device list stamp and the station's identity,
// made once and kept from then on), the alerts and sales tables are made, every trigger
// and procedure is replaced by the current one, the rows without a stamp get
// one (so that a first push sends them) and the day totals are made anew
// from the records. Three transactions (tables, code, stamps and totals),
// each whole or not at all; a rerun completes an upgrade that stopped
// between them. The station must not be running. Returns what it did, for
// the operator. Throws Error.
QString UpgradeStationDatabase(const QString& name, const QString& password);

// Whether the database can be reached (a local file that is there, or a
// database a server lets SYSDBA connect to).
bool StationDatabaseExists(const QString& name, const QString& password);

// Makes (or renews) a Firebird user that can only read what the reports
// read: SELECT on DEVICES, COUNTERS, DAY_TOTALS, LINK_EVENTS and SALES (and the
// opening hours) and EXECUTE
// on the report procedures, nothing that writes. With a role name the
// rights go to the role and the role to the user (who then connects with
// it). The user lives in the server's security database, so a database on
// a server is the usual place; names are plain SQL identifiers, checked
// before anything is sent. Returns what it did. Throws Error.
QString GrantViewerUser(const QString& name, const QString& sysdbaPassword, const QString& user,
                        const QString& userPassword, const QString& role = {});

// Whether a Firebird database name is a local file (for the embedded
// engine) rather than one on a server: host:path, host/port:path,
// inet://host:port/path, with a drive letter or not after the host.
bool IsLocalDatabaseName(const QString& name);

}  // namespace talvik
