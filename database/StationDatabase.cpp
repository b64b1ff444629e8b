#include "database/StationDatabase.h"

#include "platform/Firebird.h"

#include <QDir>
#include <QFileInfo>

namespace talvik {

namespace {
// "host:path" names a server; a plain path (with no colon before its first slash) a local file.
bool isLocal(const QString& name)
{
    const qsizetype colon = name.indexOf(u':');
    const qsizetype slash = name.indexOf(u'/');
    return colon < 0 || (slash >= 0 && slash < colon);
}
}  // namespace

void CreateStationDatabase(const QString& name, const QString& password)
{
    if (isLocal(name)) {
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
