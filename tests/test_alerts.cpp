// Alerts: their states (fired once when the rule has held for its time,
// reminded, resolved once with how long they lasted), the webhook and the
// mail through a sendmail stand-in, and the station without a window on
// the simulator and the test's clock: a device switched off during opening
// hours, a sensor counting 0 against a busy history, a dead webhook
// receiver and a restart that lose no notice and repeat none; MQTT against
// a mosquitto broker of the test's own (a wrong password, a broker that is
// away, TLS), the occupancy and the finished spans it carries; the clock
// that is off the hub's or the database server's.
#include "testsupport/AlertReceivers.h"
#include "testsupport/EventLoop.h"
#include "testsupport/HttpGet.h"
#include "testsupport/MosquittoBroker.h"
#include "testsupport/StationFixture.h"
#include "testsupport/TempConfig.h"
#include "testsupport/WaitEvents.h"
#include "station/alerts/AlertEngine.h"
#include "station/alerts/AlertStore.h"
#include "station/alerts/ChannelQueue.h"
#include "station/alerts/Mqtt.h"
#include "station/alerts/StationAlerts.h"
#include "database/StationDatabase.h"
#include "station/controller/StationController.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

using namespace talvik;
using namespace talvik::alerts;
using devsim::Kind;
using devsim::SimDevice;

namespace {

QDateTime at(const QDate& day, int h, int m) { return QDateTime(day, QTime(h, m), Qt::UTC); }

using Receiver = WebhookReceiver;

// Each attempt of a queue wakes the test's event loop.
void wakeTest()
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

Condition silent(bool active, bool armed, const QDateTime& since = {})
{
    Condition c;
    c.key = "device_silent/3";
    c.rule = Rule::DeviceSilent;
    c.device = 3;
    c.deviceName = "Вход 3";
    c.active = active;
    c.armed = armed;
    c.holdSeconds = 600;
    c.since = since;
    c.title = "Нет связи с прибором №3 (Вход 3)";
    c.text = "Прибор №3 (Вход 3) не отвечает";
    return c;
}

QStringList kinds(const std::vector<Notice>& notices)
{
    QStringList out;
    for (const Notice& n : notices) out << NoticeKindName(n.kind);
    return out;
}

}  // namespace

TEST(AlertEngine, FiresOnceAfterItsArmedTimeRemindsAndResolvesOnceWithItsDuration)
{
    AlertEngine engine;
    engine.Site = "Север";
    const QDateTime t0 = at(QDate(2026, 12, 10), 7, 50);
    // Silent from 07:50, the site opens at 08:00: the time counts from the opening.
    struct Step {
        int minute;
        bool active, armed;
        QStringList expected;
    } steps[] = {
        {0, true, false, {}},  {9, true, false, {}},  {10, true, true, {}},  {19, true, true, {}},
        {20, true, true, {"fired"}}, {21, true, true, {}}, {60, true, false, {}},  // closed: it holds still
        {20 + 24 * 60 - 1, true, true, {}}, {20 + 24 * 60, true, true, {"reminder"}},
        {20 + 24 * 60 + 5, true, true, {}}, {20 + 24 * 60 + 6, false, true, {"resolved"}}, {20 + 24 * 60 + 7, false, true, {}},
    };
    std::vector<Notice> all;
    for (const Step& s : steps) {
        const std::vector<Notice> notices = engine.Evaluate({silent(s.active, s.armed, t0)}, t0.addSecs(s.minute * 60));
        EXPECT_EQ(kinds(notices), s.expected) << "minute " << s.minute;
        all.insert(all.end(), notices.begin(), notices.end());
    }
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].alert.since, t0);
    EXPECT_EQ(all[0].alert.firedAt, t0.addSecs(20 * 60));
    EXPECT_EQ(all[0].alert.uid, all[2].alert.uid);
    EXPECT_EQ(all[2].alert.resolvedAt, t0.addSecs((20 + 24 * 60 + 6) * 60));
    EXPECT_TRUE(NoticeText(all[2]).contains("Длилось: 1 дн"));
    EXPECT_EQ(NoticeSubject(all[0]), "[Север] Тревога: Нет связи с прибором №3 (Вход 3)");
    // A trouble that ends before its time never fires; one that comes back counts anew.
    AlertEngine brief;
    EXPECT_TRUE(brief.Evaluate({silent(true, true)}, t0).empty());
    EXPECT_TRUE(brief.Evaluate({silent(false, true)}, t0.addSecs(300)).empty());
    EXPECT_TRUE(brief.Evaluate({silent(true, true)}, t0.addSecs(360)).empty());
    EXPECT_TRUE(brief.Evaluate({silent(true, true)}, t0.addSecs(900)).empty());
    EXPECT_EQ(kinds(brief.Evaluate({silent(true, true)}, t0.addSecs(960))), QStringList{"fired"});
    // Restored from the database, a firing alert is not fired again.
    AlertEngine restarted;
    restarted.Restore({all[0].alert});
    EXPECT_TRUE(restarted.Evaluate({silent(true, true)}, t0.addSecs(3600)).empty());
    EXPECT_EQ(kinds(restarted.Evaluate({silent(false, true)}, t0.addSecs(3700))), QStringList{"resolved"});
    // A notice goes through its queue's file and back whole.
    EXPECT_EQ(NoticeFromJson(NoticeJson(all[2])), all[2]);
}

