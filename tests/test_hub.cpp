// The hub on a real PostgreSQL server of the test's own: the libpq layer,
// the schema and its rights, the push functions and the chain report
// against a reference computed here from the pushed records.
#include "hub/HubAdmin.h"
#include "platform/Postgres.h"
#include "testsupport/ToolLanguage.h"
#include "testsupport/PostgresServer.h"

#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <thread>
#include <tuple>

using namespace talvik;

namespace {

// The SQLSTATE the work fails with, "" for a failure without one, "none" when it went through.
QString stateOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const pg::DatabaseError& e) {
        return e.sqlstate();
    }
    return QStringLiteral("none");
}

QString str(const char* s) { return QString::fromUtf8(s); }

// The tool's words in the test's locale, which it inherits: Russian under a
// Russian one, English elsewhere.
QString said(const char* english, const char* russian)
{
    return str(QLocale::system().uiLanguages().value(0).startsWith("ru") ? russian : english);
}

}  // namespace

class HubTest : public testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new PrivatePostgresServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        static int next = 0;
        db_ = QStringLiteral("hub_%1").arg(++next);
        superuser("postgres").exec("CREATE DATABASE " + db_);
        admin_ = std::make_unique<pg::Connection>(superuser(db_));
        hub::MakeHubSchema(*admin_);
    }

    void TearDown() override
    {
        admin_.reset();
        pg::Connection c = superuser("postgres");
        c.exec("DROP DATABASE " + db_ + " WITH (FORCE)");
        // Site logins and analysts first, then the hubs' own groups.
        const pg::Result roles = c.exec(
            "SELECT rolname FROM pg_roles WHERE rolname ~ '^talvik_.*site_[0-9]+$' OR rolname LIKE 'test\\_%' "
            "OR rolname ~ '^talvik_.+_(owner|sites|analyst|watcher)$' ORDER BY rolname ~ '_(owner|sites|analyst|watcher)$'");
        for (int i = 0; i < roles.rows(); ++i) c.exec("DROP ROLE \"" + roles.text(i, 0) + "\"");
    }

    pg::Connection superuser(const QString& db) const
    {
        return pg::Connection(server_->uri(PrivatePostgresServer::superuser(), db), {{"passfile", server_->passfile()}});
    }
    pg::Connection login(const QString& role, const QString& password) const
    {
        return pg::Connection(server_->uri(role, db_), {{"password", password}});
    }
    // A site with its login, connected.
    pg::Connection site(const QString& name, const QString& zone, int* id = nullptr)
    {
        const QString password = "pw-" + name;
        const int siteId = hub::AddSite(*admin_, name, zone, password);
        if (id) *id = siteId;
        return login(hub::SiteRole(*admin_, siteId), password);
    }
    QString one(const QString& sql, const pg::Params& params = {}) { return admin_->exec(sql, params).text(0, 0); }

    // The watch's group as the hub's first watch had it: one for the whole
    // server, with the rights it took in this hub and a login test_watch.
    void serverWideWatcher()
    {
        admin_->exec("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'talvik_watcher') THEN "
                     "CREATE ROLE talvik_watcher NOLOGIN; END IF; END $$");
        admin_->exec("CREATE ROLE test_watch LOGIN PASSWORD 'watch' IN ROLE talvik_watcher");
        admin_->exec("GRANT USAGE ON SCHEMA talvik TO talvik_watcher");
        admin_->exec("GRANT SELECT ON talvik.sites, talvik.site_days, talvik.site_hours TO talvik_watcher");
        admin_->exec("GRANT SELECT, INSERT, UPDATE ON talvik.alerts TO talvik_watcher");
    }
    // After talvik-hub-init: test_watch watches through the hub's own group, talvik_watcher has no right left.
    void expectWatcherJoinedTheHubsGroup()
    {
        EXPECT_EQ(one("SELECT concat_ws('|', pg_has_role('test_watch', $1, 'MEMBER'), "
                      "has_schema_privilege('talvik_watcher', 'talvik', 'USAGE'), "
                      "(SELECT count(*) FROM pg_class c, LATERAL aclexplode(c.relacl) a "
                      "  WHERE c.relnamespace = 'talvik'::regnamespace AND a.grantee = 'talvik_watcher'::regrole))",
                      {"talvik_" + db_ + "_watcher"}),
                  "t|f|0");
        pg::Connection watch = login("test_watch", "watch");
        EXPECT_EQ(watch.exec("SELECT count(*) FROM talvik.sites").text(0, 0), one("SELECT count(*) FROM talvik.sites"));
        EXPECT_EQ(stateOf([&] { watch.exec("INSERT INTO talvik.alerts VALUES (gen_random_uuid(), 'k', 'site_silent', 1, 'n', "
                                           "'t', 'b', now(), now(), now())"); }),
                  "none");
        EXPECT_EQ(stateOf([&] { watch.exec("SELECT * FROM talvik.counts"); }), "42501");
    }

    // talvik-hub-init against database db as the superuser: its exit code, what it printed.
    int runTool(const QString& db, const QStringList& args, QString* out = nullptr, QString* err = nullptr) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PGPASSFILE", server_->passfile());
        p.setProcessEnvironment(env);
        p.start(TALVIK_HUB_INIT_PROGRAM, QStringList{server_->uri(PrivatePostgresServer::superuser(), db)} + args);
        p.waitForFinished(60000);
        if (out) *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        if (err) *err = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    }

    // Every row of the site's records and sums, as text.
    QString snapshot()
    {
        return one("SELECT concat_ws('|', "
                   "(SELECT string_agg(concat_ws(',', site_id, net_num, slot_start, slot_utc, incount, outcount), ';' "
                   "  ORDER BY site_id, net_num, slot_start) FROM talvik.counts), "
                   "(SELECT string_agg(concat_ws(',', site_id, net_num, day, incount, outcount), ';' "
                   "  ORDER BY site_id, net_num, day) FROM talvik.day_totals), "
                   "(SELECT string_agg(concat_ws(',', site_id, slot_start, incount, outcount), ';' "
                   "  ORDER BY site_id, slot_start) FROM talvik.site_slots), "
                   "(SELECT string_agg(concat_ws(',', site_id, day, incount, outcount), ';' "
                   "  ORDER BY site_id, day) FROM talvik.site_days), "
                   "(SELECT string_agg(concat_ws(',', site_id, event_id, net_num, event_time, state, result_code, reason), ';' "
                   "  ORDER BY site_id, event_id) FROM talvik.link_events), "
                   "(SELECT string_agg(concat_ws(',', site_id, net_num, name, port_num, active), ';' "
                   "  ORDER BY site_id, net_num) FROM talvik.devices), "
                   "(SELECT string_agg(concat_ws(',', site_id, acked_stamp, data_until), ';' ORDER BY site_id) "
                   "  FROM talvik.sites))");
    }

    // Rows where the day totals or the sites' daily or 10-minute sums differ from the records.
    int totalsOff()
    {
        return one("SELECT (SELECT count(*) FROM ("
                   "  SELECT site_id, net_num, slot_start::date AS day, sum(incount) AS i, sum(outcount) AS o "
                   "    FROM talvik.counts GROUP BY 1, 2, 3) c "
                   "  FULL JOIN (SELECT * FROM talvik.day_totals WHERE incount <> 0 OR outcount <> 0) t "
                   "    USING (site_id, net_num, day) "
                   "  WHERE c.i IS DISTINCT FROM t.incount OR c.o IS DISTINCT FROM t.outcount) + "
                   "(SELECT count(*) FROM ("
                   "  SELECT site_id, slot_start, sum(incount) AS i, sum(outcount) AS o FROM talvik.counts GROUP BY 1, 2) c "
                   "  FULL JOIN (SELECT * FROM talvik.site_slots WHERE incount <> 0 OR outcount <> 0) s "
                   "    USING (site_id, slot_start) "
                   "  WHERE c.i IS DISTINCT FROM s.incount OR c.o IS DISTINCT FROM s.outcount) + "
                   "(SELECT count(*) FROM ("
                   "  SELECT site_id, slot_start::date AS day, sum(incount) AS i, sum(outcount) AS o "
                   "    FROM talvik.counts GROUP BY 1, 2) c "
                   "  FULL JOIN (SELECT * FROM talvik.site_days WHERE incount <> 0 OR outcount <> 0) s "
                   "    USING (site_id, day) "
                   "  WHERE c.i IS DISTINCT FROM s.incount OR c.o IS DISTINCT FROM s.outcount) + "
                   "(SELECT count(*) FROM ("
                   "  SELECT d.day, sum(d.incount) AS i, sum(d.outcount) AS o, count(*) AS n FROM talvik.site_days d "
                   "    JOIN talvik.sites s ON s.site_id = d.site_id AND NOT s.disabled GROUP BY 1) c "
                   "  FULL JOIN (SELECT * FROM talvik.chain_days WHERE incount <> 0 OR outcount <> 0 OR site_rows <> 0) t "
                   "    USING (day) "
                   "  WHERE (c.i, c.o, c.n) IS DISTINCT FROM (t.incount, t.outcount, t.site_rows::bigint))")
            .toInt();
    }

    static PrivatePostgresServer* server_;
    QString db_;
    std::unique_ptr<pg::Connection> admin_;
};

PrivatePostgresServer* HubTest::server_ = nullptr;

TEST_F(HubTest, ArrayLiteralsCarryHardValuesUnchanged)
{
    const std::vector<std::optional<QString>> texts = {
        str("a\"b"), str("back\\slash"), std::nullopt, str(""), str("NULL"), str("a,b"), str("{x}"),
        str("Вход №1 «главный»"), str(" spaced "), str("'); DROP TABLE talvik.sites; --"), str("\\\"")};
    const pg::Result r = admin_->exec("SELECT t, t IS NULL FROM unnest($1::text[]) WITH ORDINALITY u(t, i) ORDER BY i",
                                      {pg::ArrayLiteral(texts)});
    ASSERT_EQ(r.rows(), int(texts.size()));
    for (int i = 0; i < r.rows(); ++i) {
        EXPECT_EQ(r.boolean(i, 1), !texts[i]) << i;
        if (texts[i]) {
            EXPECT_EQ(r.text(i, 0), *texts[i]) << i;
        }
    }
    EXPECT_EQ(one("SELECT count(*) FROM talvik.sites"), "0");

    EXPECT_EQ(one("SELECT $1::int[]::text", {pg::ArrayLiteral(std::vector<int>{1, -2, 2147483647})}), "{1,-2,2147483647}");
    EXPECT_EQ(one("SELECT $1::bigint[]::text", {pg::ArrayLiteral(std::vector<qint64>{-9223372036854775807LL, 0})}),
              "{-9223372036854775807,0}");
    EXPECT_EQ(one("SELECT $1::bigint[]::text", {pg::ArrayLiteral(std::vector<std::optional<qint64>>{5, std::nullopt})}),
              "{5,NULL}");
    EXPECT_EQ(one("SELECT $1::smallint[]::text", {pg::ArrayLiteral(std::vector<short>{-32768, 32767})}), "{-32768,32767}");
    EXPECT_EQ(one("SELECT $1::boolean[]::text", {pg::ArrayLiteral(std::vector<bool>{true, false})}), "{t,f}");
    EXPECT_EQ(one("SELECT $1::date[]::text", {pg::ArrayLiteral(std::vector<QDate>{QDate(2026, 2, 28), QDate(1, 1, 1)})}),
              "{2026-02-28,0001-01-01}");
    EXPECT_EQ(one("SELECT $1::timestamp[]::text",
                  {pg::ArrayLiteral(std::vector<QDateTime>{QDateTime(QDate(2026, 3, 29), QTime(2, 30, 5, 120)),
                                                           QDateTime(QDate(2025, 12, 31), QTime(23, 50))})}),
              "{\"2026-03-29 02:30:05.12\",\"2025-12-31 23:50:00\"}");
    EXPECT_EQ(pg::ArrayLiteral(std::vector<int>{}), "{}");
    EXPECT_THROW(pg::ArrayLiteral(std::vector<QDate>{QDate()}), pg::DatabaseError);
}

