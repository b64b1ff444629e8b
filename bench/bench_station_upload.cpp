// The station's minute upload (UpdateCountersInDB) of 32 devices with eight
// full days (36,864 spans), on an embedded database and on a Firebird server
// of its own on this machine, each beside a floor measured the same way in
// the same run:
// - the first upload into empty tables, beside the same 36,864 procedure
//   calls made inside the engine by one EXECUTE BLOCK;
// - an upload with nothing new, beside one round trip to the engine;
// - an upload with one new span on every device, beside the same 32 calls
//   inside the engine by one EXECUTE BLOCK.
// Each is the median of five runs; an upload with nothing new must also
// create no record versions. Run: bench_station_upload
#include "testsupport/FirebirdServer.h"
#include "database/StationDatabase.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"
#include "station/core/DataModule.h"
#include "bench/Median.h"
#include "bench/QuietHost.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace talvik;

namespace {

constexpr int kDevices = 32;

qint64 one(fb::Connection& c, const QString& sql)
{
    fb::Transaction t(c);
    t.Params = {"read", "nowait", "rec_version", "read_committed"};
    t.StartTransaction();
    fb::Query q(c, t);
    q.SetSQL(sql);
    q.Open();
    return q.RecordCount() ? q.FieldAt(0, 0).AsInteger() : 0;
}

// Records written by the station's attachment so far.
qint64 writes(fb::Connection& c)
{
    return one(c, "SELECT R.MON$RECORD_INSERTS + R.MON$RECORD_UPDATES FROM MON$ATTACHMENTS A JOIN MON$RECORD_STATS R "
                  "ON R.MON$STAT_ID = A.MON$STAT_ID WHERE A.MON$ATTACHMENT_ID = CURRENT_CONNECTION");
}

QString calls(const QDate& first, int days, int slotStep, int slotOf, int count)
{
    return QStringLiteral("EXECUTE BLOCK AS DECLARE D INTEGER = 1; DECLARE DAY_ INTEGER; DECLARE S INTEGER; BEGIN "
                          "WHILE (D <= %1) DO BEGIN DAY_ = 0; WHILE (DAY_ < %2) DO BEGIN S = %3; "
                          "WHILE (S < 144) DO BEGIN EXECUTE PROCEDURE SPC_UPDATE_COUNTERS(:D, DATE '%4' + :DAY_, "
                          "DATEADD(:S * 10 MINUTE TO TIME '00:00'), %5, 0); S = S + %6; END DAY_ = DAY_ + 1; END "
                          "D = D + 1; END END")
        .arg(kDevices)
        .arg(days)
        .arg(slotOf)
        .arg(first.toString("yyyy-MM-dd"))
        .arg(count)
        .arg(slotStep);
}

void run(const char* where, const QString& name, const QString& host, const QString& path, const QString& password)
{
    WriteRegBool(RegRoot() + "\\Common\\LocalConnect", host.isEmpty(), true);
    WriteRegString(RegRoot() + "\\Common\\HostName", host, true);
    WriteRegString(RegRoot() + "\\Common\\GDBPath", path, true);
    WriteScrambledPassword(RegRoot() + "\\Common\\DBP", password);
    CreateStationDatabase(name, password);
    bench::QuietHost quiet;
    TDM dm(quiet);
    dm.DataModuleCreate(qEnvironmentVariable("XDG_CONFIG_HOME") + "/Talvik2");
    if (!dm.DBConnect(false)) {
        std::fprintf(stderr, "%s: no connection\n", where);
        return;
    }
    fb::ExecuteImmediate(dm.WorkTrans, QStringLiteral("EXECUTE BLOCK AS DECLARE D INTEGER = 1; BEGIN WHILE (D <= %1) DO "
                                                      "BEGIN INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES "
                                                      "('Прибор ' || :D, :D, 1); D = D + 1; END END")
                                           .arg(kDevices));
    dm.WorkTrans.Commit();
    // 32 two-minute devices whose caches hold eight days with a pass in every slot.
    const QDate first = QDate::currentDate().addDays(-7);
    dm.Devices.DeviceCount = kDevices;
    for (int i = 0; i < kDevices; ++i) {
        auto d = std::make_unique<TTalvik>();
        d->NetNumber = i + 1;
        d->Active = true;
        d->DeviceType = 1;
        for (size_t p = 0; p < 8; ++p) {
            d->DayDates[p] = toTDateTime(first.addDays(qint64(p)));
            d->DayValid[p] = true;
        }
        for (TCountRecord& r : d->Slots2) r.InCount = 1;
        dm.Devices.Devices[size_t(i)] = std::move(d);
    }
    constexpr int kRuns = 5;
    // The first upload, into empty tables each time (the station's own deletion).
    const double firstOurs = median(kRuns, [&](int) {
        dm.DeleteRecords();
        dm.UpdateCountersInDB();
    });
    const double firstFloor = median(kRuns, [&](int) {
        dm.DeleteRecords();
        fb::ExecuteImmediate(dm.WorkTrans, calls(first, 8, 1, 0, 5));
        dm.WorkTrans.Commit();
    });
    dm.DeleteRecords();
    dm.UpdateCountersInDB();
    const qint64 before = writes(dm.Database);
    const double idleOurs = median(kRuns, [&](int) { dm.UpdateCountersInDB(); });
    const qint64 versions = writes(dm.Database) - before;
    const double idleFloor = median(kRuns, [&](int) { one(dm.Database, "SELECT 1 FROM RDB$DATABASE"); });
    // One more pass in one slot of the last day on every device, a new slot each run.
    const double newOurs = median(kRuns, [&](int r) {
        for (int i = 0; i < kDevices; ++i) dm.Devices.Devices[size_t(i)]->Slots2[7 * 720 + size_t(r) * 5].InCount += 1;
        dm.UpdateCountersInDB();
    });
    const double newFloor = median(kRuns, [&](int r) {
        fb::ExecuteImmediate(dm.WorkTrans, calls(first.addDays(7), 1, 144, r, 9));
        dm.WorkTrans.Commit();
    });
    std::printf("%s: first upload of 36864 records %.3f s (floor %.3f s, %.2fx)\n", where, firstOurs, firstFloor,
                firstOurs / firstFloor);
    std::printf("%s: upload with nothing new %.4f s (floor %.4f s), %lld record versions\n", where, idleOurs, idleFloor,
                static_cast<long long>(versions));
    std::printf("%s: upload with a new span on each of 32 devices %.4f s (floor %.4f s, %.2fx)\n", where, newOurs,
                newFloor, newOurs / newFloor);
}

}  // namespace

int main()
{
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFile::Permissions(0x7777));  // the server's own user writes here
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    SetProgramPaths(dir.path() + "/Talvik2");
    run("embedded", dir.path() + "/Talvik.gdb", {}, dir.path() + "/Talvik.gdb", "plumbfrog");
    PrivateFirebirdServer server;
    const QString name = server.databaseName("Bench.gdb");
    run("server  ", name, server.host(), name.mid(name.indexOf(':') + 1), server.password());
    return 0;
}