TEST(AlertChannels, TheWebhookIsSignedRetriedWithBackOffAndItsSecretMustBePrivate)
{
    TestEventLoop loop;
    QTemporaryDir dir;
    const QString secretFile = dir.path() + "/secret";
    QFile f(secretFile);
    f.open(QIODevice::WriteOnly);
    f.write("s3cret\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    QString problem;
    EXPECT_TRUE(ReadSecretFile(secretFile, &problem).isEmpty());
    EXPECT_TRUE(problem.contains("chmod 600")) << problem.toStdString();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_EQ(ReadSecretFile(secretFile, &problem), "s3cret");

    const quint16 port = freePort();  // nobody listens yet
    TestClock clock(at(QDate(2026, 12, 10), 12, 0));
    AlertEngine engine;
    const std::vector<Notice> fired = [&] {
        engine.Evaluate({silent(true, true)}, clock.now());
        return engine.Evaluate({silent(true, true)}, clock.now().addSecs(600));
    }();
    ASSERT_EQ(fired.size(), 1u);
    const QString queueFile = dir.path() + "/queue/webhook.queue";
    {
        ChannelQueue queue(std::make_unique<WebhookChannel>(QUrl(QString("http://127.0.0.1:%1/hook?x=1").arg(port)), "s3cret"),
                           queueFile, [&] { return clock.now(); });
        queue.OnAttempt(wakeTest);
        queue.Push(fired[0]);
        ASSERT_TRUE(waitEvents([&] { return !queue.LastError().isEmpty(); }));
        EXPECT_EQ(queue.Waiting(), 1u);
        EXPECT_EQ(QFileInfo(queueFile).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    }  // the station stops with the notice undelivered
    Receiver receiver(port);
    ChannelQueue queue(std::make_unique<WebhookChannel>(QUrl(QString("http://127.0.0.1:%1/hook?x=1").arg(port)), "s3cret"),
                       queueFile, [&] { return clock.now(); });
    queue.OnAttempt(wakeTest);
    queue.Nudge();
    ASSERT_TRUE(waitEvents([&] { return queue.Delivered() == 1; }));
    ASSERT_EQ(receiver.requests.size(), 1u);
    const Receiver::Request& r = receiver.requests[0];
    EXPECT_TRUE(r.head.startsWith("POST /hook?x=1 HTTP/1.1"));
    EXPECT_EQ(r.header("X-Talvik-Signature"), WebhookSignature("s3cret", r.body));
    EXPECT_EQ(r.header("X-Talvik-Signature").left(7), "sha256=");
    EXPECT_EQ(r.json()["event"].toString(), "fired");
    EXPECT_EQ(r.json()["alert"].toObject()["id"].toString(), fired[0].alert.uid);

    // Refused: tried again only once its back-off has passed by the queue's clock.
    receiver.status = 503;
    queue.Push(fired[0]);
    ASSERT_TRUE(waitEvents([&] { return receiver.requests.size() == 2 && !queue.LastError().isEmpty(); }));
    EXPECT_TRUE(queue.LastError().contains("503"));
    receiver.status = 200;
    queue.Nudge();
    clock.set(clock.now().addSecs(5));
    queue.Nudge();
    EXPECT_FALSE(waitEvents([&] { return receiver.requests.size() > 2; }, 300));
    clock.set(clock.now().addSecs(10));
    queue.Nudge();
    ASSERT_TRUE(waitEvents([&] { return queue.Delivered() == 2; }));
    EXPECT_EQ(receiver.requests[1].header("X-Talvik-Delivery"), receiver.requests[2].header("X-Talvik-Delivery"));
    EXPECT_EQ(queue.Waiting(), 0u);
}

namespace {

// A station without a window on the test's clock with mail (a sendmail
// stand-in that stores each message) and a webhook; opening hours 08:00 to
// 21:00 every day.
struct AlertStation : StationFixture {
    TestEventLoop loop;
    AlertStation()
    {
        QFile secret(dir.path() + "/secret");
        secret.open(QIODevice::WriteOnly);
        secret.write("hook-key");
        secret.close();
        secret.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        WriteRegString(CommonPath("Alerts\\MailTo"), "duty@example.org", true);
        WriteRegString(CommonPath("Alerts\\WebhookUrl"), QString("http://127.0.0.1:%1/alerts").arg(hookPort), true);
        WriteRegString(CommonPath("Alerts\\WebhookSecretFile"), dir.path() + "/secret", true);
        WriteRegString(CommonPath("Alerts\\QueueDir"), dir.path() + "/queue", true);
        WriteRegString(CommonPath("Alerts\\Site"), "Север", true);
        QFile password(dir.path() + "/mqtt-password");
        password.open(QIODevice::WriteOnly);
        password.write(PrivateMosquittoBroker::password() + "\n");
        password.close();
        password.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        WriteRegString(CommonPath("Alerts\\MqttHost"), "127.0.0.1", true);
        WriteRegInteger(CommonPath("Alerts\\MqttPort"), broker.port(), true);
        WriteRegString(CommonPath("Alerts\\MqttUser"), PrivateMosquittoBroker::user(), true);
        WriteRegString(CommonPath("Alerts\\MqttPasswordFile"), password.fileName(), true);
        for (int day = 1; day <= 7; ++day)
            sql(QString("INSERT INTO OPENING_HOURS (WEEKDAY, OPEN_TIME, CLOSE_TIME) VALUES (%1, '08:00', '21:00')").arg(day));
    }
    void start()
    {
        station = std::make_unique<StationController>(QString(), [this](TDM& module) { useClock(module); });
        station->ReadThread().PauseMs = 20;
        station->CachePauseMs = 0;
        // As the station without a window does: a silent device does not stop polling.
        QObject::connect(station.get(), &StationController::question, station.get(),
                         [this] { station->AnswerQuestion(true); });
        station->Start(false);
        ASSERT_TRUE(waitEvents([&] { return station->PollingOn(); }));
        station->RefreshTimer.setInterval(20);
        station->RefreshTimer.start();
        ASSERT_TRUE(refreshed());
    }
    // The clock moved on (the devices with it), and a refresh made at the new time.
    void now(const QDateTime& t)
    {
        line().withDevices([&](auto& devices) {
            for (auto& d : devices) d->advance(t);
        });
        clock.set(t);
    }
    // A round of the rules at the clock's time has been made.
    bool refreshed()
    {
        const QDateTime t = clock.now();
        return waitEvents([&] { return station->Alerts().EvaluatedAt() == t; });
    }
    // A usual day for the device on the same weekday of each of the last 4 weeks: passes per 10 minutes, 08:00 to 21:00.
    void history(int net, int perSpan)
    {
        QStringList rows;
        for (int week = 1; week <= 4; ++week)
            for (int span = 8 * 6; span < 21 * 6; ++span)
                rows << QString("INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES "
                                "(%1, '%2', '%3', %4, 0)")
                            .arg(net)
                            .arg(clock.now().date().addDays(-7 * week).toString("yyyy-MM-dd"))
                            .arg(QTime(span / 6, span % 6 * 10).toString("HH:mm"))
                            .arg(perSpan);
        fb::Connection c;
        db.connect(c);
        fb::ExecuteStatements(c, rows, true);
    }
    int mails() const { return sendmail.mails(); }
    QString mail(int n) const { return sendmail.mail(n); }
    std::vector<Alert> stored()
    {
        fb::Connection c;
        db.connect(c);
        std::vector<Alert> out = AlertStore::Firing(c);
        for (Alert& a : AlertStore::Recent(c, 100)) out.push_back(a);
        return out;
    }
    QTemporaryDir dir;
    SendmailStandIn sendmail{dir.path()};
    quint16 hookPort = freePort();
    PrivateMosquittoBroker broker;
    std::unique_ptr<StationController> station;
};

// The JSON of each message on topic.
std::vector<QJsonObject> payloads(const MqttListener& listener, const QByteArray& topic)
{
    std::vector<QJsonObject> out;
    for (const MqttListener::Message& m : listener.messages(topic)) out.push_back(QJsonDocument::fromJson(m.payload).object());
    return out;
}

}  // namespace

namespace {
QString mailBody(const QString& eml)
{
    return QString::fromUtf8(QByteArray::fromBase64(eml.section("\n\n", 1).toLatin1()));
}
QString mailSubject(const QString& eml)
{
    for (const QString& line : eml.section("\n\n", 0, 0).split('\n'))
        if (line.startsWith("Subject: ")) return line.mid(9);
    return {};
}
}  // namespace

TEST(StationAlerts, ADeviceSwitchedOffFiresOnceOnEveryChannelSurvivesARestartAndResolvesOnceWhenBack)
{
    AlertStation s;
    const quint16 apiPort = freePort();
    WriteRegInteger(CommonPath("HttpPort"), apiPort, true);
    for (int net : {1, 2}) {
        s.line().addDevice(net, Kind::TwoMinute, uint64_t(net));
        s.addDevice(QString("Вход %1").arg(net), net, s.comPort(), true);
        s.line().withDevice(net, [&](SimDevice& d) { d.addPasses(s.clock.now().addSecs(-60), 5, 0); });
    }
    const QDate today = s.clock.now().date();
    s.history(2, 12);  // 12 passes each 10 minutes on Thursdays
    MqttListener mqtt(s.broker.port(), "talvik/+/alerts");
    ASSERT_TRUE(waitEvents([&] { return mqtt.subscriptions() > 0; }));
    s.start();
    s.line().withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::Silent; });
    ASSERT_TRUE(waitEvents([&] { return s.station->Links().State(2).last.state == LinkState::NotLinked; }));
    const QDateTime silentSince = s.station->Links().State(2).last.time;

    // The webhook's receiver is dead: mail goes, the webhook's notice waits.
    s.now(at(today, 12, 9));
    ASSERT_TRUE(s.refreshed());
    EXPECT_TRUE(s.station->Alerts().Firing().empty());
    s.now(at(today, 12, 20));
    ASSERT_TRUE(s.refreshed());
    ASSERT_EQ(s.station->Alerts().Firing().size(), 1u);
    ASSERT_TRUE(waitEvents([&] { return s.mails() == 1; }));
    const QString fired = mailBody(s.mail(0));
    EXPECT_EQ(mailSubject(s.mail(0)).left(10), "=?UTF-8?B?");
    EXPECT_TRUE(fired.contains("Прибор: №2 (Вход 2)")) << fired.toStdString();
    EXPECT_TRUE(fired.contains("Вероятно, не учтено проходов: 24")) << fired.toStdString();
    ASSERT_TRUE(waitEvents([&] { return mqtt.messages().size() == 1; }));
    EXPECT_EQ(mqtt.messages()[0].topic, "talvik/Север/alerts");
    const QJsonObject onMqtt = payloads(mqtt, "talvik/Север/alerts")[0];
    EXPECT_EQ(onMqtt["event"].toString(), "fired");
    EXPECT_EQ(onMqtt["alert"].toObject()["missed_passes"].toInt(), 24);
    const QJsonArray api = QJsonDocument::fromJson([&] { const QByteArray r = HttpGet(apiPort, "/api/v1/alerts"); return r.mid(r.indexOf("\r\n\r\n") + 4); }()).object()["alerts"].toArray();
    ASSERT_EQ(api.size(), 1);
    EXPECT_EQ(api[0].toObject()["rule"].toString(), "device_silent");
    EXPECT_EQ(api[0].toObject()["device"].toInt(), 2);
    EXPECT_EQ(api[0].toObject()["missed_passes"].toInt(), 24);
    const QByteArray dashboard = HttpGet(apiPort, "/api/v1/dashboard");
    EXPECT_EQ(QJsonDocument::fromJson(dashboard.mid(dashboard.indexOf("\r\n\r\n") + 4)).object()["alerts"].toArray(), api);
    for (int m = 21; m <= 30; ++m) {  // 10 minutes of a dead receiver
        s.now(at(today, 12, m));
        ASSERT_TRUE(s.refreshed());
    }
    auto queue = [&](const char* name) {
        for (ChannelQueue* q : s.station->Alerts().Queues())
            if (q->Name() == name) return q;
        return static_cast<ChannelQueue*>(nullptr);
    };
    ASSERT_TRUE(queue("webhook"));
    EXPECT_EQ(queue("webhook")->Waiting(), 1u);
    EXPECT_FALSE(queue("webhook")->LastError().isEmpty());
    EXPECT_EQ(s.mails(), 1);

    // A restart while the alert holds and the webhook's notice waits.
    s.station.reset();
    s.now(at(today, 12, 31));
    s.start();
    Receiver receiver(s.hookPort);
    ASSERT_TRUE(receiver.server.isListening());
    s.now(at(today, 12, 37));  // past the longest back-off
    ASSERT_TRUE(s.refreshed());
    ASSERT_TRUE(waitEvents([&] { return receiver.count("fired") == 1; }));
    const QJsonObject alert = receiver.requests[0].json()["alert"].toObject();
    EXPECT_EQ(alert["site"].toString(), "Север");
    EXPECT_EQ(alert["device_name"].toString(), "Вход 2");
    EXPECT_EQ(alert["missed_passes"].toInt(), 24);
    EXPECT_EQ(receiver.requests[0].header("X-Talvik-Signature"), WebhookSignature("hook-key", receiver.requests[0].body));
    EXPECT_EQ(s.station->Alerts().Firing().size(), 1u);

    // Back: resolved once, everywhere, with how long it lasted.
    s.line().withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::None; });
    ASSERT_TRUE(waitEvents([&] { return s.station->Links().State(2).last.state == LinkState::Linked; }));
    ASSERT_TRUE(waitEvents([&] { return receiver.count("resolved") == 1 && s.mails() == 2; }));
    const QDateTime back = at(today, 12, 37);
    const QString resolved = mailBody(s.mail(1));
    EXPECT_TRUE(resolved.contains(QString("Длилось: %1").arg(DurationText(silentSince.secsTo(back))))) << resolved.toStdString();
    EXPECT_TRUE(resolved.contains("Вероятно, не учтено проходов: 44")) << resolved.toStdString();  // 37 minutes of 12 each 10
    for (int m : {45, 55}) {
        s.now(at(today, 12, m));
        ASSERT_TRUE(s.refreshed());
    }
    EXPECT_EQ(receiver.requests.size(), 2u);
    EXPECT_EQ(s.mails(), 2);
    // MQTT: the same alert, fired once and resolved once, with the webhook's fields.
    ASSERT_TRUE(waitEvents([&] { return mqtt.messages().size() >= 2; }));
    const std::vector<QJsonObject> onBroker = payloads(mqtt, "talvik/Север/alerts");
    ASSERT_EQ(onBroker.size(), 2u);
    EXPECT_EQ(onBroker[1]["event"].toString(), "resolved");
    EXPECT_EQ(onBroker[1]["alert"].toObject()["id"].toString(), alert["id"].toString());
    EXPECT_EQ(onBroker[1], receiver.requests[1].json());
    EXPECT_TRUE(s.station->Alerts().Firing().empty());
    const std::vector<Alert> kept = s.stored();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].uid, alert["id"].toString());
    EXPECT_EQ(kept[0].resolvedAt, back);
}

