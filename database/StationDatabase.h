#pragma once
// The station database: its schema and the making of a new one.
#include <QString>

namespace talvik {

extern const char* const kStationSchemaSql;

// Creates a database with the station schema at name: a local file path
// (embedded engine) or "host:path" on a server. Refuses an existing local
// file; a server refuses an existing database itself. Throws Error.
void CreateStationDatabase(const QString& name, const QString& password);

// Whether a Firebird database name is a local file (for the embedded
// engine) rather than one on a server: host:path, host/port:path,
// inet://host:port/path, with a drive letter or not after the host.
bool IsLocalDatabaseName(const QString& name);

}  // namespace talvik