TEST_F(HubTest, ErrorsKeepTheServersReasonAndTransactionsEndCleanly)
{
    try {
        admin_->exec("SELEKT 1");
        FAIL() << "a syntax error went through";
    } catch (const pg::DatabaseError& e) {
        EXPECT_EQ(e.sqlstate(), "42601");
        EXPECT_EQ(e.kind(), ErrorKind::Database);
        EXPECT_TRUE(e.text().contains("SELEKT")) << e.text().toStdString();
        EXPECT_TRUE(e.text().contains("42601")) << e.text().toStdString();
    }
    admin_->exec("CREATE TABLE public.t (v text)");
    {
        pg::Transaction t(*admin_);
        admin_->exec("INSERT INTO public.t VALUES ($1)", {str("gone")});
    }  // not committed: rolled back
    EXPECT_EQ(one("SELECT count(*) FROM public.t"), "0");
    {
        pg::Transaction t(*admin_);
        admin_->exec("INSERT INTO public.t VALUES ($1)", {str("kept")});
        EXPECT_EQ(stateOf([&] { admin_->exec("SELECT 1/0"); }), "22012");
        // The server ends a transaction with a failed statement in a rollback: commit must not report success.
        EXPECT_EQ(stateOf([&] { t.commit(); }), "25P02");
    }
    EXPECT_EQ(one("SELECT count(*) FROM public.t"), "0");
    {
        pg::Transaction t(*admin_);
        admin_->exec("INSERT INTO public.t VALUES ($1)", {std::nullopt});
        t.commit();
    }
    const pg::Result r = admin_->exec("SELECT v, 42::bigint AS n, 2.5::float8 AS x, true AS b FROM public.t");
    EXPECT_TRUE(r.isNull(0, 0));
    EXPECT_EQ(r.column("n"), 1);
    EXPECT_EQ(r.columnName(2), "x");
    EXPECT_EQ(r.int64(0, 1), 42);
    EXPECT_DOUBLE_EQ(r.dbl(0, 2), 2.5);
    EXPECT_TRUE(r.boolean(0, 3));
    EXPECT_THROW(r.int64(0, 0), pg::DatabaseError);  // NULL is no number
    EXPECT_THROW(r.column("missing"), pg::DatabaseError);

    // A statement cancelled from another thread fails with the server's reason; the connection goes on.
    pg::Connection sleeper = superuser(db_);
    const QString pid = sleeper.exec("SELECT pg_backend_pid()").text(0, 0);
    QString cancelled;
    std::thread waiting([&] { cancelled = stateOf([&] { sleeper.exec("SELECT pg_sleep(60)"); }); });
    while (one("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event = 'PgSleep'", {pid}) == "0")
        std::this_thread::yield();
    sleeper.cancel();
    waiting.join();
    EXPECT_EQ(cancelled, "57014");
    EXPECT_EQ(sleeper.exec("SELECT 1").int64(0, 0), 1);

    EXPECT_TRUE(pg::ConninfoHasPassword("postgresql://u:secret@127.0.0.1/db"));
    EXPECT_TRUE(pg::ConninfoHasPassword("host=h password=x"));
    EXPECT_FALSE(pg::ConninfoHasPassword(server_->uri()));
    EXPECT_EQ(stateOf([&] { login(PrivatePostgresServer::superuser(), "wrong"); }), pg::kUnableToConnect);
}

TEST_F(HubTest, AHubThatGoesAwayFailsTheStatementAndIsReachedAgain)
{
    pg::Connection s = site("Shop", "Europe/Moscow");
    server_->stop();
    const QString state = stateOf([&] { s.exec("SELECT * FROM talvik.push_state()"); });
    EXPECT_TRUE(state == pg::kConnectionFailure || state.startsWith("57P")) << state.toStdString();  // 57P01: shut down by the admin
    EXPECT_EQ(stateOf([&] { superuser(db_); }), pg::kUnableToConnect);
    server_->start();
    admin_ = std::make_unique<pg::Connection>(superuser(db_));
    pg::Connection again = login(hub::SiteRole(*admin_, 1), "pw-Shop");
    EXPECT_EQ(again.exec("SELECT site_id FROM talvik.push_state()").int64(0, 0), 1);
}

TEST_F(HubTest, MakingTheSchemaAgainChangesNothing)
{
    const QString catalog =
        "SELECT string_agg(x, E'\\n' ORDER BY x) FROM ("
        " SELECT concat_ws(' ', c.relname, c.relkind, pg_get_userbyid(c.relowner), c.relacl::text, c.oid) AS x"
        "   FROM pg_class c WHERE c.relnamespace = 'talvik'::regnamespace"
        " UNION ALL SELECT concat_ws(' ', p.oid::regprocedure, md5(p.prosrc), p.proacl::text, p.prosecdef,"
        "   p.proconfig::text, pg_get_userbyid(p.proowner)) FROM pg_proc p WHERE p.pronamespace = 'talvik'::regnamespace"
        " UNION ALL SELECT pg_get_indexdef(i.indexrelid) FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid"
        "   WHERE c.relnamespace = 'talvik'::regnamespace"
        " UNION ALL SELECT concat_ws(' ', conname, pg_get_constraintdef(oid)) FROM pg_constraint"
        "   WHERE connamespace = 'talvik'::regnamespace"
        " UNION ALL SELECT concat_ws(' ', tgname, tgfoid) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid"
        "   WHERE c.relnamespace = 'talvik'::regnamespace"
        " UNION ALL SELECT concat_ws(' ', r.rolname, m.rolname) FROM pg_auth_members a"
        "   JOIN pg_roles r ON r.oid = a.roleid JOIN pg_roles m ON m.oid = a.member WHERE r.rolname LIKE 'talvik%'"
        " UNION ALL SELECT nspacl::text FROM pg_namespace WHERE nspname = 'talvik'"
        " UNION ALL SELECT defaclacl::text FROM pg_default_acl"
        " UNION ALL SELECT 'version ' || version FROM talvik.schema_version) s";
    pg::Connection s = site("Shop", "Europe/Moscow");
    s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{3}', '{1}')");  // a month's partition too
    const QString before = one(catalog);
    const QString data = snapshot();
    hub::MakeHubSchema(*admin_);
    EXPECT_EQ(one(catalog), before);
    EXPECT_EQ(snapshot(), data);
    EXPECT_EQ(one("SELECT version FROM talvik.schema_version"), QString::number(hub::kHubSchemaVersion));

    // A hub of version 1 (no daily sums per site) gains them from its day
    // totals; one of version 2 (no station binding, no hub numbers of link
    // events) gains those, its events numbered.
    s.exec("SELECT talvik.push_link_events('{5,6}', '{1,1}', '{2026-01-01 10:00,2026-01-01 11:00}', '{1,2}', '{0,3}', "
           "'{NULL,x}')");
    const QString withEvents = snapshot();
    admin_->exec("ALTER TABLE talvik.link_events DROP COLUMN hub_event_id");
    admin_->exec("ALTER TABLE talvik.sites DROP COLUMN station_identity, DROP COLUMN reconcile_pending");
    admin_->exec("DROP TABLE talvik.site_events, talvik.push_bounds");
    admin_->exec("DROP FUNCTION talvik.push_state(text)");
    admin_->exec("CREATE FUNCTION talvik.push_state() RETURNS TABLE (site_id integer, acked_stamp bigint) "
                 "LANGUAGE sql AS 'SELECT 1, 0::bigint'");
    admin_->exec("DROP TABLE talvik.site_days CASCADE");  // with the report functions that read it, which version 1 had not
    admin_->exec("UPDATE talvik.schema_version SET version = 1");
    hub::MakeHubSchema(*admin_);
    EXPECT_EQ(one(catalog).count('\n'), before.count('\n'));
    EXPECT_EQ(snapshot(), withEvents);
    EXPECT_EQ(one("SELECT count(DISTINCT hub_event_id) FROM talvik.link_events"), "2");
    EXPECT_EQ(one("SELECT earliest_slot FROM talvik.push_bounds"), "2000-01-01 00:00:00");
    EXPECT_EQ(totalsOff(), 0);
    EXPECT_EQ(one("SELECT count(*) FROM talvik.site_days"), "1");

    admin_->exec("UPDATE talvik.schema_version SET version = 99");
    EXPECT_THROW(hub::MakeHubSchema(*admin_), pg::DatabaseError);  // never downgraded
}

TEST_F(HubTest, ABatchAppliedTwiceIsAppliedOnce)
{
    int id = 0;
    pg::Connection s = site("Shop", "Europe/Moscow", &id);
    auto batch = [&] {
        pg::Transaction t(s);
        const pg::Result state = s.exec("SELECT * FROM talvik.push_state()");
        EXPECT_EQ(state.int64(0, 0), id);
        s.exec("SELECT talvik.push_devices($1, $2, $3, $4)",
               {pg::ArrayLiteral(std::vector<int>{1, 2}), pg::ArrayLiteral(std::vector<QString>{"Вход \"А\"", ""}),
                pg::ArrayLiteral(std::vector<int>{1, 1}), pg::ArrayLiteral(std::vector<bool>{true, false})});
        s.exec("SELECT talvik.push_gone($1, $2)",
               {pg::ArrayLiteral(std::vector<int>{2}),
                pg::ArrayLiteral(std::vector<QDateTime>{QDateTime(QDate(2026, 1, 1), QTime(9, 0))})});
        s.exec("SELECT talvik.push_counts($1, $2, $3, $4)",
               {pg::ArrayLiteral(std::vector<int>{1, 1, 2}),
                pg::ArrayLiteral(std::vector<QDateTime>{QDateTime(QDate(2026, 1, 1), QTime(10, 0)),
                                                        QDateTime(QDate(2026, 1, 1), QTime(10, 10)),
                                                        QDateTime(QDate(2026, 2, 1), QTime(0, 0))}),
                pg::ArrayLiteral(std::vector<int>{5, 6, 7}), pg::ArrayLiteral(std::vector<int>{1, 0, 2})});
        s.exec("SELECT talvik.push_link_events($1, $2, $3, $4, $5, $6)",
               {pg::ArrayLiteral(std::vector<qint64>{7, 8}), pg::ArrayLiteral(std::vector<int>{1, 2}),
                pg::ArrayLiteral(std::vector<QDateTime>{QDateTime(QDate(2026, 1, 1), QTime(10, 0)),
                                                        QDateTime(QDate(2026, 1, 1), QTime(10, 5))}),
                pg::ArrayLiteral(std::vector<short>{1, 2}), pg::ArrayLiteral(std::vector<short>{0, 3}),
                pg::ArrayLiteral(std::vector<std::optional<QString>>{std::nullopt, str("нет ответа")})});
        s.exec("SELECT talvik.push_ack($1, $2)", {str("40"), str("2026-02-01 00:10")});
        t.commit();
    };
    batch();
    const QString once = snapshot();
    EXPECT_EQ(totalsOff(), 0);
    EXPECT_EQ(one("SELECT incount FROM talvik.day_totals WHERE net_num = 1"), "11");
    batch();
    EXPECT_EQ(snapshot(), once);
    EXPECT_EQ(one("SELECT concat_ws(',', site_id, name, time_zone, data_until, last_push IS NOT NULL) "
                  "FROM talvik.site_freshness()"),
              QStringLiteral("%1,Shop,Europe/Moscow,2026-02-01 00:10:00,t").arg(id));

    // An older stamp never moves the acknowledgement back; a reset does.
    s.exec("SELECT talvik.push_ack(12, NULL)");
    EXPECT_EQ(s.exec("SELECT acked_stamp FROM talvik.push_state()").int64(0, 0), 40);
    s.exec("SELECT talvik.push_reset(12)");
    EXPECT_EQ(s.exec("SELECT acked_stamp FROM talvik.push_state()").int64(0, 0), 12);

    // A batch that fails half-way leaves nothing behind.
    const QString before = snapshot();
    {
        pg::Transaction t(s);
        s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 11:00}', '{9}', '{9}')");
        EXPECT_EQ(stateOf([&] { s.exec("SELECT talvik.push_counts('{1,2}', '{2026-01-01 11:10}', '{1}', '{1}')"); }),
                  "22023");
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(stateOf([&] { s.exec("SELECT talvik.push_counts('{1}', '{NULL}', '{1}', '{1}')"); }), "22004");
}

