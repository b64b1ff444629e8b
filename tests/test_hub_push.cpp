// The pusher against a real hub (a PostgreSQL server of the test's own, with
// the hub's schema) and a real station database: the hub ends equal to the
// station row for row, through a hub that goes away and comes back, a
// batch applied twice, a station database restored from an older copy, a
// second station on a site's login, values the hub refuses and a station
// clock that runs ahead of the hub's.
#include "testsupport/HttpGet.h"
#include "testsupport/PostgresServer.h"
#include "testsupport/StationFixture.h"
#include "testsupport/StationProcedures.h"
#include "TestLog.h"
#include "hub/HubAdmin.h"
#include "platform/Postgres.h"
#include "station/hub/Pusher.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <condition_variable>
#include <map>

#include <csignal>

using namespace talvik;
using talvik::hub::Pusher;
using talvik::hub::PusherSettings;
using talvik::hub::PusherState;
using talvik::hub::PusherStatus;

namespace {

const QStringList kWrite = {"write", "nowait", "rec_version", "read_committed"};

// What one side holds, in one comparable form.
struct Rows {
    std::map<std::tuple<int, QDate, QTime>, std::pair<qint64, qint64>> counts;
    std::map<std::pair<int, QDate>, std::pair<qint64, qint64>> dayTotals;  // days with passes
    std::map<int, std::tuple<QString, int, bool>> devices;
    std::map<qint64, std::tuple<int, QDateTime, int, int, QString>> linkEvents;
    bool operator==(const Rows&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rows& r)
{
    os << r.counts.size() << " counts, " << r.dayTotals.size() << " day totals, " << r.devices.size() << " devices, "
       << r.linkEvents.size() << " link events";
    for (const auto& [id, e] : r.linkEvents)
        os << "\n  event " << id << ": " << std::get<0>(e) << " " << std::get<1>(e).toString(Qt::ISODateWithMs).toStdString()
           << " " << std::get<2>(e) << " " << std::get<3>(e) << " " << std::get<4>(e).toStdString();
    for (const auto& [net, d] : r.devices)
        os << "\n  device " << net << ": " << std::get<0>(d).toStdString() << " " << std::get<1>(d) << " " << std::get<2>(d);
    qint64 in = 0, out = 0;
    for (const auto& [key, c] : r.counts) {
        in += c.first;
        out += c.second;
    }
    return os << "\n  counts in " << in << " out " << out;
}

// One hub for every test of the program, each test a site of its own.
PrivatePostgresServer* server = nullptr;

struct HubEnvironment : testing::Environment {
    void SetUp() override
    {
        server = new PrivatePostgresServer;
        pg::Connection admin(server->uri(), {{"passfile", server->passfile()}});
        hub::MakeHubSchema(admin);
    }
    void TearDown() override
    {
        delete server;
        server = nullptr;
    }
};
const testing::Environment* const environment = testing::AddGlobalTestEnvironment(new HubEnvironment);

pg::Connection adminConnection() { return pg::Connection(server->uri(), {{"passfile", server->passfile()}}); }

QString siteRole(int site)
{
    pg::Connection admin = adminConnection();
    return hub::SiteRole(admin, site);
}

// A new site at the hub and a passfile (mode 600) in folder with its login's password.
std::pair<int, QString> makeSite(const QString& folder)
{
    static int sites = 0;
    pg::Connection admin = adminConnection();
    const int site = hub::AddSite(admin, QString("Магазин %1").arg(++sites), "Europe/Helsinki", "sitepass");
    const QString passfile = folder + "/pgpass";
    QFile f(passfile);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QString("127.0.0.1:%1:postgres:%2:sitepass\n").arg(server->port(), hub::SiteRole(admin, site)).toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return {site, passfile};
}

QDateTime wall(const QDateTime& t) { return QDateTime(t.date(), t.time(), Qt::UTC); }

Rows stationRows(fb::Connection& station)
{
    Rows r;
    fb::Transaction t(station);
    t.Params = fb::Transaction::ReadCommitted;
    t.StartTransaction();
    fb::Query q(station, t);
    q.SetSQL("SELECT NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER FROM COUNTERS");
    q.Open();
    for (const auto& v : q.Rows())
        r.counts[{v[0].toInt(), v[1].toDate(), v[2].toTime()}] = {v[3].toLongLong(), v[4].toLongLong()};
    q.SetSQL("SELECT NET_NUM, REC_DATE, INCOUNTER, OUTCOUNTER FROM DAY_TOTALS WHERE INCOUNTER <> 0 OR OUTCOUNTER <> 0");
    q.Open();
    for (const auto& v : q.Rows()) r.dayTotals[{v[0].toInt(), v[1].toDate()}] = {v[2].toLongLong(), v[3].toLongLong()};
    q.SetSQL("SELECT NET_NUM, NAME, PORT_NUM, DEV_ACTIVE FROM DEVICES");
    q.Open();
    for (const auto& v : q.Rows()) r.devices[v[0].toInt()] = {v[1].toString(), v[2].toInt(), v[3].toInt() != 0};
    q.SetSQL("SELECT EVENT_ID, NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON FROM LINK_EVENTS");
    q.Open();
    for (const auto& v : q.Rows())
        r.linkEvents[v[0].toLongLong()] = {v[1].toInt(), wall(v[2].toDateTime()), v[3].toInt(), v[4].toInt(), v[5].toString()};
    return r;
}

Rows hubRows(int siteId)
{
    Rows r;
    pg::Connection admin = adminConnection();
    const QString site = QString::number(siteId);
    auto wallText = [](QString text) { return wall(QDateTime::fromString(text.replace(u' ', u'T'), Qt::ISODateWithMs)); };
    pg::Result c = admin.exec("SELECT net_num, slot_start, incount, outcount FROM talvik.counts WHERE site_id = $1", {site});
    for (int i = 0; i < c.rows(); ++i) {
        const QDateTime slot = wallText(c.text(i, 1));
        r.counts[{int(c.int64(i, 0)), slot.date(), slot.time()}] = {c.int64(i, 2), c.int64(i, 3)};
    }
    pg::Result d = admin.exec("SELECT net_num, day, incount, outcount FROM talvik.day_totals WHERE site_id = $1 "
                              "AND (incount <> 0 OR outcount <> 0)",
                              {site});
    for (int i = 0; i < d.rows(); ++i)
        r.dayTotals[{int(d.int64(i, 0)), QDate::fromString(d.text(i, 1), Qt::ISODate)}] = {d.int64(i, 2), d.int64(i, 3)};
    pg::Result v = admin.exec("SELECT net_num, name, port_num, active FROM talvik.devices WHERE site_id = $1", {site});
    for (int i = 0; i < v.rows(); ++i) r.devices[int(v.int64(i, 0))] = {v.text(i, 1), int(v.int64(i, 2)), v.boolean(i, 3)};
    pg::Result e = admin.exec("SELECT event_id, net_num, event_time, state, result_code, reason FROM talvik.link_events "
                              "WHERE site_id = $1",
                              {site});
    for (int i = 0; i < e.rows(); ++i)
        r.linkEvents[e.int64(i, 0)] = {int(e.int64(i, 1)), wallText(e.text(i, 2)), int(e.int64(i, 3)), int(e.int64(i, 4)),
                                       e.text(i, 5)};
    return r;
}

class HubPush : public testing::Test {
protected:
    void SetUp() override
    {
        std::tie(site_, passfile_) = makeSite(dir_.path());
        db_.connect(station);
        settings.uri = server->uri(siteRole(site_));
        settings.site = site_;
        settings.passFile = passfile_;
        settings.connectTimeout = 5;
        settings.databaseName = db_.name();
        settings.databaseParams = {"user_name=SYSDBA", "password=" + db_.password(), "lc_ctype=WIN1251"};
        pusher.FirstBackoffMs = 100;
        pusher.MaxBackoffMs = 500;
        pusher.HorizonRetryMs = 50;
        pusher.MaxRows = 50;  // several batches for what the tests write
        watch(pusher, states_);
    }

