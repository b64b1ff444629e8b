#include "database/StationDatabase.h"

#include "platform/Firebird.h"

#include <QDir>
#include <QFileInfo>

#include <QRegularExpression>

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

void CreateStationDatabase(const QString& name, const QString& password)
{
    if (IsLocalDatabaseName(name)) {
        if (QFileInfo::exists(name))
            throw Error(ErrorKind::File, QStringLiteral("%1 exists already; it is left as it is.").arg(name));
        QDir().mkpath(QFileInfo(name).absolutePath());
    }
    fb::Connection::CreateDatabase(name, QStringLiteral("SYSDBA"), password);
    fb::Connection connection;
    connection.DatabaseName = name;
    connection.Params = {QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=") + password,
                         QStringLiteral("lc_ctype=WIN1251")};
    connection.Open();
    try {
        fb::ExecuteScript(connection, QString::fromUtf8(kStationSchemaSql));
    } catch (const Error&) {
        connection.DropDatabase();  // no half-made database is left behind
        throw;
    }
    connection.Close();
}

}  // namespace talvik
