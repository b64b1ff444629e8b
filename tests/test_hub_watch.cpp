// The hub's watch: opening time across zones and clock changes, the
// opening hours talvik-hub-init keeps, and the watch on a hub of the
// test's own through a watcher's login, with a webhook receiver of the
// test's own and a sendmail stand-in: a silent site fires once, holds
// quietly, is reminded of and resolves once when it pushes again; a low
// day fires and a normal one resolves it; the program itself does the same.
#include "hub/HubAdmin.h"
#include "hub/HubWatch.h"
#include "station/alerts/ChannelQueue.h"
#include "testsupport/AlertReceivers.h"
#include "testsupport/EventLoop.h"
#include "testsupport/PostgresServer.h"
#include "testsupport/ToolLanguage.h"
#include "testsupport/WaitEvents.h"

#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace talvik;
using namespace talvik::hub;
using alerts::Notice;
using alerts::NoticeKind;

namespace {

// Parses an ISO 8601 text and returns it as a UTC instant; the case tables give instants with a
// trailing Z, so each one is exact whatever the machine's zone.
QDateTime utc(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC(); }

// Runs the work and returns the SQLSTATE of the pg::DatabaseError it throws, or "none" when it
// finishes, so one EXPECT can check both that a call failed and how it failed.
QString stateOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const pg::DatabaseError& e) {
        return e.sqlstate();
    }
    return QStringLiteral("none");
}

// Renders each notice as its kind's name, a space and its alert key, for example "fired
// site_silent/3", so a whole round's output can be compared as one list.
QStringList kinds(const std::vector<Notice>& notices)
{
    QStringList out;
    for (const Notice& n : notices) out << QString::fromLatin1(alerts::NoticeKindName(n.kind)) + ' ' + n.alert.key;
    return out;
}

}  // namespace

// Each case counts the open time between two UTC instants by the site's wall clock, so days with a
// skipped or repeated hour give more or fewer real minutes than the written hours suggest.
TEST(HubWatchHours, OpenTimeCountsTheSitesOwnClockThroughZonesAndClockChanges)
{
    struct Case {
        const char* zone;
        const char* hours;
        const char* from;
        const char* to;
        // Expected open minutes. For example, Berlin skips 02:00–03:00 on 29 March, so "sun
        // 00:00-06:00" spans 5 real hours (300). New York repeats 01:00–02:00 on 1 November, so
        // "sun 01:00-03:00" spans 3 (180). Lord Howe moves back half an hour, so the same two
        // written hours span 150.
        qint64 minutes;
    } cases[] = {
        {"Europe/Moscow", "all 08:00-21:00", "2026-12-10T04:00:00Z", "2026-12-10T06:00:00Z", 60},
        {"Europe/Moscow", "mon-fri 08:00-21:00", "2026-12-11T21:00:00Z", "2026-12-12T21:00:00Z", 0},  // a Saturday: closed
        {"Europe/Berlin", "sun 00:00-06:00", "2026-03-28T20:00:00Z", "2026-03-29T10:00:00Z", 300},   // an hour skipped
        {"Europe/Berlin", "sun 00:00-06:00", "2026-10-24T20:00:00Z", "2026-10-25T10:00:00Z", 420},   // an hour twice
        {"Europe/Berlin", "sun 02:30-04:00", "2026-03-28T20:00:00Z", "2026-03-29T10:00:00Z", 60},    // opens in the gap: at 03:00
        {"Europe/Berlin", "none", "2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z", 23 * 60},          // all day, 23 hours
        {"America/New_York", "sun 01:00-03:00", "2026-03-08T00:00:00Z", "2026-03-08T12:00:00Z", 60},
        {"America/New_York", "sun 01:00-03:00", "2026-11-01T00:00:00Z", "2026-11-01T12:00:00Z", 180},
        {"Australia/Lord_Howe", "sun 01:00-03:00", "2026-04-04T10:00:00Z", "2026-04-05T10:00:00Z", 150},  // half an hour twice
        {"Asia/Kolkata", "all 22:00-02:00", "2026-12-10T17:30:00Z", "2026-12-10T20:00:00Z", 150},      // past midnight
        {"Pacific/Chatham", "all 09:00-10:00", "2026-12-09T19:00:00Z", "2026-12-09T21:00:00Z", 60},    // +13:45
    };
    // Every zone name must be known to the system's time zone data; otherwise the case would
    // measure against an invalid zone and its numbers would mean nothing.
    for (const Case& c : cases) {
        const QTimeZone zone(c.zone);
        ASSERT_TRUE(zone.isValid()) << c.zone;
        // "none" parses to an empty week, and the Berlin case with it counts the whole 23-hour day
        // as open, so an empty week means open at all times.
        const OpeningHours hours = WeekOf(ParseHours(QString::fromLatin1(c.hours)));
        // The fourth argument caps the count. A cap of 1000000 seconds exceeds every interval
        // here, so the result is the full open time. A cap of 59 must return 59 for any case with
        // an open minute and 0 for the closed Saturday.
        EXPECT_EQ(OpenSeconds(hours, zone, utc(c.from), utc(c.to), 1000000) / 60, c.minutes) << c.zone << " " << c.hours;
        // Counted up to what the rule needs and no further.
        EXPECT_EQ(OpenSeconds(hours, zone, utc(c.from), utc(c.to), 59), std::min<qint64>(59, c.minutes * 60)) << c.zone;
    }
}

