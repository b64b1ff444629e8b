/*
 * Administers the hub database: its schema, the sites with their login roles, the analysts' and
 * watchers' logins, a station's setup text and the dropping of old record partitions. Public
 * functions check their input first, so bad text is refused before any transaction opens. They
 * open a pg::Transaction, lock the site's row through lockedSiteRole where one site changes, and
 * commit as their last step. Every refusal is a pg::DatabaseError with SQLSTATE 22023. Role DDL
 * goes only through roleStatement, which makes the statement on the server with format().
 * Passwords reach it only as verifiers from encryptPassword.
 */
#include "hub/HubAdmin.h"

#include <QRegularExpression>
#include <QUrl>

namespace talvik::hub {

namespace {

// 22023 is PostgreSQL's invalid_parameter_value, so a refusal looks like a server-side parameter
// error to the caller.
[[noreturn]] void refuse(const QString& why) { throw pg::DatabaseError(why, QStringLiteral("22023")); }

// Refuses only the empty text and control characters (category Cc); any other text passes, spaces
// alone included.
void checkPassword(const QString& password)
{
    if (password.isEmpty()) refuse(QStringLiteral("the password is empty"));
    for (QChar ch : password)
        if (ch.category() == QChar::Other_Control) refuse(QStringLiteral("the password holds a control character"));
}

// Runs one statement about a role, made on the server by format() from
// the statement's pattern (%I for the role, %L for a value), so that the
// statement is run inside a function and never logged as it stands.
void roleStatement(pg::Connection& c, const char* pattern, const QString& role, const QString& value = {})
{
    // The function is made and dropped on each call so its name is free for the next one; CREATE
    // FUNCTION without OR REPLACE would fail if it were still there.
    c.exec(QStringLiteral(
        "CREATE FUNCTION pg_temp.talvik_role_statement(pattern text, r name, v text) RETURNS void "
        "LANGUAGE plpgsql AS $$ BEGIN EXECUTE format(pattern, r, v); END $$"));
    c.exec(QStringLiteral("SELECT pg_temp.talvik_role_statement($1, $2, $3)"),
           {QString::fromLatin1(pattern), role, value});
    c.exec(QStringLiteral("DROP FUNCTION pg_temp.talvik_role_statement(text, name, text)"));
}

bool roleExists(pg::Connection& c, const QString& role)
{
    return c.exec(QStringLiteral("SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1"), {role}).rows() > 0;
}

// Makes a login role, a member of the hub's group.
void makeLogin(pg::Connection& c, const QString& role, const QString& password, HubGroup group)
{
    // Checked first so that an existing role is never given a password or the group's rights.
    if (roleExists(c, role)) refuse(QStringLiteral("a role named %1 exists already").arg(role));
    // Only the verifier is sent, as the %L value, so the clear password never appears in a
    // statement.
    const QString verifier = c.encryptPassword(password, role);
    roleStatement(c, "CREATE ROLE %I LOGIN PASSWORD %L", role, verifier);
    // Runs after CREATE ROLE, because the grant needs the role to exist.
    roleStatement(c, "GRANT %2$I TO %1$I", role, GroupRole(c, group));
}

// The name of an analyst's or a watcher's login: lower-case letters, digits
// and "_", starting with a letter, at most 63, none of the hub's own roles
// (talvik_...) nor the server's (pg_...).
void checkLoginName(const QString& name, const char* whose)
{
    // Static, so it is compiled once. One letter plus at most 62 more gives 63, PostgreSQL's
    // identifier length. "ann_2" passes; "Ann", "2ann" and "pg_ann" are refused.
    static const QRegularExpression allowed(QStringLiteral("^[a-z][a-z0-9_]{0,62}$"));
    if (!allowed.match(name).hasMatch() || name.startsWith(QLatin1String("talvik_")) || name.startsWith(QLatin1String("pg_")))
        refuse(QStringLiteral("%1 name is lower-case letters, digits and _, starting with a letter, at most 63, "
                              "not starting with talvik_ or pg_")
                   .arg(QLatin1String(whose)));
}

void checkSiteName(const QString& trimmed)
{
    if (trimmed.isEmpty()) refuse(QStringLiteral("the site's name is empty"));
    // The length is counted in UTF-16 units (QChar), not in characters.
    if (trimmed.size() > 200) refuse(QStringLiteral("the site's name is longer than 200 characters"));
    for (QChar ch : trimmed)
        if (ch.category() == QChar::Other_Control) refuse(QStringLiteral("the site's name holds a control character"));
}

// The site's row, locked for the transaction; refuses an unknown id.
QString lockedSiteRole(pg::Connection& c, int siteId)
{
    // FOR UPDATE holds the row until the caller's transaction ends, so two admin changes to one
    // site take turns; the callers run it inside their own transaction.
    const pg::Result r =
        c.exec(QStringLiteral("SELECT login_role FROM talvik.sites WHERE site_id = $1 FOR UPDATE"), {QString::number(siteId)});
    if (r.rows() == 0) refuse(QStringLiteral("the hub has no site %1").arg(siteId));
    return r.text(0, 0);
}

// A field of a libpq passfile line: ":" and "\" escaped.
QString passfileField(QString text)
{
    // Backslashes are doubled first; done after the colons, the backslashes added for ":" would be
    // doubled too. "a:b\c" becomes "a\:b\\c".
    text.replace(u'\\', QStringLiteral("\\\\"));
    text.replace(u':', QStringLiteral("\\:"));
    return text;
}

// A single-quoted word for a POSIX shell.
QString shellQuoted(QString text) { return u'\'' + text.replace(u'\'', QStringLiteral("'\\''")) + u'\''; }

}  // namespace

void MakeHubSchema(pg::Connection& connection)
{
    // The whole script runs inside one transaction and is committed only once it has all run.
    pg::Transaction t(connection);
    connection.execScript(QString::fromUtf8(kHubSchemaSql));
    t.commit();
}

QString GroupRole(pg::Connection& connection, HubGroup group)
{
    // Any group other than the first three maps to "watcher".
    const char* name = group == HubGroup::Owner     ? "owner"
                       : group == HubGroup::Sites   ? "sites"
                       : group == HubGroup::Analyst ? "analyst"
                                                    : "watcher";
    return connection.exec(QStringLiteral("SELECT group_prefix || $1 FROM talvik.hub_settings"), {QString::fromLatin1(name)})
        .text(0, 0);
}

QString SiteRole(pg::Connection& connection, int siteId)
{
    const pg::Result r =
        connection.exec(QStringLiteral("SELECT login_role FROM talvik.sites WHERE site_id = $1"), {QString::number(siteId)});
    // Unlike lockedSiteRole, this also refuses a site whose login_role is null.
    if (r.rows() == 0 || r.isNull(0, 0)) refuse(QStringLiteral("the hub has no site %1").arg(siteId));
    return r.text(0, 0);
}

int AddSite(pg::Connection& connection, const QString& name, const QString& timeZone, const QString& password)
{
    // The name is trimmed and checked before the transaction, so bad input changes nothing.
    const QString trimmed = name.trimmed();
    checkSiteName(trimmed);
    checkPassword(password);
    pg::Transaction t(connection);
    const pg::Result site = connection.exec(
        QStringLiteral("INSERT INTO talvik.sites (name, time_zone) VALUES ($1, $2) RETURNING site_id"), {trimmed, timeZone});
    // RETURNING yields the new id, which the role name needs: role_prefix "p_site_" and id 7 give
    // "p_site_7". The name is stored on the row before the login itself is made.
    const int id = int(site.int64(0, 0));
    const QString role =
        connection.exec(QStringLiteral("SELECT role_prefix || $1 FROM talvik.hub_settings"), {QString::number(id)}).text(0, 0);
    connection.exec(QStringLiteral("UPDATE talvik.sites SET login_role = $1 WHERE site_id = $2"),
                    {role, QString::number(id)});
    makeLogin(connection, role, password, HubGroup::Sites);
    connection.exec(QStringLiteral("SELECT talvik.bound_site_login($1)"), {role});
    t.commit();
    return id;
}

std::vector<SiteHealth> ListSites(pg::Connection& connection)
{
    // coalesce turns missing values into empty strings, so only seconds_behind can be null.
    // last_push is shown in UTC, data_until as stored. Rows are ordered by site id.
    const pg::Result r = connection.exec(QStringLiteral(
        "SELECT h.site_id, h.name, h.time_zone, coalesce(h.login_role, ''), h.state, "
        "       coalesce(to_char(h.last_push AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), ''), "
        "       coalesce(to_char(h.data_until, 'YYYY-MM-DD HH24:MI:SS'), ''), floor(h.seconds_behind)::bigint, "
        "       coalesce(s.station_identity, '') "
        "  FROM talvik.site_health h JOIN talvik.sites s ON s.site_id = h.site_id ORDER BY h.site_id"));
    std::vector<SiteHealth> sites;
    for (int i = 0; i < r.rows(); ++i) {
        // Fills the fields in SiteHealth's order; {} leaves secondsBehind empty for the next line.
        SiteHealth s{int(r.int64(i, 0)), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4), r.text(i, 5), r.text(i, 6), {}, r.text(i, 8)};
        if (!r.isNull(i, 7)) s.secondsBehind = r.int64(i, 7);
        sites.push_back(std::move(s));
    }
    return sites;
}