TEST(StationAlerts, ASensorCountingZeroAgainstABusyHistoryFiresWithThePassesLikelyMissed)
{
    AlertStation s;
    Receiver receiver(s.hookPort);
    const QDate today = s.clock.now().date();
    s.line().addDevice(1, Kind::FourMinute, 1);
    s.addDevice("Вход 1", 1, s.comPort(), true);
    s.line().withDevice(1, [&](SimDevice& d) { d.addPasses(at(today, 11, 33), 4, 1); });
    s.history(1, 30);
    s.start();
    for (int m : {20, 30, 34}) {  // the passes of 11:33 are within the hour
        s.now(at(today, 12, m));
        ASSERT_TRUE(s.refreshed());
        EXPECT_TRUE(s.station->Alerts().Firing().empty()) << m;
    }
    s.now(at(today, 12, 37));
    ASSERT_TRUE(s.refreshed());
    ASSERT_TRUE(waitEvents([&] { return receiver.count("fired") == 1 && s.mails() == 1; }));
    const QJsonObject alert = receiver.requests[0].json()["alert"].toObject();
    EXPECT_EQ(alert["rule"].toString(), "sensor_blocked");
    EXPECT_EQ(alert["missed_passes"].toInt(), 180);
    EXPECT_TRUE(alert["text"].toString().contains("около 180 человек")) << alert["text"].toString().toStdString();
    EXPECT_TRUE(mailBody(s.mail(0)).contains("датчик закрыт")) << mailBody(s.mail(0)).toStdString();
    s.line().withDevice(1, [&](SimDevice& d) { d.addPasses(at(today, 12, 38), 2, 0); });
    s.now(at(today, 12, 41));
    ASSERT_TRUE(s.refreshed());
    ASSERT_TRUE(waitEvents([&] { return receiver.count("resolved") == 1 && s.mails() == 2; }));
    EXPECT_EQ(receiver.count("fired"), 1);
}