    // Every status a pusher reports lands in states.
    void watch(Pusher& p, std::vector<PusherStatus>& states)
    {
        p.OnChange = [this, &states](const PusherStatus& s) {
            std::lock_guard lock(mutex_);
            states.push_back(s);
            changed_.notify_all();
        };
    }

    // Waits (at most a minute) until the pusher reports a status that passes,
    // from now on (or from the report numbered from).
    size_t reported() { return sizeOf(states_); }
    size_t sizeOf(const std::vector<PusherStatus>& states)
    {
        std::lock_guard lock(mutex_);
        return states.size();
    }
    bool waitForStatus(const std::function<bool(const PusherStatus&)>& passes, std::optional<size_t> from = {})
    {
        return waitForStatusOf(states_, passes, from ? *from : reported());
    }
    bool waitForStatusOf(const std::vector<PusherStatus>& states, const std::function<bool(const PusherStatus&)>& passes,
                         size_t from)
    {
        std::unique_lock lock(mutex_);
        size_t seen = from;
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (; seen < states.size(); ++seen)
                if (passes(states[seen])) return true;
            return false;
        });
    }
    // Up to date with everything the station has now.
    bool caughtUp()
    {
        const qint64 horizon = scalar("SELECT GEN_ID(GEN_PUSH_STAMP, 0) FROM RDB$DATABASE");
        const size_t from = reported();
        if (pusher.Status().state == PusherState::UpToDate && pusher.Status().acked == horizon) return true;
        pusher.Nudge();
        return waitForStatus([horizon](const PusherStatus& s) { return s.state == PusherState::UpToDate && s.acked >= horizon; },
                       from);
    }

