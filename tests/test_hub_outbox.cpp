// The station database's outbox for the hub: the stamps, tombstones and
// clears its triggers write, the reader's safe horizon against a writer
// still open on another attachment, its batches, and the upgrade of a
// database made before the outbox.
#include "testsupport/DbFixture.h"
#include "testsupport/StationProcedures.h"
#include "station/hub/Outbox.h"

#include <set>

using namespace talvik;
using namespace talvik::fb;
using talvik::hub::Outbox;
using talvik::hub::OutboxBatch;

namespace {

const QStringList kWrite = {"write", "nowait", "rec_version", "read_committed"};
const QDate kDay(2026, 12, 7);

class HubOutbox : public testing::TestWithParam<DbMode> {
protected:
    void SetUp() override
    {
        if (!DbFixture::available(GetParam())) GTEST_SKIP() << "no Firebird server configured";
        db_ = std::make_unique<DbFixture>(GetParam());
        db_->connect(writer);
        db_->connect(reader);
    }

    void sql(const QString& statements) { ExecuteScript(writer, statements); }

    int updateDevice(int mode, const QString& name, int net, int port, int active, const QVariant& id = {})
    {
        return UpdateDevice(writer, mode, name, net, port, active, id);
    }
    void count(int net, const QTime& time, int in, int out = 0) { UpdateCounters(writer, net, kDay, time, in, out); }
    qint64 scalar(const QString& query) { return Scalar(reader, query); }
    qint64 horizon() { return scalar("SELECT GEN_ID(GEN_PUSH_STAMP, 0) FROM RDB$DATABASE"); }
    qint64 listStamp() { return scalar("SELECT STAMP FROM DEVICE_LIST_STAMP"); }

    OutboxBatch readAfter(qint64 after)
    {
        Outbox outbox(reader);
        std::optional<OutboxBatch> b = outbox.Read(after, 10000);
        EXPECT_TRUE(b.has_value());
        return b.value_or(OutboxBatch{});
    }

