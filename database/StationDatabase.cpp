/*
 * Makes, upgrades, probes and grants read access on station databases through the fb wrapper,
 * always connecting as SYSDBA. IsLocalDatabaseName decides whether a name is a file here or a
 * database on a server, and that choice governs the file checks and folder handling in
 * CreateStationDatabase and StationDatabaseExists. CreateStationDatabase keeps its creating
 * attachment open until the schema is in and a second connection works, so that a failure can drop
 * the database and the folders it made. UpgradeStationDatabase reads the system tables first to
 * learn what is missing, then runs three batches in a fixed order: tables, then triggers and
 * procedures, then stamps and day totals. GrantViewerUser checks every name before it sends any
 * DDL.
 */
#include "database/StationDatabase.h"

#include "platform/Error.h"
#include "platform/Firebird.h"

#include <QDir>
#include <QFileInfo>

#include <QRegularExpression>

#include <optional>

namespace talvik {

// Examples: "/srv/a.fdb" is local by its slash, "C:\db\a.fdb" by its drive letter, "a.fdb" because
// it has no colon, while "db01:/data/a.fdb" and "db01/3051:/data/a.fdb" go to a server.
bool IsLocalDatabaseName(const QString& name)
{
    if (name.contains(QLatin1String("://"))) return false;  // inet://host[:port]/path and its kin
    // A leading dot makes "./x:y" local even though it has a colon.
    if (name.startsWith(u'/') || name.startsWith(u'.')) return true;
    const qsizetype colon = name.indexOf(u':');
    if (colon < 0) return true;
    if (colon == 1 && name.at(0).isLetter()) return true;  // C:\path, a Windows drive
    // host:path or host/port:path (the path may begin with a drive letter).
    static const QRegularExpression server(QStringLiteral("^[A-Za-z0-9._\\-]+(/[A-Za-z0-9_\\-]+)?$"));
    // Only the text before the first colon is tested; a prefix the pattern rejects, such as one
    // with a space or backslash, leaves the name local.
    return !server.match(name.left(colon)).hasMatch();
}

namespace {

// The administrator's connection to a station database.
QStringList sysdbaParams(const QString& password)
{
    // Create and Upgrade add set_page_buffers to these parameters; Exists and Grant use them as
    // they are.
    return {QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=") + password, QStringLiteral("lc_ctype=WIN1251")};
}

// The folders made for a new local database, taken away again (if still
// empty) when the database could not be made after all.
class MadeFolders {
public:
    // Walks up from the file's folder while each folder is missing, prepending as it goes, so
    // made_ runs from outermost to deepest. For /a/b/c/x.fdb with only /a present, made_ is [/a/b,
    // /a/b/c], and mkpath on the last one makes both.
    explicit MadeFolders(const QString& file)
    {
        for (QString dir = QFileInfo(file).absolutePath(); !QFileInfo::exists(dir);
             dir = QFileInfo(dir).absolutePath())
            made_.prepend(dir);
        // When no folder is missing, made_ is empty and nothing is made.
        if (!made_.isEmpty() && !QDir().mkpath(made_.back()))
            throw Error(ErrorKind::File, QStringLiteral("cannot make the folder %1").arg(made_.back()));
    }
    // Removes the deepest folder first, so each parent is already empty when its turn comes; rmdir
    // leaves any folder that has gained other entries.
    void undo() const
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) QDir().rmdir(*it);
    }

private:
    QStringList made_;
};

}  // namespace

void CreateStationDatabase(const QString& name, const QString& password)
{
    const bool local = IsLocalDatabaseName(name);
    // The existing file is refused before any folder is made, so a refusal leaves nothing to undo.
    if (local && QFileInfo::exists(name))
        throw Error(ErrorKind::File, QStringLiteral("%1 exists already; it is left as it is.").arg(name));
    // Only local names get folders made here, before the engine is asked to create the file; the
    // constructor's own Error comes before any database exists.
    const std::optional<MadeFolders> folders = local ? std::optional<MadeFolders>(MadeFolders(name)) : std::nullopt;
    const QStringList params = sysdbaParams(password);
    fb::Connection made;
    made.DatabaseName = name;
    made.Params = params;
    made.Params << QStringLiteral("set_page_buffers=%1").arg(kStationCachePages);
    try {
        // If creation fails, the folders made for it are removed and the engine's error is
        // rethrown unchanged.
        made.Create();
    } catch (const Error&) {
        if (folders) folders->undo();
        throw;
    }
    // The new database stays attached until it has its schema and a second,
    // ordinary connection to it has worked: whatever fails before that, the
    // database is dropped through this attachment and nothing is left behind.
    try {
        // The schema runs on the creating attachment, the one the drop below needs.
        fb::ExecuteScript(made, QString::fromUtf8(kStationSchemaSql));
        // The check connection uses the plain parameters, without set_page_buffers, which is how
        // ordinary connections will reach the database.
        fb::Connection check;
        check.DatabaseName = name;
        check.Params = params;
        check.Open();
        check.Close();
    } catch (const Error&) {
        try {
            made.DropDatabase();
        } catch (const Error&) {
            // the error that stopped the making is the one to report
        }
        if (folders) folders->undo();
        throw;
    }
    // The creating attachment is closed only after the check has succeeded.
    made.Close();
}