    void sql(const QString& statements) { fb::ExecuteScript(station, statements); }
    qint64 scalar(const QString& query) { return Scalar(station, query); }
    void count(int net, const QDate& day, const QTime& time, int in, int out)
    {
        UpdateCounters(station, net, day, time, in, out);
    }
    // A few days of two devices, with link history.
    void fillStation(int seed)
    {
        sql("UPDATE OR INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM, DEV_ACTIVE) VALUES ('Вход \"А\"', 1, 1, 1) MATCHING (NET_NUM);\n"
            "UPDATE OR INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM, DEV_ACTIVE) VALUES ('Выход', 2, 1, 0) MATCHING (NET_NUM);\n");
        for (int day = 0; day < 3; ++day)
            for (int slot = 0; slot < 40; ++slot)
                count(1 + slot % 2, QDate(2026, 3, 28).addDays(day), QTime(slot / 6, slot % 6 * 10), (slot * seed) % 17,
                      slot % 3);
        sql(QString("INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) "
                    "VALUES (2, '2026-03-29 02:30', 2, %1, 'нет ответа');\n")
                .arg(seed % 5));
    }

    Rows stationRows() { return ::stationRows(station); }
    Rows hubRows() { return ::hubRows(site_); }

    void setAcked(qint64 stamp)
    {
        adminConnection().exec("UPDATE talvik.sites SET acked_stamp = $1 WHERE site_id = $2",
                               {QString::number(stamp), QString::number(site_)});
    }

    QTemporaryDir dir_;
    DbFixture db_{DbMode::Embedded};
    int site_ = 0;
    QString passfile_;
    fb::Connection station;
    PusherSettings settings;
    // Declared before the pusher: its thread reports into them until it is joined.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PusherStatus> states_;
    Pusher pusher;
};

// Everything reaches the hub, and every later kind of change too: new and
// changed counts, a deletion, a renumbering, the bulk deletion, devices.
TEST_F(HubPush, HubEqualsTheStationAfterEveryKindOfChange)
{
    fillStation(3);
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(hubRows(), stationRows());
    EXPECT_EQ(pusher.Status().backlog, 0);

    count(1, QDate(2026, 3, 28), QTime(0, 0), 99, 9);
    sql("DELETE FROM COUNTERS WHERE NET_NUM = 2 AND REC_DATE = '2026-03-29' AND REC_TIME = '00:10';\n"
        "UPDATE DEVICES SET NET_NUM = 5, NAME = 'Склад' WHERE NET_NUM = 2;\n");
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(hubRows(), stationRows());

    fb::Transaction t(station);
    t.Params = kWrite;
    t.StartTransaction();
    fb::ExecuteImmediate(t, "EXECUTE BLOCK AS DECLARE X INTEGER; BEGIN "
                            "X = RDB$SET_CONTEXT('USER_TRANSACTION', 'TALVIK_ALL_RECORDS', '1'); END");
    fb::ExecuteImmediate(t, "DELETE FROM DAY_TOTALS");
    fb::ExecuteImmediate(t, "DELETE FROM COUNTERS");
    t.Commit();
    count(5, QDate(2026, 3, 31), QTime(12, 0), 4, 1);
    ASSERT_TRUE(caughtUp());
    const Rows after = hubRows();
    EXPECT_EQ(after, stationRows());
    EXPECT_EQ(after.counts.size(), 1u);
}

// The hub's retention dropped the station's month (its day totals kept);
// the station then changes a record of it and deletes another. The hub,
// which no longer knows their old counts, counts neither twice: the changes
// wait, the next push compares the days and sends the differing ones whole,
// and the hub's day totals equal the station's, the month's records staying
// dropped.
TEST_F(HubPush, ChangesToAMonthRetentionDroppedReachItsDayTotalsOnce)
{
    fillStation(7);
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    // The hub is the other tests' too: where its records begin is put back, whatever happens here.
    struct KeptFromBack {
        ~KeptFromBack() { adminConnection().exec("UPDATE talvik.hub_settings SET counts_kept_from = NULL"); }
    } keptFromBack;
    {
        pg::Connection admin = adminConnection();
        ASSERT_FALSE(talvik::hub::DropOldCounts(admin, 1).isEmpty());
    }
    count(1, QDate(2026, 3, 28), QTime(0, 0), 99, 9);
    sql("DELETE FROM COUNTERS WHERE NET_NUM = 2 AND REC_DATE = '2026-03-29' AND REC_TIME = '00:10';\n");
    ASSERT_TRUE(caughtUp());
    const size_t from = reported();
    pusher.Nudge();
    bool reconciling = false;
    ASSERT_TRUE(waitForStatus(
        [&](const PusherStatus& s) {
            reconciling = reconciling || s.state == PusherState::Reconciling;
            return reconciling && s.state == PusherState::UpToDate;
        },
        from));
    const Rows hub = hubRows();
    EXPECT_TRUE(hub.dayTotals == stationRows().dayTotals);
    EXPECT_TRUE(hub.counts.empty());
    EXPECT_EQ(adminConnection()
                  .exec("SELECT concat_ws('|', count(*) > 0, bool_or(s.reconcile_pending)) FROM talvik.site_events e "
                        "JOIN talvik.sites s USING (site_id) WHERE e.kind = 'old_change' AND e.site_id = $1",
                        {QString::number(site_)})
                  .text(0, 0),
              "t|f");
}