// The rules shipped for Prometheus load, and name only metrics the station exports.
TEST(AlertRules, ThePrometheusRulesPassPromtoolAndUseTheStationsMetrics)
{
    QProcess promtool;
    promtool.start("promtool", {"check", "rules", ALERT_RULES});
    ASSERT_TRUE(promtool.waitForFinished(60000));
    EXPECT_EQ(promtool.exitCode(), 0) << promtool.readAllStandardError().toStdString() << promtool.readAllStandardOutput().toStdString();
    EXPECT_TRUE(promtool.readAllStandardOutput().contains("SUCCESS"));

    // A station with a hub set (so its metrics are told) and a full building.
    TestEventLoop loop;
    StationFixture s;
    const quint16 apiPort = freePort();
    WriteRegInteger(CommonPath("HttpPort"), apiPort, true);
    WriteRegInteger(CommonPath("Capacity"), 1, true);
    s.line().addDevice(1, Kind::FourMinute, 1);
    s.addDevice("Вход 1", 1, s.comPort(), true);
    s.line().withDevice(1, [&](SimDevice& d) { d.addPasses(s.clock.now().addSecs(-300), 3, 0); });
    StationController station(QString(), [&](TDM& module) { s.useClock(module); });
    station.ReadThread().PauseMs = 20;
    station.CachePauseMs = 0;
    station.Start(false);
    ASSERT_TRUE(waitEvents([&] { return station.PollingOn(); }));
    station.Upload();
    station.RefreshTimer.setInterval(20);
    station.RefreshTimer.start();
    ASSERT_TRUE(waitEvents([&] { return station.Api().Snapshot().site.occupancy.available && station.Api().Snapshot().lastUpload.isValid(); }));
    const QByteArray answer = HttpGet(apiPort, "/metrics");
    QFile rules(ALERT_RULES);
    ASSERT_TRUE(rules.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(rules.readAll());
    QRegularExpressionMatchIterator it = QRegularExpression("\\b(talvik_[a-z_]+)").globalMatch(text);
    int checked = 0;
    while (it.hasNext()) {
        const QString metric = it.next().captured(1);
        if (metric.startsWith("talvik_hub_")) continue;  // told only while a hub is set
        EXPECT_TRUE(answer.contains("# TYPE " + metric.toUtf8() + ' ')) << metric.toStdString();
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// A database made before the alerts gets their table from the upgrade;
// the alerts come back whole, firing and then resolved.
TEST(AlertStore, AnEarlierDatabaseGetsTheTableFromTheUpgradeAndKeepsAlertsWhole)
{
    DbFixture db(DbMode::Embedded);
    {
        fb::Connection c;
        db.connect(c);
        fb::ExecuteScript(c, "DROP TABLE ALERTS;");
        EXPECT_FALSE(AlertStore::Kept(c));
    }
    EXPECT_TRUE(UpgradeStationDatabase(db.name(), db.password()).contains("alerts kept"));
    fb::Connection c;
    db.connect(c);
    ASSERT_TRUE(AlertStore::Kept(c));
    const QDateTime t0 = at(QDate(2026, 3, 29), 2, 30);
    AlertEngine engine;
    engine.Site = "Север";
    Condition blocked = silent(true, true, t0);
    blocked.missedPasses = 57;
    engine.Evaluate({blocked}, t0);
    ASSERT_EQ(engine.Evaluate({blocked}, t0.addSecs(600)).size(), 1u);
    AlertStore store;
    store.Keep(engine.TakeChanged());
    QString problem;
    ASSERT_TRUE(store.Flush(c, &problem)) << problem.toStdString();
    std::vector<Alert> firing = AlertStore::Firing(c);
    ASSERT_EQ(firing.size(), 1u);
    Alert expected = engine.Firing()[0];
    expected.site.clear();  // the station's own: not kept per alert
    EXPECT_EQ(firing[0].title, expected.title);
    EXPECT_EQ(firing[0].missedPasses, 57);
    EXPECT_EQ(firing[0].since.toString("yyyy-MM-dd HH:mm"), "2026-03-29 02:30");
    engine.Evaluate({silent(false, true)}, t0.addSecs(3600));
    store.Keep(engine.TakeChanged());
    ASSERT_TRUE(store.Flush(c, &problem));
    EXPECT_TRUE(AlertStore::Firing(c).empty());
    const std::vector<Alert> recent = AlertStore::Recent(c, 10);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].uid, expected.uid);
    EXPECT_EQ(recent[0].resolvedAt.toString("yyyy-MM-dd HH:mm"), "2026-03-29 03:30");
}

namespace {

// A link to the test's broker on the test's clock.
MqttSettings brokerSettings(const PrivateMosquittoBroker& broker)
{
    MqttSettings m;
    m.host = "127.0.0.1";
    m.port = broker.port();
    m.user = PrivateMosquittoBroker::user();
    m.clientId = "talvik-test";
    m.site = "Север";
    return m;
}

// One fired notice of device 3's silence.
Notice firedNotice(const QDateTime& t)
{
    AlertEngine engine;
    engine.Site = "Север";
    engine.Evaluate({silent(true, true)}, t);
    return engine.Evaluate({silent(true, true)}, t.addSecs(600)).at(0);
}

}  // namespace

// A refused password is said once and tried again only after its back-off
// by the station's clock, never in a hot loop; it never shows the password.
TEST(AlertMqtt, AWrongPasswordIsReportedAndTriedAgainOnlyAfterItsBackOff)
{
    TestEventLoop loop;
    QTemporaryDir dir;
    PrivateMosquittoBroker broker;
    TestClock clock(at(QDate(2026, 12, 10), 12, 0));
    MqttLink link(brokerSettings(broker), "wrong-pw", dir.path() + "/counts", [&] { return clock.now(); });
    link.OnChange(wakeTest);
    ASSERT_TRUE(waitEvents([&] { return !link.LastError().isEmpty(); }));
    EXPECT_TRUE(link.LastError().contains("not authorised")) << link.LastError().toStdString();
    EXPECT_FALSE(link.LastError().contains("wrong-pw"));
    EXPECT_EQ(link.State(), MqttState::Down);
    // Refused at once while it is known to fail: the queue backs off, polling never waits.
    EXPECT_EQ(link.Publish(link.Topic("alerts"), "{}", 10000), link.LastError());
    // The back-off doubles from 2 s: attempts at +2 s and +6 s of the test's clock, none between.
    struct Step {
        int seconds;
        int attempts;
    } steps[] = {{1, 1}, {2, 2}, {5, 2}, {6, 3}};
    int attempts = 1;
    for (const Step& st : steps) {
        clock.set(at(QDate(2026, 12, 10), 12, 0).addSecs(st.seconds));
        link.Nudge();
        if (st.attempts == attempts) EXPECT_FALSE(waitEvents([&] { return link.Attempts() > attempts; }, 300)) << st.seconds;
        else EXPECT_TRUE(waitEvents([&] { return link.Attempts() == st.attempts && link.State() == MqttState::Down; })) << st.seconds;
        attempts = st.attempts;
    }
    EXPECT_TRUE(waitEvents([&] { return broker.log().count("not authorised") == 3; })) << broker.log().toStdString();
    EXPECT_EQ(link.Attempts(), 3);
}

// The broker is away: the alert waits in its queue's file, the spans in
// theirs, across a restart of the station; they arrive once it is back,
// and again after it goes away while connected.
TEST(AlertMqtt, ABrokerThatIsAwayGetsTheQueuedAlertAndSpansOnceItIsBack)
{
    TestEventLoop loop;
    QTemporaryDir dir;
    PrivateMosquittoBroker broker;
    broker.stop();
    TestClock clock(at(QDate(2026, 12, 10), 12, 0));
    const Notice fired = firedNotice(clock.now());
    const QString queueFile = dir.path() + "/mqtt.queue", countsFile = dir.path() + "/mqtt-counts.queue";
    const QByteArray span = R"({"device":3,"in":7})";
    {
        auto link = std::make_shared<MqttLink>(brokerSettings(broker), PrivateMosquittoBroker::password(), countsFile,
                                               [&] { return clock.now(); });
        link->OnChange(wakeTest);
        ChannelQueue queue(std::make_unique<MqttChannel>(link), queueFile, [&] { return clock.now(); });
        queue.OnAttempt(wakeTest);
        queue.Push(fired);
        link->AddCounts(span);
        ASSERT_TRUE(waitEvents([&] { return !queue.LastError().isEmpty(); }));
        EXPECT_EQ(queue.Waiting(), 1u);
        EXPECT_EQ(link->CountsWaiting(), 1u);
    }  // the station stops with both undelivered
    broker.start();
    MqttListener listener(broker.port(), "talvik/#");
    ASSERT_TRUE(waitEvents([&] { return listener.subscriptions() == 1; }));
    auto link = std::make_shared<MqttLink>(brokerSettings(broker), PrivateMosquittoBroker::password(), countsFile,
                                           [&] { return clock.now(); });
    link->OnChange(wakeTest);
    ChannelQueue queue(std::make_unique<MqttChannel>(link), queueFile, [&] { return clock.now(); });
    queue.OnAttempt(wakeTest);
    link->OnConnected([&] { queue.RetryNow(); });
    struct Unhook {
        MqttLink& link;
        ~Unhook()
        {
            link.OnConnected({});
            link.OnChange({});
        }
    } unhook{*link};  // before the queue and the test's loop go
    // Not nudged, the clock standing: the connection itself sends the queue on.
    ASSERT_TRUE(waitEvents([&] { return queue.Delivered() == 1 && link->CountsWaiting() == 0; }));
    ASSERT_TRUE(waitEvents([&] { return listener.messages().size() == 2; }));
    const std::vector<MqttListener::Message> alerts = listener.messages("talvik/Север/alerts");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(alerts[0].payload).object(), NoticeJson(fired));
    ASSERT_EQ(listener.messages("talvik/Север/counts").size(), 1u);
    EXPECT_EQ(listener.messages("talvik/Север/counts")[0].payload, span);

    // Away while connected: the resolution waits for it, then arrives once.
    broker.stop();
    ASSERT_TRUE(waitEvents([&] { return link->State() == MqttState::Down; }));
    Notice resolved = fired;
    resolved.kind = NoticeKind::Resolved;
    resolved.alert.resolvedAt = clock.now().addSecs(1200);
    queue.Push(resolved);
    ASSERT_TRUE(waitEvents([&] { return !queue.LastError().isEmpty(); }));
    broker.start();
    ASSERT_TRUE(waitEvents([&] { return listener.subscriptions() == 2; }));
    clock.set(clock.now().addSecs(2));
    link->Nudge();
    ASSERT_TRUE(waitEvents([&] { return queue.Delivered() == 2; }));
    ASSERT_TRUE(waitEvents([&] { return listener.messages("talvik/Север/alerts").size() == 2; }));
    EXPECT_EQ(QJsonDocument::fromJson(listener.messages("talvik/Север/alerts")[1].payload).object()["event"].toString(), "resolved");
    EXPECT_EQ(queue.Waiting(), 0u);
}