QString UpgradeStationDatabase(const QString& name, const QString& password)
{
    fb::Connection c;
    c.DatabaseName = name;
    c.Params = sysdbaParams(password) << QStringLiteral("set_page_buffers=%1").arg(kStationCachePages);
    c.Open();
    // Each probe opens its own read-committed transaction and returns the first column of the
    // first row, or 0 when the query gives no rows.
    auto count = [&c](const QString& sql) {
        fb::Transaction t(c, fb::Transaction::ReadCommitted);
        fb::Query q(c, t);
        q.SetSQL(sql);
        q.Open();
        return q.RecordCount() > 0 ? int(q.FieldAt(0, 0).AsInteger()) : 0;
    };
    const QStringList schema = fb::SplitScript(QString::fromUtf8(kStationSchemaSql));
    // Picks every schema statement that contains the text, case-sensitively. A pattern that
    // matches nothing adds nothing. The " (" after a table name keeps a table whose name merely
    // begins the same from being picked too.
    auto fromSchema = [&schema](const char* what) { return schema.filter(QLatin1String(what)); };

    // Tables first: what the triggers and procedures read must be there when they are made.
    const bool referenced =
        count(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS "
                             "WHERE RDB$CONSTRAINT_NAME = 'FK_COUNTERS_DEVICE'")) > 0;
    const bool totalled = fb::TableExists(c, QStringLiteral("DAY_TOTALS"));
    const bool journalled = fb::TableExists(c, QStringLiteral("LINK_EVENTS"));
    // Counted before the devices are inserted, so the report can say how many were made.
    const int homeless = referenced ? 0
                                    : count(QStringLiteral("SELECT COUNT(DISTINCT NET_NUM) FROM COUNTERS C WHERE NOT EXISTS "
                                                           "(SELECT 1 FROM DEVICES D WHERE D.NET_NUM = C.NET_NUM)"));
    QStringList tables;
    if (!referenced) {
        // Example: records with NET_NUM 17 and no device give one inactive device named "Прибор
        // 17" on port 1. The insert comes before the foreign key in the batch so that every record
        // has its device when the key is added.
        tables << QStringLiteral(
            "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM, DEV_ACTIVE) "
            "SELECT DISTINCT 'Прибор ' || C.NET_NUM, C.NET_NUM, 1, 0 FROM COUNTERS C "
            "WHERE NOT EXISTS (SELECT 1 FROM DEVICES D WHERE D.NET_NUM = C.NET_NUM)");
        tables << QStringLiteral(
            "ALTER TABLE COUNTERS ADD CONSTRAINT FK_COUNTERS_DEVICE FOREIGN KEY (NET_NUM) "
            "REFERENCES DEVICES (NET_NUM) ON UPDATE CASCADE");
    }
    if (!totalled) tables << fromSchema("TABLE DAY_TOTALS") << fromSchema("INDEX IX_DAY_TOTALS_DATE");
    if (!journalled) tables << fromSchema("TABLE LINK_EVENTS") << fromSchema("INDEX IX_LINK_EVENTS_DEVICE_TIME");
    // The hub's outbox: a stamp on every row that is pushed, the tombstones,
    // the clears and the device list's stamp. LINK_EVENTS made just above has its column.
    const bool outboxed = count(QStringLiteral("SELECT COUNT(*) FROM RDB$GENERATORS "
                                               "WHERE RDB$GENERATOR_NAME = 'GEN_PUSH_STAMP'")) > 0;
    if (!outboxed) tables << fromSchema("SEQUENCE GEN_PUSH_STAMP");
    // Adds a STAMP column and its index to each pushed table that lacks them, skipping LINK_EVENTS
    // when the batch creates it.
    for (const char* table : {"COUNTERS", "DEVICES", "LINK_EVENTS"}) {
        const QString tableName = QLatin1String(table);
        if (tableName == QLatin1String("LINK_EVENTS") && !journalled) continue;
        if (count(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = '%1' "
                                 "AND RDB$FIELD_NAME = 'STAMP'").arg(tableName)) == 0)
            tables << QStringLiteral("ALTER TABLE %1 ADD STAMP BIGINT").arg(tableName);
        if (count(QStringLiteral("SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IX_%1_STAMP'").arg(tableName)) == 0)
            tables << fromSchema(QStringLiteral("INDEX IX_%1_STAMP").arg(tableName).toLatin1().constData());
    }
    // Probed before the batch that may create the table, so the report can tell whether the
    // identity is new.
    const bool identified = fb::TableExists(c, QStringLiteral("STATION_IDENTITY"));
    if (count(QStringLiteral("SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IX_LINK_EVENTS_DAY'")) == 0)
        tables << fromSchema("INDEX IX_LINK_EVENTS_DAY");
    for (const char* table : {"COUNTERS_GONE", "PUSH_CLEARS", "DEVICE_LIST_STAMP", "STATION_IDENTITY"})
        if (!fb::TableExists(c, QLatin1String(table)))
            tables << fromSchema((QStringLiteral("TABLE %1 (").arg(QLatin1String(table))).toLatin1().constData());
    const bool hoursKept = fb::TableExists(c, QStringLiteral("OPENING_HOURS"));
    for (const char* table : {"OPENING_HOURS", "OPENING_EXCEPTIONS"})
        if (!fb::TableExists(c, QLatin1String(table)))
            tables << fromSchema((QStringLiteral("TABLE %1 (").arg(QLatin1String(table))).toLatin1().constData());
    const bool alertsKept = fb::TableExists(c, QStringLiteral("ALERTS"));
    if (!alertsKept) tables << fromSchema("TABLE ALERTS (") << fromSchema("INDEX IX_ALERTS_RESOLVED");
    const bool salesKept = fb::TableExists(c, QStringLiteral("SALES"));
    if (!salesKept) tables << fromSchema("TABLE SALES (");
    // When nothing is missing, the tables batch is not run at all.
    if (!tables.isEmpty()) fb::ExecuteStatements(c, tables, true);

    // Then every trigger and procedure as this version has it.
    static const QRegularExpression made(QStringLiteral("^CREATE\\s+(PROCEDURE|TRIGGER)\\s"),
                                         QRegularExpression::CaseInsensitiveOption);
    QStringList code;
    for (const QString& sql : schema)
        if (const QRegularExpressionMatch m = made.match(sql); m.hasMatch())
            code << QStringLiteral("CREATE OR ALTER ") + m.captured(1).toUpper() + u' ' + sql.mid(m.capturedEnd());
    // This batch runs on every upgrade, even when no table changed.
    fb::ExecuteStatements(c, code, true);

    // Last the stamps of the rows that have none (so that a first push sends
    // everything) and the day totals, made anew from the records: a rerun
    // mends a half-done upgrade. The records' triggers leave the totals to
    // this step meanwhile (TALVIK_ALL_RECORDS).
    const QStringList stampRows =
        fromSchema("INSERT INTO DEVICE_LIST_STAMP") << fromSchema("INSERT INTO STATION_IDENTITY")
        << QStringLiteral("EXECUTE BLOCK AS DECLARE X INTEGER; BEGIN "
                          "X = RDB$SET_CONTEXT('USER_TRANSACTION', 'TALVIK_ALL_RECORDS', 1); END")
        << QStringLiteral("UPDATE DEVICES SET STAMP = NULL WHERE STAMP IS NULL")
        << QStringLiteral("UPDATE COUNTERS SET STAMP = NULL WHERE STAMP IS NULL")
        << QStringLiteral("UPDATE LINK_EVENTS SET STAMP = NULL WHERE STAMP IS NULL");
    // For example, two COUNTERS rows of device 5 on one date with INCOUNTER 3 and 4 give a single
    // DAY_TOTALS row with 7.
    fb::ExecuteStatements(c,
                          stampRows + QStringList{QStringLiteral("DELETE FROM DAY_TOTALS"),
                           QStringLiteral("INSERT INTO DAY_TOTALS (NET_NUM, REC_DATE, INCOUNTER, OUTCOUNTER) "
                                          "SELECT NET_NUM, REC_DATE, SUM(INCOUNTER), SUM(OUTCOUNTER) FROM COUNTERS "
                                          "GROUP BY NET_NUM, REC_DATE")},
                          true);
    c.Close();
    QStringList done;
    // homeless was read before the insert, so it counts the devices that were made.
    if (!referenced)
        done << QStringLiteral("records now belong to their devices (%1 inactive devices made for records without one)")
                    .arg(homeless);
    if (!totalled) done << QStringLiteral("day totals kept");
    if (!journalled) done << QStringLiteral("link history kept");
    if (!outboxed) done << QStringLiteral("changes kept for the hub");
    if (!hoursKept) done << QStringLiteral("opening hours kept");
    if (!alertsKept) done << QStringLiteral("alerts kept");
    if (!salesKept) done << QStringLiteral("sales kept");
    if (!identified) done << QStringLiteral("the station has an identity for the hub");
    // A rerun on a current database reaches this line, because the code and totals batches always
    // run.
    if (done.isEmpty()) return QStringLiteral("%1 had the current tables; its procedures and day totals were renewed").arg(name);
    return QStringLiteral("%1 upgraded: %2; procedures renewed").arg(name, done.join(QStringLiteral("; ")));
}