TEST(HubWatchHours, TheLastClosedDayIsTheSitesOwn)
{
    struct Case {
        const char* zone;
        const char* hours;
        const char* now;
        const char* day;
        // The UTC instant the day's hours end. It belongs to the day they opened on, even when
        // that close falls after local midnight. For example, Kolkata's "22:00-02:00" for 9
        // December closes at 02:00 on 10 December local, which is 20:30Z on the 9th.
        const char* closedAt;
    } cases[] = {
        {"Europe/Moscow", "mon-fri 08:00-21:00", "2026-12-13T07:00:00Z", "2026-12-11", "2026-12-11T18:00:00Z"},
        {"Europe/Moscow", "all 08:00-21:00", "2026-12-10T17:59:00Z", "2026-12-09", "2026-12-09T18:00:00Z"},
        {"Europe/Moscow", "all 08:00-21:00", "2026-12-10T18:00:00Z", "2026-12-10", "2026-12-10T18:00:00Z"},
        {"Europe/Berlin", "none", "2026-03-29T00:30:00Z", "2026-03-28", "2026-03-28T23:00:00Z"},
        {"Europe/Berlin", "none", "2026-10-25T23:30:00Z", "2026-10-25", "2026-10-25T23:00:00Z"},  // a day of 25 hours
        {"Asia/Kolkata", "all 22:00-02:00", "2026-12-10T20:00:00Z", "2026-12-09", "2026-12-09T20:30:00Z"},
        {"America/New_York", "sun 20:00-02:30", "2026-03-09T07:00:00Z", "2026-03-08", "2026-03-09T06:30:00Z"},
    };
    // In the second and third Moscow cases, 17:59Z is 20:59 local, so 10 December is still open
    // and the 9th is the last closed day. At exactly 18:00Z (21:00 local) the 10th counts as
    // closed, so the close instant itself is inclusive.
    for (const Case& c : cases) {
        // Every case has a closed day before its now, so an empty result fails the case before its
        // fields are read.
        const std::optional<ClosedDay> closed =
            LastClosedDay(WeekOf(ParseHours(QString::fromLatin1(c.hours))), QTimeZone(c.zone), utc(c.now));
        ASSERT_TRUE(closed) << c.zone << " " << c.now;
        EXPECT_EQ(closed->day, QDate::fromString(QString::fromLatin1(c.day), Qt::ISODate)) << c.zone << " " << c.now;
        EXPECT_EQ(closed->closedAt, utc(c.closedAt)) << c.zone << " " << c.now;
    }
}

TEST(HubWatchHours, HoursAreReadBackAsWrittenAndBadOnesRefused)
{
    // Day names are read without regard to case and around spaces and commas, and an hour of one
    // digit is accepted; the range mon-fri expands to five separate days.
    const std::vector<WeekdayHours> week = ParseHours(" Mon-Fri 8:00-21:00 , sat 10:00-18:00,sun 22:00-02:00");
    // Seven entries because the text names all seven days; the hub-init test below shows that days
    // left unnamed get no entry.
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(HoursText(week), "mon 08:00-21:00, tue 08:00-21:00, wed 08:00-21:00, thu 08:00-21:00, fri 08:00-21:00, "
                               "sat 10:00-18:00, sun 22:00-02:00");
    // The text that HoursText writes parses back to an equal week, so stored hours survive a round
    // trip through their text.
    EXPECT_EQ(ParseHours(HoursText(week)), week);
    // The only text that gives an empty week is "none"; an empty string is among the refused
    // inputs below.
    EXPECT_TRUE(ParseHours("none").empty());
    EXPECT_EQ(HoursText({}), "none");
    // Refused are: empty text, a day without hours, hours without minutes, a day range running
    // backwards, an hour past 23, a day named twice, an unknown day name and a semicolon
    // separator. Each is reported as SQLSTATE 22023 (invalid parameter value) through
    // pg::DatabaseError.
    for (const char* bad : {"", "mon", "mon 8-21", "fri-mon 08:00-21:00", "mon 25:00-26:00", "mon-fri 08:00-21:00, fri 09:00-10:00",
                            "xyz 08:00-09:00", "mon 08:00-21:00; tue 08:00-21:00"})
        EXPECT_EQ(stateOf([&] { ParseHours(QString::fromLatin1(bad)); }), "22023") << bad;
}

