// The web dashboard and the door screen in a real browser: headless
// Chromium, driven by tests/browser_agent.py through Debian's chromium-driver
// and python3-selenium, against the real headless station polling the
// simulator. Screenshots of both pages at a phone's, a desktop's and a large
// screen's size go to the build tree for review.
#include "testsupport/HttpGet.h"
#include "testsupport/StationFixture.h"
#include "TestLog.h"
#include "reports/OpeningHours.h"
#include "settings/QuickReg.h"
#include "station/api/Endpoints.h"
#include "station/api/StationApi.h"
#include "station/api/WebPages.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUrl>

#include <csignal>
#include <iostream>

using devsim::Kind;
using devsim::SimDevice;

namespace {

const QByteArray kToken = "dashboard-token-7f3a";
// The door screen's token as base64 may have them: "+", "/" and "=" reach the page as written.
const QByteArray kDisplayToken = "door+screen/token=19c2";

QString hashSetting(const QByteArray& token)
{
    return "sha256:" + QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

struct Reply {
    int status = 0;
    QByteArray head, body;
    bool has(const QByteArray& header) const { return head.contains("\r\n" + header + "\r\n"); }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// The real station without a window: device 1 a two-minute device with
// eight days of passes, 2 and 3 in/out devices with none yet, so that the
// occupancy is what the test lets in and out; a capacity of 5.
struct WebStation : StationFixture {
    WebStation()
    {
        station.setProcessEnvironment(programStation(TALVIK2_PROGRAM, 1, [](int) { return Kind::TwoMinute; }, runtime.path()));
        for (int net : {2, 3}) {
            line().addDevice(net, Kind::FourMinute, uint64_t(net));
            addDevice(QString("Вход %1").arg(net), net, comPort(), true);
        }
        station.setProcessChannelMode(QProcess::MergedChannels);
        QTcpServer probe;  // a port free at this moment
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        talvik::WriteRegInteger(talvik::CommonPath("RefreshInterval"), 1, true);
        talvik::WriteRegInteger(talvik::CommonPath("Capacity"), 5, true);
        talvik::WriteRegInteger(talvik::CommonPath("HttpPort"), port, true);
        talvik::WriteRegString(talvik::CommonPath("HttpToken"), hashSetting(kToken), true);
        talvik::WriteRegString(talvik::CommonPath("HttpDisplayToken"), hashSetting(kDisplayToken), true);
    }
    ~WebStation()
    {
        if (station.state() != QProcess::NotRunning) {
            station.kill();
            station.waitForFinished();
        }
    }

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }
    Reply get(const QByteArray& path, const QByteArray& token = kToken) const
    {
        const QByteArray raw = HttpGet(port, path, token);
        const qsizetype end = raw.indexOf("\r\n\r\n");
        return {raw.mid(9, 3).toInt(), raw.left(end + 2), raw.mid(end + 4)};
    }
    QJsonObject dashboard() const { return get("/api/v1/dashboard").json(); }
    QString log() { return QString::fromUtf8(output += station.readAll()); }

    // Passes now on a device, as its beams count them.
    void pass(int net, int in, int out)
    {
        line().withDevice(net, [&](SimDevice& d) { d.addPasses(QDateTime::currentDateTime(), in, out); });
    }
    // Today's passes in that the simulator's devices hold.
    int simulatorToday()
    {
        int sum = 0;
        const QDate today = QDate::currentDate();
        for (const auto& [key, value] : deviceRecords(today))
            if (std::get<1>(key) == today) sum += value.first;
        return sum;
    }

    QTemporaryDir runtime;
    QProcess station;
    QByteArray output;
    quint16 port = 0;
};

// The browser, one command and one answer at a time.
class Browser {
public:
    Browser()
    {
        agent_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(BROWSER_AGENT)});
        if (agent_.waitForStarted()) profile_ = answer(60).toString();
    }
    ~Browser() { quit(); }
    bool started() const { return !profile_.isEmpty(); }
    // The browser's temporary profile folder, removed when it quits.
    QString profile() const { return profile_; }
    void quit()
    {
        if (agent_.state() == QProcess::NotRunning) return;
        agent_.write("{\"do\": \"quit\"}\n");
        if (!agent_.waitForFinished(30000)) agent_.kill();
    }

