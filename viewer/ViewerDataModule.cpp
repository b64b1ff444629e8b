#include "viewer/ViewerDataModule.h"

#include "platform/Error.h"
#include "platform/Log.h"

#include <QElapsedTimer>

namespace talvik::viewer {

void OpenSiteDatabase(fb::Connection& connection, const Site& site)
{
    connection.DatabaseName = site.Host + u':' + site.DBPath;
    connection.Params = {QStringLiteral("user_name=") + site.User, QStringLiteral("password=") + site.Pass,
                         QStringLiteral("lc_ctype=WIN1251"), QStringLiteral("connect_timeout=%1").arg(site.ConnectTimeout)};
    QElapsedTimer waited;
    waited.start();
    try {
        connection.Open();
    } catch (const Error&) {
        // The client library reports a server that never answered as one
        // that "rejected" the connection, which reads like a refused login.
        // Its time-out ends a little early at times: three quarters count.
        if (waited.elapsed() >= site.ConnectTimeout * 750LL)
            throw Error(ErrorKind::Database, QStringLiteral("нет ответа за %1 с").arg(site.ConnectTimeout));
        throw;
    }
}

TDM::TDM()
{
    const QStringList read = {QStringLiteral("read"), QStringLiteral("nowait"), QStringLiteral("rec_version"),
                              QStringLiteral("read_committed")};
    ReportTrans.Params = read;
    WorkTrans.Params = read;
}

QString TDM::OpenSite(const Site& site)
{
    DisconnectObject();
    try {
        OpenSiteDatabase(Database, site);
    } catch (const Error& e) {
        // The box tells the person what to do; the engine's text goes to the log.
        Log(LogLevel::Error, QStringLiteral("site %1: cannot connect: %2").arg(site.Description, e.text()));
        return e.shown().isEmpty() ? QStringLiteral("?") : e.shown();
    }
    return {};
}

QString TDM::ConnectError(const QString& reason)
{
    return QStringLiteral("Не удается подключится к базе данных. При подключении возникла ошибка:\r\n") + reason;
}

void TDM::DisconnectObject()
{
    if (Database.Connected()) Database.Close();
}

bool TDM::FillDevices(DeviceList& list)
{
    if (!Database.Connected()) return false;
    list.emplace();
    WorkDS.Close();
    if (WorkTrans.Active()) WorkTrans.Commit();
    WorkDS.SetSQL(QStringLiteral("SELECT * FROM DEVICES"));
    try {
        WorkTrans.StartTransaction();
        WorkDS.Open();
        list->push_back({QStringLiteral("Все счетчики"), 0});
        for (int r = 0; r < WorkDS.RecordCount(); ++r)
            list->push_back({WorkDS.FieldByName(r, QStringLiteral("NAME")).AsString().left(20),
                             int(WorkDS.FieldByName(r, QStringLiteral("NET_NUM")).AsInteger())});
    } catch (const Error&) {
        list.reset();  // a site without a readable device table shows no devices
    }
    WorkDS.Close();
    if (WorkTrans.Active()) WorkTrans.Commit();
    return true;
}

}  // namespace talvik::viewer