namespace {

// A hub of the test's own with a site, a watcher's login, a webhook receiver
// and a sendmail stand-in, and the channels' queues as the program makes them.
class HubWatchTest : public testing::Test {
protected:
    // One server serves the whole suite; each test isolates itself with a database of its own,
    // created in SetUp.
    static void SetUpTestSuite() { server_ = new PrivatePostgresServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        // A counter across tests gives every test a fresh database name, watch_1, watch_2 and so
        // on, on the shared server.
        static int next = 0;
        db_ = QStringLiteral("watch_%1").arg(++next);
        superuser("postgres").exec("CREATE DATABASE " + db_);
        admin_ = std::make_unique<pg::Connection>(superuser(db_));
        MakeHubSchema(*admin_);
        // The name keeps a literal "%1". The tests below pass texts through QString::arg, which
        // fails if anything substitutes into the site name.
        siteId_ = AddSite(*admin_, "Север %1", "Europe/Moscow", "pw-site");  // a "%1" stays as it is in the texts
        // One login watches every test's hub, a member of each hub's own watcher group.
        admin_->exec("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'test_watcher') THEN "
                     "CREATE ROLE test_watcher LOGIN PASSWORD 'pw-watch'; END IF; END $$");
        AddWatcher(*admin_, "test_watcher", std::nullopt);
        // The watcher connects as its own login with a password, so each round runs with only the
        // watcher group's rights, not the administrator's.
        watcher_ = std::make_unique<pg::Connection>(server_->uri("test_watcher", db_), std::vector<pg::Option>{{"password", "pw-watch"}});
        // The webhook secret file. Its bytes "hub-key" are what the receiver's signature check in
        // the silent-site test expects.
        QFile secret(dir_.path() + "/secret");
        secret.open(QIODevice::WriteOnly);
        secret.write("hub-key");
        secret.close();
        // Owner-only rights. The program test widens them to group-readable and expects the
        // program to refuse the file.
        secret.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        settings_.mail.to = QStringList{"duty@example.org"};
        settings_.webhook.url = QString("http://127.0.0.1:%1/hub").arg(receiver_.port());
    }
    // Queues go first and the connections next, because DROP DATABASE needs the database free;
    // WITH (FORCE) also ends any session still open.
    void TearDown() override
    {
        queues_.clear();
        watcher_.reset();
        admin_.reset();
        pg::Connection c = superuser("postgres");
        c.exec("DROP DATABASE " + db_ + " WITH (FORCE)");
        // Roles belong to the whole cluster, not the dropped database, so the site roles that
        // AddSite makes are dropped by name pattern here. Otherwise they would pile up across
        // tests.
        const pg::Result roles = c.exec("SELECT rolname FROM pg_roles WHERE rolname ~ '^talvik_.*site_[0-9]+$'");
        for (int i = 0; i < roles.rows(); ++i) c.exec("DROP ROLE \"" + roles.text(i, 0) + "\"");
    }
    // Connects as the server's superuser, with the password taken from the server's passfile.
    pg::Connection superuser(const QString& db) const
    {
        return pg::Connection(server_->uri(PrivatePostgresServer::superuser(), db), {{"passfile", server_->passfile()}});
    }
    // A fresh login as the site's own role, with the password given to AddSite; the site tables
    // are reached only through it.
    pg::Connection siteLogin() { return pg::Connection(server_->uri(SiteRole(*admin_, siteId_), db_), {{"password", "pw-site"}}); }
    // The site pushes as its station does; the hub's time of it.
    QDateTime push(const QString& dataUntil = {})
    {
        pg::Connection site = siteLogin();
        pg::Transaction t(site);
        site.exec("SELECT * FROM talvik.push_state('station-1')");
        // push_state and push_ack run in one transaction, as one station push. An empty dataUntil
        // is sent as SQL NULL rather than an empty text.
        site.exec("SELECT talvik.push_ack(0, $1)", {dataUntil.isEmpty() ? pg::Param() : pg::Param(dataUntil)});
        t.commit();
        return lastPush();
    }
    QDateTime lastPush()
    {
        // last_push is read as whole epoch milliseconds, floored, so the instant matches exactly
        // the one the watch stores as an alert's since.
        return QDateTime::fromMSecsSinceEpoch(
            admin_->exec("SELECT floor(extract(epoch FROM last_push) * 1000)::bigint FROM talvik.sites WHERE site_id = $1",
                         {QString::number(siteId_)})
                .int64(0, 0),
            QTimeZone::utc());
    }
    // The channels as the program makes them, on the real clock.
    void openChannels()
    {
        // Receives ReadSecretFile's reason when the secret cannot be read, so a failed assert
        // shows why.
        QString why;
        const QByteArray secret = alerts::ReadSecretFile(dir_.path() + "/secret", &why);
        ASSERT_FALSE(secret.isEmpty()) << why.toStdString();
        // Both queues use the real clock, unlike the rounds' passed-in now, so their retry timing
        // follows actual waiting in delivered().
        const auto now = [] { return QDateTime::currentDateTimeUtc(); };
        queues_.push_back(std::make_unique<alerts::ChannelQueue>(std::make_unique<alerts::MailChannel>(settings_.mail),
                                                                 dir_.path() + "/queue/mail.json", now));
        queues_.push_back(std::make_unique<alerts::ChannelQueue>(
            std::make_unique<alerts::WebhookChannel>(QUrl(settings_.webhook.url), secret), dir_.path() + "/queue/webhook.json", now));
        // After every delivery attempt an empty call is queued to the application, so an event
        // loop waiting in waitEvents wakes and checks its condition again.
        for (const auto& q : queues_)
            q->OnAttempt([] { QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection); });
    }
    // One watch round at the given instant. Every notice goes to every queue, and with no channels
    // opened the notices are only returned.
    std::vector<Notice> round(const QDateTime& now)
    {
        return WatchRound(*watcher_, settings_, now, [&](const std::vector<Notice>& notices) {
            for (const auto& q : queues_)
                for (const Notice& n : notices) q->Push(n);
        });
    }
    bool delivered(int webhooks, int mails)
    {
        // The counts must match exactly, so a duplicate webhook or mail keeps the wait from
        // succeeding, just as a missing one does.
        return waitEvents([&] { return int(receiver_.requests.size()) == webhooks && sendmail_.mails() == mails; });
    }
    // The first cell of a query run as the administrator, as text.
    QString one(const QString& sql) { return admin_->exec(sql).text(0, 0); }