void RenameSite(pg::Connection& connection, int siteId, const QString& name)
{
    const QString trimmed = name.trimmed();
    checkSiteName(trimmed);
    pg::Transaction t(connection);
    // Called only to lock the row and to refuse an unknown id; its result is unused.
    lockedSiteRole(connection, siteId);
    connection.exec(QStringLiteral("UPDATE talvik.sites SET name = $1 WHERE site_id = $2"), {trimmed, QString::number(siteId)});
    t.commit();
}

void SetSiteTimeZone(pg::Connection& connection, int siteId, const QString& timeZone)
{
    pg::Transaction t(connection);
    lockedSiteRole(connection, siteId);
    const QString id = QString::number(siteId);
    connection.exec(QStringLiteral("UPDATE talvik.sites SET time_zone = $1 WHERE site_id = $2"), {timeZone, id});
    // Rederives every record's slot_utc from its slot_start in the new zone, in the same
    // transaction as the zone change.
    connection.exec(QStringLiteral("UPDATE talvik.counts SET slot_utc = slot_start AT TIME ZONE $1 WHERE site_id = $2"),
                    {timeZone, id});
    t.commit();
}

void SetSitePassword(pg::Connection& connection, int siteId, const QString& password)
{
    checkPassword(password);
    pg::Transaction t(connection);
    const QString role = lockedSiteRole(connection, siteId);
    // The role may be missing from the server; then it is made anew with the password and bounded
    // like one from AddSite.
    if (roleExists(connection, role)) {
        roleStatement(connection, "ALTER ROLE %I PASSWORD %L", role, connection.encryptPassword(password, role));
    } else {  // a copy of a hub restored under another name, or a hub restored without its roles
        makeLogin(connection, role, password, HubGroup::Sites);
        connection.exec(QStringLiteral("SELECT talvik.bound_site_login($1)"), {role});
    }
    t.commit();
}

