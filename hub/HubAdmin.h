#pragma once
// Making and keeping the hub: its schema (hub-schema.sql), the sites with
// their login roles and the analysts' logins. Runs as a role that may
// create roles. Role names are made here, never taken from user text as
// they are; passwords reach the server only as SCRAM verifiers, through
// parameters.
#include "platform/Postgres.h"

namespace talvik::hub {

extern const char* const kHubSchemaSql;
constexpr int kHubSchemaVersion = 2;

// Makes or upgrades the schema in one transaction; a rerun changes nothing.
void MakeHubSchema(pg::Connection& connection);

// The login role of a site.
QString SiteRole(int siteId);

// Makes a site (name stored as given, zone checked against the server's
// zones) and its login role; returns the site's id. Bad input throws a
// DatabaseError with SQLSTATE 22023.
int AddSite(pg::Connection& connection, const QString& name, const QString& timeZone, const QString& password);

// Makes an analyst login NAME: lower-case letters, digits and "_", starting
// with a letter, at most 63, not talvik_... or pg_..., and no role of that
// name yet (an existing role is never given the analyst's rights).
void AddAnalyst(pg::Connection& connection, const QString& name, const QString& password);

}  // namespace talvik::hub