    static PrivatePostgresServer* server_;
    TestEventLoop loop_;
    QTemporaryDir dir_;
    SendmailStandIn sendmail_{dir_.path()};
    WebhookReceiver receiver_;
    QString db_;
    int siteId_ = 0;
    std::unique_ptr<pg::Connection> admin_, watcher_;
    WatchSettings settings_;
    // Filled only by openChannels; tests that never call it drop their notices after the round.
    std::vector<std::unique_ptr<alerts::ChannelQueue>> queues_;
};

PrivatePostgresServer* HubWatchTest::server_ = nullptr;

}  // namespace

TEST_F(HubWatchTest, ASilentSiteFiresOnceHoldsQuietlyIsRemindedAndResolvesOnceWhenItPushesAgain)
{
    openChannels();
    push();
    // The rounds' clock runs through the two days before now; the site pushes again at the end.
    admin_->exec("UPDATE talvik.sites SET last_push = last_push - interval '2 days'");
    const QDateTime pushed = lastPush();
    // 29 minutes of silence are not yet 30.
    EXPECT_TRUE(round(pushed.addSecs(29 * 60)).empty());
    // At 40 minutes the site has been silent past the 30-minute limit. Its hours are unset, so all
    // of that time counts as open.
    const QDateTime t1 = pushed.addSecs(40 * 60);
    const std::vector<Notice> fired = round(t1);
    ASSERT_EQ(kinds(fired), QStringList{QString("fired site_silent/%1").arg(siteId_)});
    // since is the last push, not the moment the round noticed the silence.
    EXPECT_EQ(fired[0].alert.since, pushed);
    EXPECT_EQ(fired[0].alert.site, "Север %1");
    EXPECT_TRUE(fired[0].alert.text.endsWith("больше 30 мин в часы работы.")) << fired[0].alert.text.toStdString();
    // The built text carries the site name with its "%1" intact, so this expectation passes "%1"
    // back in for that placeholder.
    EXPECT_TRUE(fired[0].alert.text.contains(QString("Объект №%1 «Север %2» не передает данные в хаб с ").arg(QString::number(siteId_), "%1")))
        << fired[0].alert.text.toStdString();
    ASSERT_TRUE(delivered(1, 1));
    const QJsonObject hook = receiver_.requests[0].json();
    // The signature is computed over the exact received body with the key from the secret file.
    EXPECT_EQ(receiver_.requests[0].header("X-Talvik-Signature"), alerts::WebhookSignature("hub-key", receiver_.requests[0].body));
    EXPECT_EQ(hook["alert"].toObject()["rule"].toString(), "site_silent");
    EXPECT_EQ(hook["alert"].toObject()["id"].toString(), fired[0].alert.uid);
    // One alert row, still open.
    EXPECT_EQ(one("SELECT count(*) FILTER (WHERE resolved_at IS NULL) || '/' || count(*) FROM talvik.alerts"), "1/1");

    // Runs while it holds tell nothing; a day later a reminder, once.
    EXPECT_TRUE(round(t1.addSecs(5 * 60)).empty());
    // 23 hours after firing is not yet time for a reminder; at 24 hours exactly one is sent, and
    // five minutes later nothing repeats.
    EXPECT_TRUE(round(t1.addSecs(23 * 3600)).empty());
    EXPECT_EQ(kinds(round(t1.addSecs(24 * 3600))), QStringList{QString("reminder site_silent/%1").arg(siteId_)});
    EXPECT_TRUE(round(t1.addSecs(24 * 3600 + 300)).empty());
    ASSERT_TRUE(delivered(2, 2));
    EXPECT_EQ(receiver_.count("reminder"), 1);

    // The new push is at real time, about two days after the shifted last_push; the round a minute
    // later sees the site back.
    const QDateTime t2 = push().addSecs(60);
    const std::vector<Notice> resolved = round(t2);
    ASSERT_EQ(kinds(resolved), QStringList{QString("resolved site_silent/%1").arg(siteId_)});
    EXPECT_EQ(resolved[0].alert.uid, fired[0].alert.uid);
    // The resolved notice keeps the fired uid. Its duration runs from the original since to the
    // round's instant: two days plus the minute after the push, hence "2 дн" in the text below.
    EXPECT_EQ(resolved[0].alert.since.secsTo(resolved[0].alert.resolvedAt), pushed.secsTo(t2));
    EXPECT_TRUE(alerts::NoticeText(resolved[0]).contains("Длилось: 2 дн")) << alerts::NoticeText(resolved[0]).toStdString();
    EXPECT_TRUE(round(t2.addSecs(60)).empty());
    ASSERT_TRUE(delivered(3, 3));
    EXPECT_EQ(receiver_.count("resolved"), 1);
    // Resolving closes the same row and adds none, so the table shows 0 open of 1.
    EXPECT_EQ(one("SELECT count(*) FILTER (WHERE resolved_at IS NULL) || '/' || count(*) FROM talvik.alerts"), "0/1");
}

