#include "hub/HubAdmin.h"

#include <QRegularExpression>

namespace talvik::hub {

namespace {

[[noreturn]] void refuse(const QString& why) { throw pg::DatabaseError(why, QStringLiteral("22023")); }

void checkPassword(const QString& password)
{
    if (password.isEmpty()) refuse(QStringLiteral("the password is empty"));
    for (QChar ch : password)
        if (ch.category() == QChar::Other_Control) refuse(QStringLiteral("the password holds a control character"));
}

// Makes a login role in a group. The name and the verifier go to the server
// as parameters and into the statement through format's %I and %L.
void makeLogin(pg::Connection& c, const QString& role, const QString& password, const char* group)
{
    if (c.exec(QStringLiteral("SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1"), {role}).rows() > 0)
        refuse(QStringLiteral("a role named %1 exists already").arg(role));
    const QString verifier = c.encryptPassword(password, role);
    c.exec(QStringLiteral(
        "CREATE FUNCTION pg_temp.talvik_make_login(r name, verifier text, grp name) RETURNS void "
        "LANGUAGE plpgsql AS $$ BEGIN "
        "EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L IN ROLE %I', r, verifier, grp); END $$"));
    c.exec(QStringLiteral("SELECT pg_temp.talvik_make_login($1, $2, $3)"), {role, verifier, QString::fromLatin1(group)});
    c.exec(QStringLiteral("DROP FUNCTION pg_temp.talvik_make_login(name, text, name)"));
}

}  // namespace

void MakeHubSchema(pg::Connection& connection)
{
    pg::Transaction t(connection);
    connection.execScript(QString::fromUtf8(kHubSchemaSql));
    t.commit();
}

QString SiteRole(int siteId) { return QStringLiteral("talvik_site_%1").arg(siteId); }

int AddSite(pg::Connection& connection, const QString& name, const QString& timeZone, const QString& password)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) refuse(QStringLiteral("the site's name is empty"));
    if (trimmed.size() > 200) refuse(QStringLiteral("the site's name is longer than 200 characters"));
    for (QChar ch : trimmed)
        if (ch.category() == QChar::Other_Control) refuse(QStringLiteral("the site's name holds a control character"));
    checkPassword(password);
    pg::Transaction t(connection);
    const pg::Result site = connection.exec(
        QStringLiteral("INSERT INTO talvik.sites (name, time_zone) VALUES ($1, $2) RETURNING site_id"), {trimmed, timeZone});
    const int id = int(site.int64(0, 0));
    const QString role = SiteRole(id);
    connection.exec(QStringLiteral("UPDATE talvik.sites SET login_role = $1 WHERE site_id = $2"),
                    {role, QString::number(id)});
    makeLogin(connection, role, password, "talvik_sites");
    t.commit();
    return id;
}

void AddAnalyst(pg::Connection& connection, const QString& name, const QString& password)
{
    static const QRegularExpression allowed(QStringLiteral("^[a-z][a-z0-9_]{0,62}$"));
    if (!allowed.match(name).hasMatch() || name.startsWith(QLatin1String("talvik_")) || name.startsWith(QLatin1String("pg_")))
        refuse(QStringLiteral("an analyst's name is lower-case letters, digits and _, starting with a letter, at most 63, "
                              "not starting with talvik_ or pg_"));
    checkPassword(password);
    pg::Transaction t(connection);
    makeLogin(connection, name, password, "talvik_analyst");
    t.commit();
}

}  // namespace talvik::hub