// What a site may push: each kind of bad value refused with the site named,
// nothing written (no partition for a slot far away either); a site bound
// to a station takes changes only from it.
TEST_F(HubTest, ASiteCanPushOnlySoundValuesFromItsOwnStation)
{
    int id = 0;
    pg::Connection s = site("Shop", "Europe/Moscow", &id);
    const QString before = snapshot();
    const QString partitions = "SELECT count(*) FROM pg_inherits WHERE inhparent = 'talvik.counts'::regclass";
    const QString parts = one(partitions);
    std::vector<int> many(256);
    std::iota(many.begin(), many.end(), 1);
    struct Case {
        const char* what;
        QString sql;
        pg::Params params;
        const char* state;
    };
    const Case cases[] = {
        {"negative count", "SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{-1}', '{0}')", {}, "22023"},
        {"year 200000", "SELECT talvik.push_counts('{1}', '{200000-01-01 10:00}', '{1}', '{0}')", {}, "22023"},
        {"two hours ahead", "SELECT talvik.push_counts('{1}', ARRAY[(now() AT TIME ZONE 'Europe/Moscow') + interval '2 hours'], '{1}', '{0}')", {}, "22023"},
        {"before the earliest", "SELECT talvik.push_counts('{1}', '{1999-12-31 23:50}', '{1}', '{0}')", {}, "22023"},
        {"256 devices", "SELECT talvik.push_devices($1::integer[], array_fill(''::text, ARRAY[256]), array_fill(1, ARRAY[256]), "
                        "array_fill(true, ARRAY[256]))", {pg::ArrayLiteral(many)}, "54000"},
        {"long name", "SELECT talvik.push_devices('{1}', ARRAY[repeat('я', 101)], '{1}', '{t}')", {}, "22001"},
        {"long reason", "SELECT talvik.push_link_events('{1}', '{1}', '{2026-01-01 10:00}', '{1}', '{0}', ARRAY[repeat('x', 201)])",
         {}, "22001"},
    };
    for (const Case& c : cases) {
        try {
            s.exec(c.sql, c.params);
            ADD_FAILURE() << c.what << " was taken";
        } catch (const pg::DatabaseError& e) {
            EXPECT_EQ(e.sqlstate(), c.state) << c.what << ": " << e.text().toStdString();
            EXPECT_TRUE(e.text().contains(QString("site %1").arg(id))) << c.what << ": " << e.text().toStdString();
        }
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(one(partitions), parts);
    // At the limits, taken.
    s.exec("SELECT talvik.push_counts('{1}', ARRAY[date_trunc('minute', now() AT TIME ZONE 'Europe/Moscow') + interval '50 minutes'], "
           "'{0}', '{0}')");
    s.exec("SELECT talvik.push_devices($1::integer[], array_fill(repeat('я', 100), ARRAY[255]), array_fill(1, ARRAY[255]), "
           "array_fill(true, ARRAY[255]))",
           {pg::ArrayLiteral(std::vector<int>(many.begin(), many.end() - 1))});

    // Bound to a station: another identity is refused (and recorded once),
    // nothing is written without naming the station first.
    const pg::Result bound = s.exec("SELECT refused FROM talvik.push_state('station-a')");
    EXPECT_TRUE(bound.isNull(0, 0));
    const pg::Result refused = s.exec("SELECT refused FROM talvik.push_state('station-b')");
    EXPECT_TRUE(refused.text(0, 0).contains("station-a")) << refused.text(0, 0).toStdString();
    s.exec("SELECT refused FROM talvik.push_state('station-b')");
    EXPECT_EQ(one("SELECT string_agg(kind || ':' || station_identity, ',' ORDER BY event_id) FROM talvik.site_events"),
              "station_bound:station-a,station_refused:station-b");
    EXPECT_EQ(stateOf([&] { s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{1}', '{0}')"); }), "42501");
    {
        pg::Transaction t(s);
        s.exec("SELECT talvik.push_state('station-b')");
        EXPECT_EQ(stateOf([&] { s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{1}', '{0}')"); }), "42501");
    }
    {
        pg::Transaction t(s);
        s.exec("SELECT talvik.push_state('station-a')");
        s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{1}', '{0}')");
        t.commit();
    }
    EXPECT_EQ(hub::MoveSite(*admin_, id), "station-b");
    EXPECT_EQ(s.exec("SELECT concat_ws(',', refused, reconcile) FROM talvik.push_state('station-b')").text(0, 0), "t");
    EXPECT_THROW(hub::MoveSite(*admin_, id), pg::DatabaseError);  // no other station tried since
}

TEST_F(HubTest, DayTotalsAndSiteSumsFollowEveryChange)
{
    pg::Connection a = site("A", "Europe/Moscow");
    pg::Connection b = site("B", "Asia/Vladivostok");
    auto push = [](pg::Connection& c, const char* sql) { c.exec(QString::fromUtf8(sql)); };
    const char* counts =
        "SELECT talvik.push_counts(array_agg(n), array_agg(t), array_agg(n * 3 + extract(minute FROM t)::int), "
        "array_agg(n)) FROM generate_series(1, 3) n, "
        "generate_series('2026-01-30 22:00'::timestamp, '2026-02-01 02:00', '10 minutes') t";
    push(a, counts);
    push(b, counts);
    EXPECT_EQ(totalsOff(), 0);
    const QString bOnly = one("SELECT string_agg(concat_ws(',', net_num, day, incount), ';' ORDER BY net_num, day) "
                              "FROM talvik.day_totals WHERE site_id = 2");
    push(a, "SELECT talvik.push_counts('{1,2,3}', '{2026-01-31 10:00,2026-01-31 10:00,2026-03-01 00:00}', "
            "'{100,0,4}', '{1,1,1}')");
    EXPECT_EQ(totalsOff(), 0);
    push(a, "SELECT talvik.push_gone('{1,2,9}', '{2026-01-31 10:10,2026-01-30 22:00,2026-01-31 10:10}')");
    EXPECT_EQ(totalsOff(), 0);
    push(a, "SELECT talvik.push_replace_days('{3,1}', '{2026-01-31,2026-02-01}')");
    EXPECT_EQ(totalsOff(), 0);
    EXPECT_EQ(one("SELECT count(*) FROM talvik.counts WHERE site_id = 1 AND net_num = 3 AND slot_start::date = '2026-01-31'"),
              "0");
    // What a station reconciles against: the site's own non-zero day totals only.
    const pg::Result days = a.exec("SELECT net_num, day, incount FROM talvik.push_day_totals()");
    for (int i = 0; i < days.rows(); ++i) {
        EXPECT_NE(days.int64(i, 2), 0);
        EXPECT_FALSE(days.text(i, 0) == "3" && days.text(i, 1) == "2026-01-31");
    }
    push(a, counts);
    EXPECT_EQ(totalsOff(), 0);
    // A disabled site's sums leave the chain's, its pushes stay out of them, and enabling brings them back.
    hub::SetSiteDisabled(*admin_, 2, true);
    EXPECT_EQ(totalsOff(), 0);
    push(b, "SELECT talvik.push_counts('{7,7}', '{2026-01-31 10:00,2026-02-02 10:00}', '{55,6}', '{1,1}')");
    EXPECT_EQ(totalsOff(), 0);
    hub::SetSiteDisabled(*admin_, 2, true);
    hub::SetSiteDisabled(*admin_, 2, false);
    EXPECT_EQ(totalsOff(), 0);
    push(b, "SELECT talvik.push_gone('{7}', '{2026-02-02 10:00}')");
    EXPECT_EQ(totalsOff(), 0);
    push(a, "SELECT talvik.push_clear()");
    EXPECT_EQ(totalsOff(), 0);
    EXPECT_EQ(one("SELECT count(*) FROM talvik.counts WHERE site_id = 1"), "0");
    EXPECT_EQ(a.exec("SELECT * FROM talvik.push_day_totals()").rows(), 0);
    EXPECT_EQ(one("SELECT string_agg(concat_ws(',', net_num, day, incount), ';' ORDER BY net_num, day) "
                  "FROM talvik.day_totals WHERE site_id = 2 AND net_num <> 7"),
              bOnly);
    // The instant of a record is taken in its own site's zone.
    EXPECT_EQ(one("SELECT slot_utc AT TIME ZONE 'UTC' FROM talvik.counts "
                  "WHERE site_id = 2 AND net_num = 1 AND slot_start = '2026-01-31 10:00'"),
              "2026-01-31 00:00:00");
}

TEST_F(HubTest, ASiteWritesOnlyItsOwnRowsThroughThePushFunctions)
{
    pg::Connection a = site("A", "Europe/Moscow");
    pg::Connection b = site("B", "Europe/Moscow");
    b.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{5}', '{1}')");
    b.exec("SELECT talvik.push_devices('{1}', '{B1}', '{1}', '{t}')");
    // The functions take no site: whatever A sends lands on A.
    a.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{9}', '{9}')");
    a.exec("SELECT talvik.push_gone('{1}', '{2026-01-01 10:00}')");
    a.exec("SELECT talvik.push_replace_days('{1}', '{2026-01-01}')");
    a.exec("SELECT talvik.push_devices('{}', '{}', '{}', '{}')");
    a.exec("SELECT talvik.push_clear()");
    a.exec("SELECT talvik.push_ack(99, NULL)");
    EXPECT_EQ(one("SELECT concat_ws(',', incount, outcount) FROM talvik.counts WHERE site_id = 2"), "5,1");
    EXPECT_EQ(one("SELECT count(*) FROM talvik.devices WHERE site_id = 2"), "1");
    EXPECT_EQ(one("SELECT acked_stamp FROM talvik.sites WHERE site_id = 2"), "0");
    EXPECT_EQ(a.exec("SELECT site_id FROM talvik.push_state()").int64(0, 0), 1);

    const char* refused[] = {
        "SELECT * FROM talvik.counts",
        "SELECT * FROM talvik.sites",
        "INSERT INTO talvik.counts VALUES (2, 1, '2026-01-01 10:10', now(), 1, 1)",
        "UPDATE talvik.sites SET acked_stamp = 0",
        "DELETE FROM talvik.day_totals",
        "TRUNCATE talvik.site_slots",
        "SELECT talvik.add_to_totals(2, '{1}', '{2026-01-01 10:00}', '{1}', '{1}')",
        "SELECT talvik.calling_site()",
        "SELECT talvik.make_count_partitions('{2030-01-01}')",
        "SELECT * FROM talvik.chain_report(2, 2026, NULL, NULL, NULL, NULL)",
        "SELECT * FROM talvik.daily_counts",
        "CREATE TABLE talvik.mine (v int)",
        "CREATE TABLE public.mine (v int)",
        "CREATE FUNCTION talvik.push_state2() RETURNS int LANGUAGE sql AS 'SELECT 1'",
        "ALTER FUNCTION talvik.push_ack(bigint, timestamp) SECURITY INVOKER",
        "DROP TABLE talvik.counts",
        "SELECT * FROM talvik.site_health",
        "SELECT talvik.set_site_disabled(2, true)",
        "SELECT talvik.drop_old_counts(1)",
        "SELECT talvik.bound_site_login('postgres')",
        "SELECT talvik.add_to_chain_days(1, '{2026-01-01}', '{2}', '{1}', '{1}')",
        "UPDATE talvik.chain_days SET incount = 0",
    };
    for (const char* sql : refused) EXPECT_EQ(stateOf([&] { a.exec(str(sql)); }), "42501") << sql;
    EXPECT_EQ(stateOf([&] { a.exec("SET ROLE \"" + hub::GroupRole(*admin_, hub::HubGroup::Owner) + "\""); }), "42501");
    EXPECT_EQ(stateOf([&] { a.exec("SET ROLE \"" + hub::SiteRole(*admin_, 2) + "\""); }), "42501");
    EXPECT_EQ(one("SELECT count(*) FROM talvik.counts WHERE site_id = 2"), "1");

    // A login in the sites' group that no site names is refused by the functions themselves.
    admin_->exec("CREATE ROLE test_stray LOGIN PASSWORD 'stray' IN ROLE " + hub::GroupRole(*admin_, hub::HubGroup::Sites));
    pg::Connection stray = login("test_stray", "stray");
    EXPECT_EQ(stateOf([&] { stray.exec("SELECT * FROM talvik.push_state()"); }), "42501");
    EXPECT_EQ(stateOf([&] { stray.exec("SELECT talvik.push_clear()"); }), "42501");
    EXPECT_EQ(one("SELECT count(*) FROM talvik.counts"), "1");
}

TEST_F(HubTest, AnAnalystReadsEverythingAndWritesNothing)
{
    pg::Connection s = site("A", "Europe/Moscow");
    s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{5}', '{1}')");
    hub::AddAnalyst(*admin_, "test_anna", "anna-pw");
    pg::Connection a = login("test_anna", "anna-pw");
    for (const char* table : {"schema_version", "sites", "devices", "counts", "day_totals", "site_days", "site_slots",
                              "link_events", "hourly_counts", "daily_counts"})
        EXPECT_EQ(stateOf([&] { a.exec(QStringLiteral("SELECT * FROM talvik.%1").arg(str(table))); }), "none") << table;
    EXPECT_EQ(a.exec("SELECT * FROM talvik.chain_report(0, 2026, NULL, NULL, NULL, NULL)").rows(), 24);
    EXPECT_EQ(a.exec("SELECT * FROM talvik.site_freshness()").rows(), 1);

    const char* refused[] = {
        "INSERT INTO talvik.counts VALUES (1, 1, '2026-01-01 10:10', now(), 1, 1)",
        "UPDATE talvik.counts SET incount = 0",
        "DELETE FROM talvik.counts",
        "UPDATE talvik.sites SET name = 'x'",
        "INSERT INTO talvik.sites (name, time_zone) VALUES ('x', 'UTC')",
        "DELETE FROM talvik.day_totals",
        "UPDATE talvik.site_slots SET incount = 0",
        "DELETE FROM talvik.link_events",
        "DELETE FROM talvik.devices",
        "UPDATE talvik.schema_version SET version = 9",
        "TRUNCATE talvik.counts",
        "SELECT talvik.push_clear()",
        "SELECT * FROM talvik.push_state()",
        "SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{1}', '{1}')",
        "SELECT talvik.add_to_totals(1, '{1}', '{2026-01-01 10:00}', '{1}', '{1}')",
        "SELECT talvik.make_count_partitions('{2030-01-01}')",
        "CREATE TABLE talvik.mine (v int)",
        "CREATE VIEW talvik.mine AS SELECT 1",
        "DROP VIEW talvik.daily_counts",
    };
    for (const char* sql : refused) EXPECT_EQ(stateOf([&] { a.exec(str(sql)); }), "42501") << sql;
    EXPECT_EQ(stateOf([&] { a.exec("SET ROLE \"" + hub::GroupRole(*admin_, hub::HubGroup::Owner) + "\""); }), "42501");
    EXPECT_EQ(one("SELECT concat_ws(',', count(*), sum(incount)) FROM talvik.counts"), "1,5");
}

TEST_F(HubTest, PublicHasNothingInTheSchema)
{
    site("A", "Europe/Moscow").exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{5}', '{1}')");
    admin_->exec("CREATE ROLE test_nobody LOGIN PASSWORD 'nobody'");
    EXPECT_EQ(one("SELECT count(*) FROM ("
                  " SELECT (aclexplode(relacl)).grantee FROM pg_class WHERE relnamespace = 'talvik'::regnamespace"
                  " UNION ALL SELECT (aclexplode(proacl)).grantee FROM pg_proc WHERE pronamespace = 'talvik'::regnamespace"
                  " UNION ALL SELECT (aclexplode(nspacl)).grantee FROM pg_namespace WHERE nspname = 'talvik') g"
                  " WHERE grantee = 0"),
              "0");
    // Functions and tables with no ACL at all would fall back to PUBLIC's defaults: there are none.
    EXPECT_EQ(one("SELECT count(*) FROM pg_proc WHERE pronamespace = 'talvik'::regnamespace AND proacl IS NULL"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM pg_proc WHERE pronamespace = 'talvik'::regnamespace "
                  "AND has_function_privilege('test_nobody', oid, 'EXECUTE')"),
              "0");
    pg::Connection nobody = login("test_nobody", "nobody");
    EXPECT_EQ(stateOf([&] { nobody.exec("SELECT * FROM talvik.push_state()"); }), "42501");
    EXPECT_EQ(stateOf([&] { nobody.exec("SELECT * FROM talvik.counts_202601"); }), "42501");
    EXPECT_EQ(stateOf([&] { nobody.exec("SELECT * FROM talvik.site_freshness()"); }), "42501");
}

namespace {

struct Record {
    int site;
    int net;
    QDateTime slot;  // the site's local start of the 10 minutes
    int in;
};

using ReportRow = std::tuple<int, QString, QString, qint64>;  // site (0 for the chain), date, time, count

struct Period {
    QString date;
    QString time;
    std::function<bool(const QDateTime&)> holds;
};

// The periods of a kind as the station's report procedures make them.
std::vector<Period> stationPeriods(int kind, const QDate& date, const QTime& start, const QTime& end)
{
    std::vector<Period> out;
    auto days = [&](QDate first, QDate last) {
        out.push_back({first.toString(Qt::ISODate), QString(),
                       [first, last](const QDateTime& t) { return t.date() >= first && t.date() <= last; }});
    };
    const QDate jan1(date.year(), 1, 1);
    const QDate dec31(date.year(), 12, 31);
    switch (kind) {
    case 0:
        for (int m = 1; m <= 12; ++m) days(QDate(date.year(), m, 1), QDate(date.year(), m, 1).addMonths(1).addDays(-1));
        break;
    case 1:
        for (QDate d = jan1; d <= dec31;) {
            const QDate sunday = std::min(d.addDays(7 - d.dayOfWeek()), dec31);
            days(d, sunday);
            d = sunday.addDays(1);
        }
        break;
    case 2:
        for (QDate d = jan1; d <= dec31; d = d.addDays(1)) days(d, d);
        break;
    case 3:
        for (QDate d(date.year(), date.month(), 1); d.month() == date.month(); d = d.addDays(1)) days(d, d);
        break;
    case 4:
        for (QDate d = date.addDays(1 - date.dayOfWeek()), last = d.addDays(6); d <= last; d = d.addDays(1)) days(d, d);
        break;
    default: {
        const int step = kind == 5 ? 60 : kind == 6 ? 30 : 10;
        const int first = start.hour() * 60 + start.minute();
        int last = end.hour() * 60 + end.minute() - 1;
        if (last >= 23 * 60 + 49) last = 24 * 60 - 1;
        for (int m = first - first % step; first <= last && m <= last; m += step) {
            const QTime from = QTime(0, 0).addSecs(60 * std::max(m, first));
            const QTime to = QTime(0, 0).addSecs(60 * std::min(m + step - 10, last));
            out.push_back({date.toString(Qt::ISODate), QTime(0, 0).addSecs(60 * m).toString("HH:mm:ss"),
                           [date, from, to](const QDateTime& t) {
                               return t.date() == date && t.time() >= from && t.time() <= to;
                           }});
        }
    }
    }
    return out;
}

std::vector<ReportRow> reference(const std::vector<Record>& records, const std::vector<int>& sites, int kind,
                                 const QDate& date, const QTime& start, const QTime& end)
{
    std::vector<ReportRow> rows;
    const auto periods = stationPeriods(kind, date, start, end);
    for (int site : sites)
        for (const Period& p : periods) {
            qint64 n = 0;
            for (const Record& r : records)
                if (r.site == site && p.holds(r.slot)) n += r.in;
            rows.emplace_back(site, p.date, p.time, n);
        }
    for (const Period& p : periods) {
        qint64 n = 0;
        for (const Record& r : records)
            if (p.holds(r.slot)) n += r.in;
        rows.emplace_back(0, p.date, p.time, n);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace

TEST_F(HubTest, ChainReportMatchesTheStationsReportsForEveryKind)
{
    // Three sites, one far east, one without any record; records around both
    // new years and in February, at the edges of the day kinds' bounds: in
    // years gone by, as the hub takes no slot far past its clock.
    std::vector<pg::Connection> sites;
    sites.push_back(site("Москва", "Europe/Moscow"));
    sites.push_back(site("Владивосток", "Asia/Vladivostok"));
    sites.push_back(site("Пусто", "Europe/Kaliningrad"));
    std::vector<QDate> dates;
    for (QDate d(2014, 12, 27); d <= QDate(2015, 1, 6); d = d.addDays(1)) dates.push_back(d);
    for (QDate d(2015, 12, 26); d <= QDate(2016, 1, 4); d = d.addDays(1)) dates.push_back(d);
    dates.push_back(QDate(2015, 2, 28));
    dates.push_back(QDate(2015, 3, 1));
    const QTime times[] = {QTime(0, 0),  QTime(7, 50), QTime(8, 0),   QTime(8, 10),  QTime(8, 50), QTime(9, 0),
                           QTime(9, 30), QTime(12, 0), QTime(12, 10), QTime(23, 40), QTime(23, 50)};
    std::vector<Record> records;
    for (int site = 1; site <= 2; ++site) {
        std::vector<int> nets;
        std::vector<QDateTime> starts;
        std::vector<int> ins;
        for (int net = 1; net <= 3; ++net)
            for (const QDate& d : dates)
                for (const QTime& t : times) {
                    const int in = (site * 7 + net * 3 + d.dayOfYear() + t.hour() * 6 + t.minute() / 10) % 13;
                    records.push_back({site, net, QDateTime(d, t), in});
                    nets.push_back(net);
                    starts.push_back(QDateTime(d, t));
                    ins.push_back(in);
                }
        sites[site - 1].exec("SELECT talvik.push_counts($1, $2, $3, $3)",
                             {pg::ArrayLiteral(nets), pg::ArrayLiteral(starts), pg::ArrayLiteral(ins)});
    }

    struct Case {
        int kind;
        QDate date;
        QTime start;
        QTime end;
    } cases[] = {
        {0, QDate(2015, 6, 1), {}, {}},
        {1, QDate(2015, 6, 1), {}, {}},   // starts on a Thursday, ends on a Thursday
        {1, QDate(2016, 6, 1), {}, {}},   // starts on a Friday
        {2, QDate(2015, 6, 1), {}, {}},
        {3, QDate(2015, 2, 1), {}, {}},
        {3, QDate(2014, 12, 1), {}, {}},
        {4, QDate(2015, 1, 1), {}, {}},   // the week from Monday 29 December to Sunday 4 January
        {4, QDate(2016, 1, 3), {}, {}},   // a Sunday
        {5, QDate(2015, 1, 1), QTime(0, 0), QTime(23, 50)},
        {5, QDate(2015, 1, 1), QTime(8, 10), QTime(12, 10)},
        {6, QDate(2015, 1, 1), QTime(8, 10), QTime(12, 10)},
        {6, QDate(2014, 12, 31), QTime(23, 0), QTime(23, 50)},
        {7, QDate(2015, 1, 1), QTime(0, 0), QTime(23, 50)},
        {7, QDate(2015, 1, 1), QTime(8, 5), QTime(9, 0)},   // a start inside a span skips that span
        {7, QDate(2015, 1, 1), QTime(7, 50), QTime(8, 10)},
        {7, QDate(2015, 1, 1), QTime(9, 0), QTime(9, 0)},   // no rows
        {5, QDate(2015, 1, 1), QTime(12, 0), QTime(8, 0)},  // no rows
    };
    // Every site on; a site disabled; only the site with records on, whose days are then whole.
    const std::vector<std::vector<int>> enabled{{1, 2, 3}, {1, 3}, {1}};
    for (const std::vector<int>& on : enabled) {
    for (int id = 1; id <= 3; ++id) hub::SetSiteDisabled(*admin_, id, std::find(on.begin(), on.end(), id) == on.end());
    std::vector<Record> shown;
    std::copy_if(records.begin(), records.end(), std::back_inserter(shown),
                 [&](const Record& r) { return std::find(on.begin(), on.end(), r.site) != on.end(); });
    for (const Case& c : cases) {
        const pg::Result r = admin_->exec(
            "SELECT coalesce(site_id, 0), r_date, r_time, r_counter "
            "FROM talvik.chain_report($1, $2, $3, $4, $5, $6)",
            {QString::number(c.kind), QString::number(c.date.year()), QString::number(c.date.month()),
             c.date.toString(Qt::ISODate),
             c.start.isValid() ? pg::Param(c.start.toString("HH:mm:ss")) : std::nullopt,
             c.end.isValid() ? pg::Param(c.end.toString("HH:mm:ss")) : std::nullopt});
        std::vector<ReportRow> got;
        for (int i = 0; i < r.rows(); ++i) got.emplace_back(int(r.int64(i, 0)), r.text(i, 1), r.text(i, 2), r.int64(i, 3));
        std::sort(got.begin(), got.end());
        const auto want = reference(shown, on, c.kind, c.date, c.start, c.end);
        EXPECT_EQ(got, want) << "kind " << c.kind << " " << c.date.toString(Qt::ISODate).toStdString() << " "
                             << c.start.toString().toStdString() << "-" << c.end.toString().toStdString() << ", "
                             << on.size() << " sites on";
        EXPECT_TRUE(c.kind < 5 || c.start < c.end || got.empty());
    }
    }
    for (int id = 1; id <= 3; ++id) hub::SetSiteDisabled(*admin_, id, false);
    EXPECT_EQ(stateOf([&] { admin_->exec("SELECT * FROM talvik.chain_report(8, 2015, 1, NULL, NULL, NULL)"); }), "22023");
    EXPECT_EQ(stateOf([&] { admin_->exec("SELECT * FROM talvik.chain_report(5, NULL, NULL, '2015-01-01', NULL, '10:00')"); }),
              "22004");

    // The tools' views: local hours with their instants, local days.
    EXPECT_EQ(one("SELECT concat_ws(',', site_name, hour, hour_utc AT TIME ZONE 'UTC', incount) FROM talvik.hourly_counts "
                  "WHERE site_id = 2 AND net_num = 1 AND hour = '2015-01-01 08:00'"),
              QStringLiteral("Владивосток,2015-01-01 08:00:00,2014-12-31 22:00:00,%1")
                  .arg(std::accumulate(records.begin(), records.end(), 0, [](int n, const Record& r) {
                      return n + (r.site == 2 && r.net == 1 && r.slot.date() == QDate(2015, 1, 1) && r.slot.time().hour() == 8
                                      ? r.in : 0);
                  })));
    EXPECT_EQ(one("SELECT sum(incount) FROM talvik.daily_counts WHERE day = '2015-02-28'"),
              one("SELECT sum(incount) FROM talvik.counts WHERE slot_start::date = '2015-02-28'"));
}

// The tools' hours on the days the clocks change: the hour shown twice
// starts at its first coming, an hour skipped (wholly or in half) at the
// first time after the gap, whatever the zone's change.
TEST_F(HubTest, HourlyCountsStartEachHourWhenTheClockFirstShowedIt)
{
    struct Case {
        const char* zone;
        QDateTime slot;     // a record's wall-clock start
        const char* hour;   // the hour's start, in UTC
    };
    const Case cases[] = {
        {"Europe/Berlin", {{2026, 10, 25}, {2, 10}}, "2026-10-25 00:00:00"},
        {"Europe/Berlin", {{2026, 3, 29}, {2, 10}}, "2026-03-29 01:00:00"},
        {"Europe/Berlin", {{2026, 3, 29}, {3, 10}}, "2026-03-29 01:00:00"},
        {"Europe/Berlin", {{2026, 10, 25}, {3, 10}}, "2026-10-25 02:00:00"},
        {"America/New_York", {{2026, 11, 1}, {1, 10}}, "2026-11-01 05:00:00"},
        {"Australia/Lord_Howe", {{2026, 4, 5}, {1, 40}}, "2026-04-04 14:00:00"},
        {"Australia/Lord_Howe", {{2026, 10, 4}, {2, 40}}, "2026-10-03 15:30:00"},
        {"Asia/Kolkata", {{2024, 2, 29}, {23, 50}}, "2024-02-29 17:30:00"},
    };
    std::map<QString, int> ids;  // a site in each zone
    for (const Case& c : cases) {
        const QString name = QString(c.zone).section('/', 1);
        if (!ids.count(c.zone)) site(name, c.zone, &ids[c.zone]);
        pg::Connection s = login(hub::SiteRole(*admin_, ids[c.zone]), "pw-" + name);
        s.exec("SELECT talvik.push_counts($1, $2, $3, $3)",
               {pg::ArrayLiteral(std::vector<int>{1}), pg::ArrayLiteral(std::vector<QDateTime>{c.slot}),
                pg::ArrayLiteral(std::vector<int>{1})});
        EXPECT_EQ(one("SELECT hour_utc AT TIME ZONE 'UTC' FROM talvik.hourly_counts WHERE site_id = $1 AND hour = $2",
                      {QString::number(ids[c.zone]), c.slot.toString("yyyy-MM-dd HH:00:00")}),
                  QString(c.hour))
            << c.zone << " " << c.slot.toString(Qt::ISODate).toStdString();
    }
}

// talvik-hub-init speaks the user's language, Russian under a Russian locale
// and English under any other, with the same exit codes; what scripts read
// stays as it is.
TEST(HubTool, SpeaksTheUsersLanguage)
{
    ExpectAnswersInEitherLanguage(TALVIK_HUB_INIT_PROGRAM, {
        {{"--no-such", "postgresql:///x"}, 1, "talvik-hub-init: unknown option --no-such",
         "talvik-hub-init: неизвестный параметр --no-such"},
        {{"--list-sites", "--with-data", "postgresql:///x"}, 2, "talvik-hub-init: --with-data goes with --remove-site",
         "talvik-hub-init: --with-data указывается вместе с --remove-site"},
        {{"postgresql://u:secret@127.0.0.1:1/x"}, 1, "talvik-hub-init: the URI holds a password",
         "talvik-hub-init: в URI указан пароль"},
        {{}, 2, "Usage: talvik-hub-init URI [ACTION]", "Использование: talvik-hub-init URI [ДЕЙСТВИЕ]"},
    });
}

TEST_F(HubTest, TheToolMakesSitesAndAnalystsAndRefusesBadInput)
{
    QTemporaryDir dir;
    const QString passwordFile = dir.filePath("pw");
    {
        QFile f(passwordFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("it's a \"pass\\word\"\n");
    }
    auto tool = [&](const QStringList& args, QString* out = nullptr, QString* err = nullptr) {
        return runTool(db_, args, out, err);
    };
    EXPECT_EQ(tool({}), 0);
    QString out;
    QString err;
    const QString name = "Shop'); DROP TABLE talvik.sites; --";
    EXPECT_EQ(tool({"--add-site", name, "--time-zone", "Asia/Yekaterinburg", "--password-file", passwordFile}, &out, &err),
              0) << err.toStdString();
    EXPECT_EQ(out.section('\n', 0, 0), "1");
    const QString role = "talvik_" + db_ + "_site_1";
    EXPECT_EQ(one("SELECT concat_ws('|', name, time_zone, login_role) FROM talvik.sites"),
              name + "|Asia/Yekaterinburg|" + role);
    pg::Connection s = login(role, "it's a \"pass\\word\"");
    EXPECT_EQ(s.exec("SELECT site_id FROM talvik.push_state()").int64(0, 0), 1);

    EXPECT_EQ(tool({"--add-site", "Bad", "--time-zone", "Europe/Atlantis", "--password-file", passwordFile}, &out, &err), 1);
    EXPECT_TRUE(err.contains("Europe/Atlantis")) << err.toStdString();
    EXPECT_EQ(tool({"--add-site", "Bad", "--time-zone", "Europe/Moscow'; --", "--password-file", passwordFile}), 1);
    EXPECT_EQ(tool({"--add-site", "  ", "--time-zone", "UTC", "--password-file", passwordFile}), 1);
    EXPECT_EQ(tool({"--add-site", "NoPassword", "--time-zone", "UTC", "--password-file", dir.filePath("missing")}), 1);
    EXPECT_EQ(one("SELECT count(*) FROM talvik.sites"), "1");

    EXPECT_EQ(tool({"--add-analyst", "test_anna", "--password-file", passwordFile}), 0);
    EXPECT_EQ(one("SELECT string_agg(m.rolname, ',') FROM pg_auth_members a JOIN pg_roles r ON r.oid = a.roleid "
                  "JOIN pg_roles m ON m.oid = a.member WHERE r.rolname = $1",
                  {"talvik_" + db_ + "_analyst"}),
              "test_anna");
    // The password reached the server only as a verifier.
    EXPECT_TRUE(one("SELECT rolpassword FROM pg_authid WHERE rolname = 'test_anna'").startsWith("SCRAM-SHA-256$"));
    for (const char* bad : {"test_anna", "talvik_owner", "pg_x", "Anna", "a\"; DROP ROLE x; --", ""})
        EXPECT_EQ(tool({"--add-analyst", bad, "--password-file", passwordFile}), 1) << bad;

    QProcess p;
    p.start(TALVIK_HUB_INIT_PROGRAM, {"postgresql://talvik_test:secret@127.0.0.1:1/db"});
    p.waitForFinished(60000);
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_FALSE(QString::fromUtf8(p.readAllStandardError()).contains("secret"));
}

// Two hub databases on one server (a chain and its staging copy), each
// with its own site 1, kept through the tool: listed, renamed, moved to
// another zone, given a new password, disabled and removed.
TEST_F(HubTest, TwoHubsOnOneServerEachKeepTheirSitesThroughTheTool)
{
    const QString other = db_ + "_staging";
    superuser("postgres").exec("CREATE DATABASE " + other);
    const auto dropOther = qScopeGuard([&] { superuser("postgres").exec("DROP DATABASE " + other + " WITH (FORCE)"); });
    QTemporaryDir dir;
    auto passwordFile = [&](const QString& name, const QByteArray& password) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(password + "\n");
        return f.fileName();
    };
    const QString pw = passwordFile("pw", "north:pw\\1");
    QString out, err;
    const QString stationUri = "postgresql://hub.example:6432/chain?sslmode=verify-full&sslrootcert=/etc/talvik/hub-ca.crt";
    ASSERT_EQ(runTool(db_, {"--add-site", "Север", "--time-zone", "Europe/Moscow", "--password-file", pw, "--station-uri",
                            stationUri},
                      &out, &err),
              0) << err.toStdString();
    const QString role = "talvik_" + db_ + "_site_1";
    const QString otherRole = "talvik_" + other + "_site_1";
    EXPECT_EQ(out, "1\n"
                   "# The station's settings (as the user the station runs as, or root for the service):\n"
                   "talvik-reg add 'HKLM\\SOFTWARE\\Ostrel\\Talvik2\\Common' /v HubUri /t REG_SZ /d 'postgresql://" +
                       role +
                       "@hub.example:6432/chain?sslmode=verify-full&sslrootcert=/etc/talvik/hub-ca.crt' /f\n"
                       "talvik-reg add 'HKLM\\SOFTWARE\\Ostrel\\Talvik2\\Common' /v HubSite /t REG_DWORD /d 1 /f\n"
                       "talvik-reg add 'HKLM\\SOFTWARE\\Ostrel\\Talvik2\\Common' /v HubPassFile /t REG_SZ /d "
                       "'/var/lib/talvik/hub.pgpass' /f\n"
                       "# /var/lib/talvik/hub.pgpass (the station's user's own, chmod 600) holds this line, the login's "
                       "password in place of <password>, its \\ and : written \\\\ and \\:\n"
                       "hub.example:6432:chain:" + role + ":<password>");
    // The same site 1 in the other hub; a stations' URI without a host is refused before a site is made.
    EXPECT_EQ(runTool(other, {"--add-site", "Север", "--time-zone", "Europe/Moscow", "--password-file", pw, "--station-uri",
                              "postgresql:///chain"}, &out, &err), 1);
    EXPECT_TRUE(err.contains("host")) << err.toStdString();
    ASSERT_EQ(runTool(other, {"--add-site", "Север", "--time-zone", "Europe/Moscow", "--password-file", pw}, &out, &err), 0)
        << err.toStdString();
    EXPECT_TRUE(out.startsWith("1\n# The station's settings")) << out.toStdString();  // the URI's own host
    pg::Connection mine = login(role, "north:pw\\1");
    pg::Connection theirs(server_->uri(otherRole, other), {{"password", "north:pw\\1"}});
    mine.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{5}', '{1}')");
    mine.exec("SELECT talvik.push_ack(1, (now() AT TIME ZONE 'Europe/Moscow')::timestamp)");
    theirs.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{7}', '{1}')");
    // Site logins are bounded: connections, and statement time in their hub's database.
    EXPECT_EQ(one("SELECT rolconnlimit FROM pg_roles WHERE rolname = $1", {role}), "3");
    EXPECT_EQ(one("SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting s JOIN pg_roles r ON r.oid = s.setrole "
                  "JOIN pg_database d ON d.oid = s.setdatabase WHERE r.rolname = $1 AND d.datname = $2",
                  {otherRole, other}),
              "statement_timeout=60s");

    // Each hub's watch logs in as a member of that hub's watcher group and reads that hub's alerts alone.
    pg::Connection otherAdmin = superuser(other);
    const QString alert = "INSERT INTO talvik.alerts VALUES (gen_random_uuid(), $1, 'site_silent', 1, 'Север', 't', 'b', "
                          "now(), now(), now())";
    admin_->exec(alert, {"mine"});
    otherAdmin.exec(alert, {"theirs"});
    ASSERT_EQ(runTool(db_, {"--add-watcher", "test_watch_a", "--password-file", pw}, &out, &err), 0) << err.toStdString();
    EXPECT_EQ(out, said("test_watch_a watches this hub as a member of ", "test_watch_a наблюдает за этим хабом как член группы ") +
                       "talvik_" + db_ + "_watcher");
    ASSERT_EQ(runTool(other, {"--add-watcher", "test_watch_b", "--password-file", pw}, &out, &err), 0) << err.toStdString();
    EXPECT_TRUE(out.endsWith(" talvik_" + other + "_watcher")) << out.toStdString();
    for (const auto& [watcher, own, foreign, key] : {std::tuple{"test_watch_a", db_, other, "mine"},
                                                     std::tuple{"test_watch_b", other, db_, "theirs"}}) {
        pg::Connection here(server_->uri(watcher, own), {{"password", "north:pw\\1"}});
        EXPECT_EQ(here.exec("SELECT string_agg(alert_key, ',') || '|' || (SELECT count(*) FROM talvik.sites) FROM talvik.alerts")
                      .text(0, 0),
                  QString(key) + "|1");
        pg::Connection there(server_->uri(watcher, foreign), {{"password", "north:pw\\1"}});
        EXPECT_EQ(stateOf([&] { there.exec("SELECT * FROM talvik.alerts"); }), "42501") << watcher;
        EXPECT_EQ(stateOf([&] { there.exec("SELECT * FROM talvik.sites"); }), "42501") << watcher;
    }
    // Without a password file: a login through the local socket, made or (another hub's watch) joined;
    // never a group, a name of the hub's own or a login that exists given a new password.
    ASSERT_EQ(runTool(db_, {"--add-watcher", "test_local"}, &out, &err), 0) << err.toStdString();
    ASSERT_EQ(runTool(other, {"--add-watcher", "test_local"}, &out, &err), 0) << err.toStdString();
    admin_->exec("CREATE ROLE test_group NOLOGIN");
    for (const QStringList& bad : {QStringList{"test_group"}, QStringList{"talvik_watcher"}, QStringList{"Anna"},
                                   QStringList{"x\"; DROP ROLE test_local; --"}, QStringList{"test_local", "--password-file", pw}})
        EXPECT_EQ(runTool(db_, QStringList{"--add-watcher"} + bad), 1) << bad.join(' ').toStdString();
    EXPECT_EQ(one("SELECT concat_ws('|', r.rolcanlogin, a.rolpassword IS NULL, pg_has_role('test_local', $1, 'MEMBER'), "
                  "pg_has_role('test_local', $2, 'MEMBER'), pg_has_role('test_group', $1, 'MEMBER')) "
                  "FROM pg_roles r JOIN pg_authid a USING (oid) WHERE r.rolname = 'test_local'",
                  {"talvik_" + db_ + "_watcher", "talvik_" + other + "_watcher"}),
              "t|t|t|t|f");

    ASSERT_EQ(runTool(db_, {"--list-sites"}, &out, &err), 0) << err.toStdString();
    QStringList lines = out.split('\n');
    ASSERT_EQ(lines.size(), 2) << out.toStdString();
    EXPECT_EQ(lines[0], "id\tname\ttime_zone\tlogin\tstate\tlast_push_utc\tdata_until\tbehind\tstation");
    EXPECT_TRUE(lines[1].startsWith("1\tСевер\tEurope/Moscow\t" + role + "\tfresh\t")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith("\t0 min\t-")) << lines[1].toStdString();  // pushed without naming a station
    ASSERT_EQ(runTool(other, {"--list-sites"}, &out, &err), 0);
    EXPECT_TRUE(out.split('\n').value(1).contains("\tnever_pushed\t-\t-\t-\t-")) << out.toStdString();

    EXPECT_EQ(runTool(db_, {"--rename-site", "1", "--name", "  Север-2 "}), 0);
    EXPECT_EQ(runTool(db_, {"--rename-site", "1", "--name", " "}), 1);
    EXPECT_EQ(runTool(db_, {"--rename-site", "9", "--name", "Нет"}, &out, &err), 1);
    EXPECT_TRUE(err.contains("no site 9")) << err.toStdString();
    EXPECT_EQ(one("SELECT name FROM talvik.sites"), "Север-2");

    EXPECT_EQ(runTool(db_, {"--set-time-zone", "1", "--time-zone", "Asia/Vladivostok"}), 0);
    EXPECT_EQ(runTool(db_, {"--set-time-zone", "1", "--time-zone", "Asia/Atlantis"}), 1);
    EXPECT_EQ(one("SELECT concat_ws('|', s.time_zone, c.slot_utc AT TIME ZONE 'UTC') FROM talvik.sites s "
                  "JOIN talvik.counts c USING (site_id)"),
              "Asia/Vladivostok|2026-01-01 00:00:00");

    EXPECT_EQ(runTool(db_, {"--set-password", "1", "--password-file", passwordFile("new", "Новый пароль")}), 0);
    EXPECT_THROW(login(role, "north:pw\\1"), pg::DatabaseError);
    EXPECT_EQ(login(role, "Новый пароль").exec("SELECT current_user").text(0, 0), role);
    EXPECT_EQ(pg::Connection(server_->uri(otherRole, other), {{"password", "north:pw\\1"}}).exec("SELECT current_user").text(0, 0),
              otherRole);

    // A passfile without the login's line is named with the line it needs.
    {
        QFile f(dir.filePath("pgpass"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QString("127.0.0.1:%1:postgres:%2:x\n").arg(server_->port(), role).toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        try {
            pg::Connection(server_->uri(role, db_), {{"passfile", f.fileName()}});
            ADD_FAILURE() << "connected without a password";
        } catch (const pg::DatabaseError& e) {
            EXPECT_TRUE(e.text().contains(QString("the passfile %1 has no readable line matching 127.0.0.1:%2:%3:%4")
                                              .arg(f.fileName(), server_->port(), db_, role)))
                << e.text().toStdString();
        }
    }

    // Disabled: kept, out of the reports and the viewer's list of sites, and back.
    EXPECT_EQ(runTool(db_, {"--disable-site", "1"}), 0);
    EXPECT_EQ(one("SELECT concat_ws('|', state, (SELECT count(*) FROM talvik.site_freshness()), "
                  "(SELECT count(*) FROM talvik.chain_report(2, 2026, NULL, NULL, NULL, NULL) WHERE site_id IS NOT NULL), "
                  "(SELECT sum(r_counter) FROM talvik.chain_report(3, 2026, 1, NULL, NULL, NULL)), "
                  "(SELECT count(*) FROM talvik.daily_counts), (SELECT count(*) FROM talvik.counts)) "
                  "FROM talvik.site_health"),
              "disabled|0|0|0|0|1");
    EXPECT_EQ(runTool(db_, {"--enable-site", "1"}), 0);
    EXPECT_EQ(one("SELECT sum(r_counter) FROM talvik.chain_report(3, 2026, 1, NULL, NULL, NULL) WHERE site_id IS NULL"), "5");

    // Removed: only with its data once it has some; the other hub's site 1 stays.
    EXPECT_EQ(runTool(db_, {"--remove-site", "1"}, &out, &err), 1);
    EXPECT_TRUE(err.contains("--with-data")) << err.toStdString();
    EXPECT_EQ(runTool(db_, {"--remove-site", "1", "--with-data"}, &out, &err), 0) << err.toStdString();
    EXPECT_EQ(one("SELECT concat_ws('|', (SELECT count(*) FROM talvik.sites), (SELECT count(*) FROM talvik.counts), "
                  "(SELECT count(*) FROM talvik.day_totals), (SELECT count(*) FROM talvik.site_days), "
                  "(SELECT coalesce(sum(incount), 0) FROM talvik.chain_days), "
                  "(SELECT count(*) FROM pg_roles WHERE rolname = $1))",
                  {role}),
              "0|0|0|0|0|0");
    EXPECT_EQ(theirs.exec("SELECT count(*) FROM talvik.push_day_totals()").int64(0, 0), 1);
    ASSERT_EQ(runTool(other, {"--add-site", "Пустой", "--time-zone", "UTC", "--password-file", pw}, &out), 0);
    EXPECT_EQ(runTool(other, {"--remove-site", out.section('\n', 0, 0)}), 0);  // never pushed: no --with-data needed
    for (const QStringList& bad : {QStringList{"--remove-site", "0"}, QStringList{"--disable-site", "x"},
                                   QStringList{"--list-sites", "--disable-site", "1"}, QStringList{"--with-data"}})
        EXPECT_EQ(runTool(other, bad), 2) << bad.join(' ').toStdString();

    // A database whose name gives no letters of a role's name: its oid does.
    superuser("postgres").exec("CREATE DATABASE \"Хаб\"");
    const auto dropCyrillic = qScopeGuard([&] { superuser("postgres").exec("DROP DATABASE \"Хаб\" WITH (FORCE)"); });
    {
        pg::Connection cyrillic = superuser("Хаб");
        hub::MakeHubSchema(cyrillic);
        EXPECT_EQ(hub::SiteRole(cyrillic, hub::AddSite(cyrillic, "Север", "UTC", "pw")),
                  "talvik_db" + cyrillic.exec("SELECT oid FROM pg_database WHERE datname = current_database()").text(0, 0) +
                      "_site_1");
    }

    // A hub whose sites were made before keeps naming their logins the old way.
    admin_->exec("DELETE FROM talvik.hub_settings");
    admin_->exec("INSERT INTO talvik.sites (name, time_zone, login_role) VALUES ('Старый', 'UTC', 'talvik_site_1')");
    hub::MakeHubSchema(*admin_);
    const int next = hub::AddSite(*admin_, "Новый", "UTC", "pw");
    EXPECT_EQ(hub::SiteRole(*admin_, next), QString("talvik_site_%1").arg(next));
}

// Each hub database has groups of its own: an analyst or a site login of
// one reads and writes nothing in another. A staging copy restored from a
// dump under another name takes roles of its own at talvik-hub-init, so the
// original's logins lose their way into it, and its sites get logins when
// the administrator sets their passwords.
TEST_F(HubTest, EachHubDatabaseHasRolesOfItsOwnAndAStagingCopyTakesItsOwn)
{
    pg::Connection s = site("Север", "Europe/Moscow");
    s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{5}', '{1}')");
    hub::AddAnalyst(*admin_, "test_anna", "anna-pw");
    const QString copy = db_ + "_staging";
    const QString uri = server_->uri(PrivatePostgresServer::superuser(), db_);
    const QString copyUri = server_->uri(PrivatePostgresServer::superuser(), copy);
    QTemporaryDir dir;
    const QString dump = dir.filePath("hub.dump");
    auto run = [&](const QString& program, const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PGPASSFILE", server_->passfile());
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("/usr/lib/postgresql/15/bin/" + program, args);
        EXPECT_TRUE(p.waitForFinished(120000)) << program.toStdString();
        EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << p.readAll().toStdString();
    };
    // The README's staging copy: a dump of the hub restored into a database of another name.
    run("pg_dump", {"--format=custom", "--file", dump, "--dbname", uri});
    superuser("postgres").exec("CREATE DATABASE " + copy);
    const auto dropCopy = qScopeGuard([&] { superuser("postgres").exec("DROP DATABASE " + copy + " WITH (FORCE)"); });
    run("pg_restore", {"--dbname", copyUri, dump});
    QString out, err;
    ASSERT_EQ(runTool(copy, {}, &out, &err), 0) << err.toStdString();

    pg::Connection copyAdmin = superuser(copy);
    auto copyOne = [&](const QString& sql) { return copyAdmin.exec(sql).text(0, 0); };
    const QString prefix = "talvik_" + copy + "_";
    // The copy's watch is its own: the original's watcher group reads nothing in it.
    EXPECT_EQ(copyOne("SELECT concat_ws('|', has_table_privilege('" + prefix + "watcher', 'talvik.alerts', 'INSERT'), "
                      "has_schema_privilege('talvik_" + db_ + "_watcher', 'talvik', 'USAGE'), "
                      "has_table_privilege('talvik_" + db_ + "_watcher', 'talvik.alerts', 'SELECT'))"),
              "t|f|f");
    EXPECT_EQ(copyOne("SELECT concat_ws('|', group_prefix, role_prefix, roles_database) FROM talvik.hub_settings"),
              prefix + "|" + prefix + "site_|" + copy);
    EXPECT_EQ(copyOne("SELECT concat_ws('|', login_role, (SELECT count(*) FROM pg_roles r WHERE r.rolname = login_role)) "
                      "FROM talvik.sites"),
              prefix + "site_1|0");
    EXPECT_EQ(copyOne("SELECT count(*) FROM talvik.counts"), "1");
    EXPECT_EQ(copyOne("SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'talvik'"), prefix + "owner");
    EXPECT_EQ(copyOne("SELECT count(*) FROM pg_class WHERE relnamespace = 'talvik'::regnamespace "
                      "AND pg_get_userbyid(relowner) <> '" + prefix + "owner'"),
              "0");

    // The original's analyst and site login reach nothing in the copy, and everything in the original still.
    pg::Connection anna(server_->uri("test_anna", copy), {{"password", "anna-pw"}});
    EXPECT_EQ(stateOf([&] { anna.exec("SELECT * FROM talvik.counts"); }), "42501");
    EXPECT_EQ(stateOf([&] { anna.exec("SELECT * FROM talvik.chain_report(0, 2026, NULL, NULL, NULL, NULL)"); }), "42501");
    pg::Connection original(server_->uri(hub::SiteRole(*admin_, 1), copy), {{"password", "pw-Север"}});
    EXPECT_EQ(stateOf([&] { original.exec("SELECT * FROM talvik.push_state()"); }), "42501");
    EXPECT_EQ(login("test_anna", "anna-pw").exec("SELECT sum(incount) FROM talvik.counts").text(0, 0), "5");
    s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:10}', '{2}', '{1}')");

    // The copy's site takes pushes once the administrator sets its password; its own analyst reads it alone.
    QFile pw(dir.filePath("pw"));
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    pw.write("staging-pw\n");
    pw.close();
    ASSERT_EQ(runTool(copy, {"--set-password", "1", "--password-file", pw.fileName()}, &out, &err), 0) << err.toStdString();
    ASSERT_EQ(runTool(copy, {"--add-analyst", "test_stage", "--password-file", pw.fileName()}, &out, &err), 0)
        << err.toStdString();
    pg::Connection staging(server_->uri(prefix + "site_1", copy), {{"password", "staging-pw"}});
    staging.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:20}', '{7}', '{1}')");
    EXPECT_EQ(copyOne("SELECT concat_ws('|', sum(incount), (SELECT rolconnlimit FROM pg_roles WHERE rolname = '" + prefix +
                      "site_1')) FROM talvik.counts"),
              "12|3");
    EXPECT_EQ(one("SELECT sum(incount) FROM talvik.counts"), "7");
    pg::Connection stage(server_->uri("test_stage", copy), {{"password", "staging-pw"}});
    EXPECT_EQ(stage.exec("SELECT sum(incount) FROM talvik.counts").text(0, 0), "12");
    EXPECT_EQ(stateOf([&] { login("test_stage", "staging-pw").exec("SELECT * FROM talvik.counts"); }), "42501");
    EXPECT_EQ(stateOf([&] { staging.exec("SELECT talvik.push_clear()"); }), "none");
    EXPECT_EQ(one("SELECT sum(incount) FROM talvik.counts"), "7");

    // A rerun in either database changes nothing of the other's.
    hub::MakeHubSchema(*admin_);
    hub::MakeHubSchema(copyAdmin);
    EXPECT_EQ(copyOne("SELECT concat_ws('|', group_prefix, roles_database) FROM talvik.hub_settings"), prefix + "|" + copy);
    EXPECT_EQ(one("SELECT concat_ws('|', group_prefix, roles_database) FROM talvik.hub_settings"), "talvik_" + db_ + "_|" + db_);
    EXPECT_EQ(stage.exec("SELECT count(*) FROM talvik.counts").text(0, 0), "0");
}

// A hub made when the groups were the server's (talvik_owner, talvik_sites,
// talvik_analyst) takes groups of its own at its next talvik-hub-init: its
// site logins and analysts keep working, the server-wide groups keep no
// right in it.
TEST_F(HubTest, AHubWithTheServersGroupsTakesGroupsOfItsOwn)
{
    pg::Connection s = site("Север", "Europe/Moscow");
    const QString siteLogin = hub::SiteRole(*admin_, 1);
    const QString p = "talvik_" + db_ + "_";
    // The layout such a hub has.
    admin_->exec("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'talvik_owner') THEN "
                 "CREATE ROLE talvik_owner NOLOGIN; CREATE ROLE talvik_sites NOLOGIN; CREATE ROLE talvik_analyst NOLOGIN; "
                 "END IF; END $$");
    admin_->exec("CREATE ROLE test_old LOGIN PASSWORD 'old' IN ROLE talvik_analyst");
    admin_->exec("REASSIGN OWNED BY " + p + "owner TO talvik_owner");
    admin_->exec("GRANT USAGE ON SCHEMA talvik TO talvik_sites, talvik_analyst");
    admin_->exec("GRANT SELECT ON ALL TABLES IN SCHEMA talvik TO talvik_analyst");
    admin_->exec("GRANT EXECUTE ON FUNCTION talvik.push_state(text), talvik.push_counts(integer[], timestamp[], integer[], "
                 "integer[]) TO talvik_sites");
    admin_->exec("GRANT talvik_sites TO \"" + siteLogin + "\"");
    serverWideWatcher();
    admin_->exec("DROP OWNED BY " + p + "owner, " + p + "sites, " + p + "analyst, " + p + "watcher");
    admin_->exec("DROP ROLE " + p + "owner, " + p + "sites, " + p + "analyst, " + p + "watcher");
    admin_->exec("UPDATE talvik.hub_settings SET group_prefix = NULL, roles_database = NULL");
    s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:00}', '{5}', '{1}')");

    hub::MakeHubSchema(*admin_);
    EXPECT_EQ(one("SELECT concat_ws('|', group_prefix, roles_database, pg_get_userbyid(n.nspowner)) "
                  "FROM talvik.hub_settings, pg_namespace n WHERE n.nspname = 'talvik'"),
              p + "|" + db_ + "|" + p + "owner");
    EXPECT_EQ(one("SELECT concat_ws('|', pg_has_role($1, $2, 'MEMBER'), pg_has_role($1, 'talvik_sites', 'MEMBER'), "
                  "pg_has_role('test_old', $3, 'MEMBER'))",
                  {siteLogin, p + "sites", p + "analyst"}),
              "t|f|t");
    // The server-wide groups keep no right.
    EXPECT_EQ(one("SELECT count(*) FROM pg_class c, LATERAL aclexplode(c.relacl) a "
                  "WHERE c.relnamespace = 'talvik'::regnamespace AND a.grantee::regrole::text LIKE 'talvik\\_%' "
                  "AND a.grantee::regrole::text NOT LIKE $1 || '%'",
                  {p}),
              "0");
    expectWatcherJoinedTheHubsGroup();
    EXPECT_EQ(one("SELECT concat_ws('|', has_function_privilege('talvik_sites', 'talvik.push_state(text)', 'EXECUTE'), "
                  "has_schema_privilege('talvik_analyst', 'talvik', 'USAGE'))"),
              "f|f");
    s.exec("SELECT talvik.push_counts('{1}', '{2026-01-01 10:10}', '{2}', '{1}')");
    pg::Connection old(server_->uri("test_old", db_), {{"password", "old"}});
    EXPECT_EQ(old.exec("SELECT sum(incount) FROM talvik.counts").text(0, 0), "7");
}

// A hub with groups of its own whose watch used the server-wide
// talvik_watcher: its watchers join the hub's own watcher group, the
// server-wide one loses its rights here, and a rerun changes nothing more.
TEST_F(HubTest, AHubWatchedThroughTheServersWatcherGroupTakesItsOwn)
{
    site("Север", "UTC");
    const QString p = "talvik_" + db_ + "_";
    serverWideWatcher();
    admin_->exec("DROP OWNED BY " + p + "watcher");
    admin_->exec("DROP ROLE " + p + "watcher");
    hub::MakeHubSchema(*admin_);
    expectWatcherJoinedTheHubsGroup();
    // One who joins talvik_watcher later gets nothing here.
    admin_->exec("CREATE ROLE test_late LOGIN IN ROLE talvik_watcher");
    hub::MakeHubSchema(*admin_);
    EXPECT_EQ(one("SELECT pg_has_role('test_late', $1, 'MEMBER')", {p + "watcher"}), "f");
}

// The chain's IT reads each site's freshness from talvik.site_health.
TEST_F(HubTest, SiteHealthTellsFreshBehindSilentNeverPushedAndDisabled)
{
    pg::Connection fresh = site("Fresh", "Asia/Vladivostok");
    pg::Connection behind = site("Behind", "America/New_York");
    pg::Connection silent = site("Silent", "Europe/Moscow");
    site("Never", "UTC");
    pg::Connection off = site("Off", "UTC");
    fresh.exec("SELECT talvik.push_ack(1, (now() AT TIME ZONE 'Asia/Vladivostok')::timestamp - interval '2 minutes')");
    behind.exec("SELECT talvik.push_ack(1, (now() AT TIME ZONE 'America/New_York')::timestamp - interval '90 minutes')");
    silent.exec("SELECT talvik.push_ack(1, (now() AT TIME ZONE 'Europe/Moscow')::timestamp)");
    admin_->exec("UPDATE talvik.sites SET last_push = now() - interval '31 minutes' WHERE name = 'Silent'");
    off.exec("SELECT talvik.push_ack(1, NULL)");
    hub::SetSiteDisabled(*admin_, 5, true);
    EXPECT_EQ(one("SELECT string_agg(concat_ws(',', name, state, round(seconds_behind / 60), round(seconds_since_push / 60)), "
                  "';' ORDER BY site_id) FROM talvik.site_health"),
              "Fresh,fresh,2,0;Behind,behind,90,0;Silent,silent,0,31;Never,never_pushed;Off,disabled,0");
    std::vector<hub::SiteHealth> listed = hub::ListSites(*admin_);
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[1].secondsBehind.value_or(0) / 60, 90);
    EXPECT_FALSE(listed[3].secondsBehind.has_value());
    EXPECT_TRUE(listed[3].lastPush.isEmpty());
}

// Retention drops whole months of records older than the months kept, with
// their 10-minute sums; the day totals and daily sums stay, and so do the
// year kinds of the chain report.
TEST_F(HubTest, RetentionDropsOnlyWholeOldMonthsAndKeepsTheDayTotals)
{
    pg::Connection s = site("Shop", "Europe/Moscow");
    // Months back from now: 40 and 13 go with 12 months kept; 12, 1 and this month stay.
    s.exec("SELECT talvik.push_counts(array_agg(n), array_agg(t), array_agg(n + 2), array_agg(1)) "
           "FROM generate_series(1, 2) n, unnest(ARRAY[40, 13, 12, 1, 0]) m, "
           "LATERAL (SELECT date_trunc('month', localtimestamp) - make_interval(months => m) + d * interval '1 day' "
           "         + interval '10 hours' AS t FROM generate_series(0, 2) d) x");
    auto months = [&] {
        return one("SELECT string_agg(to_char(date_trunc('month', localtimestamp) - make_interval(months => m), "
                   "'\"counts_\"YYYYMM'), ',' ORDER BY m DESC) FROM unnest($1::int[]) m",
                   {"{40,13,12,1,0}"})
            .split(',');
    };
    const QStringList all = months();
    auto partitions = [&] {
        return one("SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_inherits i "
                   "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'talvik.counts'::regclass")
            .split(',');
    };
    ASSERT_EQ(partitions(), all);
    const QString sums = "SELECT concat_ws('|', "
                         "(SELECT string_agg(concat_ws(',', net_num, day, incount), ';' ORDER BY net_num, day) FROM talvik.day_totals), "
                         "(SELECT string_agg(concat_ws(',', day, incount), ';' ORDER BY day) FROM talvik.site_days), "
                         "(SELECT string_agg(concat_ws(',', day, incount, site_rows), ';' ORDER BY day) FROM talvik.chain_days))";
    const QString before = one(sums);
    const QString oldYear = one("SELECT extract(year FROM localtimestamp - interval '40 months')");
    const QString oldYearReport = one("SELECT string_agg(concat_ws(',', r_date, r_counter), ';' ORDER BY r_date) "
                                      "FROM talvik.chain_report(0, $1, NULL, NULL, NULL, NULL) WHERE site_id IS NULL",
                                      {oldYear});

    QString out, err;
    ASSERT_EQ(runTool(db_, {"--retention-months", "12"}, &out, &err), 0) << err.toStdString();
    const QString dropped = said("dropped ", "удален раздел ");
    EXPECT_EQ(out, dropped + all[0] + "\n" + dropped + all[1]);
    EXPECT_EQ(partitions(), all.mid(2));
    EXPECT_EQ(one(sums), before);
    EXPECT_EQ(one("SELECT string_agg(concat_ws(',', r_date, r_counter), ';' ORDER BY r_date) "
                  "FROM talvik.chain_report(0, $1, NULL, NULL, NULL, NULL) WHERE site_id IS NULL",
                  {oldYear}),
              oldYearReport);
    EXPECT_EQ(one("SELECT concat_ws('|', count(*), min(slot_start) >= (SELECT counts_kept_from FROM talvik.hub_settings)) "
                  "FROM talvik.counts"),
              "18|t");
    EXPECT_EQ(one("SELECT count(*) FROM talvik.site_slots WHERE slot_start < (SELECT counts_kept_from FROM talvik.hub_settings)"),
              "0");
    EXPECT_EQ(runTool(db_, {"--retention-months", "12"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(runTool(db_, {"--retention-months", "0"}), 2);
    EXPECT_EQ(stateOf([&] { admin_->exec("SELECT talvik.drop_old_counts(0)"); }), "22023");
}

// A change a station pushes to a record of a month that retention dropped
// (the hub no longer holds the old counts) is counted neither twice nor
// lost: it waits, the site is compared day by day at its next push, and
// the days its station sends whole replace those days' totals.
TEST_F(HubTest, ChangesToRecordsRetentionDroppedWaitForTheSitesDaysToBeCompared)
{
    pg::Connection s = site("Shop", "Europe/Moscow");
    const QString old = one("SELECT (date_trunc('month', localtimestamp) - interval '3 months' + interval '2 days')::date");
    const QString now = one("SELECT date_trunc('hour', now() AT TIME ZONE 'Europe/Moscow' - interval '1 hour')");
    auto slot = [&](const char* time) { return old + " " + str(time); };
    auto counts = [&](const QStringList& nets, const QStringList& times, const QStringList& values) {
        s.exec("SELECT talvik.push_counts($1, $2, $3, array_fill(1, ARRAY[cardinality($3::int[])]))",
               {"{" + nets.join(',') + "}", "{\"" + times.join("\",\"") + "\"}", "{" + values.join(',') + "}"});
    };
    counts({"1", "1", "1", "2", "2", "2"}, {slot("10:00"), slot("10:10"), slot("10:20"), slot("10:00"), slot("10:10"), slot("10:20")},
           {"1", "5", "7", "2", "3", "4"});
    ASSERT_EQ(hub::DropOldCounts(*admin_, 1).size(), 1);
    // The old day's totals, daily sums and chain sums; what is kept of its
    // month; whether the site waits for comparison; its old_change events.
    const QString state = "SELECT concat_ws('|', "
                          "(SELECT string_agg(concat_ws(',', net_num, incount, outcount), ';' ORDER BY net_num) "
                          "   FROM talvik.day_totals WHERE day = $1::date), "
                          "(SELECT concat_ws(',', incount, outcount) FROM talvik.site_days WHERE day = $1::date), "
                          "(SELECT concat_ws(',', incount, outcount, site_rows) FROM talvik.chain_days WHERE day = $1::date), "
                          "(SELECT count(*) FROM talvik.counts WHERE slot_start < $1::date + 1), "
                          "(SELECT count(*) FROM talvik.site_slots WHERE slot_start < $1::date + 1), "
                          "(SELECT to_regclass('talvik.counts_' || to_char($1::date, 'YYYYMM')) IS NULL), "
                          "(SELECT reconcile_pending FROM talvik.sites), "
                          "(SELECT count(*) FROM talvik.site_events WHERE kind = 'old_change'))";
    EXPECT_EQ(one(state, {old}), "1,13,3;2,9,3|22,6|22,6,1|0|0|t|f|0");

    // The station changes one old record and adds a new one; then deletes another old one.
    counts({"1", "1"}, {slot("10:10"), now}, {"9", "4"});
    EXPECT_EQ(one(state, {old}), "1,13,3;2,9,3|22,6|22,6,1|0|0|t|t|1");
    EXPECT_EQ(one("SELECT concat_ws(',', incount, outcount) FROM talvik.counts WHERE slot_start = $1", {now}), "4,1");
    EXPECT_TRUE(one("SELECT detail FROM talvik.site_events WHERE kind = 'old_change'").contains("older than the hub keeps"));
    s.exec("SELECT talvik.push_gone('{2}', $1)", {"{\"" + slot("10:00") + "\"}"});
    EXPECT_EQ(one(state, {old}), "1,13,3;2,9,3|22,6|22,6,1|0|0|t|t|2");

    // Its next push compares the days and sends the day that differs whole, as the station's pusher does.
    {
        pg::Transaction t(s);
        EXPECT_TRUE(s.exec("SELECT reconcile FROM talvik.push_state()").boolean(0, 0));
        s.exec("SELECT talvik.push_replace_days('{1,2}', $1)", {"{" + old + "," + old + "}"});
        counts({"1", "1", "1", "2", "2"}, {slot("10:00"), slot("10:10"), slot("10:20"), slot("10:10"), slot("10:20")},
               {"1", "9", "7", "3", "4"});
        s.exec("SELECT talvik.push_reset(0)");
        t.commit();
    }
    EXPECT_EQ(one(state, {old}), "1,17,3;2,7,2|24,5|24,5,1|0|0|t|f|2");
    // The records sent for a day emptied in an earlier transaction count nowhere again.
    counts({"1"}, {slot("10:10")}, {"9"});
    EXPECT_EQ(one(state, {old}), "1,17,3;2,7,2|24,5|24,5,1|0|0|t|t|3");
    EXPECT_EQ(one("SELECT count(*) FROM talvik.refilled_days WHERE xact = pg_current_xact_id()"), "0");
}

// The exporter's queries read the hub as an analyst and give every metric
// they name; the alert rules pass promtool's check and its tests.
TEST_F(HubTest, TheExporterQueriesRunAsAnAnalystAndTheAlertRulesPassPromtool)
{
    pg::Connection s = site("Север", "Europe/Moscow");
    site("Новый", "UTC");
    s.exec("SELECT talvik.push_ack(1, (now() AT TIME ZONE 'Europe/Moscow')::timestamp - interval '1 hour')");
    // The push functions record a station refused on a site's login in talvik.site_events.
    admin_->exec("INSERT INTO talvik.site_events (at, site_id, kind, detail) VALUES "
                 "(now() - interval '2 hours', 1, 'station_refused', 'old'), (now(), 1, 'station_refused', 'a copy'), "
                 "(now(), 1, 'station_bound', 'first')");
    hub::AddAnalyst(*admin_, "test_monitor", "monitor-pw");
    pg::Connection monitor = login("test_monitor", "monitor-pw");
    QFile file(TALVIK_SOURCE_DIR "/packaging/prometheus/talvik-hub-queries.yaml");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    static const QRegularExpression query(QStringLiteral("^  query: \"(.*)\"$"), QRegularExpression::MultilineOption);
    static const QRegularExpression metric(QStringLiteral("^    - (\\w+):$"), QRegularExpression::MultilineOption);
    QStringList queries, metrics;
    for (const auto& m : query.globalMatch(text)) queries << m.captured(1);
    for (const auto& m : metric.globalMatch(text)) metrics << m.captured(1);
    ASSERT_EQ(queries.size(), 2);
    QStringList columns;
    for (const QString& q : queries) {
        const pg::Result r = monitor.exec(q);
        for (int c = 0; c < r.columns(); ++c) columns << r.columnName(c);
    }
    EXPECT_EQ(columns, metrics);
    const pg::Result refusals = monitor.exec(queries[1]);
    ASSERT_EQ(refusals.rows(), 1);
    EXPECT_EQ(QStringList({refusals.text(0, 0), refusals.text(0, 1), refusals.text(0, 2)}).join(','), "1,Север,1");
    const pg::Result r = monitor.exec(queries[0]);
    ASSERT_EQ(r.rows(), 2);
    const int north = r.text(0, 1) == "Север" ? 0 : 1;
    EXPECT_EQ(r.text(north, 0), "1");
    EXPECT_NEAR(r.dbl(north, 3), 3600, 120);
    EXPECT_EQ(r.text(north, 4), "0");
    EXPECT_EQ(r.text(1 - north, 2), "NaN");
    EXPECT_EQ(r.text(1 - north, 4), "1");

    for (const QStringList& args : {QStringList{"check", "rules", TALVIK_SOURCE_DIR "/packaging/prometheus/talvik-hub-alerts.yml"},
                                    QStringList{"test", "rules", TALVIK_SOURCE_DIR "/tests/hub-alerts-test.yml"}}) {
        QProcess promtool;
        promtool.setProcessChannelMode(QProcess::MergedChannels);
        promtool.start("promtool", args);
        ASSERT_TRUE(promtool.waitForFinished(60000)) << "promtool (Debian's prometheus package) did not run";
        EXPECT_EQ(promtool.exitCode(), 0) << promtool.readAll().toStdString();
    }
}