void SetSiteDisabled(pg::Connection& connection, int siteId, bool disabled)
{
    pg::Transaction t(connection);
    lockedSiteRole(connection, siteId);
    connection.exec(QStringLiteral("SELECT talvik.set_site_disabled($1, $2)"),
                    {QString::number(siteId), disabled ? QStringLiteral("true") : QStringLiteral("false")});
    t.commit();
}

void RemoveSite(pg::Connection& connection, int siteId, bool withData)
{
    pg::Transaction t(connection);
    const QString role = lockedSiteRole(connection, siteId);
    const QString id = QString::number(siteId);
    // A site counts as holding data if it has ever pushed, or if any day total, device or link
    // event names it.
    const bool hasData =
        connection
            .exec(QStringLiteral("SELECT EXISTS (SELECT FROM talvik.sites WHERE site_id = $1 AND last_push IS NOT NULL) "
                                 "    OR EXISTS (SELECT FROM talvik.day_totals WHERE site_id = $1) "
                                 "    OR EXISTS (SELECT FROM talvik.devices WHERE site_id = $1) "
                                 "    OR EXISTS (SELECT FROM talvik.link_events WHERE site_id = $1)"),
                  {id})
            .boolean(0, 0);
    if (hasData && !withData)
        refuse(QStringLiteral("site %1 holds data: --with-data removes it too, --disable-site keeps it out of the reports")
                   .arg(siteId));
    // The table names are fixed literals, so %1 only ever takes one of them. The site's own row is
    // deleted last, after the rows that name it.
    for (const char* table : {"counts", "day_totals", "site_slots", "site_days", "refilled_days", "link_events", "devices",
                              "site_events", "sites"})
        connection.exec(QStringLiteral("DELETE FROM talvik.%1 WHERE site_id = $1").arg(QLatin1String(table)), {id});
    // The login goes with the site (a hub restored without its roles may lack it).
    if (!role.isEmpty() && roleExists(connection, role))
        roleStatement(connection, "DROP ROLE %I", role);
    t.commit();
}