    std::unique_ptr<DbFixture> db_;
    Connection writer;
    Connection reader;
};

// Stamps rise with every change and stay with a row written again
// unchanged; deletions and renumberings leave tombstones; the device list's
// stamp follows any change of DEVICES, deletions included.
TEST_P(HubOutbox, TriggersStampEveryChangeAndNothingElse)
{
    EXPECT_GT(listStamp(), 0);  // a new database's list (empty) is sent once
    ASSERT_EQ(updateDevice(0, "Вход", 1, 1, 1), 0);
    ASSERT_EQ(updateDevice(0, "Склад", 7, 2, 1), 0);
    const qint64 added = listStamp();
    count(1, QTime(10, 0), 5, 1);
    count(1, QTime(10, 10), 2);
    count(7, QTime(10, 0), 4);
    sql("INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) "
        "VALUES (7, '2026-12-07 10:01', 2, 5, 'нет ответа');");
    const qint64 start = horizon();
    OutboxBatch all = readAfter(0);
    EXPECT_EQ(all.counts.size(), 3u);
    EXPECT_EQ(all.linkEvents.size(), 1u);
    ASSERT_TRUE(all.devices.has_value());
    EXPECT_EQ(all.devices->size(), 2u);
    EXPECT_EQ(all.to, start);

    // Written again unchanged: no stamp, nothing to send.
    count(1, QTime(10, 0), 5, 1);
    ASSERT_EQ(updateDevice(1, "Вход", 1, 1, 1, 1), 0);
    EXPECT_EQ(horizon(), start);
    EXPECT_TRUE(readAfter(start).Empty());

    // A changed count and a changed device come again, by themselves.
    count(1, QTime(10, 0), 6, 1);
    OutboxBatch changed = readAfter(start);
    ASSERT_EQ(changed.counts.size(), 1u);
    EXPECT_EQ(changed.counts[0], (hub::CountRow{1, kDay, QTime(10, 0), 6, 1}));
    EXPECT_FALSE(changed.devices.has_value());
    const qint64 afterCount = horizon();
    ASSERT_EQ(updateDevice(1, "Вход главный", 1, 1, 1, 1), 0);
    EXPECT_GT(listStamp(), added);
    changed = readAfter(afterCount);
    ASSERT_TRUE(changed.devices.has_value());
    EXPECT_EQ(changed.devices->front().name, "Вход главный");
    EXPECT_TRUE(changed.counts.empty());

    // Renumbering 7 to 9 carries its records and events: new keys, the old one gone.
    const qint64 beforeRenumber = horizon();
    ASSERT_EQ(updateDevice(1, "Склад", 9, 2, 1, 2), 0);
    OutboxBatch renumbered = readAfter(beforeRenumber);
    ASSERT_EQ(renumbered.counts.size(), 1u);
    EXPECT_EQ(renumbered.counts[0].net, 9);
    ASSERT_EQ(renumbered.gone.size(), 1u);
    EXPECT_EQ(renumbered.gone[0], (hub::SlotKey{7, kDay, QTime(10, 0)}));
    ASSERT_EQ(renumbered.linkEvents.size(), 1u);
    EXPECT_EQ(renumbered.linkEvents[0].net, 9);
    EXPECT_TRUE(renumbered.devices.has_value());

    // A record deleted leaves its key; a device deleted renews the list's stamp.
    const qint64 beforeDelete = horizon();
    sql("DELETE FROM COUNTERS WHERE NET_NUM = 1 AND REC_TIME = '10:10';");
    ASSERT_EQ(updateDevice(0, "Лишний", 20, 3, 0), 0);
    const qint64 listBefore = listStamp();
    sql("EXECUTE PROCEDURE SPC_DELETE_DEVICE 20;");
    EXPECT_GT(listStamp(), listBefore);
    OutboxBatch deleted = readAfter(beforeDelete);
    ASSERT_EQ(deleted.gone.size(), 1u);
    EXPECT_EQ(deleted.gone[0], (hub::SlotKey{1, kDay, QTime(10, 10)}));
    ASSERT_TRUE(deleted.devices.has_value());
    EXPECT_EQ(deleted.devices->size(), 2u);
    EXPECT_FALSE(deleted.clear);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM COUNTERS WHERE STAMP IS NULL"), 0);
}

// The station's bulk deletion: one clear for the transaction, no tombstone
// per record, the day totals emptied by the station itself as before; a
// new day's records inserted under the same marker still get their stamps.
TEST_P(HubOutbox, BulkClearIsOneRowAndNewDaysAreStamped)
{
    ASSERT_EQ(updateDevice(0, "Вход", 1, 1, 1), 0);
    for (int m = 0; m < 6; ++m) count(1, QTime(9, m * 10), m + 1);
    const qint64 before = horizon();
    Transaction t(writer);
    t.Params = kWrite;
    t.StartTransaction();
    const QString mark = "EXECUTE BLOCK AS DECLARE X INTEGER; BEGIN "
                         "X = RDB$SET_CONTEXT('USER_TRANSACTION', 'TALVIK_ALL_RECORDS', '1'); END";
    ExecuteImmediate(t, mark);
    ExecuteImmediate(t, "DELETE FROM DAY_TOTALS");
    ExecuteImmediate(t, "DELETE FROM COUNTERS");
    ExecuteImmediate(t, "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) "
                        "VALUES (1, '2026-12-08', '00:00', 3, 0)");
    ExecuteImmediate(t, "DELETE FROM COUNTERS");  // a second pass in the same transaction: still one clear
    t.Commit();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM PUSH_CLEARS"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM COUNTERS_GONE"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM DAY_TOTALS"), 0);

    // The upload's insertion of a day the database has no record of.
    Transaction day(writer);
    day.Params = kWrite;
    day.StartTransaction();
    ExecuteImmediate(day, mark);
    ExecuteImmediate(day, "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) "
                          "VALUES (1, '2026-12-09', '08:00', 4, 0)");
    day.Commit();
    OutboxBatch b = readAfter(before);
    EXPECT_TRUE(b.clear);
    ASSERT_EQ(b.counts.size(), 1u);
    EXPECT_EQ(b.counts[0].date, QDate(2026, 12, 9));
    EXPECT_TRUE(b.gone.empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM PUSH_CLEARS"), 1);
}

// Nothing is read past a writer that is still open on another attachment,
// whatever it has written; once it commits, everything is; a reader's own
// open transactions and read-only ones of others hold nothing up.
TEST_P(HubOutbox, HorizonWaitsForAnOpenWriter)
{
    ASSERT_EQ(updateDevice(0, "Вход", 1, 1, 1), 0);
    ASSERT_EQ(updateDevice(0, "Выход", 2, 1, 1), 0);
    count(1, QTime(10, 0), 1);
    const qint64 acked = horizon();
    Outbox outbox(reader);

    Connection other;
    db_->connect(other);
    Transaction looking(other);
    looking.Params = Transaction::ReadCommitted;
    looking.StartTransaction();
    Transaction writing(other);
    writing.Params = kWrite;
    writing.StartTransaction();
    ExecuteImmediate(writing, "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) "
                              "VALUES (1, '2026-12-07', '10:10', 8, 0)");
    count(2, QTime(10, 20), 9);  // committed by another writer after the open one took its stamp
    EXPECT_FALSE(outbox.Read(acked, 1000).has_value());
    EXPECT_FALSE(outbox.ReadState().has_value());
    writing.Commit();
    std::optional<OutboxBatch> b = outbox.Read(acked, 1000);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->counts.size(), 2u);
    EXPECT_EQ(b->to, horizon());
    EXPECT_EQ(outbox.Backlog(acked).rows, 2);
    EXPECT_EQ(outbox.Backlog(acked).oldest, QDateTime(kDay, QTime(10, 10)));

    // A writer rolled back leaves a gap in the stamps and nothing to wait for.
    writing.StartTransaction();
    ExecuteImmediate(writing, "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) "
                              "VALUES (1, '2026-12-07', '10:30', 1, 0)");
    writing.Rollback();
    b = outbox.Read(b->to, 1000);
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->Empty());
    looking.Commit();
}

