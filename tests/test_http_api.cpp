// The station's HTTP API as another program sees it: the real headless
// station with the simulator and an embedded database, asked by a real HTTP
// client (Python's urllib, tests/http_client.py). The embedded engine lets
// one process have the database, so the test reads it once the station has
// stopped.
#include "testsupport/HttpGet.h"
#include "testsupport/StationFixture.h"
#include "TestLog.h"
#include "settings/QuickReg.h"
#include "station/api/StationApi.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUrlQuery>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <iostream>

using devsim::Kind;
using devsim::SimDevice;

namespace {

const QString kToken = QStringLiteral("s3cret-token-42");

struct Answer {
    int status = 0;
    QString body;
    QJsonObject json() const { return QJsonDocument::fromJson(body.toUtf8()).object(); }
};

struct ApiStation : StationFixture {
    explicit ApiStation(Kind kind = Kind::TwoMinute)
    {
        station.setProcessEnvironment(programStation(TALVIK2_PROGRAM, 3, [kind](int) { return kind; }, runtime.path()));
        station.setProcessChannelMode(QProcess::MergedChannels);
        QTcpServer probe;  // a port free at this moment
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        talvik::WriteRegInteger(talvik::CommonPath("RefreshInterval"), 1, true);
        talvik::WriteRegInteger(talvik::CommonPath("HttpPort"), port, true);
        talvik::WriteRegString(
            talvik::CommonPath("HttpToken"),
            "sha256:" + QCryptographicHash::hash(kToken.toUtf8(), QCryptographicHash::Sha256).toHex(), true);
    }
    ~ApiStation()
    {
        if (station.state() != QProcess::NotRunning) {
            station.kill();
            station.waitForFinished();
        }
    }

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }
    Answer get(const QString& path, const QString& token = kToken)
    {
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start("python3", {HTTP_CLIENT, "get", url(path), token});
        client.waitForFinished(20000);
        const QString out = QString::fromUtf8(client.readAll());
        return {out.section(u'\n', 0, 0).toInt(), out.section(u'\n', 1).trimmed()};
    }
    QString log()
    {
        station.waitForReadyRead(10);
        return QString::fromUtf8(output += station.readAll());
    }
    QJsonObject deviceEntry(int number)
    {
        for (const QJsonValue& d : get("/api/v1/devices").json()["devices"].toArray())
            if (d["number"].toInt() == number) return d.toObject();
        return {};
    }

    QTemporaryDir runtime;
    QProcess station;
    QByteArray output;
    quint16 port = 0;
};

// The station's resident memory, in kB, from /proc.
qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLongLong();
    return -1;
}

// The processor time a process has used, in clock ticks, from /proc.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = stat.readAll().split(')').back().trimmed().split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();  // utime and stime
}

}  // namespace