// The hub halted while the station goes on writing, then run again: the
// pusher fails, backs off, comes back and the hub is equal again; then
// every batch applied a second time (the hub's acknowledgement set back)
// changes nothing.
TEST_F(HubPush, HubAwayThenBackAndBatchesAppliedTwice)
{
    fillStation(5);
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    const qint64 firstAck = pusher.Status().acked;
    server->stop();
    for (int i = 0; i < 30; ++i) count(1 + i % 2, QDate(2026, 3, 30), QTime(i / 6, i % 6 * 10), i + 1, 0);
    pusher.Nudge();
    ASSERT_TRUE(waitForStatus([](const PusherStatus& s) { return s.state == PusherState::Failing && !s.error.isEmpty(); }));
    for (int i = 30; i < 60; ++i) count(1 + i % 2, QDate(2026, 3, 30), QTime(i / 6, i % 6 * 10), i + 1, 0);
    server->start();
    ASSERT_TRUE(caughtUp());
    const Rows local = stationRows();
    EXPECT_EQ(hubRows(), local);

    setAcked(firstAck);  // as if the acknowledgements since had been lost
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(hubRows(), local);
    setAcked(0);  // and everything once more
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(hubRows(), local);
}

// A station database put back from an older copy: its stamps lie behind
// what the hub acknowledged. The pusher sees it, takes the differing days
// anew and the hub equals the restored database.
TEST_F(HubPush, RestoredStationDatabaseIsReconciled)
{
    auto event = [this](const char* at, int state, const char* reason) {
        sql(QString("INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) VALUES (1, '%1', %2, 0, '%3');\n")
                .arg(at)
                .arg(state)
                .arg(reason));
    };
    // The hub's own numbers of the site's events, with what each stands for.
    auto hubEvents = [this] {
        std::map<qint64, QString> out;
        const pg::Result r = adminConnection().exec(
            "SELECT hub_event_id, concat_ws(',', event_id, net_num, event_time, state, result_code, reason) "
            "FROM talvik.link_events WHERE site_id = $1",
            {QString::number(site_)});
        for (int i = 0; i < r.rows(); ++i) out[r.int64(i, 0)] = r.text(i, 1);
        return out;
    };
    fillStation(7);
    event("2026-03-30 08:00", 1, "");
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    pusher.Stop();
    station.Close();
    const QString copy = dir_.path() + "/copy.gdb";
    ASSERT_TRUE(QFile::copy(db_.name(), copy));
    db_.connect(station);
    for (int i = 0; i < 20; ++i) count(1, QDate(2026, 3, 31), QTime(i / 6, i % 6 * 10), 50 + i, 1);
    count(2, QDate(2026, 3, 28), QTime(1, 0), 77, 7);
    event("2026-03-30 09:00", 2, "нет ответа");  // numbers the copy will give again
    event("2026-03-31 10:00", 1, "");
    pusher.Apply(std::nullopt);
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(hubRows(), stationRows());
    const std::map<qint64, QString> before = hubEvents();
    pusher.Stop();
    station.Close();
    ASSERT_TRUE(QFile::remove(db_.name()));
    ASSERT_TRUE(QFile::copy(copy, db_.name()));
    db_.connect(station);
    count(1, QDate(2026, 3, 29), QTime(3, 0), 11, 0);  // written after the restore, below the hub's stamp
    event("2026-03-30 12:00", 4, "порт занят");       // the number the lost 09:00 event had
    pusher.Apply(std::nullopt);
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    const Rows local = stationRows();
    EXPECT_EQ(hubRows(), local);
    EXPECT_EQ(local.linkEvents.size(), 3u);
    EXPECT_EQ(pusher.Status().acked, scalar("SELECT GEN_ID(GEN_PUSH_STAMP, 0) FROM RDB$DATABASE"));
    // A hub number kept stands for the same event; the new event has a number never given before.
    const std::map<qint64, QString> after = hubEvents();
    for (const auto& [id, what] : after) {
        if (before.count(id)) EXPECT_EQ(what, before.at(id)) << id;
        else EXPECT_GT(id, before.rbegin()->first) << what.toStdString();
    }
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const auto& e) { return !before.count(e.first); }), 1);
    // Pushed on, the events stay as the station has them.
    event("2026-04-01 07:00", 1, "");
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(hubRows(), stationRows());
}

