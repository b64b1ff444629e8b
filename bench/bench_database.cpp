// Database costs, each beside the engine's own floor, on an embedded database:
// - an upload of 32 devices x 8 days x 144 spans through SPC_UPDATE_COUNTERS
//   (one transaction per device, the call prepared once) against the same
//   36,864 records written inside the engine by one EXECUTE BLOCK;
// - the year-by-day report over a year of 32 devices (about 1.7 million
//   records) for all devices and for one, against a plain grouped SELECT.
#include "database/StationDatabase.h"
#include "bench/YearOfRecords.h"
#include "platform/Firebird.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace talvik;
using namespace talvik::fb;

namespace {

constexpr int kDevices = 32;
const QStringList kWrite = {"write", "nowait", "rec_version", "read_committed"};
const QStringList kRead = {"read", "nowait", "rec_version", "read_committed"};

double seconds(QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

int rowsOf(Connection& c, const QString& sql, const QVariantMap& params)
{
    Transaction t(c);
    t.Params = kRead;
    Query q(c, t);
    q.SetSQL(sql);
    for (auto it = params.begin(); it != params.end(); ++it) q.SetParam(it.key(), it.value());
    t.StartTransaction();
    q.Open();
    t.Commit();
    return q.RecordCount();
}

}  // namespace

int main()
{
    QTemporaryDir dir;
    const QString name = dir.path() + "/bench.gdb";
    CreateStationDatabase(name, "bench");
    Connection c;
    c.DatabaseName = name;
    c.Params = {"user_name=SYSDBA", "password=bench", "lc_ctype=WIN1251"};
    c.Open();
    ExecuteScript(c, R"(SET TERM ^ ;
EXECUTE BLOCK AS DECLARE D INTEGER = 1; BEGIN
  WHILE (D <= 32) DO BEGIN INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Прибор ' || :D, :D, 1); D = D + 1; END
END^)");

    // Upload through the layer.
    Transaction work(c);
    work.Params = kWrite;
    StoredProc sp(c, work);
    sp.SetProcName("SPC_UPDATE_COUNTERS");
    sp.AutoCommit = false;
    const QDate first(2026, 12, 5);
    QElapsedTimer t;
    t.start();
    for (int device = 1; device <= kDevices; ++device) {
        work.StartTransaction();
        for (int day = 0; day < 8; ++day)
            for (int span = 0; span < 144; ++span) {
                sp.SetParam("I_NET_NUM", device);
                sp.SetParam("I_REC_DATE", first.addDays(day));
                sp.SetParam("I_REC_TIME", QTime(span / 6, span % 6 * 10));
                sp.SetParam("I_INCOUNTER", (device + day + span) % 50 + 1);
                sp.SetParam("I_OUTCOUNTER", 1);
                sp.ExecProc();
            }
        work.Commit();
    }
    const double layer = seconds(t);
    t.restart();
    ExecuteScript(c, R"(SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE D INTEGER = 1; DECLARE DAY_ INTEGER; DECLARE S INTEGER;
BEGIN
  WHILE (D <= 32) DO BEGIN
    DAY_ = 0;
    WHILE (DAY_ < 8) DO BEGIN
      S = 0;
      WHILE (S < 144) DO BEGIN
        EXECUTE PROCEDURE SPC_UPDATE_COUNTERS(:D, DATE '2026-12-05' + :DAY_,
          DATEADD(:S * 10 MINUTE TO TIME '00:00'), MOD(:D + :DAY_ + :S, 50) + 1, 1);
        S = S + 1;
      END
      DAY_ = DAY_ + 1;
    END
    D = D + 1;
  END
END^)");
    const double engine = seconds(t);
    std::printf("upload of %d records: layer %.3f s, inside the engine %.3f s (%.2fx)\n", kDevices * 8 * 144, layer,
                engine, layer / engine);

    // A year of records for 32 devices.
    t.restart();
    talvik::bench::WriteYearOfRecords(c);
    std::printf("a year of 32 devices (%d records) written in %.1f s\n", talvik::bench::kYearRecords, seconds(t));

    struct Run {
        const char* what;
        QString sql;
        QVariantMap params;
    } runs[] = {
        {"year by day, all devices", "SELECT * FROM SPC_REPORT_YEAR_DAY(:YEAR,:NET_NUM)", {{"YEAR", 2025}, {"NET_NUM", QVariant()}}},
        {"  plain grouped SELECT  ", "SELECT REC_DATE, SUM(INCOUNTER) FROM COUNTERS WHERE REC_DATE BETWEEN :F AND :L GROUP BY REC_DATE",
         {{"F", QDate(2025, 1, 1)}, {"L", QDate(2025, 12, 31)}}},
        {"year by day, one device ", "SELECT * FROM SPC_REPORT_YEAR_DAY(:YEAR,:NET_NUM)", {{"YEAR", 2025}, {"NET_NUM", 17}}},
        {"  plain grouped SELECT  ", "SELECT REC_DATE, SUM(INCOUNTER) FROM COUNTERS WHERE NET_NUM = :N AND REC_DATE BETWEEN :F AND :L GROUP BY REC_DATE",
         {{"N", 17}, {"F", QDate(2025, 1, 1)}, {"L", QDate(2025, 12, 31)}}},
    };
    for (const Run& r : runs) {
        rowsOf(c, r.sql, r.params);  // warm the page cache
        t.restart();
        const int rows = rowsOf(c, r.sql, r.params);
        std::printf("%s: %3d rows in %.3f s\n", r.what, rows, seconds(t));
    }
    return 0;
}