QStringList DropOldCounts(pg::Connection& connection, int months)
{
    // The rows are already held in r, so reading them after the commit is fine. Each row names one
    // dropped partition.
    pg::Transaction t(connection);
    const pg::Result r = connection.exec(QStringLiteral("SELECT talvik.drop_old_counts($1)"), {QString::number(months)});
    t.commit();
    QStringList dropped;
    for (int i = 0; i < r.rows(); ++i) dropped << r.text(i, 0);
    return dropped;
}

QString StationSetup(const QString& stationUri, int siteId, const QString& role, const QString& passFile)
{
    // The port is 5432 unless the URI gives one.
    QString host, port = QStringLiteral("5432"), database;
    QStringList query;
    for (const auto& [key, value] : pg::ConninfoOptions(stationUri)) {
        // host wins over hostaddr whichever comes first: hostaddr fills host only while host is
        // still empty. user and passfile are dropped, because the station uses the site's role and
        // its own passfile.
        if (key == QLatin1String("host")) host = value;
        else if (key == QLatin1String("hostaddr") && host.isEmpty()) host = value;
        else if (key == QLatin1String("port")) port = value;
        else if (key == QLatin1String("dbname")) database = value;
        else if (key == QLatin1String("user") || key == QLatin1String("passfile")) continue;
        else query << key + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value, "/"));
    }
    // Refuses a missing host, a socket directory (leading "/") and a list of hosts (a comma).
    if (host.isEmpty() || host.startsWith(u'/') || host.contains(u','))
        refuse(QStringLiteral("the stations' URI needs the one host name the stations reach the hub by"));
    if (database.isEmpty()) refuse(QStringLiteral("the stations' URI needs the hub's database"));
    // A colon can only come from an IPv6 literal, which a URI needs in brackets: "::1" becomes
    // "[::1]".
    const QString hostPart = host.contains(u':') ? u'[' + host + u']' : host;  // an IPv6 address
    QString uri = QStringLiteral("postgresql://%1@%2:%3/%4")
                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(role)), hostPart, port,
                           QString::fromLatin1(QUrl::toPercentEncoding(database)));
    if (!query.isEmpty()) uri += u'?' + query.join(u'&');
    const QString key = QStringLiteral("'HKLM\\SOFTWARE\\Ostrel\\Talvik2\\Common'");
    QString out;
    out += QStringLiteral("# The station's settings (as the user the station runs as, or root for the service):\n");
    out += QStringLiteral("talvik-reg add %1 /v HubUri /t REG_SZ /d %2 /f\n").arg(key, shellQuoted(uri));
    out += QStringLiteral("talvik-reg add %1 /v HubSite /t REG_DWORD /d %2 /f\n").arg(key).arg(siteId);
    out += QStringLiteral("talvik-reg add %1 /v HubPassFile /t REG_SZ /d %2 /f\n").arg(key, shellQuoted(passFile));
    out += QStringLiteral("# %1 (the station's user's own, chmod 600) holds this line, the login's password in place of "
                          "<password>, its \\ and : written \\\\ and \\:\n")
               .arg(passFile);
    // The passfile line takes the bare host, without brackets; each field is escaped as libpq
    // expects.
    out += QStringLiteral("%1:%2:%3:%4:<password>\n")
               .arg(passfileField(host), passfileField(port), passfileField(database), passfileField(role));
    return out;
}