    // The command's value; a failure is a test failure, with the agent's reason.
    QJsonValue run(QJsonObject command, int seconds = 30)
    {
        agent_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        return answer(seconds + 30);
    }
    void open(const QString& url, int width, int height)
    {
        run({{"do", "open"}, {"url", url}, {"width", width}, {"height", height}});
    }
    void size(int width, int height) { run({{"do", "size"}, {"width", width}, {"height", height}}); }
    void type(const QString& id, const QString& text) { run({{"do", "type"}, {"id", id}, {"text", text}}); }
    QJsonValue js(const QString& expression) { return run({{"do", "js"}, {"js", expression}}); }
    // Waits, in the browser, until the expression holds; false when it never did.
    bool wait(const QString& expression, double seconds)
    {
        lastFailure_.clear();
        run({{"do", "wait"}, {"js", expression}, {"seconds", seconds}}, int(seconds));
        return lastFailure_.isEmpty();
    }
    QString text(const QString& id) { return js(QString("document.getElementById('%1').textContent").arg(id)).toString(); }
    // A figure as digits only: the page groups thousands with a space.
    QString figure(const QString& id)
    {
        return js(QString("document.getElementById('%1').textContent.replace(/\\s/g, '')").arg(id)).toString();
    }
    // The page at each of the sizes, named after what it shows.
    void screenshots(const QString& name)
    {
        QDir().mkpath(SCREENSHOT_DIR);
        for (const auto& [w, h] : {std::pair{390, 844}, std::pair{1280, 800}, std::pair{1920, 1080}}) {
            size(w, h);
            const QString path = QString("%1/%2-%3x%4.png").arg(SCREENSHOT_DIR, name).arg(w).arg(h);
            run({{"do", "screenshot"}, {"path", path}});
            std::cout << "screenshot: " << path.toStdString() << "\n";
        }
    }
    // The browser's console since the last look, less the refusals the test
    // itself asked for (a wrong token's 401 or 403 from the API).
    QStringList consoleProblems(bool refusalsExpected)
    {
        QStringList out;
        for (const QJsonValue& entry : run({{"do", "console"}}).toArray()) {
            const QString message = entry["message"].toString();
            const bool refusal = entry["source"].toString() == "network" && message.contains("/api/v1/") &&
                                 (message.contains("status of 401") || message.contains("status of 403"));
            if (refusal && refusalsExpected) continue;
            out << entry["level"].toString() + ": " + message;
        }
        return out;
    }
    QString lastFailure() const { return lastFailure_; }

private:
    QJsonValue answer(int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!agent_.canReadLine()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !agent_.waitForReadyRead(int(left.count()))) {
                ADD_FAILURE() << "the browser agent did not answer";
                return {};
            }
        }
        const QJsonObject reply = QJsonDocument::fromJson(agent_.readLine()).object();
        if (!reply["ok"].toBool()) {
            lastFailure_ = reply["error"].toString();
            if (!lastFailure_.startsWith("RuntimeError: not within")) ADD_FAILURE() << lastFailure_.toStdString();
        }
        return reply["value"];
    }

    QProcess agent_;
    QString profile_;
    QString lastFailure_;
};

// The rows of the dashboard's device table as the API would give them.
const char kRows[] = R"js(Array.from(document.querySelectorAll('#device-rows tr')).map(r =>
    [Number(r.dataset.number)].concat(Array.from(r.cells).map(c =>
        c.classList.contains('num') ? c.textContent.replace(/\s/g, '') : c.textContent.replace(/\s/g, ' ')))))js";
const char kChart[] = "Chart.getChart('hours-chart').data.datasets.map(d => d.data)";

QString digits(int n) { return QString::number(n); }

}  // namespace

