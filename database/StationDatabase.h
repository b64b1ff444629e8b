#pragma once
// The station database: its schema and the making of a new one.
#include <QString>

namespace talvik {

extern const char* const kStationSchemaSql;

// Creates a database with the station schema at name: a local file path
// (embedded engine) or "host:path" on a server. Refuses an existing local
// file; a server refuses an existing database itself. Throws Error.
void CreateStationDatabase(const QString& name, const QString& password);

}  // namespace talvik