// A second station database on a site's login (a copied configuration) is
// refused, says why in its status, log and a hub event, and changes nothing
// of the first's rows; once the administrator moves the site to it, the hub
// takes its rows and holds exactly what it holds, and the first is refused.
TEST_F(HubPush, ASecondStationOnASiteIsRefusedUntilTheSiteIsMoved)
{
    TestLog log;
    fillStation(3);
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    const Rows first = stationRows();

    DbFixture otherDb{DbMode::Embedded};
    fb::Connection otherStation;
    otherDb.connect(otherStation);
    fb::ExecuteScript(otherStation,
                      "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM, DEV_ACTIVE) VALUES ('Чужой', 7, 2, 1);\n"
                      "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) "
                      "VALUES (7, '2026-03-28 09:00', 1, 0, NULL);\n");
    UpdateCounters(otherStation, 7, QDate(2026, 3, 28), QTime(9, 0), 40, 2);
    UpdateCounters(otherStation, 7, QDate(2026, 3, 29), QTime(9, 0), 41, 3);
    PusherSettings copied = settings;
    copied.databaseName = otherDb.name();
    copied.databaseParams = {"user_name=SYSDBA", "password=" + otherDb.password(), "lc_ctype=WIN1251"};
    std::vector<PusherStatus> otherStates;
    Pusher other;
    other.FirstBackoffMs = 100;
    other.MaxBackoffMs = 300;
    other.MaxRows = 50;
    watch(other, otherStates);
    other.Apply(copied);
    ASSERT_TRUE(waitForStatusOf(otherStates, [](const PusherStatus& s) { return s.state == PusherState::Refused; }, 0));
    const QString why = other.Status().error;
    EXPECT_TRUE(why.contains(QString("site %1").arg(site_)) && why.contains("another station") && why.contains("--move-site"))
        << why.toStdString();
    EXPECT_EQ(hub::PusherStateName(other.Status().state), "refused");
    EXPECT_GE(other.Status().backlog, 4);  // its rows, known from its own database
    EXPECT_FALSE(log.lines("another station").isEmpty());
    EXPECT_EQ(adminConnection()
                  .exec("SELECT count(*) FROM talvik.site_events WHERE site_id = $1 AND kind = 'station_refused'",
                        {QString::number(site_)})
                  .int64(0, 0),
              1);  // once, however often it tries
    count(1, QDate(2026, 3, 30), QTime(10, 0), 5, 0);
    ASSERT_TRUE(caughtUp());  // the site's own station pushes on
    EXPECT_EQ(hubRows(), stationRows());
    EXPECT_NE(hubRows(), first);

    pg::Connection admin = adminConnection();
    EXPECT_FALSE(hub::MoveSite(admin, site_).isEmpty());
    ASSERT_TRUE(waitForStatusOf(otherStates, [](const PusherStatus& s) { return s.state == PusherState::UpToDate; },
                                sizeOf(otherStates)));
    EXPECT_EQ(hubRows(), ::stationRows(otherStation));
    pusher.Nudge();
    ASSERT_TRUE(waitForStatus([](const PusherStatus& s) { return s.state == PusherState::Refused; }));
    EXPECT_EQ(hubRows(), ::stationRows(otherStation));
    other.Stop();
    pusher.Stop();
}

// Values the hub refuses (a negative count, a slot before the administrator's
// bound): the station says the hub's reason in its status and log, keeps
// the batch and pushes it once the rows are mended.
TEST_F(HubPush, ARefusedBatchIsLoggedAndPushedOnceMended)
{
    TestLog log;
    fillStation(4);
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    {
        pg::Connection admin = adminConnection();
        hub::SetEarliestSlot(admin, QDate(2020, 1, 1));
    }
    struct Case {
        const char* bad;
        const char* mend;
        const char* reason;
    };
    const Case cases[] = {
        {"UPDATE COUNTERS SET INCOUNTER = -5 WHERE NET_NUM = 1 AND REC_DATE = '2026-03-28' AND REC_TIME = '00:00'",
         "UPDATE COUNTERS SET INCOUNTER = 5 WHERE NET_NUM = 1 AND REC_DATE = '2026-03-28' AND REC_TIME = '00:00'",
         "negative count"},
        {"INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2019-12-31', '10:00', 3, 0)",
         "DELETE FROM COUNTERS WHERE REC_DATE = '2019-12-31'", "before the earliest"},
    };
    for (const Case& c : cases) {
        sql(QString(c.bad) + ";\n");
        pusher.Nudge();
        ASSERT_TRUE(waitForStatus([](const PusherStatus& s) { return s.state == PusherState::Failing; })) << c.reason;
        EXPECT_TRUE(pusher.Status().error.contains(c.reason)) << pusher.Status().error.toStdString();
        EXPECT_TRUE(pusher.Status().error.contains(QString("site %1").arg(site_))) << pusher.Status().error.toStdString();
        EXPECT_FALSE(log.lines(c.reason).isEmpty()) << c.reason;
        EXPECT_GT(pusher.Status().backlog, 0) << c.reason;
        sql(QString(c.mend) + ";\n");
        ASSERT_TRUE(caughtUp()) << c.reason;
        EXPECT_EQ(hubRows(), stationRows()) << c.reason;
    }
    pg::Connection admin = adminConnection();
    hub::SetEarliestSlot(admin, QDate(2000, 1, 1));
}