// TLS: the broker's certificate must come from the CA set and name the host.
TEST(AlertMqtt, TlsTakesOnlyABrokerWhoseCertificateTheCaSigned)
{
    TestEventLoop loop;
    QTemporaryDir dir;
    PrivateMosquittoBroker broker(true);
    MqttListener listener(broker.port(), "talvik/#", broker.caCertificate());
    ASSERT_TRUE(waitEvents([&] { return listener.subscriptions() == 1; }));
    TestClock clock(at(QDate(2026, 12, 10), 12, 0));
    MqttSettings settings = brokerSettings(broker);
    settings.tls = true;
    settings.caFile = broker.otherCaCertificate();
    {
        MqttLink stranger(settings, PrivateMosquittoBroker::password(), dir.path() + "/counts", [&] { return clock.now(); });
        stranger.OnChange(wakeTest);
        EXPECT_FALSE(stranger.Publish(stranger.Topic("alerts"), "{}", 10000).isEmpty());
        ASSERT_TRUE(waitEvents([&] { return !stranger.LastError().isEmpty(); }));
        EXPECT_EQ(stranger.State(), MqttState::Down);
    }
    settings.caFile = broker.caCertificate();
    MqttLink link(settings, PrivateMosquittoBroker::password(), dir.path() + "/counts", [&] { return clock.now(); });
    EXPECT_EQ(link.Publish(link.Topic("alerts"), R"({"event":"fired"})", 10000), "");
    ASSERT_TRUE(waitEvents([&] { return listener.messages().size() == 1; }));
    EXPECT_EQ(listener.messages()[0].payload, R"({"event":"fired"})");
}

