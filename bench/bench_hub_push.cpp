// The pusher to the chain's hub, against a PostgreSQL server of its own on
// this machine and an embedded station database of 32 devices, each beside
// a floor measured the same way in the same run (the same rows read from the
// station database and upserted by one statement into a plain table of the
// hub, in one transaction, with no push functions, partitions or totals):
// - a steady push: one minute's changes of 32 devices (32 rows), from the
//   nudge to the hub's acknowledgement (median of 15; target <= 20 ms);
// - a first push of 8 days x 32 devices (36,864 rows) to a new site, from the
//   start of the pusher to the acknowledgement (median of 3; target <= 2 s);
// - 200 stations pushing 32 rows a minute each, at once from four client
//   threads, the minutes run back to back: the hub's processes' CPU time
//   (from /proc) per minute of pushes, as a share of one core (target < 10 %);
// - a reconnection of a station with 200,000 link events over 14 months:
//   from the pusher's start to up to date, with the hub compared day by day
//   and nothing differing (median of 3), beside a floor of the two reads a
//   day-by-day comparison cannot do without (the station's event days and
//   the hub's, by plain queries); and the growth of the process's peak
//   memory meanwhile, beside reading the whole table as rows.
// Run: bench_hub_push
#include "testsupport/DbFixture.h"
#include "testsupport/PostgresServer.h"
#include "testsupport/StationProcedures.h"
#include "hub/HubAdmin.h"
#include "platform/Postgres.h"
#include "station/hub/Pusher.h"
#include "bench/Median.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <unistd.h>

using namespace talvik;

namespace {

constexpr int kDevices = 32;
constexpr int kStations = 200;
constexpr int kMinutes = 10;

// CPU seconds of the server: the postmaster, its children now, and those it has reaped.
double serverCpuSeconds(const QString& root)
{
    QFile pidFile(root + "/data/postmaster.pid");
    if (!pidFile.open(QIODevice::ReadOnly)) return 0;
    const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
    const double tick = double(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');  // from field 3 (state) on
        if (f.size() < 15) continue;
        const qint64 pid = entry.toLongLong(), parent = f[1].toLongLong();
        if (pid != postmaster && parent != postmaster) continue;
        total += double(f[11].toLongLong() + f[12].toLongLong()) / tick;  // utime, stime
        if (pid == postmaster) total += double(f[13].toLongLong() + f[14].toLongLong()) / tick;  // cutime, cstime
    }
    return total;
}

struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    hub::PusherStatus last;
    bool waitAcked(qint64 stamp)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120),
                                [&] { return last.state == hub::PusherState::UpToDate && last.acked >= stamp; });
    }
};

void execute(fb::Connection& c, const QString& sql)
{
    fb::Transaction t(c);
    t.Params = {"write", "nowait", "rec_version", "read_committed"};
    fb::ExecuteImmediate(t, sql);
    t.Commit();
}

// The floor: rows after a stamp read from the station database, upserted into a plain table.
void floorPush(fb::Connection& station, pg::Connection& hub, qint64 after, int pieceRows)
{
    fb::Transaction t(station);
    t.Params = fb::Transaction::ReadCommitted;
    t.StartTransaction();
    fb::Query q(station, t);
    q.SetSQL("SELECT NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER FROM COUNTERS WHERE STAMP > :A ORDER BY STAMP");
    q.SetParam("A", after);
    q.Open();
    pg::Transaction h(hub);
    for (size_t at = 0; at < q.Rows().size(); at += size_t(pieceRows)) {
        std::vector<int> net, in, out;
        std::vector<QDateTime> slot;
        for (size_t i = at; i < std::min(q.Rows().size(), at + size_t(pieceRows)); ++i) {
            const auto& r = q.Rows()[i];
            net.push_back(r[0].toInt());
            slot.push_back(QDateTime(r[1].toDate(), r[2].toTime(), Qt::UTC));
            in.push_back(r[3].toInt());
            out.push_back(r[4].toInt());
        }
        hub.exec("INSERT INTO floor_counts SELECT * FROM unnest($1::int[], $2::timestamp[], $3::int[], $4::int[]) "
                 "ON CONFLICT (net_num, slot_start) DO UPDATE SET incount = EXCLUDED.incount, outcount = EXCLUDED.outcount",
                 {pg::ArrayLiteral(net), pg::ArrayLiteral(slot), pg::ArrayLiteral(in), pg::ArrayLiteral(out)});
    }
    h.commit();
}