// Batches of a few rows cover every change once, in stamp order, across kinds.
TEST_P(HubOutbox, BatchesCoverEveryChangeOnce)
{
    ASSERT_EQ(updateDevice(0, "Вход", 1, 1, 1), 0);
    for (int m = 0; m < 24; ++m) {
        count(1, QTime(m, 0), m + 1);
        if (m % 3 == 0)
            sql(QString("INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE) "
                        "VALUES (1, '2026-12-07 %1:05', %2, 0);")
                    .arg(m)
                    .arg(m % 2 + 1));
        if (m % 4 == 3) sql(QString("DELETE FROM COUNTERS WHERE REC_TIME = '%1:00';").arg(m - 1));
    }
    Outbox outbox(reader);
    std::set<QTime> counts, gone;
    std::set<qint64> events;
    qint64 acked = 0;
    int batches = 0;
    for (;;) {
        std::optional<OutboxBatch> b = outbox.Read(acked, 5);
        ASSERT_TRUE(b.has_value());
        ASSERT_GT(b->to, acked);
        for (const auto& c : b->counts) EXPECT_TRUE(counts.insert(c.time).second);
        for (const auto& g : b->gone) EXPECT_TRUE(gone.insert(g.time).second);
        for (const auto& e : b->linkEvents) EXPECT_TRUE(events.insert(e.id).second);
        acked = b->to;
        ++batches;
        if (b->to == b->horizon) break;
    }
    EXPECT_GT(batches, 3);
    EXPECT_EQ(counts.size(), 18u);
    EXPECT_EQ(gone.size(), 6u);
    EXPECT_EQ(events.size(), 8u);
    EXPECT_EQ(outbox.Backlog(acked).rows, 0);
    EXPECT_FALSE(outbox.Backlog(acked).oldest.isValid());
}

INSTANTIATE_TEST_SUITE_P(Firebird, HubOutbox, testing::Values(DbMode::Embedded, DbMode::Server), dbModeName);