// A station whose clock runs 3 hours ahead of the hub's: its status tells
// the difference at the first push; the hub takes no slot more than an hour
// past its own clock, and the station keeps such records until they fall
// due, then pushes them.
TEST_F(HubPush, AStationClockAheadIsToldAndItsRecordsWaitUntilDue)
{
    TestLog log;
    const qint64 ahead = 3 * 3600;
    pusher.PeriodMs = 2000;
    pusher.Now = [ahead] { return QDateTime::currentDateTime().addSecs(ahead); };
    // The hub's clock as the site's wall clock.
    auto hubNow = [] {
        return QDateTime::fromString(adminConnection()
                                         .exec("SELECT to_char(now() AT TIME ZONE 'Europe/Helsinki', "
                                               "'YYYY-MM-DD\"T\"HH24:MI:SS')")
                                         .text(0, 0),
                                     Qt::ISODate);
    };
    fillStation(6);
    const QDateTime now = hubNow();
    const QDateTime soon = now.addSecs(3600 + 20);  // falls due in about 20 s
    const QDateTime later = now.addSecs(ahead);      // the station's own present
    count(1, now.addSecs(-3600).date(), now.addSecs(-3600).time(), 9, 1);
    count(1, soon.date(), soon.time(), 8, 0);
    count(2, later.date(), later.time(), 7, 0);
    pusher.Apply(settings);
    ASSERT_TRUE(waitForStatus([](const PusherStatus& s) { return s.state == PusherState::UpToDate; }, 0));
    const PusherStatus status = pusher.Status();
    ASSERT_TRUE(status.clockSkewSeconds.has_value());
    EXPECT_LT(std::abs(*status.clockSkewSeconds - ahead), hub::kClockToleranceSeconds);
    EXPECT_TRUE(status.clockOff());
    EXPECT_FALSE(log.lines("clock is ahead of").isEmpty());
    auto aheadAtHub = [this] {
        return adminConnection()
            .exec("SELECT count(*) FROM talvik.counts WHERE site_id = $1 "
                  "AND slot_start > (now() AT TIME ZONE 'Europe/Helsinki') + interval '1 hour'",
                  {QString::number(site_)})
            .int64(0, 0);
    };
    EXPECT_EQ(aheadAtHub(), 0);
    const Rows atHub = hubRows();
    EXPECT_EQ(atHub.counts.count({2, later.date(), later.time()}), 0u);
    EXPECT_EQ(atHub.counts.count({1, soon.date(), soon.time()}), 0u);
    EXPECT_EQ(status.held, 2);
    EXPECT_EQ(atHub.counts.count({1, now.addSecs(-3600).date(), now.addSecs(-3600).time()}), 1u);
    // The record an hour and 20 s ahead reaches the hub once the hub's clock makes it due.
    ASSERT_TRUE(waitForStatus(
        [&](const PusherStatus& s) {
            return s.state == PusherState::UpToDate && s.held == 1 && hubRows().counts.count({1, soon.date(), soon.time()}) == 1;
        },
        0));
    EXPECT_EQ(aheadAtHub(), 0);
    EXPECT_EQ(stationRows().counts.count({2, later.date(), later.time()}), 1u);  // kept by the station
    // The hub's own check, should a station send it anyway.
    pg::Connection site(settings.uri, {{"passfile", passfile_}});
    pg::Transaction t(site);
    site.exec("SELECT * FROM talvik.push_state($1)", {hub::Outbox(station).Identity()});
    try {
        site.exec("SELECT talvik.push_counts($1, $2, '{1}', '{0}')",
                  {pg::ArrayLiteral(std::vector<int>{2}), pg::ArrayLiteral(std::vector<QDateTime>{wall(later)})});
        ADD_FAILURE() << "a slot 3 h ahead was taken";
    } catch (const pg::DatabaseError& e) {
        EXPECT_TRUE(e.text().contains(QString("site %1").arg(site_)) && e.text().contains("ahead")) << e.text().toStdString();
    }
}

// The hub backed up with pg_dump and put back with pg_restore after the
// station changed more: the station finds the hub's acknowledgement behind
// and sends again what came after it, deletions included.
TEST_F(HubPush, AHubRestoredFromADumpCatchesUpByItself)
{
    fillStation(4);
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    const QString dump = dir_.path() + "/hub.dump";
    const QString superuser = server->uri() + "?passfile=" + server->passfile();
    const QString bin = "/usr/lib/postgresql/15/bin/";
    ASSERT_EQ(RunProgram(bin + "pg_dump", {"--format=custom", "--file", dump, "--dbname", superuser}).status, 0);
    for (int i = 0; i < 12; ++i) count(1 + i % 2, QDate(2026, 3, 31), QTime(i / 6, i % 6 * 10), 20 + i, 1);
    count(1, QDate(2026, 3, 28), QTime(0, 0), 99, 9);
    sql("DELETE FROM COUNTERS WHERE NET_NUM = 2 AND REC_DATE = '2026-03-29';\n"
        "UPDATE DEVICES SET NAME = 'Выход 2' WHERE NET_NUM = 2;\n");
    ASSERT_TRUE(caughtUp());
    const Rows local = stationRows();
    EXPECT_EQ(hubRows(), local);
    pusher.Apply(std::nullopt);
    // The hub's database made anew from the dump, as the README does it.
    const QString other = server->uri(PrivatePostgresServer::superuser(), "template1") + "?passfile=" + server->passfile();
    pg::Connection(other).exec("DROP DATABASE postgres WITH (FORCE)");
    ASSERT_EQ(RunProgram(bin + "pg_restore", {"--create", "--exit-on-error", "--dbname", other, dump}).status, 0);
    EXPECT_NE(hubRows(), local);
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(hubRows(), local);
}