// The topics' site is the hub's site id where a hub is set; a site that
// cannot be a topic level and a password file others may read leave MQTT off.
TEST(AlertMqtt, TheSettingsNameTheSiteAndRefuseWhatCannotBeUsed)
{
    TempConfig config;
    QTemporaryDir dir;
    SetProgramPaths(dir.path() + "/Talvik2");
    QFile password(dir.path() + "/password");
    password.open(QIODevice::WriteOnly);
    password.write("pw");
    password.close();
    password.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    WriteRegString(CommonPath("Alerts\\MqttHost"), "127.0.0.1", true);
    WriteRegString(CommonPath("Alerts\\MqttUser"), "talvik", true);
    WriteRegString(CommonPath("Alerts\\MqttPasswordFile"), password.fileName(), true);
    WriteRegString(CommonPath("Alerts\\QueueDir"), dir.path() + "/queue", true);
    WriteRegString(CommonPath("Alerts\\Site"), "Север", true);
    QString problem;
    AlertSettings s = ReadAlertSettings(&problem);
    EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.mqtt.site, "Север");
    EXPECT_EQ(s.mqtt.port, 1883);
    EXPECT_EQ(s.clockSeconds, 60);
    {
        StationAlerts alerts;
        alerts.Apply(s);  // a password others may read: no MQTT
        EXPECT_FALSE(alerts.Mqtt());
        EXPECT_TRUE(alerts.Queues().empty());
    }
    password.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    {
        StationAlerts alerts;
        alerts.Apply(s);
        ASSERT_TRUE(alerts.Mqtt());
        ASSERT_EQ(alerts.Queues().size(), 1u);
        EXPECT_EQ(alerts.Queues()[0]->Name(), "mqtt");
    }
    WriteRegString(CommonPath("HubUri"), "postgresql://talvik@hub.example.org/talvik", true);
    WriteRegInteger(CommonPath("HubSite"), 17, true);
    WriteRegBool(CommonPath("Alerts\\MqttTls"), true, true);
    EXPECT_EQ(ReadAlertSettings(&problem).mqtt.site, "17");
    EXPECT_EQ(ReadAlertSettings(&problem).mqtt.port, 8883);
    WriteRegString(CommonPath("HubUri"), "", true);
    for (const char* site : {"Север/2", "a+b", "#"}) {
        WriteRegString(CommonPath("Alerts\\Site"), QString::fromUtf8(site), true);
        s = ReadAlertSettings(&problem);
        EXPECT_TRUE(s.mqtt.host.isEmpty()) << site;
        EXPECT_TRUE(problem.contains("topic")) << problem.toStdString();
    }
}