TEST_F(HubWatchTest, SilenceCountsOnlyInTheSitesOpeningHours)
{
    // No channels are opened here; only the returned notices are checked.
    const QDateTime pushed = push();
    const QTimeZone zone("Europe/Moscow");
    // Open only on the weekday three days after the push, all that day.
    const int weekday = pushed.toTimeZone(zone).date().addDays(3).dayOfWeek();
    const char* names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    // "00:00-00:00" opens the site from midnight on that weekday; the round at 31 minutes past
    // that midnight shows it is open then.
    SetSiteHours(*admin_, siteId_, ParseHours(QString("%1 00:00-00:00").arg(names[weekday - 1])));
    // Two days after the push the site has not yet opened, so no open silence has built up.
    EXPECT_TRUE(round(pushed.addSecs(2 * 24 * 3600)).empty());
    // The local midnight that starts the open day, as a UTC instant in Moscow time.
    const QDateTime opens = WallInstant(pushed.toTimeZone(zone).date().addDays(3), QTime(0, 0), zone);
    EXPECT_TRUE(round(opens.addSecs(29 * 60)).empty());
    // Only the minutes after opening count: 31 of them pass the 30-minute limit, while the two
    // closed days before them add nothing. The alert's since is still the push.
    const std::vector<Notice> fired = round(opens.addSecs(31 * 60));
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].alert.since, pushed);
}