// A hub that serves TLS with a certificate of the chain's own CA: the
// station checks it (sslmode=verify-full with the CA as sslrootcert) and
// pushes over TLS; against another CA it is refused and pushes nothing.
TEST_F(HubPush, PushesOverVerifiedTlsAndRefusesACertificateOfAnotherCa)
{
    server->enableTls();
    fillStation(3);
    const QString uri = server->uri(siteRole(site_)) + "?sslmode=verify-full&sslrootcert=";
    settings.uri = uri + server->otherCaCertificate();
    pusher.Apply(settings);
    ASSERT_TRUE(waitForStatus([](const PusherStatus& s) {
        return s.state == PusherState::Failing && s.error.contains("certificate verify failed");
    }, 0));
    EXPECT_TRUE(hubRows().counts.empty());
    pusher.Apply(std::nullopt);
    settings.uri = uri + server->caCertificate();
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(hubRows(), stationRows());
    EXPECT_EQ(adminConnection()
                  .exec("SELECT count(*) FILTER (WHERE s.ssl) || '/' || count(*) FROM pg_stat_ssl s "
                        "JOIN pg_stat_activity a USING (pid) WHERE a.usename = $1",
                        {siteRole(site_)})
                  .text(0, 0),
              "1/1");
}

// A transaction that writes to the station database and stays open holds
// the push (its stamps may lie below what is committed): nothing passes it,
// the wait is named once it lasts, and everything goes once it commits.
TEST_F(HubPush, AnOpenWriterHoldsThePushUntilItCommits)
{
    fillStation(2);
    pusher.PeriodMs = 300;
    pusher.Apply(settings);
    ASSERT_TRUE(caughtUp());
    fb::Connection other;
    db_.connect(other);
    fb::Transaction writing(other);
    writing.Params = kWrite;
    writing.StartTransaction();
    fb::ExecuteImmediate(writing, "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) "
                                  "VALUES (1, '2026-04-02', '10:00', 5, 0)");
    count(2, QDate(2026, 4, 3), QTime(11, 0), 6, 0);  // committed, with a stamp above the open one's
    pusher.Nudge();
    ASSERT_TRUE(waitForStatus([](const PusherStatus& s) { return s.error.contains("waits for a transaction"); }));
    EXPECT_EQ(hubRows().counts.count({2, QDate(2026, 4, 3), QTime(11, 0)}), 0u);
    writing.Commit();
    ASSERT_TRUE(caughtUp()) << hub::PusherStateName(pusher.Status().state).toStdString() << ": "
                            << pusher.Status().error.toStdString();
    EXPECT_EQ(hubRows(), stationRows());
    EXPECT_TRUE(pusher.Status().error.isEmpty());
}

// Settings that would leak a secret or cannot work are refused with a reason
// that says which; a login of another site is never pushed as this one.
TEST_F(HubPush, UnsafeOrWrongSettingsAreRefused)
{
    const QString open = dir_.path() + "/open-pgpass";
    QFile::copy(passfile_, open);
    QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    QDir().mkpath(dir_.path() + "/folder");
    struct Case {
        QString uri;
        int site;
        QString passFile;
        const char* reason;
    };
    const Case cases[] = {
        {"postgresql://talvik_site_1:secret@127.0.0.1:5432/postgres", 1, passfile_, "holds a password"},
        {"host=127.0.0.1 user=talvik_site_1 password=secret", 1, passfile_, "holds a password"},
        {settings.uri, 1, open, "may be read by others"},
        {settings.uri, 1, dir_.path() + "/folder", "not a regular file"},
        {settings.uri, 1, dir_.path() + "/none", "cannot be read"},
        {settings.uri, 0, passfile_, "HubSite"},
        {settings.uri, 1, QString(), "HubPassFile"},
    };
    for (const Case& c : cases) {
        PusherSettings s = settings;
        s.uri = c.uri;
        s.site = c.site;
        s.passFile = c.passFile;
        const QString why = hub::CheckPusherSettings(s);
        EXPECT_TRUE(why.contains(c.reason)) << c.reason << ": " << why.toStdString();
        EXPECT_FALSE(why.contains("secret")) << why.toStdString();
    }
    EXPECT_EQ(hub::CheckPusherSettings(settings), QString());

    PusherSettings other = settings;
    other.site = site_ + 1000;
    pusher.Apply(other);
    ASSERT_TRUE(waitForStatus([](const PusherStatus& s) { return s.state == PusherState::Failing; }));
    EXPECT_TRUE(pusher.Status().error.contains(QString("not to site %1").arg(site_ + 1000))) << pusher.Status().error.toStdString();
    EXPECT_TRUE(hubRows().devices.empty());
}