void AddAnalyst(pg::Connection& connection, const QString& name, const QString& password)
{
    // Both checks run before the transaction opens.
    checkLoginName(name, "an analyst's");
    checkPassword(password);
    pg::Transaction t(connection);
    makeLogin(connection, name, password, HubGroup::Analyst);
    t.commit();
}

QString AddWatcher(pg::Connection& connection, const QString& name, const std::optional<QString>& password)
{
    checkLoginName(name, "a watcher's");
    if (password) checkPassword(*password);
    pg::Transaction t(connection);
    // Looked up before either branch; this name is what the function returns.
    const QString group = GroupRole(connection, HubGroup::Watcher);
    if (password) {
        makeLogin(connection, name, *password, HubGroup::Watcher);
    } else {
        // Only a login joins: a group would pass the watcher's rights to its members.
        const pg::Result r = connection.exec(
            QStringLiteral("SELECT rolcanlogin FROM pg_catalog.pg_roles WHERE rolname = $1"), {name});
        if (r.rows() == 0) roleStatement(connection, "CREATE ROLE %I LOGIN", name);
        else if (!r.boolean(0, 0)) refuse(QStringLiteral("the role %1 is no login").arg(name));
        roleStatement(connection, "GRANT %2$I TO %1$I", name, group);
    }
    t.commit();
    return group;
}

QString MoveSite(pg::Connection& connection, int siteId)
{
    pg::Transaction t(connection);
    const QString id = QString::number(siteId);
    // The row is locked for the rest of the transaction; a site never bound has a null
    // station_identity.
    const pg::Result site = connection.exec(
        QStringLiteral("SELECT station_identity FROM talvik.sites WHERE site_id = $1 FOR UPDATE"), {id});
    if (site.rows() == 0) refuse(QStringLiteral("there is no site %1").arg(siteId));
    // Takes the newest refusal after the last station_bound or site_moved event (after event 0
    // when there is none), from a station other than the bound one. With bound A at event 10, then
    // refusals from B at 12 and C at 15, it picks C.
    const pg::Result refused = connection.exec(
        QStringLiteral("SELECT station_identity FROM talvik.site_events WHERE site_id = $1 AND kind = 'station_refused' "
                       "AND station_identity IS DISTINCT FROM $2::text AND event_id > coalesce((SELECT max(event_id) FROM "
                       "talvik.site_events WHERE site_id = $1 AND kind IN ('station_bound', 'site_moved')), 0) "
                       "ORDER BY event_id DESC LIMIT 1"),
        {id, site.isNull(0, 0) ? pg::Param() : pg::Param(site.text(0, 0))});
    if (refused.rows() == 0)
        refuse(QStringLiteral("no other station has tried to push for site %1 since it was bound; start the new "
                              "station with the site's settings first").arg(siteId));
    const QString station = refused.text(0, 0);
    // The site goes to the refused station, and reconcile_pending is set for that station's first
    // push.
    connection.exec(QStringLiteral("UPDATE talvik.sites SET station_identity = $2, reconcile_pending = true WHERE site_id = $1"),
                    {id, station});
    // The new site_moved event also becomes the floor for the next MoveSite's search. A missing
    // old station is written as "none".
    connection.exec(QStringLiteral("INSERT INTO talvik.site_events (site_id, kind, station_identity, detail) "
                                   "VALUES ($1::integer, 'site_moved', $2::text, format('site %s moved from station %s to station %s', "
                                   "$1::integer, coalesce($3::text, 'none'), $2::text))"),
                    {id, station, site.isNull(0, 0) ? pg::Param() : pg::Param(site.text(0, 0))});
    t.commit();
    return station;
}

void SetEarliestSlot(pg::Connection& connection, const QDate& day)
{
    if (!day.isValid()) refuse(QStringLiteral("the earliest slot is not a date (YYYY-MM-DD)"));
    // A single statement, run without a transaction of its own; it sets earliest_slot on every row
    // of push_bounds.
    connection.exec(QStringLiteral("UPDATE talvik.push_bounds SET earliest_slot = $1::date"), {day.toString(Qt::ISODate)});
}

}  // namespace talvik::hub