TEST_F(HubWatchTest, ALowDayFiresAtItsCloseAndANormalDayResolvesIt)
{
    openChannels();
    SetSiteHours(*admin_, siteId_, ParseHours("all 08:00-21:00"));
    const QTimeZone zone("Europe/Moscow");
    const QDate day(2026, 12, 10);
    // The same weekday over the four weeks before has 950, 1000, 1050 and 1100 entries, averaging
    // 1025; each following day has 1000.
    for (int week = 1; week <= 4; ++week)
        admin_->exec("INSERT INTO talvik.site_days (day, site_id, incount, outcount) VALUES ($1, $2, $3, 0), ($4, $2, 1000, 0)",
                     {pg::DateText(day.addDays(-7 * week)), QString::number(siteId_), QString::number(900 + 50 * week),
                      pg::DateText(day.addDays(1 - 7 * week))});
    // The judged day has 250 entries: 250 / 1025 is 24.4 %, below the 30 % threshold. The next
    // day's 1000 is 97.6 %, a normal day.
    admin_->exec("INSERT INTO talvik.site_days (day, site_id, incount, outcount) VALUES ($1, $2, 250, 0), ($3, $2, 1000, 0)",
                 {pg::DateText(day), QString::number(siteId_), pg::DateText(day.addDays(1))});
    // data_until is written as a local wall time without a zone. last_push moves with it as the
    // matching UTC instant, which keeps the silence rule quiet; for example, at 08:00 the next
    // morning the last push was at 07:00, before opening.
    const auto dataUntil = [&](const QDate& d, const QTime& t) {
        admin_->exec("UPDATE talvik.sites SET data_until = $1, last_push = $2 WHERE site_id = $3",
                     {pg::TimestampText(QDateTime(d, t)), WallInstant(d, t, zone).toUTC().toString(Qt::ISODate),
                      QString::number(siteId_)});
    };
    // 21:00 Moscow time, which is 18:00Z.
    const QDateTime close = WallInstant(day, QTime(21, 0), zone);
    // Before the close and while the site's data stop short of it, nothing is judged.
    dataUntil(day, QTime(20, 50));
    EXPECT_TRUE(round(close.addSecs(-60)).empty());
    EXPECT_TRUE(round(close.addSecs(5 * 60)).empty());
    dataUntil(day, QTime(21, 10));
    // The data now pass the close, so the day is judged. The alert's since is the close instant
    // itself.
    const std::vector<Notice> fired = round(close.addSecs(10 * 60));
    ASSERT_EQ(kinds(fired), QStringList{QString("fired site_low/%1").arg(siteId_)});
    EXPECT_EQ(fired[0].alert.since, close);
    EXPECT_TRUE(fired[0].alert.text.contains("за 10.12.2026 (четверг) учел 250 проходов: 24 % от среднего")) << fired[0].alert.text.toStdString();
    // The average shown is the 1025 from the four earlier weeks.
    EXPECT_TRUE(fired[0].alert.text.contains("(1025); порог 30 %")) << fired[0].alert.text.toStdString();
    EXPECT_TRUE(round(close.addSecs(3600)).empty());
    // The next morning, with its day not yet closed, the alert stays open and no new notice is
    // sent.
    dataUntil(day.addDays(1), QTime(7, 0));
    EXPECT_TRUE(round(close.addSecs(11 * 3600)).empty());
    // The next day has closed but its data stop short of the close: the alert holds as it is.
    dataUntil(day.addDays(1), QTime(20, 55));
    // A round after the next day's close still sends nothing, because its data end at 20:55,
    // before the 21:00 close.
    EXPECT_TRUE(round(WallInstant(day.addDays(1), QTime(21, 5), zone)).empty());
    ASSERT_TRUE(delivered(1, 1));
    // Its data reach the close: a usual day.
    dataUntil(day.addDays(1), QTime(21, 5));
    const std::vector<Notice> resolved = round(WallInstant(day.addDays(1), QTime(21, 6), zone));
    ASSERT_EQ(kinds(resolved), QStringList{QString("resolved site_low/%1").arg(siteId_)});
    EXPECT_EQ(resolved[0].alert.uid, fired[0].alert.uid);
    ASSERT_TRUE(delivered(2, 2));
}

TEST_F(HubWatchTest, OnlyTheWatcherAndTheAdministratorWriteTheAlertsAndSitesReadNeither)
{
    push();
    // One hour of silence with unset hours fires a site_silent alert, which gives the tables a row
    // to check rights against.
    round(lastPush().addSecs(3600));
    EXPECT_EQ(one("SELECT count(*) FROM talvik.alerts"), "1");
    pg::Connection site = siteLogin();
    // 42501 is PostgreSQL's insufficient_privilege: the site's role can neither read nor change
    // the alerts or the hours.
    EXPECT_EQ(stateOf([&] { site.exec("SELECT * FROM talvik.alerts"); }), "42501");
    EXPECT_EQ(stateOf([&] { site.exec("SELECT * FROM talvik.site_hours"); }), "42501");
    EXPECT_EQ(stateOf([&] { site.exec("UPDATE talvik.alerts SET resolved_at = now()"); }), "42501");
    // An analyst can read alerts but gets 42501 on writing them.
    AddAnalyst(*admin_, "test_anna", "pw-anna");
    pg::Connection analyst(server_->uri("test_anna", db_), {{"password", "pw-anna"}});
    EXPECT_EQ(analyst.exec("SELECT count(*) FROM talvik.alerts").text(0, 0), "1");
    EXPECT_EQ(stateOf([&] { analyst.exec("UPDATE talvik.alerts SET resolved_at = now()"); }), "42501");
    // The watcher's rights stop short of deleting: neither table's rows can be removed through its
    // login.
    EXPECT_EQ(stateOf([&] { watcher_->exec("DELETE FROM talvik.alerts"); }), "42501");
    EXPECT_EQ(stateOf([&] { watcher_->exec("DELETE FROM talvik.site_hours"); }), "42501");
    // Made again, the schema keeps the alerts and their rights; a hub made before the watch gains both tables.
    MakeHubSchema(*admin_);
    EXPECT_EQ(watcher_->exec("SELECT count(*) FROM talvik.alerts WHERE resolved_at IS NULL").text(0, 0), "1");
    // Dropping both tables leaves a hub as it would be before the watch. The rebuild restores them
    // with their rights, and a round fires again because the new table is empty.
    admin_->exec("DROP TABLE talvik.alerts, talvik.site_hours");
    MakeHubSchema(*admin_);
    EXPECT_EQ(round(lastPush().addSecs(3600)).size(), 1u);
    EXPECT_EQ(stateOf([&] { site.exec("SELECT * FROM talvik.alerts"); }), "42501");
    // Roles are cluster-wide and TearDown's pattern does not match this one, so it is dropped
    // here.
    admin_->exec("DROP ROLE test_anna");
}