// The real station, headless, with simulated devices: it pushes as it
// uploads; the hub halted meanwhile leaves polling and the uploads going
// (health and metrics tell the hub is away); run again, it catches up, and
// once the station has closed the hub equals its database row for row.
TEST(HubStation, PushesWhilePollingThroughAHubOutage)
{
    StationFixture s;
    QTemporaryDir runtime;
    const auto [site, passfile] = makeSite(runtime.path());
    QProcess station;
    station.setProcessEnvironment(s.programStation(TALVIK2_PROGRAM, 3, [](int) { return devsim::Kind::TwoMinute; }, runtime.path()));
    station.setProcessChannelMode(QProcess::MergedChannels);
    QTcpServer probe;  // a port free at this moment
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    WriteRegInteger(CommonPath("HttpPort"), port, true);
    WriteRegString(CommonPath("HubUri"), server->uri(siteRole(site)), true);
    WriteRegInteger(CommonPath("HubSite"), site, true);
    WriteRegString(CommonPath("HubPassFile"), passfile, true);
    auto health = [&] {
        const QByteArray answer = HttpGet(port, "/api/v1/health");
        return QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
    };
    auto hubState = [&] { return health()["hub"].toObject(); };
    QByteArray output;
    auto log = [&] {
        station.waitForReadyRead(10);
        return QString::fromUtf8(output += station.readAll());
    };
    station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(station.waitForStarted());
    // Up to date with the preparation's upload: the hub's last push came after it.
    auto caughtUp = [&] {
        const QJsonObject h = health();
        const QJsonObject hub = h["hub"].toObject();
        return hub["state"] == "up_to_date" && hub["backlog_rows"].toInt(-1) == 0 && !h["last_upload"].isNull() &&
               QDateTime::fromString(hub["last_push"].toString(), Qt::ISODate) >=
                   QDateTime::fromString(h["last_upload"].toString(), Qt::ISODate);
    };
    ASSERT_TRUE(waitFor([&] { return caughtUp() && !hubRows(site).counts.empty(); }, 60000))
        << log().toStdString() << QJsonDocument(health()).toJson().toStdString();
    // The station's clock beside the hub's, both right here.
    EXPECT_LT(std::abs(hubState()["clock_skew_seconds"].toInt(9999)), hub::kClockToleranceSeconds);
    EXPECT_FALSE(hubState()["clock_off"].toBool(true));
    EXPECT_EQ(hubState()["held_rows"].toInt(-1), 0);

    server->stop();
    // Device 1's passes of today in the station database, as its API reads them.
    auto inToday = [&] {
        const QDate today = QDate::currentDate();
        const QByteArray answer = HttpGet(port, QString("/api/v1/counts?from=%1&to=%2&step=day&device=1")
                                                    .arg(today.toString(Qt::ISODate), today.addDays(1).toString(Qt::ISODate))
                                                    .toUtf8());
        const QJsonObject rows = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
        return rows["rows"][0]["in"].toInt();
    };
    const int before = inToday();
    s.line().withDevice(1, [](devsim::SimDevice& d) { d.addPasses(QDateTime::currentDateTime(), 7, 0); });
    ASSERT_EQ(::kill(pid_t(station.processId()), SIGHUP), 0);  // a new preparation, with its upload
    ASSERT_TRUE(waitFor([&] { return hubState()["state"] == "failing"; }, 30000)) << log().toStdString();
    ASSERT_TRUE(waitFor([&] { return inToday() >= before + 7; }, 60000)) << log().toStdString();
    EXPECT_TRUE(health()["last_upload_ok"].toBool());
    EXPECT_TRUE(waitFor([&] { return health()["polling"].toBool(); }, 30000));
    const QByteArray metrics = HttpGet(port, "/metrics");
    EXPECT_TRUE(metrics.contains("talvik_hub_up 0")) << metrics.toStdString();
    EXPECT_TRUE(metrics.contains("talvik_hub_last_push_timestamp_seconds ")) << metrics.toStdString();
    EXPECT_FALSE(hubState()["error"].toString().isEmpty());
    // What waits is counted in the station database while the hub is away.
    EXPECT_TRUE(waitFor([&] { return hubState()["backlog_rows"].toInt(0) > 0; }, 30000))
        << QJsonDocument(health()).toJson().toStdString();
    EXPECT_FALSE(hubState()["oldest_unpushed"].isNull());

    server->start();
    ASSERT_TRUE(waitFor(caughtUp, 90000)) << log().toStdString();
    EXPECT_TRUE(HttpGet(port, "/metrics").contains("talvik_hub_up 1"));
    ASSERT_EQ(::kill(pid_t(station.processId()), SIGTERM), 0);
    ASSERT_TRUE(station.waitForFinished(20000));
    EXPECT_EQ(station.exitCode(), 0) << log().toStdString();
    EXPECT_TRUE(log().contains("hub: pushing again")) << log().toStdString();

    fb::Connection c;
    s.db.connect(c);
    const Rows local = stationRows(c);
    EXPECT_EQ(hubRows(site), local);
    EXPECT_EQ(local.devices.size(), 3u);
    EXPECT_FALSE(local.linkEvents.empty());
}

}  // namespace