bool StationDatabaseExists(const QString& name, const QString& password)
{
    // A local name counts as existing when its file is there; it is not opened.
    if (IsLocalDatabaseName(name)) return QFileInfo::exists(name);
    fb::Connection c;
    c.DatabaseName = name;
    c.Params = sysdbaParams(password);
    // Any Error on opening counts as absent, so a wrong password or an unreachable server gives
    // false as well.
    try {
        c.Open();
    } catch (const Error&) {
        return false;
    }
    c.Close();
    return true;
}

QString GrantViewerUser(const QString& name, const QString& sysdbaPassword, const QString& user,
                        const QString& userPassword, const QString& role)
{
    // One letter followed by at most 30 more characters, so names run to 31 characters.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z][A-Za-z0-9_$]{0,30}$"));
    if (!identifier.match(user).hasMatch() || user.compare(QLatin1String("SYSDBA"), Qt::CaseInsensitive) == 0)
        throw Error(ErrorKind::Database, QStringLiteral("\"%1\" cannot be the viewer's user: a name of letters, digits, _ and $, starting with a "
                            "letter, at most 31 characters, not SYSDBA").arg(user));
    // An empty role skips the check and gives the rights straight to the user.
    if (!role.isEmpty() && !identifier.match(role).hasMatch())
        throw Error(ErrorKind::Database, QStringLiteral("\"%1\" cannot be a role name: letters, digits, _ and $, starting with a letter").arg(role));
    if (userPassword.isEmpty()) throw Error(ErrorKind::Database, QStringLiteral("the viewer's password is empty"));
    fb::Connection c;
    c.DatabaseName = name;
    c.Params = sysdbaParams(sysdbaPassword);
    c.Open();
    QStringList procedures;
    {
        fb::Transaction t(c, fb::Transaction::ReadCommitted);
        fb::Query q(c, t);
        // Procedure names are padded in the system table, so TRIM gives the bare name. The list is
        // read before any DDL runs.
        q.SetSQL(QStringLiteral("SELECT TRIM(RDB$PROCEDURE_NAME) FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME "
                                "STARTING WITH 'SPC_REPORT_' OR RDB$PROCEDURE_NAME STARTING WITH 'SPC_SUM_' ORDER BY 1"));
        q.Open();
        for (int r = 0; r < q.RecordCount(); ++r) procedures << q.FieldAt(r, 0).AsString();
    }
    // DDL takes no parameters: the password goes as a literal, its quotes doubled.
    const QString quoted = QString(userPassword).replace(u'\'', QLatin1String("''"));
    const QString grantee = role.isEmpty() ? QStringLiteral("USER ") + user : QStringLiteral("ROLE ") + role;
    QStringList statements{QStringLiteral("CREATE OR ALTER USER %1 PASSWORD '%2'").arg(user, quoted)};
    // The user is created in a call of its own before any grant names it.
    fb::ExecuteStatements(c, statements, true);
    statements.clear();
    if (!role.isEmpty()) {
        fb::Transaction t(c, fb::Transaction::ReadCommitted);
        fb::Query q(c, t);
        q.SetSQL(QStringLiteral("SELECT COUNT(*) FROM RDB$ROLES WHERE RDB$ROLE_NAME = :R"));
        // Unquoted role names are kept in upper case in the system table, so the lookup
        // upper-cases the name; an existing role is reused, not made again.
        q.SetParam(QStringLiteral("R"), role.toUpper());
        q.Open();
        if (q.FieldAt(0, 0).AsInteger() == 0) statements << QStringLiteral("CREATE ROLE ") + role;
    }
    for (const char* table : {"DEVICES", "COUNTERS", "DAY_TOTALS", "LINK_EVENTS", "OPENING_HOURS", "OPENING_EXCEPTIONS", "SALES"})
        statements << QStringLiteral("GRANT SELECT ON %1 TO %2").arg(QLatin1String(table), grantee);
    for (const QString& procedure : procedures)
        statements << QStringLiteral("GRANT EXECUTE ON PROCEDURE %1 TO %2").arg(procedure, grantee);
    // The role is granted to the user last, after it has received its rights.
    if (!role.isEmpty()) statements << QStringLiteral("GRANT %1 TO USER %2").arg(role, user);
    fb::ExecuteStatements(c, statements, true);
    c.Close();
    return QStringLiteral("%1 can read the reports of %2%3 and change nothing")
        .arg(user, name, role.isEmpty() ? QString() : QStringLiteral(" through role ") + role);
}

}  // namespace talvik
