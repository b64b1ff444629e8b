// The chain reports of the hub over 500 sites of 16 devices with 31 days of
// 10-minute records (about 35.7 million rows, made on the server itself),
// each beside its floor measured the same way in the same run: a plain
// count and sum over the rows the report stands for. Every time is the best
// of five runs after one that warms the cache, with every row fetched by the
// client. Then the year kinds again over a full year of the sites' daily
// sums. Starts a PostgreSQL server of its own; takes a few minutes.
#include "hub/HubAdmin.h"
#include "testsupport/PostgresServer.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace talvik;

namespace {

constexpr int kSites = 500;
constexpr int kDevices = 16;

double seconds(QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

pg::Connection connect(const PrivatePostgresServer& server)
{
    return pg::Connection(server.uri(), {{"passfile", server.passfile()}, {"application_name", "bench_hub_queries"}});
}

// The sites' records of January 2026, written by two sessions at once, each
// for half of the sites; then the day totals and 10-minute sums the push
// functions would have kept, made from them.
void fill(const PrivatePostgresServer& server)
{
    pg::Connection c = connect(server);
    c.exec(QStringLiteral(
        "INSERT INTO talvik.sites (name, time_zone) SELECT 'Магазин ' || i, "
        "CASE WHEN i % 5 = 0 THEN 'Asia/Yekaterinburg' ELSE 'Europe/Moscow' END FROM generate_series(1, $1::int) i"),
           {QString::number(kSites)});
    c.exec(QStringLiteral("INSERT INTO talvik.devices SELECT s, n, 'Вход ' || n, 1, true "
                          "FROM generate_series(1, $1::int) s, generate_series(1, $2::int) n"),
           {QString::number(kSites), QString::number(kDevices)});
    c.exec(QStringLiteral("SELECT talvik.make_count_partitions(ARRAY['2026-01-01'::timestamp])"));
    auto half = [&server](int first, int last) {
        pg::Connection w = connect(server);
        w.exec(QStringLiteral(
                   "INSERT INTO talvik.counts (site_id, net_num, slot_start, slot_utc, incount, outcount) "
                   "SELECT s.site_id, n, t, t AT TIME ZONE s.time_zone, "
                   "  (s.site_id * 31 + n * 7 + (extract(epoch FROM t) / 600)::int) % 23, "
                   "  (s.site_id * 17 + n * 5 + (extract(epoch FROM t) / 600)::int) % 19 "
                   "FROM talvik.sites s, generate_series(1, $3::int) n, "
                   "  generate_series('2026-01-01'::timestamp, '2026-01-31 23:50', '10 minutes') t "
                   "WHERE s.site_id BETWEEN $1::int AND $2::int ORDER BY 1, 2, 3"),
               {QString::number(first), QString::number(last), QString::number(kDevices)});
    };
    std::thread a(half, 1, kSites / 2);
    std::thread b(half, kSites / 2 + 1, kSites);
    a.join();
    b.join();
    c.exec(QStringLiteral("INSERT INTO talvik.day_totals SELECT site_id, net_num, slot_start::date, sum(incount), "
                          "sum(outcount) FROM talvik.counts GROUP BY 1, 2, 3"));
    c.exec(QStringLiteral("INSERT INTO talvik.site_slots SELECT slot_start, site_id, sum(incount), sum(outcount) "
                          "FROM talvik.counts GROUP BY 1, 2"));
    c.exec(QStringLiteral("INSERT INTO talvik.site_days SELECT day, site_id, sum(incount), sum(outcount) "
                          "FROM talvik.day_totals GROUP BY 1, 2"));
    c.exec(QStringLiteral("VACUUM ANALYZE"));
}

// Runs the statement and fetches every row; the row count.
int run(pg::Connection& c, const QString& sql, const pg::Params& params)
{
    return c.exec(sql, params).rows();
}

double best(pg::Connection& c, const QString& sql, const pg::Params& params, int* rows = nullptr)
{
    const int n = run(c, sql, params);
    if (rows) *rows = n;
    QElapsedTimer t;
    double fastest = 1e9;
    for (int r = 0; r < 5; ++r) {
        t.restart();
        run(c, sql, params);
        fastest = std::min(fastest, seconds(t));
    }
    return fastest;
}

}  // namespace

int main()
{
    PrivatePostgresServer server;
    {
        pg::Connection c = connect(server);
        // A hub's server has memory for its working set.
        c.exec(QStringLiteral("ALTER SYSTEM SET shared_buffers = '4GB'"));
        c.exec(QStringLiteral("ALTER SYSTEM SET work_mem = '64MB'"));
        c.exec(QStringLiteral("ALTER SYSTEM SET maintenance_work_mem = '1GB'"));
        c.exec(QStringLiteral("ALTER SYSTEM SET max_wal_size = '8GB'"));
    }
    server.stop();
    server.start();
    pg::Connection c = connect(server);
    hub::MakeHubSchema(c);

    QElapsedTimer t;
    t.start();
    fill(server);
    const qint64 records = c.exec(QStringLiteral("SELECT count(*) FROM talvik.counts")).int64(0, 0);
    std::printf("%d sites x %d devices x 31 days: %lld records made on the server in %.0f s\n", kSites, kDevices,
                static_cast<long long>(records), seconds(t));

    const QString report = QStringLiteral("SELECT * FROM talvik.chain_report($1::int, $2::int, $3::int, $4::date, $5::time, $6::time)");
    const QString yearFloor = QStringLiteral(
        "SELECT count(*), sum(incount) FROM talvik.day_totals WHERE day BETWEEN '2026-01-01' AND '2026-12-31'");
    // What the client pays for the rows themselves: as many rows of the same columns, made from nothing.
    const QString rowsFloor = QStringLiteral(
        "SELECT i % 500 + 1, '2026-01-01'::date + i % 365, NULL::time, i::bigint FROM generate_series(1, $1::int) i");
    const QString dayFloorCounts = QStringLiteral(
        "SELECT count(*), sum(incount) FROM talvik.counts WHERE slot_start >= '2026-01-15' AND slot_start < '2026-01-16'");
    const QString dayFloorSlots = QStringLiteral(
        "SELECT count(*), sum(incount) FROM talvik.site_slots WHERE slot_start >= '2026-01-15' AND slot_start < '2026-01-16'");

    struct Case {
        const char* what;
        pg::Params params;
        double target;
        QString floor;
        const char* floorWhat;
    };
    const Case cases[] = {
        {"year by day     ", {"2", "2026", {}, {}, {}, {}}, 0.100, yearFloor, "the year's day totals"},
        {"year by month   ", {"0", "2026", {}, {}, {}, {}}, 0.100, yearFloor, "the year's day totals"},
        {"day by 10 min   ", {"7", {}, {}, "2026-01-15", "00:00", "23:50"}, 0.300, dayFloorCounts,
         "the day's records"},
    };
    for (const Case& k : cases) {
        int rows = 0;
        const double ours = best(c, report, k.params, &rows);
        const double floor = best(c, k.floor, {});
        const double rowsTime = best(c, rowsFloor, {QString::number(rows)});
        std::printf("%s %7d rows: %.4f s (target %.3f s: %s); floor, %s: %.4f s (%.1fx); "
                    "floor, as many rows made from nothing: %.4f s (%.1fx)\n",
                    k.what, rows, ours, k.target, ours <= k.target ? "met" : "MISSED", k.floorWhat, floor, ours / floor,
                    rowsTime, ours / rowsTime);
    }
    std::printf("floor of the day kinds over the sites' 10-minute sums: %.4f s\n", best(c, dayFloorSlots, {}));

    // A chain a year on: every site's daily sums for the whole year (what the
    // year kinds read), the other eleven months made like January's.
    c.exec(QStringLiteral("INSERT INTO talvik.site_days SELECT d::date, s.site_id, (s.site_id * 31 + "
                          "extract(doy FROM d)::int) % 23 * 2304, 1 FROM talvik.sites s, "
                          "generate_series('2026-02-01'::timestamp, '2026-12-31', '1 day') d"));
    c.exec(QStringLiteral("VACUUM ANALYZE talvik.site_days"));
    const QString fullYearFloor = QStringLiteral(
        "SELECT count(*), sum(incount) FROM talvik.site_days WHERE day BETWEEN '2026-01-01' AND '2026-12-31'");
    for (const Case& k : {cases[0], cases[1]}) {
        int rows = 0;
        const double ours = best(c, report, k.params, &rows);
        const double floor = best(c, fullYearFloor, {});
        const double rowsTime = best(c, rowsFloor, {QString::number(rows)});
        std::printf("%s %7d rows, a full year of daily sums: %.4f s (target %.3f s: %s); floor, the year's daily "
                    "sums: %.4f s (%.1fx); floor, as many rows made from nothing: %.4f s (%.1fx)\n",
                    k.what, rows, ours, k.target, ours <= k.target ? "met" : "MISSED", floor, ours / floor, rowsTime,
                    ours / rowsTime);
    }
    return 0;
}
