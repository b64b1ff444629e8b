#pragma once
// A chain's hub for one test: a database on a PostgreSQL server of the
// test's own, with the hub's schema, an analyst login and sites added on demand.
#include "hub/HubAdmin.h"
#include "platform/Postgres.h"
#include "testsupport/PostgresServer.h"
#include "viewer/SiteList.h"

#include <optional>

struct HubBench {
    HubBench()
    {
        talvik::pg::Connection(server.uri(), {{"passfile", server.passfile()}}).exec("CREATE DATABASE viewer_hub");
        admin.emplace(server.uri(PrivatePostgresServer::superuser(), "viewer_hub"),
                      std::vector<talvik::pg::Option>{{"passfile", server.passfile()}});
        talvik::hub::MakeHubSchema(*admin);
        talvik::hub::AddAnalyst(*admin, "viewer_anna", "anna-pw");
    }
    // A site of the hub and its login's connection.
    talvik::pg::Connection addSite(const QString& name, const QString& zone)
    {
        const int id = talvik::hub::AddSite(*admin, name, zone, "pw-" + name);
        return talvik::pg::Connection(server.uri(talvik::hub::SiteRole(*admin, id), "viewer_hub"), {{"password", "pw-" + name}});
    }
    // The hub as an entry of the viewer's site list, read by the analyst.
    talvik::viewer::Site entry(const QString& description) const
    {
        return {description, {}, {}, "anna-pw", "viewer_anna", 5, talvik::viewer::SiteKind::Hub,
                server.uri("viewer_anna", "viewer_hub")};
    }
    PrivatePostgresServer server;
    std::optional<talvik::pg::Connection> admin;
};
