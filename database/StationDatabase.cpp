#include "database/StationDatabase.h"

#include "platform/Firebird.h"

#include <QDir>
#include <QFileInfo>

#include <QRegularExpression>

#include <optional>

namespace talvik {

bool IsLocalDatabaseName(const QString& name)
{
    if (name.contains(QLatin1String("://"))) return false;  // inet://host[:port]/path and its kin
    if (name.startsWith(u'/') || name.startsWith(u'.')) return true;
    const qsizetype colon = name.indexOf(u':');
    if (colon < 0) return true;
    if (colon == 1 && name.at(0).isLetter()) return true;  // C:\path, a Windows drive
    // host:path or host/port:path (the path may begin with a drive letter).
    static const QRegularExpression server(QStringLiteral("^[A-Za-z0-9._\\-]+(/[A-Za-z0-9_\\-]+)?$"));
    return !server.match(name.left(colon)).hasMatch();
}

namespace {

// The folders made for a new local database, taken away again (if still
// empty) when the database could not be made after all.
class MadeFolders {
public:
    explicit MadeFolders(const QString& file)
    {
        for (QString dir = QFileInfo(file).absolutePath(); !QFileInfo::exists(dir);
             dir = QFileInfo(dir).absolutePath())
            made_.prepend(dir);
        if (!made_.isEmpty() && !QDir().mkpath(made_.back()))
            throw Error(ErrorKind::File, QStringLiteral("cannot make the folder %1").arg(made_.back()));
    }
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
    if (local && QFileInfo::exists(name))
        throw Error(ErrorKind::File, QStringLiteral("%1 exists already; it is left as it is.").arg(name));
    const std::optional<MadeFolders> folders = local ? std::optional<MadeFolders>(MadeFolders(name)) : std::nullopt;
    const QStringList params = {QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=") + password,
                                QStringLiteral("lc_ctype=WIN1251")};
    fb::Connection made;
    made.DatabaseName = name;
    made.Params = params;
    made.Params << QStringLiteral("set_page_buffers=%1").arg(kStationCachePages);
    try {
        made.Create();
    } catch (const Error&) {
        if (folders) folders->undo();
        throw;
    }
    // The new database stays attached until it has its schema and a second,
    // ordinary connection to it has worked: whatever fails before that, the
    // database is dropped through this attachment and nothing is left behind.
    try {
        fb::ExecuteScript(made, QString::fromUtf8(kStationSchemaSql));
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
    made.Close();
}

QString UpgradeStationDatabase(const QString& name, const QString& password)
{
    fb::Connection c;
    c.DatabaseName = name;
    c.Params = {QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=") + password,
                QStringLiteral("lc_ctype=WIN1251"), QStringLiteral("set_page_buffers=%1").arg(kStationCachePages)};
    c.Open();
    auto count = [&c](const QString& sql) {
        fb::Transaction t(c);
        t.Params = {QStringLiteral("read"), QStringLiteral("nowait"), QStringLiteral("read_committed"),
                    QStringLiteral("rec_version")};
        t.StartTransaction();
        fb::Query q(c, t);
        q.SetSQL(sql);
        q.Open();
        return q.RecordCount() > 0 ? int(q.FieldAt(0, 0).AsInteger()) : 0;
    };
    const bool referenced =
        count(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS "
                             "WHERE RDB$CONSTRAINT_NAME = 'FK_COUNTERS_DEVICE'")) > 0;
    const int homeless = referenced ? 0
                                    : count(QStringLiteral("SELECT COUNT(DISTINCT NET_NUM) FROM COUNTERS C WHERE NOT EXISTS "
                                                           "(SELECT 1 FROM DEVICES D WHERE D.NET_NUM = C.NET_NUM)"));
    QStringList statements;
    if (!referenced) {
        statements << QStringLiteral(
            "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM, DEV_ACTIVE) "
            "SELECT DISTINCT 'Прибор ' || C.NET_NUM, C.NET_NUM, 1, 0 FROM COUNTERS C "
            "WHERE NOT EXISTS (SELECT 1 FROM DEVICES D WHERE D.NET_NUM = C.NET_NUM)");
        statements << QStringLiteral(
            "ALTER TABLE COUNTERS ADD CONSTRAINT FK_COUNTERS_DEVICE FOREIGN KEY (NET_NUM) "
            "REFERENCES DEVICES (NET_NUM) ON UPDATE CASCADE");
    }
    static const QRegularExpression procedure(QStringLiteral("^CREATE\\s+PROCEDURE\\s"),
                                              QRegularExpression::CaseInsensitiveOption);
    for (const QString& sql : fb::SplitScript(QString::fromUtf8(kStationSchemaSql)))
        if (const QRegularExpressionMatch m = procedure.match(sql); m.hasMatch())
            statements << QStringLiteral("CREATE OR ALTER PROCEDURE ") + sql.mid(m.capturedEnd());
    fb::ExecuteStatements(c, statements, true);
    c.Close();
    if (referenced) return QStringLiteral("%1 had the current tables; its procedures were renewed").arg(name);
    return QStringLiteral("%1 upgraded: records now belong to their devices (%2 inactive devices made for records "
                          "without one), procedures renewed")
        .arg(name)
        .arg(homeless);
}

}  // namespace talvik