// The door screen's token is kept as its hash, as the API's is; a token
// itself in the setting leaves the API off and is never repeated.
TEST(WebPages, DisplayTokenSettingHoldsItsHashOnly)
{
    TempConfig config;
    talvik::SetProgramPaths(config.path() + "/Talvik2");
    talvik::WriteRegInteger(talvik::CommonPath("HttpPort"), 8470, true);
    talvik::WriteRegString(talvik::CommonPath("HttpToken"), hashSetting(kToken), true);
    talvik::WriteRegString(talvik::CommonPath("HttpDisplayToken"), QString::fromLatin1(kDisplayToken), true);
    QString problem;
    EXPECT_EQ(talvik::ReadApiSettings(&problem).port, 0);
    EXPECT_TRUE(problem.contains("\\Common\\HttpDisplayToken must hold sha256:")) << problem.toStdString();
    EXPECT_FALSE(problem.contains(QString::fromLatin1(kDisplayToken)));

    talvik::WriteRegString(talvik::CommonPath("HttpDisplayToken"), hashSetting(kDisplayToken), true);
    problem.clear();
    const talvik::ApiSettings read = talvik::ReadApiSettings(&problem);
    EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
    EXPECT_EQ(read.displayTokenHash, QCryptographicHash::hash(kDisplayToken, QCryptographicHash::Sha256));
}

// Without the chart library the pages are still served (the dashboard then
// shows its figures without the chart), and the reason is logged.
TEST(WebPages, PagesWithoutTheChartLibrary)
{
    TestLog log;
    const talvik::web::Files files(QStringLiteral("/nonexistent/chart.min.js"));
    EXPECT_EQ(files.Find("/web/chart.min.js"), nullptr);
    EXPECT_EQ(log.lines("the dashboard shows no chart: /nonexistent/chart.min.js cannot be read").size(), 1);
    for (const char* path : {"/", "/display", "/web/dashboard.js", "/web/display.css"}) {
        const talvik::web::File* file = files.Find(path);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_FALSE(file->body.isEmpty()) << path;
    }
    EXPECT_TRUE(files.Find("/")->page);
    EXPECT_FALSE(files.Find("/web/dashboard.js")->page);
}

// The endpoints' table decides who may call a path: a path it does not name
// exactly (or below /web/) is the full token's, so a near miss opens nothing.
TEST(WebPages, TheEndpointTableSaysWhoMayCallEachPath)
{
    using talvik::Caller;
    using talvik::web::Bearer;
    const std::pair<const char*, Caller> paths[] = {
        {"/", Caller::Anyone},                  {"/display", Caller::Anyone},
        {"/web/", Caller::Anyone},              {"/web/dashboard.js", Caller::Anyone},
        {"/api/v1/occupancy", Caller::Display}, {"/api/v1/dashboard", Caller::Token},
        {"/api/v1/devices", Caller::Token},     {"/api/v1/counts", Caller::Token},
        {"/metrics", Caller::Token},            {"/display/", Caller::Token},
        {"/webx/a.js", Caller::Token},          {"/api/v1/occupancy/", Caller::Token},
        {"/API/v1/occupancy", Caller::Token},   {"", Caller::Token},
    };
    for (const auto& [path, caller] : paths)
        EXPECT_EQ(talvik::Endpoints::For(QString::fromLatin1(path)).caller, caller) << path;
    EXPECT_TRUE(talvik::MayCall(Bearer::None, Caller::Anyone));
    EXPECT_FALSE(talvik::MayCall(Bearer::None, Caller::Display));
    EXPECT_TRUE(talvik::MayCall(Bearer::Display, Caller::Display));
    EXPECT_FALSE(talvik::MayCall(Bearer::Display, Caller::Token));
    EXPECT_TRUE(talvik::MayCall(Bearer::Full, Caller::Token));
}