// The resident set now and its peak since the last reset, in KiB.
std::pair<qint64, qint64> memoryKib()
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    qint64 rss = 0, peak = 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) rss = line.mid(6).trimmed().split(' ')[0].toLongLong();
        if (line.startsWith("VmHWM:")) peak = line.mid(6).trimmed().split(' ')[0].toLongLong();
    }
    return {rss, peak};
}

// The peak memory taken above what was resident before work, in MiB.
template <class Work>
double peakGrowthMib(Work work)
{
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");  // the peak starts again from here
    clear.close();
    const qint64 before = memoryKib().first;
    work();
    return double(memoryKib().second - before) / 1024;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PrivatePostgresServer server;
    {
        pg::Connection admin(server.uri(), {{"passfile", server.passfile()}});
        hub::MakeHubSchema(admin);
        admin.exec("ALTER SYSTEM SET max_connections = 300");
    }
    server.stop();  // the connections of 200 stations
    server.start();
    pg::Connection admin(server.uri(), {{"passfile", server.passfile()}});
    admin.exec("CREATE TABLE floor_counts (net_num int, slot_start timestamp, incount int, outcount int, "
               "PRIMARY KEY (net_num, slot_start))");
    QTemporaryDir dir;
    const QString passfile = dir.path() + "/pgpass";
    QFile pass(passfile);
    pass.open(QIODevice::WriteOnly);
    pass.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    auto addSite = [&](const QString& name) {
        const int site = hub::AddSite(admin, name, "Europe/Helsinki", "sitepass");
        pass.write(QString("127.0.0.1:%1:postgres:%2:sitepass\n").arg(server.port(), hub::SiteRole(admin, site)).toUtf8());
        pass.flush();
        return site;
    };

    DbFixture db(DbMode::Embedded);
    fb::Connection station;
    db.connect(station);
    // Days gone by: the hub takes no slot far past its clock, and a station keeps such slots back.
    const QDate first = QDate::currentDate().addDays(-8);
    execute(station, QStringLiteral("EXECUTE BLOCK AS DECLARE D INTEGER = 1; DECLARE DAY_ INTEGER; DECLARE S INTEGER; "
                                              "BEGIN WHILE (D <= %1) DO BEGIN INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) "
                                              "VALUES ('Прибор ' || :D, :D, 1); DAY_ = 0; WHILE (DAY_ < 8) DO BEGIN S = 0; "
                                              "WHILE (S < 144) DO BEGIN EXECUTE PROCEDURE SPC_UPDATE_COUNTERS(:D, DATE '%2' + :DAY_, "
                                              "DATEADD(:S * 10 MINUTE TO TIME '00:00'), 1 + MOD(:S, 7), MOD(:S, 3)); S = S + 1; END "
                                              "DAY_ = DAY_ + 1; END D = D + 1; END END")
                                   .arg(kDevices)
                                   .arg(first.toString("yyyy-MM-dd")));
    const qint64 rows = Scalar(station, "SELECT COUNT(*) FROM COUNTERS");
    auto horizon = [&] { return Scalar(station, "SELECT GEN_ID(GEN_PUSH_STAMP, 0) FROM RDB$DATABASE"); };

    hub::PusherSettings settings;
    settings.passFile = passfile;
    settings.databaseName = db.name();
    settings.databaseParams = {"user_name=SYSDBA", "password=" + db.password(), "lc_ctype=WIN1251"};
    Watch watch;
    hub::Pusher pusher;
    pusher.OnChange = [&](const hub::PusherStatus& s) {
        std::lock_guard lock(watch.mutex);
        watch.last = s;
        watch.changed.notify_all();
    };

    // The first push, to a new site each run.
    const qint64 all = horizon();
    const double firstOurs = median(3, [&](int r) {
        const int site = addSite(QString("Первая %1").arg(r));
        settings.uri = server.uri(hub::SiteRole(admin, site));
        settings.site = site;
        pusher.Apply(settings);
        if (!watch.waitAcked(all)) std::fprintf(stderr, "the first push did not end: %s\n", qPrintable(pusher.Status().error));
    });
    const double firstFloor = median(3, [&](int) {
        admin.exec("TRUNCATE floor_counts");
        floorPush(station, admin, 0, pusher.MaxRows);
    });

    // One minute's changes of every device, then the nudge an upload gives.
    const QDate yesterday = QDate::currentDate().addDays(-1);
    auto minute = [&](int r) {
        execute(station, QStringLiteral("EXECUTE BLOCK AS DECLARE D INTEGER = 1; BEGIN WHILE (D <= %1) DO BEGIN "
                                                  "EXECUTE PROCEDURE SPC_UPDATE_COUNTERS(:D, DATE '%2', TIME '12:00', %3, 0); "
                                                  "D = D + 1; END END")
                                       .arg(kDevices)
                                       .arg(yesterday.toString("yyyy-MM-dd"))
                                       .arg(100 + r));
    };
    std::vector<double> steadyOurs, steadyFloor;
    for (int r = 0; r < 15; ++r) {
        minute(2 * r);
        const qint64 to = horizon();
        QElapsedTimer t;
        t.start();
        pusher.Nudge();
        watch.waitAcked(to);
        steadyOurs.push_back(double(t.nsecsElapsed()) / 1e9);
        const qint64 after = horizon();
        minute(2 * r + 1);
        t.restart();
        floorPush(station, admin, after, pusher.MaxRows);
        steadyFloor.push_back(double(t.nsecsElapsed()) / 1e9);
    }
    pusher.Stop();
    std::sort(steadyOurs.begin(), steadyOurs.end());
    std::sort(steadyFloor.begin(), steadyFloor.end());

    // 200,000 link events, a push of them all to a site of their own, then reconnections.
    constexpr int kEvents = 200000;
    execute(station, QStringLiteral("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < %1) DO BEGIN "
                                    "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) VALUES "
                                    "(1 + MOD(:I, %2), DATEADD(:I * 3 MINUTE TO TIMESTAMP '%3 00:00'), 1 + MOD(:I, 2), 0, "
                                    "IIF(MOD(:I, 2) = 0, NULL, 'нет ответа')); I = I + 1; END END")
                                 .arg(kEvents)
                                 .arg(kDevices)
                                 .arg(yesterday.addDays(-430).toString("yyyy-MM-dd")));
    {
        const int site = addSite("События");
        settings.uri = server.uri(hub::SiteRole(admin, site));
        settings.site = site;
        pusher.Apply(settings);
        if (!watch.waitAcked(horizon())) std::fprintf(stderr, "the events' push did not end: %s\n", qPrintable(pusher.Status().error));
    }
    auto reconnect = [&] {
        pusher.Apply(settings);
        if (!watch.waitAcked(horizon())) std::fprintf(stderr, "the reconnection did not end: %s\n", qPrintable(pusher.Status().error));
    };
    pusher.Stop();
    reconnect();  // the engine's caches warmed as for what follows
    std::vector<double> reconnectMemory;
    const double reconnectOurs = median(3, [&](int) {
        pusher.Stop();
        reconnectMemory.push_back(peakGrowthMib(reconnect));
    });
    std::sort(reconnectMemory.begin(), reconnectMemory.end());
    const double reconnectFloor = median(3, [&](int) {
        fb::Transaction t(station);
        t.Params = fb::Transaction::ReadCommitted;
        t.StartTransaction();
        fb::Query q(station, t);
        q.SetSQL("SELECT D, COUNT(*), SUM(EVENT_ID) FROM (SELECT CAST(EVENT_TIME AS DATE) D, EVENT_ID FROM LINK_EVENTS) GROUP BY D");
        q.Open();
        admin.exec(QStringLiteral("SELECT event_time::date, count(*), sum(event_id) FROM talvik.link_events WHERE site_id = %1 "
                                  "GROUP BY 1")
                       .arg(settings.site));
    });
    double wholeTableMemory = 0;
    const double wholeTable = median(2, [&](int) {  // the first run warms the caches
        wholeTableMemory = peakGrowthMib([&] {
            fb::Transaction t(station);
            t.Params = fb::Transaction::ReadCommitted;
            t.StartTransaction();
            fb::Query q(station, t);
            q.SetSQL("SELECT EVENT_ID, NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON FROM LINK_EVENTS ORDER BY EVENT_ID");
            q.Open();
        });
    });
    pusher.Stop();

    // 200 stations: their logins connected, 32 rows a minute each.
    std::vector<int> sites;
    std::vector<QString> roles;
    for (int i = 0; i < kStations; ++i) {
        sites.push_back(addSite(QString("Магазин %1").arg(i)));
        roles.push_back(hub::SiteRole(admin, sites.back()));
    }
    constexpr int kClients = 4;
    auto load = [&](bool ours) {
        std::vector<std::thread> clients;
        const double cpuBefore = serverCpuSeconds(server.root());
        QElapsedTimer wall;
        wall.start();
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                std::vector<std::pair<int, std::unique_ptr<pg::Connection>>> mine;
                for (int i = c; i < kStations; i += kClients)
                    mine.emplace_back(sites[size_t(i)],
                                      std::make_unique<pg::Connection>(ours ? server.uri(roles[size_t(i)])
                                                                            : server.uri(),
                                                                       std::vector<pg::Option>{{"passfile", ours ? passfile : server.passfile()}}));
                std::map<int, qint64> acked;
                for (int m = 0; m < kMinutes; ++m)
                    for (auto& [site, hub] : mine) {
                        hub::OutboxBatch b;
                        b.after = acked[site];
                        b.to = b.horizon = b.after + kDevices;
                        b.readAt = QDateTime(yesterday, QTime(12, m), Qt::UTC);
                        for (int d = 1; d <= kDevices; ++d)
                            b.counts.push_back({d, yesterday, QTime(12, m / 10 * 10), m + d, m % 3});
                        if (ours) {
                            if (hub::PushBatch(*hub, site, QString(), b)) acked[site] = b.to;
                            continue;
                        }
                        std::vector<int> net, in, out;
                        std::vector<QDateTime> slot;
                        for (const auto& row : b.counts) {
                            net.push_back(site * 100 + row.net);
                            slot.push_back(QDateTime(row.date, row.time, Qt::UTC));
                            in.push_back(row.in);
                            out.push_back(row.out);
                        }
                        pg::Transaction t(*hub);
                        hub->exec("INSERT INTO floor_counts SELECT * FROM unnest($1::int[], $2::timestamp[], $3::int[], $4::int[]) "
                                  "ON CONFLICT (net_num, slot_start) DO UPDATE SET incount = EXCLUDED.incount, "
                                  "outcount = EXCLUDED.outcount",
                                  {pg::ArrayLiteral(net), pg::ArrayLiteral(slot), pg::ArrayLiteral(in), pg::ArrayLiteral(out)});
                        t.commit();
                    }
            });
        for (auto& t : clients) t.join();
        return std::make_pair(serverCpuSeconds(server.root()) - cpuBefore, double(wall.nsecsElapsed()) / 1e9);
    };
    const auto [cpuOurs, wallOurs] = load(true);
    const double cpuFloor = load(false).first;

    std::printf("first push of %lld rows: %.3f s (floor %.3f s, %.2fx)\n", static_cast<long long>(rows), firstOurs,
                firstFloor, firstOurs / firstFloor);
    std::printf("steady push of %d rows: %.1f ms (floor %.1f ms, %.2fx)\n", kDevices, steadyOurs[7] * 1000,
                steadyFloor[7] * 1000, steadyOurs[7] / steadyFloor[7]);
    std::printf("%d stations x %d minutes of %d rows: hub CPU %.2f s in %.1f s, %.2f %% of one core at one push a minute "
                "(floor %.2f s, %.2f %%)\n",
                kStations, kMinutes, kDevices, cpuOurs, wallOurs, cpuOurs / kMinutes / 60 * 100, cpuFloor,
                cpuFloor / kMinutes / 60 * 100);
    std::printf("reconnection with %d link events, nothing differing: %.3f s (floor %.3f s, %.2fx); peak memory "
                "+%.1f MiB (the whole table read as rows: %.3f s, +%.1f MiB)\n",
                kEvents, reconnectOurs, reconnectFloor, reconnectOurs / reconnectFloor, reconnectMemory[1], wholeTable,
                wholeTableMemory);
    return 0;
}