TEST(HttpApi, DevicesCountsHealthMetricsAndLinkHistoryOverRealHttp)
{
    ApiStation a;
    a.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(a.station.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return !a.get("/api/v1/health").json()["last_upload"].isNull(); }, 30000))
        << a.log().toStdString() << a.get("/api/v1/health").body.toStdString();
    EXPECT_TRUE(a.log().contains(QString("HTTP API on 127.0.0.1 port %1").arg(a.port)));

    // Without the token, or with a wrong one: 401 and nothing else, wherever it goes.
    for (const char* path : {"/api/v1/devices", "/metrics", "/nowhere"})
        for (const QString& token : {QString(), QString("wrong")}) {
            const Answer no = a.get(path, token);
            EXPECT_EQ(no.status, 401) << path;
            EXPECT_TRUE(no.body.isEmpty());
        }

    // The scheme's name in any case; the token after one or more blanks.
    auto ask = [&](const QByteArray& method, const QByteArray& path, const QByteArray& authorization) {
        return HttpAsk(a.port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: " +
                                   authorization + "\r\n\r\n");
    };
    const QByteArray token = kToken.toUtf8();
    for (const auto& [authorization, status] : {std::pair<QByteArray, const char*>{"bearer " + token, "HTTP/1.1 200"},
                                                {"BEARER   " + token, "HTTP/1.1 200"},
                                                {"BeArEr " + token, "HTTP/1.1 200"},
                                                {"Basic " + token, "HTTP/1.1 401"},
                                                {"Bearer" + token, "HTTP/1.1 401"},
                                                {"bearer wrong", "HTTP/1.1 401"}})
        EXPECT_TRUE(ask("GET", "/api/v1/health", authorization).startsWith(status)) << authorization.toStdString();

    // HEAD answers as GET without the body, wherever GET goes (a counts query too); other methods get 405.
    const QByteArray counted = "/api/v1/counts?from=" + QDate::currentDate().toString(Qt::ISODate).toLatin1() + "&to=" +
                               QDate::currentDate().addDays(1).toString(Qt::ISODate).toLatin1();
    for (const QByteArray& path : {QByteArray("/api/v1/health"), QByteArray("/api/v1/devices"), QByteArray("/metrics"),
                                   QByteArray("/api/v1/occupancy"), counted, QByteArray("/"), QByteArray("/web/dashboard.css")}) {
        const QByteArray get = ask("GET", path, "Bearer " + token);
        const QByteArray head = ask("HEAD", path, "Bearer " + token);
        EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << path.toStdString() << head.toStdString();
        EXPECT_TRUE(head.endsWith("\r\n\r\n")) << path.toStdString() << ": a body came";
        const auto length = [](const QByteArray& answer) {
            const qsizetype at = answer.indexOf("Content-Length: ");
            return at < 0 ? -1 : answer.mid(at + 16, answer.indexOf("\r\n", at) - at - 16).toLongLong();
        };
        EXPECT_GT(length(head), 0) << path.toStdString();
        if (path.startsWith("/web/") || path == "/") {
            EXPECT_EQ(length(head), get.size() - get.indexOf("\r\n\r\n") - 4) << path.toStdString();
        }
    }
    const QByteArray posted = ask("POST", "/api/v1/health", "Bearer " + token);
    EXPECT_TRUE(posted.startsWith("HTTP/1.1 405")) << posted.toStdString();
    EXPECT_TRUE(posted.contains("Allow: GET, HEAD\r\n")) << posted.toStdString();

    const QJsonObject health = a.get("/api/v1/health").json();
    EXPECT_TRUE(health["polling"].toBool());
    EXPECT_TRUE(health["database_connected"].toBool());
    EXPECT_TRUE(health["last_upload_ok"].toBool());

    ASSERT_TRUE(waitFor([&] { return !a.deviceEntry(3)["today_in"].isNull(); }, 20000));
    const QJsonObject first = a.deviceEntry(1);
    EXPECT_EQ(first["name"].toString(), "Вход 1");
    EXPECT_EQ(first["port"].toInt(), a.comPort());
    EXPECT_EQ(first["link"].toString(), "linked");
    EXPECT_FALSE(first["last_answer"].isNull());

    // The counts are the database's: the simulator's 10-minute sums of every day it holds.
    const QDate today = QDate::currentDate();
    const Records expected = a.deviceRecords(today);
    for (int net : {1, 2}) {
        QUrlQuery q;
        q.addQueryItem("from", today.addDays(-8).toString(Qt::ISODate));
        q.addQueryItem("to", today.addDays(1).toString(Qt::ISODate));
        q.addQueryItem("step", "10min");
        q.addQueryItem("device", QString::number(net));
        const Answer counts = a.get("/api/v1/counts?" + q.toString());
        ASSERT_EQ(counts.status, 200) << counts.body.toStdString();
        Records got;
        for (const QJsonValue& row : counts.json()["rows"].toArray()) {
            const QDateTime start = QDateTime::fromString(row["start"].toString(), Qt::ISODate).toLocalTime();
            got[{net, start.date(), start.time()}] = {row["in"].toInt(), row["out"].toInt()};
        }
        Records mine = expected;
        std::erase_if(mine, [net](const auto& r) { return std::get<0>(r.first) != net; });
        EXPECT_TRUE(got == mine) << net;
        EXPECT_FALSE(got.empty());
    }
    // A day's total by day equals the sum of its 10-minute records.
    const Answer day = a.get(QString("/api/v1/counts?from=%1&to=%2&step=day")
                                 .arg(today.addDays(-1).toString(Qt::ISODate), today.toString(Qt::ISODate)));
    ASSERT_EQ(day.status, 200) << day.body.toStdString();
    int yesterday = 0;
    for (const auto& [key, value] : expected)
        if (std::get<1>(key) == today.addDays(-1)) yesterday += value.first;
    ASSERT_EQ(day.json()["rows"].toArray().size(), 1);
    EXPECT_EQ(day.json()["rows"][0]["in"].toInt(), yesterday);

    // Bad parameters: 400 with a JSON error; an unknown path 404.
    for (const char* bad : {"/api/v1/counts", "/api/v1/counts?from=2026-13-01&to=2026-12-02",
                               "/api/v1/counts?from=2026-12-02&to=2026-12-01", "/api/v1/counts?from=2026-01-01&to=2026-12-01&step=10min",
                               "/api/v1/counts?from=2026-12-01&to=2026-12-02&step=week",
                               "/api/v1/counts?from=2026-12-01&to=2026-12-02&device=256",
                               "/api/v1/counts?from=2026-12-01&to=2026-12-02&drop=table"}) {
        const Answer a400 = a.get(bad);
        EXPECT_EQ(a400.status, 400) << bad;
        EXPECT_FALSE(a400.json()["error"].toString().isEmpty()) << bad;
    }
    EXPECT_EQ(a.get("/api/v1/nothing").status, 404);

    const Answer metrics = a.get("/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_TRUE(metrics.body.contains("# TYPE talvik_device_in_today gauge"));
    EXPECT_TRUE(metrics.body.contains("talvik_device_linked{device=\"2\",name=\"Вход 2\"} 1"));
    EXPECT_TRUE(metrics.body.contains("talvik_polling 1"));
    EXPECT_TRUE(metrics.body.contains("talvik_upload_errors_total 0"));

    // Device 2 falls silent, then answers again.
    a.line().withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::Silent; });
    ASSERT_TRUE(waitFor([&] { return a.deviceEntry(2)["link"].toString() == "not_linked"; }, 20000));
    EXPECT_EQ(a.deviceEntry(2)["link_code"].toInt(), 2);
    EXPECT_TRUE(a.get("/metrics").body.contains("talvik_device_linked{device=\"2\",name=\"Вход 2\"} 0"));
    a.line().withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::None; });
    ASSERT_TRUE(waitFor([&] { return a.deviceEntry(2)["link"].toString() == "linked"; }, 20000));

    // Hostile clients leave the station answering, polling and uploading.
    QProcess abuse;
    abuse.start("python3", {HTTP_CLIENT, "abuse", "127.0.0.1", QString::number(a.port), kToken});
    ASSERT_TRUE(abuse.waitForFinished(120000));
    const QByteArray abused = abuse.readAll();
    EXPECT_EQ(abuse.exitCode(), 0) << abused.toStdString();
    EXPECT_EQ(a.station.state(), QProcess::Running);
    const QString before = a.get("/api/v1/health").json()["last_upload"].toString();
    ASSERT_EQ(::kill(pid_t(a.station.processId()), SIGHUP), 0);  // a new preparation, with its upload
    ASSERT_TRUE(waitFor([&] { return a.get("/api/v1/health").json()["last_upload"].toString() != before; }, 30000));
    EXPECT_TRUE(a.get("/api/v1/health").json()["last_upload_ok"].toBool());
    // The line's last round, as that upload found it.
    const QJsonArray lines = a.get("/api/v1/health").json()["lines"].toArray();
    ASSERT_EQ(lines.size(), 1);
    const QString line = QString("COM%1").arg(a.comPort());
    EXPECT_EQ(lines[0]["line"].toString(), line);
    EXPECT_GT(lines[0]["round_seconds"].toDouble(), 0);
    EXPECT_TRUE(a.get("/metrics").body.contains(QString("talvik_line_round_seconds{line=\"%1\"} ").arg(line)));
    a.line().withDevice(1, [](SimDevice& d) { d.addPasses(QDateTime::currentDateTime(), 5, 0); });
    ASSERT_TRUE(waitFor([&] { return a.deviceEntry(1)["today_in"].toInt() >= 5; }, 20000));

    ASSERT_EQ(::kill(pid_t(a.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(a.station.waitForFinished(10000));
    EXPECT_EQ(a.station.exitCode(), 0) << a.log().toStdString();
    EXPECT_FALSE(a.log().contains("<3>")) << a.log().toStdString();

    // The link history went to the database with the uploads.
    talvik::fb::Connection c;
    a.db.connect(c);
    talvik::fb::Transaction t(c);
    t.Params = {"read", "nowait", "rec_version", "read_committed"};
    t.StartTransaction();
    talvik::fb::Query q(c, t);
    q.SetSQL("SELECT STATE FROM LINK_EVENTS WHERE NET_NUM = 2 ORDER BY EVENT_ID");
    q.Open();
    QList<int> states;
    for (int r = 0; r < q.RecordCount(); ++r) states << int(q.FieldAt(r, 0).AsInteger());
    EXPECT_EQ(states, (QList<int>{1, 2, 1}));
}

// Counts by the hour are the clock's hours, in the station's zone: on the
// day the clock goes forward the hour it skipped has no row (passes a device
// put there before its clock was set again go to the first hour after), on
// the day it goes back the hour it showed twice is one row with both, and
// each row's start carries its true offset. Whole and half-hour offsets,
// half-hour changes and a leap day.
TEST(HttpApi, HourCountsAreTheClocksHoursOnEveryDay)
{
    struct Day {
        QDate date;
        int gapFrom = 0, gapTo = 0;        // minutes the clock skipped (no records; one stray of 5 passes)
        int repeatFrom = 0, repeatTo = 0;  // minutes it showed twice (records of 2 passes)
        int rows = 24;
        std::vector<std::pair<QString, int>> shown;  // rows that must be there: start, passes in
    };
    struct Zone {
        const char* zone;
        std::vector<Day> days;
    };
    const Zone zones[] = {
        {"Europe/Berlin",
         {{{2026, 3, 29}, 120, 180, 0, 0, 23,
           {{"2026-03-29T00:00:00+01:00", 6}, {"2026-03-29T01:00:00+01:00", 6}, {"2026-03-29T03:00:00+02:00", 11},
            {"2026-03-29T23:00:00+02:00", 6}}},
          {{2026, 10, 25}, 0, 0, 120, 180, 24,
           {{"2026-10-25T01:00:00+02:00", 6}, {"2026-10-25T02:00:00+02:00", 12}, {"2026-10-25T03:00:00+01:00", 6},
            {"2026-10-25T23:00:00+01:00", 6}}},
          {{2028, 2, 29}, 0, 0, 0, 0, 24, {{"2028-02-29T00:00:00+01:00", 6}, {"2028-02-29T23:00:00+01:00", 6}}}}},
        {"America/New_York",
         {{{2026, 3, 8}, 120, 180, 0, 0, 23, {{"2026-03-08T01:00:00-05:00", 6}, {"2026-03-08T03:00:00-04:00", 11}}},
          {{2026, 11, 1}, 0, 0, 60, 120, 24, {{"2026-11-01T01:00:00-04:00", 12}, {"2026-11-01T02:00:00-05:00", 6}}}}},
        {"Europe/Moscow", {{{2026, 3, 29}, 0, 0, 0, 0, 24, {{"2026-03-29T02:00:00+03:00", 6}}}}},
        {"Asia/Kolkata",
         {{{2026, 3, 29}, 0, 0, 0, 0, 24, {{"2026-03-29T00:00:00+05:30", 6}, {"2026-03-29T23:00:00+05:30", 6}}}}},
        {"Australia/Lord_Howe",
         {{{2026, 10, 4}, 120, 150, 0, 0, 24,
           {{"2026-10-04T01:00:00+10:30", 6}, {"2026-10-04T02:30:00+11:00", 8}, {"2026-10-04T03:00:00+11:00", 6}}},
          {{2026, 4, 5}, 0, 0, 90, 120, 24, {{"2026-04-05T01:00:00+11:00", 9}, {"2026-04-05T02:00:00+10:30", 6}}}}},
    };
    for (const Zone& z : zones) {
        SCOPED_TRACE(z.zone);
        ApiStation a;
        QString sql;
        std::map<QDate, int> total;
        for (const Day& d : z.days)
            for (int m = 0; m < 24 * 60; m += 10) {
                const bool skipped = m >= d.gapFrom && m < d.gapTo;
                if (skipped && m != d.gapFrom + 10) continue;
                const int in = skipped ? 5 : m >= d.repeatFrom && m < d.repeatTo ? 2 : 1;
                total[d.date] += in;
                sql += QString("INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '%1', '%2', %3, 0);\n")
                           .arg(d.date.toString(Qt::ISODate), QTime(m / 60, m % 60).toString("HH:mm"))
                           .arg(in);
            }
        a.sql(sql);
        QProcessEnvironment env = a.station.processEnvironment();
        env.insert("TZ", z.zone);
        a.station.setProcessEnvironment(env);
        a.station.start(TALVIK2_PROGRAM, {"--no-window"});
        ASSERT_TRUE(waitFor([&] { return !a.get("/api/v1/health").json()["last_upload"].isNull(); }, 30000)) << a.log().toStdString();
        for (const Day& d : z.days) {
            SCOPED_TRACE(d.date.toString(Qt::ISODate).toStdString());
            const Answer hours = a.get(QString("/api/v1/counts?from=%1&to=%2&step=hour&device=1")
                                           .arg(d.date.toString(Qt::ISODate), d.date.addDays(1).toString(Qt::ISODate)));
            ASSERT_EQ(hours.status, 200) << hours.body.toStdString();
            const QJsonArray rows = hours.json()["rows"].toArray();
            EXPECT_EQ(rows.size(), d.rows) << hours.body.toStdString();
            std::map<QString, int> got;
            int sum = 0;
            QDateTime previous;
            for (const QJsonValue& row : rows) {
                got[row["start"].toString()] = row["in"].toInt();
                sum += row["in"].toInt();
                const QDateTime start = QDateTime::fromString(row["start"].toString(), Qt::ISODate);
                EXPECT_TRUE(!previous.isValid() || previous < start) << hours.body.toStdString();
                previous = start;
            }
            EXPECT_EQ(sum, total[d.date]);  // nothing lost, nothing twice
            for (const auto& [start, in] : d.shown) EXPECT_EQ(got.count(start) ? got[start] : -1, in) << start.toStdString();
        }
        ASSERT_EQ(::kill(pid_t(a.station.processId()), SIGTERM), 0);
        ASSERT_TRUE(a.station.waitForFinished(10000));
    }
}

// The real station under slow clients past its connection caps, bodies and
// headers of hundreds of megabytes and idle connections, all on loopback for
// a bounded time: it polls at its pace, answers an authorised request, keeps
// its memory and closes the idle connections after their time-out.
TEST(HttpApi, HoldsHostileClientsWhilePolling)
{
    ApiStation a;
    talvik::WriteRegInteger(talvik::CommonPath("HttpIdleTimeout"), 2, true);
    talvik::WriteRegInteger(talvik::CommonPath("HttpHeaderTimeout"), 2, true);
    talvik::WriteRegInteger(talvik::CommonPath("HttpMaxPerAddress"), 16, true);
    // 320 open files: the API gets what the station's reserve of 256 leaves.
    a.station.setChildProcessModifier([] {
        const rlimit limit{320, 320};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    a.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(a.station.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return !a.get("/api/v1/health").json()["last_upload"].isNull(); }, 30000)) << a.log().toStdString();
    EXPECT_TRUE(a.log().contains(QString("HTTP API on 127.0.0.1 port %1, at most 64 connections, 16 from one address").arg(a.port)))
        << a.log().toStdString();
    const qint64 pid = a.station.processId();
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));

    // The station's memory and open files, noted while the test waits on the siege's events.
    const qint64 startKb = residentKb(pid);
    qint64 mostKb = startKb, mostOpen = 0;
    auto sample = [&] {
        mostKb = std::max(mostKb, residentKb(pid));
        mostOpen = std::max(mostOpen, qint64(descriptors.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size()));
    };
    // How long the simulator takes to get 30 frames from the station.
    auto pace = [&](bool sampling) {
        const size_t start = a.line().frames().size();
        QElapsedTimer clock;
        clock.start();
        return waitFor(
                   [&] {
                       if (sampling) sample();
                       return a.line().frames().size() >= start + 30;
                   },
                   60000)
                   ? clock.elapsed()
                   : -1;
    };
    pace(false);  // the first frames after the start come faster, while the station catches up
    const qint64 calm = pace(false);
    ASSERT_GT(calm, 0);

    const qint64 ticksBefore = cpuTicks(pid);
    QElapsedTimer sieging;
    sieging.start();
    QProcess siege;
    siege.setProcessChannelMode(QProcess::MergedChannels);
    siege.start("python3", {HTTP_CLIENT, "siege", QString::number(a.port), "20", kToken});
    ASSERT_TRUE(siege.waitForStarted());
    const qint64 besieged = pace(true);
    // Asked from this process, so that the request is made while the siege
    // runs and its answer is the server's alone: a client program started
    // now can take longer to start on a loaded machine than the siege lasts.
    QElapsedTimer clock;
    clock.start();
    const QString answer = QString::fromUtf8(HttpGet(a.port, "/api/v1/health", kToken.toUtf8(), 60000));
    const Answer health{answer.section(u' ', 1, 1).toInt(), answer.section(QStringLiteral("\r\n\r\n"), 1)};
    const qint64 answeredIn = clock.elapsed();
    ASSERT_TRUE(waitFor(
        [&] {
            sample();
            return siege.waitForFinished(20);
        },
        120000));
    const double cpu = 100.0 * double(cpuTicks(pid) - ticksBefore) / double(sysconf(_SC_CLK_TCK)) / (double(sieging.elapsed()) / 1000.0);
    const QString report = QString::fromUtf8(siege.readAll());
    std::cout << report.toStdString() << "frames: 30 in " << calm << " ms calm, " << besieged
              << " ms besieged; authorised answer in " << answeredIn << " ms; VmRSS " << startKb << " kB at the start, at most "
              << mostKb << " kB; at most " << mostOpen << " files open; " << cpu << " % of a processor\n";

    EXPECT_EQ(health.status, 200);
    EXPECT_TRUE(health.json()["polling"].toBool());
    EXPECT_GT(besieged, 0);
    EXPECT_LT(besieged, calm * 3 / 2);
    EXPECT_LT(mostKb - startKb, 20 * 1024);
    EXPECT_EQ(siege.exitCode(), 0);
    // Each flood got its refusal at least once, and never any other answer.
    for (const auto& [flood, refusal] : {std::pair{"body without token", "HTTP/1.1 401"},
                                         std::pair{"body with token", "HTTP/1.1 413"}, std::pair{"header", "HTTP/1.1 431"}}) {
        const QString refused = QStringLiteral("%1: %2 ").arg(flood, refusal);  // the status and its reason
        const QStringList answers = report.split('\n').filter(QRegularExpression(QStringLiteral("^%1: ").arg(flood)));
        EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [&](const QString& got) { return got.startsWith(refused); }))
            << report.toStdString();
        for (const QString& got : answers)
            EXPECT_TRUE(got.startsWith(refused) || got == QStringLiteral("%1: (no answer)").arg(flood)) << got.toStdString();
    }
    EXPECT_FALSE(report.contains("slow connections closed: 0\n"));
    const double idleClosed = report.section("idle closed after: ", 1).section('\n', 0, 0).toDouble();
    EXPECT_GE(idleClosed, 1.5);
    EXPECT_LT(idleClosed, 5);

    EXPECT_EQ(a.station.state(), QProcess::Running);
    EXPECT_EQ(a.get("/api/v1/health").status, 200);
    EXPECT_FALSE(a.log().contains("Too many open files")) << a.log().toStdString();
    EXPECT_FALSE(a.log().contains("<3>")) << a.log().toStdString();
}