TEST(WebPages, HeadersAndWhoMayReadWhat)
{
    WebStation s;
    s.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(s.station.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return s.get("/api/v1/health").status == 200; }, 30000)) << s.log().toStdString();

    // The pages need no token and carry no data; a strict policy holds them.
    for (const char* path : {"/", "/display"}) {
        const Reply page = s.get(path, {});
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_TRUE(page.has("Content-Type: text/html; charset=utf-8")) << page.head.toStdString();
        EXPECT_TRUE(page.has("Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; img-src "
                             "'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
                             "frame-ancestors 'none'"))
            << page.head.toStdString();
        static const QRegularExpression inlined(QStringLiteral("<script>|<style|\\sstyle=|\\son[a-z]+="));
        EXPECT_FALSE(QString::fromUtf8(page.body).contains(inlined)) << path;
    }
    const Reply chart = s.get("/web/chart.min.js", {});
    EXPECT_EQ(chart.status, 200);
    EXPECT_TRUE(chart.body.contains("Chart.js v"));

    // Who reads what: the full token everything, the display token the occupancy only.
    struct Case {
        const char* path;
        QByteArray token;
        int status;
    };
    for (const Case& c : {Case{"/api/v1/occupancy", kDisplayToken, 200}, Case{"/api/v1/occupancy", kToken, 200},
                          Case{"/api/v1/occupancy", "wrong", 401}, Case{"/api/v1/occupancy", {}, 401},
                          Case{"/api/v1/dashboard", kToken, 200}, Case{"/api/v1/dashboard", kDisplayToken, 403},
                          Case{"/api/v1/dashboard", {}, 401}, Case{"/api/v1/devices", kDisplayToken, 403},
                          Case{"/metrics", kDisplayToken, 403}, Case{"/web/dashboard.js", "wrong", 200},
                          Case{"/web/nothing.js", kToken, 404}, Case{"/web/nothing.js", {}, 404},
                          // No way from the open files to the data.
                          Case{"/web/../api/v1/devices", {}, 404}, Case{"/web/%2e%2e/api/v1/dashboard", {}, 404},
                          Case{"/web/..%2fapi/v1/occupancy", {}, 404}}) {
        const Reply r = s.get(c.path, c.token);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.token.toStdString();
        // Every answer: no sniffing, no referrer; data and refusals never cached.
        EXPECT_TRUE(r.has("X-Content-Type-Options: nosniff")) << c.path;
        EXPECT_TRUE(r.has("Referrer-Policy: no-referrer")) << c.path;
        if (QByteArray(c.path).startsWith("/api/")) {
            EXPECT_TRUE(r.has("Cache-Control: no-store")) << c.path;
        }
        if (c.status != 200 && c.status != 404) {
            EXPECT_TRUE(r.body.isEmpty()) << c.path;
        }
    }
}