// The station on MQTT: the occupancy retained (a subscriber that comes
// later gets it from the broker) and each device's finished span once.
TEST(StationAlerts, MqttCarriesTheOccupancyRetainedAndEachFinishedSpanOnce)
{
    AlertStation s;
    WriteRegInteger(CommonPath("Capacity"), 10, true);
    const QDate today = s.clock.now().date();
    s.line().addDevice(1, Kind::FourMinute, 1);
    s.addDevice("Вход 1", 1, s.comPort(), true);
    MqttListener early(s.broker.port(), "talvik/#");
    ASSERT_TRUE(waitEvents([&] { return early.subscriptions() == 1; }));
    s.start();
    s.now(at(today, 12, 5));
    s.line().withDevice(1, [&](SimDevice& d) { d.addPasses(at(today, 12, 3), 4, 1); });
    s.now(at(today, 12, 6));
    ASSERT_TRUE(s.refreshed());
    const QByteArray occupancy = "talvik/Север/occupancy", counts = "talvik/Север/counts";
    // The passes reach the occupancy once the poll has read them.
    ASSERT_TRUE(waitEvents([&] {
        const std::vector<QJsonObject> o = payloads(early, occupancy);
        return !o.empty() && o.back()["inside"].toInt() == 3;
    }));
    const QJsonObject figure = payloads(early, occupancy).back();
    EXPECT_EQ(figure["capacity"].toInt(), 10);
    EXPECT_EQ(figure["state"].toString(), "normal");
    EXPECT_TRUE(payloads(early, counts).empty());
    for (int m : {10, 12}) {  // the span 12:00 is told 3 minutes after its end
        s.now(at(today, 12, m));
        ASSERT_TRUE(s.refreshed());
    }
    EXPECT_FALSE(waitEvents([&] { return !early.messages(counts).empty(); }, 300));
    for (int m : {13, 15, 16}) {
        s.now(at(today, 12, m));
        ASSERT_TRUE(s.refreshed());
    }
    ASSERT_TRUE(waitEvents([&] { return !early.messages(counts).empty(); }));
    const std::vector<QJsonObject> spans = payloads(early, counts);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0]["device"].toInt(), 1);
    EXPECT_EQ(spans[0]["device_name"].toString(), "Вход 1");
    EXPECT_EQ(spans[0]["from"].toString(), at(today, 12, 0).toString(Qt::ISODate));
    EXPECT_EQ(spans[0]["in"].toInt(), 4);
    EXPECT_EQ(spans[0]["out"].toInt(), 1);
    // The figure is sent when it changes, not at every refresh.
    const std::vector<MqttListener::Message> figures = early.messages(occupancy);
    for (size_t i = 1; i < figures.size(); ++i) EXPECT_NE(figures[i].payload, figures[i - 1].payload) << i;
    MqttListener late(s.broker.port(), "talvik/+/occupancy");
    ASSERT_TRUE(waitEvents([&] { return late.messages().size() == 1; }));
    EXPECT_TRUE(late.messages()[0].retained);
    EXPECT_EQ(QJsonDocument::fromJson(late.messages()[0].payload).object()["inside"].toInt(), 3);
}