TEST_F(HubWatchTest, TheProgramFiresOnceTellsNothingMoreWhileItHoldsAndKeepsWhatItCouldNotDeliver)
{
    push();
    // The program runs on the real clock, so the push is placed 40 minutes in the past by the
    // database's own now().
    admin_->exec("UPDATE talvik.sites SET last_push = now() - interval '40 minutes'");
    QFile passfile(dir_.path() + "/watch.pgpass");
    passfile.open(QIODevice::WriteOnly);
    // A libpq passfile line of host:port:database:user:password, giving the watcher's password to
    // the program without putting it on the command line.
    passfile.write(QString("127.0.0.1:%1:%2:test_watcher:pw-watch\n").arg(server_->port(), db_).toUtf8());
    passfile.close();
    passfile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QFile config(dir_.path() + "/hub-watch.conf");
    config.open(QIODevice::WriteOnly);
    // Two mail recipients, and the program's queue directory is separate from the fixture's, so
    // the program keeps its own undelivered notices between runs.
    config.write(QString("[hub]\nuri = %1\npassfile = %2\n[mail]\nto = duty@example.org, it@example.org\n"
                         "[webhook]\nurl = %3\nsecret_file = %4\n[delivery]\nqueue_dir = %5\n")
                     .arg(server_->uri("test_watcher", db_), passfile.fileName(), settings_.webhook.url,
                          dir_.path() + "/secret", dir_.path() + "/program-queue")
                     .toUtf8());
    config.close();
    QString err;
    // Runs the program with the config plus any extra arguments. It returns the exit code, writes
    // stdout to out and stderr to err.
    const auto run = [&](const QStringList& extra, QString* out) {
        QProcess p;
        p.start(TALVIK_HUB_WATCH_PROGRAM, QStringList{"--config", config.fileName()} + extra);
        // The receiver answers on this thread's events while the program waits on it.
        const bool ended = waitEvents([&] { return p.state() == QProcess::NotRunning; }, 60000);
        // If the program runs past 60 seconds it is killed, so a hung run fails the test instead
        // of blocking it.
        if (!ended) p.kill();
        p.waitForFinished();
        *out = QString::fromUtf8(p.readAllStandardOutput());
        err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_TRUE(ended) << err.toStdString();
        // The password from the passfile must never appear in the program's errors.
        EXPECT_FALSE(err.contains("pw-watch"));
        return p.exitCode();
    };
    QString out;
    // The first run fires once. Its stdout line starts with the kind, a tab, the site name in
    // brackets and the alert text.
    EXPECT_EQ(run({}, &out), 0);
    EXPECT_TRUE(out.startsWith(QString("fired\t[Север %2] Тревога: Объект №%1 «Север %2» не передает данные в хаб").arg(QString::number(siteId_), "%1")))
        << out.toStdString();
    EXPECT_EQ(receiver_.count("fired"), 1);
    EXPECT_EQ(sendmail_.mails(), 1);
    EXPECT_TRUE(sendmail_.mail(0).contains("To: duty@example.org, it@example.org")) << sendmail_.mail(0).toStdString();
    // A second run while the silence holds prints nothing and sends neither a webhook nor a mail.
    EXPECT_EQ(run({}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(receiver_.requests.size(), 1u);
    EXPECT_EQ(sendmail_.mails(), 1);
    // The site is back while the receiver is down: the mail goes, the webhook's notice waits for the next run.
    const quint16 port = receiver_.port();
    receiver_.server.close();
    push();
    // It waits less than the webhook's first back-off (10 s): the mail has its time, the webhook is not tried again.
    EXPECT_EQ(run({"--wait-seconds", "5"}, &out), 3);
    EXPECT_TRUE(err.contains("webhook")) << err.toStdString();
    EXPECT_TRUE(out.startsWith("resolved\t")) << out.toStdString();
    EXPECT_EQ(sendmail_.mails(), 2);
    // Listening again on the same port lets the queued webhook reach the receiver that the config
    // names.
    ASSERT_TRUE(receiver_.server.listen(QHostAddress::LocalHost, port));
    // This run finds no new notice to print but delivers the kept resolved webhook, bringing the
    // receiver to two requests.
    EXPECT_EQ(run({}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(receiver_.count("resolved"), 1);
    EXPECT_EQ(receiver_.requests.size(), 2u);
    // Bad settings are refused before the hub is touched.
    EXPECT_EQ(run({"--low-percent", "0"}, &out), 2);
    QFile typo(dir_.path() + "/typo.conf");
    typo.open(QIODevice::WriteOnly);
    typo.write("[rules]\nsilent_minute = 5\n");
    typo.close();
    // A second --config names a file with an unknown key; the error names the key by section and
    // name.
    EXPECT_EQ(run({"--config", typo.fileName()}, &out), 2);
    EXPECT_TRUE(err.contains("rules/silent_minute")) << err.toStdString();
    EXPECT_EQ(run({"--webhook-url", "ftp://x"}, &out), 2);
    // The secret file made readable by its group is refused.
    QFile::setPermissions(dir_.path() + "/secret", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    EXPECT_EQ(run({}, &out), 2);
}

TEST(HubWatchTool, SpeaksTheUsersLanguage)
{
    // Each row gives arguments, the expected exit code 2, and the opening of the message in
    // English and in Russian.
    ExpectAnswersInEitherLanguage(TALVIK_HUB_WATCH_PROGRAM,
                                  {
                                      {{}, 2, "talvik-hub-watch: no hub named", "talvik-hub-watch: не указан хаб"},
                                      {{"postgresql:///x", "--low-percent", "0"}, 2, "talvik-hub-watch: the low share",
                                       "talvik-hub-watch: доля низкого дня"},
                                      {{"postgresql:///x", "--mail-to", "duty@example.org, x y"}, 2, "talvik-hub-watch: \"x y\" is not",
                                       "talvik-hub-watch: «x y» не адрес"},
                                  });
}

TEST_F(HubWatchTest, TheHubLearnsASitesHoursFromItsAdministrator)
{
    // Runs hub-init as the superuser, with the password found through PGPASSFILE. It returns the
    // exit code, with stdout and stderr trimmed and joined into out.
    const auto tool = [&](const QStringList& args, QString* out) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PGPASSFILE", server_->passfile());
        p.setProcessEnvironment(env);
        p.start(TALVIK_HUB_INIT_PROGRAM, QStringList{server_->uri(PrivatePostgresServer::superuser(), db_)} + args);
        EXPECT_TRUE(p.waitForFinished(60000));
        *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed() + QString::fromUtf8(p.readAllStandardError()).trimmed();
        return p.exitCode();
    };
    const QString id = QString::number(siteId_);
    QString out;
    // Saturday is left out, so the printed hours name six days, written back in the same form
    // HoursText uses.
    EXPECT_EQ(tool({"--set-hours", id, "--hours", "mon-fri 08:00-21:00, sun 22:00-02:00"}, &out), 0);
    EXPECT_EQ(out, "mon 08:00-21:00, tue 08:00-21:00, wed 08:00-21:00, thu 08:00-21:00, fri 08:00-21:00, sun 22:00-02:00");
    const auto stored = AllSiteHours(*admin_);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(HoursText(stored[0].second), out);
    // Bad hours and an unknown site change nothing.
    EXPECT_EQ(tool({"--set-hours", id, "--hours", "mon 08:00"}, &out), 1);
    EXPECT_TRUE(out.contains("is not days and hours")) << out.toStdString();
    EXPECT_EQ(tool({"--set-hours", "999", "--hours", "none"}, &out), 1);
    EXPECT_EQ(tool({"--set-hours", id}, &out), 2);
    // After the three failed calls, the stored hours read the same as after the first set.
    EXPECT_EQ(HoursText(AllSiteHours(*admin_)[0].second), HoursText(stored[0].second));
    // Setting "none" removes the site's row altogether, which the watch reads as open at all
    // times.
    EXPECT_EQ(tool({"--set-hours", id, "--hours", "none"}, &out), 0);
    EXPECT_TRUE(AllSiteHours(*admin_).empty());
}