TEST(WebPages, DashboardAndDoorScreenInABrowser)
{
    WebStation s;
    s.pass(1, 4, 0);  // today has passes whatever the hour the test runs at
    s.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(s.station.waitForStarted());
    ASSERT_TRUE(waitFor(
        [&] {
            const QJsonArray devices = s.dashboard()["devices"].toArray();
            return devices.size() == 3 && !devices[0]["today_in"].isNull();
        },
        30000)) << s.log().toStdString();

    Browser b;
    ASSERT_TRUE(b.started());

    // A wrong token: a clear message, nothing of the station's.
    b.open(s.url("/"), 1280, 800);
    ASSERT_TRUE(b.wait("!document.getElementById('login').hidden", 10));
    b.type("token", "not-the-token");
    ASSERT_TRUE(b.wait("!document.getElementById('login-error').hidden", 10));
    EXPECT_EQ(b.text("login-error"), "Ключ не подошёл. Проверьте его и введите снова.");
    EXPECT_TRUE(b.js("document.getElementById('board').hidden").toBool());
    EXPECT_EQ(b.js("document.querySelectorAll('#device-rows tr').length").toInt(), 0);
    EXPECT_EQ(b.js("sessionStorage.length").toInt(), 0);
    EXPECT_EQ(b.consoleProblems(true), QStringList());

    // The token: the figures of the API, which are the simulator's.
    b.type("token", kToken);
    ASSERT_TRUE(b.wait("!document.getElementById('board').hidden", 10));
    auto pageMatchesApi = [&] {
        const QJsonObject api = s.dashboard();
        QJsonArray rows;
        for (const QJsonValue& d : api["devices"].toArray())
            rows.append(QJsonArray{d["number"], d["name"].toString() + " №" + digits(d["number"].toInt()),
                                   d["link"].toString() == "linked" ? "на связи" : "нет связи",
                                   digits(d["today_in"].toInt()),
                                   d["today_out"].isNull() ? "—" : digits(d["today_out"].toInt())});
        QJsonArray today, weekAgo;
        for (const QJsonValue& h : api["hours"].toArray()) {
            today.append(h["today"]);
            weekAgo.append(h["week_ago"]);
        }
        return b.figure("total-in") == digits(api["total"]["in"].toInt()) &&
               b.figure("total-out") == digits(api["total"]["out"].toInt()) &&
               b.figure("inside") == digits(api["occupancy"]["inside"].toInt()) && b.js(kRows).toArray() == rows &&
               b.js(kChart).toArray() == QJsonArray{today, weekAgo};
    };
    ASSERT_TRUE(waitFor(pageMatchesApi, 20000));
    const int before = s.simulatorToday();
    EXPECT_GT(before, 0);
    EXPECT_EQ(b.figure("total-in"), digits(before));
    EXPECT_EQ(b.text("inside"), "0");
    EXPECT_EQ(b.text("capacity"), " из 5");
    EXPECT_EQ(b.text("state"), "Свободно");

    // New passes show within two of the page's updates (5 s apart) once the station has them.
    s.pass(2, 3, 0);
    ASSERT_TRUE(waitFor([&] { return s.dashboard()["total"].toObject()["in"].toInt() == before + 3; }, 20000));
    EXPECT_TRUE(b.wait(QString("document.getElementById('total-in').textContent.replace(/\\s/g, '') === '%1' && "
                               "document.getElementById('inside').textContent === '3'")
                           .arg(before + 3),
                       2 * 5 + 1))
        << b.figure("total-in").toStdString();
    b.screenshots("dashboard");
    EXPECT_EQ(b.consoleProblems(false), QStringList());
    // The page asks at most once in its period: the starts of its requests
    // since the token was taken (the first was the wrong token's).
    const QJsonArray starts = b.js("performance.getEntriesByType('resource').filter(e => "
                                   "e.name.endsWith('/api/v1/dashboard')).map(e => e.startTime).slice(1)")
                                  .toArray();
    ASSERT_GE(starts.size(), 2);
    for (qsizetype i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i].toDouble() - starts[i - 1].toDouble(), 5000) << i;

    // Hidden, the dashboard stops asking (its window minimized while the door screen is tried in another).
    const QString dashboardWindow = b.run({{"do", "handle"}}).toString();
    const char kAsked[] = "performance.getEntriesByType('resource').filter(e => e.name.endsWith('/api/v1/dashboard'))";
    b.js("document.addEventListener('visibilitychange', () => { window.hiddenAt = performance.now(); }, {once: true})");
    b.run({{"do", "minimize"}});
    ASSERT_TRUE(b.wait("document.visibilityState === 'hidden'", 10));
    b.run({{"do", "window"}});

    // The door screen: green with room, red at the capacity, green again when people leave.
    const QString doorState = "document.body.className + ' ' + document.getElementById('word').textContent + ' ' + "
                              "document.getElementById('figure').textContent";
    b.open(s.url("/display#token=" + kDisplayToken), 1920, 1080);
    ASSERT_TRUE(b.wait(doorState + " === 'go Входите 3 из 5'", 10)) << b.js(doorState).toString().toStdString();
    b.screenshots("display-go");
    s.pass(3, 2, 0);
    ASSERT_TRUE(waitFor([&] { return s.get("/api/v1/occupancy", kDisplayToken).json()["state"].toString() == "full"; }, 20000));
    EXPECT_TRUE(b.wait(doorState + " === 'wait Пожалуйста, подождите 5 из 5'", 2 * 3 + 1)) << b.js(doorState).toString().toStdString();
    b.screenshots("display-wait");
    s.pass(2, 0, 2);
    ASSERT_TRUE(waitFor([&] { return s.get("/api/v1/occupancy", kDisplayToken).json()["inside"].toInt() == 3; }, 20000));
    EXPECT_TRUE(b.wait(doorState + " === 'go Входите 3 из 5'", 2 * 3 + 1)) << b.js(doorState).toString().toStdString();
    EXPECT_EQ(b.consoleProblems(false), QStringList());

    b.run({{"do", "switch"}, {"handle", dashboardWindow}});
    // Hidden longer than the page's period: it would have asked by then.
    ASSERT_TRUE(b.wait("performance.now() - window.hiddenAt > 6000", 10));
    EXPECT_EQ(b.js(QString(kAsked) + ".filter(e => e.startTime > window.hiddenAt).length").toInt(), 0);
    // Shown again, it asks at once, a period having passed.
    const int asked = b.js(QString(kAsked) + ".length").toInt();
    b.run({{"do", "restore"}});
    EXPECT_TRUE(b.wait(QString("document.visibilityState === 'visible' && %1.length > %2").arg(kAsked).arg(asked), 2));
    EXPECT_EQ(b.consoleProblems(false), QStringList());

    // A wrong screen token, and the screen's token on the dashboard: a message, no figure.
    b.open(s.url("/display#token=wrong"), 1280, 800);
    EXPECT_TRUE(b.wait(doorState + " === 'none Ключ экрана не подошёл '", 10)) << b.js(doorState).toString().toStdString();
    b.js("sessionStorage.clear()");  // the dashboard's token, kept for the tab
    b.open(s.url("/"), 1280, 800);
    ASSERT_TRUE(b.wait("!document.getElementById('login').hidden", 10));
    b.type("token", kDisplayToken);
    ASSERT_TRUE(b.wait("!document.getElementById('login-error').hidden", 10));
    EXPECT_EQ(b.text("login-error"), "Этот ключ открывает только экран у входа. Введите ключ панели.");
    EXPECT_TRUE(b.js("document.getElementById('board').hidden").toBool());
    EXPECT_EQ(b.consoleProblems(true), QStringList());
    b.quit();
    EXPECT_FALSE(QFileInfo::exists(b.profile())) << b.profile().toStdString();

    ASSERT_EQ(::kill(pid_t(s.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(s.station.waitForFinished(10000));
    EXPECT_EQ(s.station.exitCode(), 0) << s.log().toStdString();
    EXPECT_FALSE(s.log().contains("<3>")) << s.log().toStdString();
}

// The door screen as it is set up: its starter opened from the disk before
// the station is up waits, and opens the screen by itself once the station
// answers. Amber with a note when almost full. At the sizes of the screens
// it goes on, landscape and portrait, the largest figure (six digits of
// people and of capacity) and every line stay within the window in type as
// large as the room allows; outside the opening hours it goes dark with a
// quiet "Закрыто".
TEST(WebPages, TheDoorScreenFitsEveryScreenAndWaitsForTheStation)
{
    WebStation s;
    talvik::WriteRegInteger(talvik::CommonPath("Capacity"), 10, true);
    Browser b;
    ASSERT_TRUE(b.started());
    const QString starter = QString("file://%1/station/api/web/door-screen.html#station=%2&token=%3")
                                .arg(TALVIK_SOURCE_DIR, s.url(""), QString::fromLatin1(QUrl::toPercentEncoding(kDisplayToken)));
    b.open(starter, 1280, 800);
    ASSERT_TRUE(b.wait("document.getElementById('word').textContent === 'Ожидание станции…'", 10)) << b.text("word").toStdString();

    s.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(s.station.waitForStarted());
    const QString doorState = "document.body.className + ' ' + document.getElementById('word').textContent + ' ' + "
                              "document.getElementById('figure').textContent";
    ASSERT_TRUE(b.wait(QString("location.href.startsWith('%1') && %2 === 'go Входите 0 из 10'").arg(s.url("/display#"), doorState), 60))
        << b.js("location.href + ' ' + " + doorState).toString().toStdString() << s.log().toStdString();
    b.run({{"do", "console"}});  // the starter's refused knocks while the station was down

    s.pass(2, 9, 0);
    EXPECT_TRUE(b.wait(doorState + " === 'near Входите 9 из 10'", 20)) << b.js(doorState).toString().toStdString();
    EXPECT_EQ(b.text("note"), "Почти заполнено. Свободных мест: 1");

    // The largest figure, set as the page sets it and fitted as at a change of size.
    const char kFitted[] = R"js((() => {
        const figure = document.getElementById('figure');
        figure.textContent = '123\u00a0456 из 200\u00a0000';
        window.dispatchEvent(new Event('resize'));
        const within = (id) => {
            const e = document.getElementById(id), r = e.getBoundingClientRect();
            return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && e.scrollWidth <= e.clientWidth;
        };
        return {word: within('word'), figure: within('figure'), note: within('note'),
                size: parseFloat(getComputedStyle(figure).fontSize) / Math.min(innerWidth, innerHeight)};
    })())js";
    for (const auto& [w, h] : {std::pair{800, 480}, std::pair{480, 800}, std::pair{1024, 768}, std::pair{1280, 800},
                               std::pair{1080, 1920}, std::pair{1920, 1080}, std::pair{3840, 2160}, std::pair{2160, 3840}}) {
        b.size(w, h);
        const QJsonObject fitted = b.js(kFitted).toObject();
        SCOPED_TRACE(QString("%1x%2").arg(w).arg(h).toStdString());
        EXPECT_TRUE(fitted["word"].toBool());
        EXPECT_TRUE(fitted["figure"].toBool());
        EXPECT_TRUE(fitted["note"].toBool());
        EXPECT_GE(fitted["size"].toDouble(), 0.1);  // read from across the hall
        QDir().mkpath(SCREENSHOT_DIR);
        b.run({{"do", "screenshot"}, {"path", QString("%1/display-near-%2x%3.png").arg(SCREENSHOT_DIR).arg(w).arg(h)}});
    }

    // The station stops (the screen says so and keeps asking), the site is
    // made closed today, and the station comes back: the screen goes dark.
    ASSERT_EQ(::kill(pid_t(s.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(s.station.waitForFinished(10000));
    EXPECT_EQ(s.station.exitCode(), 0) << s.log().toStdString();
    EXPECT_TRUE(b.wait("document.getElementById('word').textContent === 'Нет связи со станцией'", 2 * 3 + 1)) << b.text("word").toStdString();
    {
        talvik::fb::Connection c;
        s.db.connect(c);
        talvik::OpeningHours hours;
        for (auto& day : hours.week) day = talvik::DayHours{QTime(9, 0), QTime(21, 0)};
        for (int d = -1; d <= 1; ++d) hours.exceptions[QDate::currentDate().addDays(d)] = {std::nullopt, "Санитарный день"};
        talvik::SaveOpeningHours(c, hours);
    }
    s.station.start(TALVIK2_PROGRAM, {"--no-window"});
    ASSERT_TRUE(s.station.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return s.get("/api/v1/occupancy", kDisplayToken).json()["open"] == QJsonValue(false); }, 30000))
        << s.log().toStdString();
    b.run({{"do", "console"}});  // the refused requests while the station was down
    EXPECT_TRUE(b.wait(doorState + " === 'closed Закрыто '", 2 * 3 + 1)) << b.js(doorState).toString().toStdString();
    b.size(1920, 1080);
    b.run({{"do", "screenshot"}, {"path", QString("%1/display-closed-1920x1080.png").arg(SCREENSHOT_DIR)}});
    EXPECT_EQ(b.consoleProblems(false), QStringList());
    b.quit();

    ASSERT_EQ(::kill(pid_t(s.station.processId()), SIGTERM), 0);
    ASSERT_TRUE(s.station.waitForFinished(10000));
    EXPECT_EQ(s.station.exitCode(), 0) << s.log().toStdString();
}