// The station's clock off the hub's or the database server's by more than
// \Common\Alerts\ClockSeconds fires at once, says which and by how much,
// and resolves when the clocks agree again.
TEST(AlertRules, AClockOffTheHubsOrTheServersFiresOnceAndResolves)
{
    AlertSettings settings;
    settings.on = true;
    AlertEngine engine;
    engine.Site = "Север";
    const QDateTime t0 = at(QDate(2026, 3, 29), 1, 50);
    struct Step {
        std::optional<qint64> hub, database;
        int clockSeconds;
        QStringList expected;
        const char* says;
    } steps[] = {
        {30, std::nullopt, 60, {}, nullptr},
        {-60, 20, 60, {}, nullptr},
        {90, std::nullopt, 120, {}, nullptr},
        {90, std::nullopt, 60, {"fired"}, "впереди часов хаба сети на 1 мин"},
        {95, -200, 60, {}, nullptr},
        {std::nullopt, -200, 60, {}, nullptr},
        {std::nullopt, 5, 60, {"resolved"}, nullptr},
        {std::nullopt, -3700, 60, {"fired"}, "позади часов сервера базы данных на 1 ч 1 мин"},
        {std::nullopt, std::nullopt, 60, {"resolved"}, nullptr},
    };
    int minute = 0;
    for (const Step& st : steps) {
        StationFacts facts;
        facts.now = t0.addSecs(60 * minute++);
        facts.hubClockSkew = st.hub;
        facts.databaseClockSkew = st.database;
        settings.clockSeconds = st.clockSeconds;
        const std::vector<Notice> notices = engine.Evaluate(StationConditions(settings, facts, engine), facts.now);
        EXPECT_EQ(kinds(notices), st.expected) << minute;
        if (st.says && !notices.empty()) {
            EXPECT_EQ(notices[0].alert.rule, Rule::ClockOff);
            EXPECT_TRUE(notices[0].alert.text.contains(QString::fromUtf8(st.says))) << notices[0].alert.text.toStdString();
        }
    }
    settings.clockOn = false;
    StationFacts facts;
    facts.now = t0;
    facts.hubClockSkew = 3600;
    for (const Condition& c : StationConditions(settings, facts, engine)) EXPECT_NE(c.rule, Rule::ClockOff);
}
