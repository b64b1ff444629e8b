// The year, month and week kinds over a year of 32 devices (about 1.7 million
// records), for all devices and for one, each beside its floor measured the
// same way in the same run: the year's day totals read once by a plain
// grouped SELECT. The best of five runs after one that warms the cache.
// On the embedded engine; with --server also on a Firebird server of its own.
#include "database/StationDatabase.h"
#include "bench/YearOfRecords.h"
#include "platform/Firebird.h"
#include "testsupport/FirebirdServer.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace talvik;
using namespace talvik::fb;

namespace {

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


void reports(const char* where, Connection& c)
{
    QElapsedTimer t;
    t.start();
    talvik::bench::WriteYearOfRecords(c);
    std::printf("%s: a year of 32 devices (%d records) written in %.1f s\n", where, talvik::bench::kYearRecords,
                seconds(t));
    // The floor of every kind: the year's day totals read once, grouped by day.
    const QString floorSql = "SELECT REC_DATE, SUM(INCOUNTER) FROM DAY_TOTALS WHERE REC_DATE BETWEEN :F AND :L "
                             "GROUP BY REC_DATE";
    const QVariantMap year = {{"F", QDate(2025, 1, 1)}, {"L", QDate(2025, 12, 31)}};
    struct Run {
        const char* what;
        QString sql;
    } runs[] = {
        {"year by day  ", "SELECT * FROM SPC_REPORT_YEAR_DAY(:YEAR,:NET_NUM)"},
        {"year by month", "SELECT * FROM SPC_REPORT_YEAR_MONTH(:YEAR,:NET_NUM)"},
        {"year by week ", "SELECT * FROM SPC_REPORT_YEAR_WEEK(:YEAR,:NET_NUM)"},
    };
    auto best = [&](const QString& sql, const QVariantMap& params) {
        rowsOf(c, sql, params);  // warm the page cache
        double fastest = 1e9;
        for (int r = 0; r < 5; ++r) {
            t.restart();
            rowsOf(c, sql, params);
            fastest = std::min(fastest, seconds(t));
        }
        return fastest;
    };
    for (const QVariant& device : {QVariant(), QVariant(17)}) {
        QVariantMap floorParams = year;
        QString floor = floorSql;
        if (!device.isNull()) {
            floor.replace("WHERE", "WHERE NET_NUM = :N AND");
            floorParams["N"] = device;
        }
        const double floorTime = best(floor, floorParams);
        for (const Run& r : runs) {
            const double ours = best(r.sql, {{"YEAR", 2025}, {"NET_NUM", device}});
            std::printf("%s: %s, %s: %.4f s (floor %.4f s, %.1fx)\n", where, r.what,
                        device.isNull() ? "all devices" : "one device ", ours, floorTime, ours / floorTime);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFile::Permissions(0x7777));  // a server's own user writes here
    {
        Connection c;
        talvik::bench::OpenNewStationDatabase(c, dir.path() + "/bench.gdb", "bench");
        reports("embedded", c);
    }
    if (argc > 1 && QString(argv[1]) == "--server") {
        PrivateFirebirdServer server;
        Connection c;
        talvik::bench::OpenNewStationDatabase(c, server.databaseName("bench.gdb"), server.password());
        reports("server  ", c);
    }
    return 0;
}