// Without a token the real station answers only requests for a loopback
// name or address: a page whose name an attacker points at 127.0.0.1 (DNS
// rebinding) is refused, as the browser sends that page's name. With one
// descriptor left for clients the log says so in good English.
TEST(HttpApi, WithoutATokenOnlyRequestsForLoopbackAreAnswered)
{
    ApiStation a;
    talvik::WriteRegString(talvik::CommonPath("HttpToken"), QString(), true);
    a.station.setChildProcessModifier([] {
        const rlimit limit{talvik::kDescriptorReserve + 1, talvik::kDescriptorReserve + 1};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    a.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(a.station.waitForStarted());
    const QString listening = QString("HTTP API on 127.0.0.1 port %1, at most 1 connection, 32 from one address").arg(a.port);
    ASSERT_TRUE(waitFor([&] { return a.log().contains(listening); }, 30000)) << a.log().toStdString();

    const QByteArray port = QByteArray::number(a.port);
    const std::pair<QByteArray, const char*> cases[] = {
        {"127.0.0.1:" + port, "HTTP/1.1 200"},
        {"127.0.0.1", "HTTP/1.1 200"},
        {"127.45.6.7:" + port, "HTTP/1.1 200"},
        {"localhost:" + port, "HTTP/1.1 200"},
        {"LocalHost", "HTTP/1.1 200"},
        {"[::1]:" + port, "HTTP/1.1 200"},
        {"[::1]", "HTTP/1.1 200"},
        {"rebound.example:" + port, "HTTP/1.1 403"},
        {"rebound.example", "HTTP/1.1 403"},
        {"localhost.rebound.example:" + port, "HTTP/1.1 403"},
        {"127.0.0.1.rebound.example", "HTTP/1.1 403"},
        {"10.0.0.1:" + port, "HTTP/1.1 403"},
        {"[::2]:" + port, "HTTP/1.1 403"},
        {"[::1", "HTTP/1.1 403"},
    };
    for (const auto& [host, status] : cases)
        for (const QByteArray& path : {QByteArray("/api/v1/devices"), QByteArray("/")}) {
            const QByteArray answer = HttpAsk(a.port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
            EXPECT_TRUE(answer.startsWith(status)) << host.toStdString() << " " << path.toStdString() << ": " << answer.toStdString();
        }
    // HTTP/1.0 may leave the Host out: refused as well, and so is a HEAD.
    EXPECT_TRUE(HttpAsk(a.port, "GET /api/v1/devices HTTP/1.0\r\n\r\n").startsWith("HTTP/1.1 403"));
    EXPECT_TRUE(HttpAsk(a.port, "HEAD /api/v1/devices HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n")
                    .startsWith("HTTP/1.1 403"));
    EXPECT_EQ(a.get("/api/v1/health", QString()).status, 200);  // a client program asks as before

    ASSERT_EQ(::kill(pid_t(a.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(a.station.waitForFinished(30000));
    EXPECT_FALSE(a.log().contains("<3>")) << a.log().toStdString();
}

// The administrator's figure for a station without a window: Talvik2
// --set-occupancy stores it with its moment and tells the running station,
// which logs it as the window's figure is logged and counts on from it; with
// no station running it is stored for the next start; a wrong figure is
// refused and nothing stored.
TEST(HeadlessOccupancy, SetFromTheCommandLineIsTakenLoggedAndCountedOn)
{
    ApiStation a(Kind::FourMinute);
    const QString stored = talvik::CommonPath("OccupancyCorrection");
    auto command = [&](const QString& figure) {
        QProcess c;
        c.setProcessEnvironment(a.station.processEnvironment());
        c.setProcessChannelMode(QProcess::MergedChannels);
        c.start(TALVIK2_PROGRAM, {"--set-occupancy", figure});
        EXPECT_TRUE(c.waitForFinished(20000));
        return std::pair{c.exitCode(), QString::fromUtf8(c.readAll())};
    };
    for (const char* wrong : {"-3", "many", "", "2000000"}) {
        const auto [code, said] = command(wrong);
        EXPECT_EQ(code, 2) << wrong;
        EXPECT_TRUE(said.contains("--set-occupancy needs the number of people")) << said.toStdString();
        EXPECT_EQ(talvik::ReadRegString(stored, "none"), "none");
    }

    a.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(a.station.waitForStarted());
    auto occupancy = [&] { return a.get("/api/v1/occupancy").json(); };
    ASSERT_TRUE(waitFor([&] { return occupancy()["available"].toBool(); }, 30000)) << a.log().toStdString();
    const int before = occupancy()["inside"].toInt();

    const auto [code, said] = command("40");
    EXPECT_EQ(code, 0) << said.toStdString();
    EXPECT_TRUE(said.contains(QString("the station (process %1) reads it again").arg(a.station.processId()))) << said.toStdString();
    ASSERT_TRUE(waitFor([&] { return occupancy()["inside"].toInt() == 40; }, 30000)) << a.log().toStdString();
    EXPECT_FALSE(occupancy()["corrected"].isNull());
    const QString logged = a.log();
    const qsizetype at = logged.indexOf("occupancy set by the administrator at ");
    ASSERT_GE(at, 0) << logged.toStdString();
    EXPECT_TRUE(logged.mid(at).section('\n', 0, 0).endsWith(QString(": 40 inside (it was %1)").arg(before)))
        << logged.mid(at).section('\n', 0, 0).toStdString();
    EXPECT_EQ(logged.count("occupancy set by the administrator"), 1);
    EXPECT_EQ(talvik::ReadRegString(stored, QString()).split(' ').size(), 3);  // stored whole, with its slot's passes

    // Passes after the figure add to it.
    a.line().withDevice(1, [](SimDevice& d) { d.addPasses(QDateTime::currentDateTime(), 3, 1); });
    ASSERT_TRUE(waitFor([&] { return occupancy()["inside"].toInt() == 42; }, 30000)) << occupancy()["inside"].toInt();

    ASSERT_EQ(::kill(pid_t(a.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(a.station.waitForFinished(30000));
    EXPECT_EQ(a.log().count("occupancy set by the administrator"), 1);
    EXPECT_FALSE(a.log().contains("<3>")) << a.log().toStdString();
    const auto [stoppedCode, stoppedSaid] = command("7");
    EXPECT_EQ(stoppedCode, 0);
    EXPECT_TRUE(stoppedSaid.contains("no station runs, it takes the figure when it starts")) << stoppedSaid.toStdString();
    EXPECT_EQ(talvik::ReadRegString(stored, QString()).section(' ', 1), "7");
}

// Link changes that the devices make while the database stays away are kept
// up to the journal's bound on memory, all devices together; beyond it the
// oldest event of any device goes first. The ones dropped are counted in the
// health answer and the metrics, and the log tells when events start being
// lost and, for each device, how many it lost once the rest are written.
TEST(HttpApi, LinkEventsDroppedAtTheJournalsBound)
{
    TestLog log;
    const talvik::LinkEvent sample{1, {}, talvik::LinkState::Linked, 0, "x", 0};
    const size_t bound = 100;  // events of the sample's size
    talvik::LinkJournal links(talvik::LinkJournal::Footprint(sample) * bound);
    talvik::StationApi api(links);
    QString error;
    ASSERT_TRUE(api.Start(talvik::ApiSettings{}, &error)) << error.toStdString();  // any free port, no token
    auto get = [&](const QByteArray& path) {
        const QByteArray answer = HttpGet(api.Port(), path);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
        return answer.mid(answer.indexOf("\r\n\r\n") + 4);
    };
    auto dropped = [&] { return QJsonDocument::fromJson(get("/api/v1/health")).object()["link_events_dropped"].toInt(-1); };
    EXPECT_EQ(dropped(), 0);
    EXPECT_TRUE(get("/metrics").contains("# TYPE talvik_link_events_dropped_total counter\ntalvik_link_events_dropped_total 0\n"));

    const QDateTime start = QDateTime::currentDateTime();
    auto flap = [&](int device, size_t changes) {
        for (size_t i = 0; i < changes; ++i)
            links.Note(device, i % 2 ? talvik::LinkState::Linked : talvik::LinkState::NotLinked, i % 2 ? 0 : 2, "x",
                       start.addSecs(qint64(i)));
    };
    flap(1, 60);
    flap(2, 40);
    EXPECT_EQ(dropped(), 0);
    EXPECT_TRUE(log.lines("link events").isEmpty());
    // Device 2 goes on flapping: device 1's older events make room.
    flap(2, 25);
    EXPECT_EQ(dropped(), 25);
    EXPECT_EQ(links.Pending(1).size(), 35u);
    EXPECT_EQ(links.Pending(2).size(), 65u);
    EXPECT_TRUE(get("/metrics").contains("\ntalvik_link_events_dropped_total 25\n"));
    ASSERT_EQ(log.lines("link events").size(), 1);
    EXPECT_TRUE(log.lines("link events")[0].contains("the oldest are being dropped"));

    // Written: each device's count of the run is told once; the total stays.
    links.Written(1, links.Pending(1).back().sequence);
    links.Written(2, links.Pending(2).back().sequence);
    ASSERT_EQ(log.lines("link events").size(), 2);
    EXPECT_TRUE(log.lines("link events")[1].endsWith("device 1: 25 link events were dropped before the database took them"));
    EXPECT_EQ(dropped(), 25);
    // Room again, for a device that was not there before, up to the bound.
    flap(3, bound + 1);
    EXPECT_EQ(dropped(), 26);
    EXPECT_EQ(links.Pending(3).size(), bound);
    api.Stop();
}