// A database of the schema before the outbox: the upgrade adds it, gives
// every row a stamp so that the first push sends everything, keeps the
// day totals, and a rerun changes nothing more.
TEST(HubOutboxUpgrade, EarlierDatabaseGetsItsStampsOnce)
{
    DbFixture db(DbMode::Embedded);
    {
        Connection c;
        db.connect(c);
        ExecuteScript(c, "DROP TRIGGER COUNTERS_STAMP;\nDROP TRIGGER COUNTERS_TOMBSTONES;\nDROP TRIGGER DEVICES_STAMP;\n"
                         "DROP TRIGGER DEVICES_LIST_CHANGED;\nDROP TRIGGER LINK_EVENTS_STAMP;\n"
                         "DROP TABLE COUNTERS_GONE;\nDROP TABLE PUSH_CLEARS;\nDROP TABLE DEVICE_LIST_STAMP;\n"
                         "DROP INDEX IX_COUNTERS_STAMP;\nDROP INDEX IX_DEVICES_STAMP;\nDROP INDEX IX_LINK_EVENTS_STAMP;\n"
                         "ALTER TABLE COUNTERS DROP STAMP;\nALTER TABLE DEVICES DROP STAMP;\n"
                         "ALTER TABLE LINK_EVENTS DROP STAMP;\nDROP SEQUENCE GEN_PUSH_STAMP;\nDROP TABLE STATION_IDENTITY;\n"
                         "DROP INDEX IX_LINK_EVENTS_DAY;\n");
        // Written the way the earlier station and tools wrote them.
        ExecuteScript(c, "INSERT INTO DEVICES VALUES (1, 'Вход', 1, 1, 1);\n"
                         "INSERT INTO DEVICES VALUES (2, 'Выход', 2, 1, 1);\n"
                         "INSERT INTO COUNTERS VALUES (1, '2026-12-07', '10:00', 3, 1);\n"
                         "INSERT INTO COUNTERS VALUES (2, '2026-12-07', '10:00', 5, 0);\n"
                         "INSERT INTO COUNTERS VALUES (2, '2026-12-08', '10:10', 6, 2);\n"
                         "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE) "
                         "VALUES (2, '2026-12-07 09:00', 1, 0);\n");
    }
    const QString first = UpgradeStationDatabase(db.name(), db.password());
    EXPECT_TRUE(first.contains("changes kept for the hub")) << first.toStdString();
    EXPECT_TRUE(first.contains("identity")) << first.toStdString();
    Connection c;
    db.connect(c);
    Outbox outbox(c);
    std::optional<OutboxBatch> all = outbox.Read(0, 1000);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->counts.size(), 3u);
    EXPECT_EQ(all->linkEvents.size(), 1u);
    ASSERT_TRUE(all->devices.has_value());
    EXPECT_EQ(all->devices->size(), 2u);
    const std::optional<hub::OutboxState> state = outbox.ReadState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->dayTotals, (std::vector<hub::DayTotal>{{1, kDay, 3, 1}, {2, kDay, 5, 0}, {2, kDay.addDays(1), 6, 2}}));
    // One event of the 7th at 09:00: state 1, code 0, no reason.
    EXPECT_EQ(state->eventDays, (std::vector<hub::EventDay>{{kDay, 1, 1, 9 * 3600, 65536}}));
    const QString identity = outbox.Identity();
    EXPECT_EQ(identity.size(), 36);
    c.Close();

    const QString second = UpgradeStationDatabase(db.name(), db.password());
    EXPECT_TRUE(second.contains("had the current tables")) << second.toStdString();
    db.connect(c);
    Outbox again(c);
    EXPECT_EQ(again.Identity(), identity);  // made once
    std::optional<OutboxBatch> after = again.Read(all->to, 1000);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->Empty());  // stamped rows keep their stamps
    // New writes go through the triggers now.
    ExecuteScript(c, "EXECUTE PROCEDURE SPC_UPDATE_COUNTERS 1, '2026-12-07', '10:00', 4, 1;\n");
    after = again.Read(all->to, 1000);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->counts.size(), 1u);
    EXPECT_EQ(after->counts[0].in, 4);
}

}  // namespace
