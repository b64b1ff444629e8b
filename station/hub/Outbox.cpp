/*
 * Reads what the pusher sends from the station's Firebird database. It reads batches of stamped
 * changes after an acknowledged stamp, per-day summaries for reconciliation, the rows of chosen
 * days, the size of the backlog, the station identity and the stored acknowledgement. Read and
 * ReadState first read the stamp generator in a transaction of its own. They then begin a
 * read-committed transaction and return nullopt while any other writer that began earlier is still
 * open, so no stamp below the horizon can be skipped. StoreAck is the only method that writes.
 */
#include "station/hub/Outbox.h"

#include <algorithm>

namespace talvik::hub {

namespace {

// Named parameters are bound by key. All rows come back at once, with columns in the order of the
// SQL.
std::vector<std::vector<QVariant>> select(fb::Connection& c, fb::Transaction& t, const QString& sql,
                                          const QVariantMap& params = {})
{
    fb::Query q(c, t);
    q.SetSQL(sql);
    for (auto it = params.begin(); it != params.end(); ++it) q.SetParam(it.key(), it.value());
    q.Open();
    return q.Rows();
}

// One value, read in a read-committed transaction of its own.
qint64 scalar(fb::Connection& c, const QString& sql, const QVariantMap& params = {})
{
    fb::Transaction t(c, fb::Transaction::ReadCommitted);
    // [0][0] needs a first row; both callers query RDB$DATABASE or an aggregate, each of which
    // gives exactly one row.
    const qint64 value = select(c, t, sql, params)[0][0].toLongLong();
    t.Commit();
    return value;
}

CountRow countRow(const std::vector<QVariant>& r)
{
    // The column order must match the SELECT lists in Read and CountsOfDays. The STAMP column that
    // Read appends at the end is ignored.
    return {r[0].toInt(), r[1].toDate(), r[2].toTime(), r[3].toInt(), r[4].toInt()};
}

std::vector<DeviceRow> devices(fb::Connection& c, fb::Transaction& t)
{
    std::vector<DeviceRow> out;
    for (const auto& r : select(c, t, QStringLiteral("SELECT NET_NUM, NAME, PORT_NUM, DEV_ACTIVE FROM DEVICES ORDER BY NET_NUM")))
        out.push_back({r[0].toInt(), r[1].toString(), r[2].toInt(), r[3].toInt() != 0});
    return out;
}

LinkEventRow linkEvent(const std::vector<QVariant>& r)
{
    // The order follows kLinkColumns; a trailing STAMP column from Read is ignored.
    return {r[0].toLongLong(), r[1].toInt(), r[2].toDateTime(), r[3].toInt(), r[4].toInt(), r[5].toString()};
}

const QString kLinkColumns = QStringLiteral("EVENT_ID, NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON");

}  // namespace

qint64 Outbox::horizon()
{
    // GEN_ID with an increment of 0 reads the generator without advancing it. The value is the
    // last stamp taken, whether or not its writer has committed.
    return scalar(connection_, QStringLiteral("SELECT GEN_ID(GEN_PUSH_STAMP, 0) FROM RDB$DATABASE"));
}

// Counts other attachments' writable user transactions whose ids are lower than t's; any count
// above zero means true.
bool Outbox::writerOpen(fb::Transaction& t)
{
    // Every stamp up to the horizon was taken before it was read, by a
    // transaction that began before t: when none of those writers is still
    // open, each such stamp is committed (t sees it) or gone with its
    // rollback. Every transaction MON$TRANSACTIONS lists is still open,
    // whatever its MON$STATE: a writer between two statements shows as idle
    // (0), not active (1), and must hold the horizon up all the same.
    return select(connection_, t,
                  QStringLiteral("SELECT COUNT(*) FROM MON$TRANSACTIONS T "
                                 "JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID = T.MON$ATTACHMENT_ID "
                                 "WHERE T.MON$READ_ONLY = 0 AND A.MON$SYSTEM_FLAG = 0 "
                                 "AND T.MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                                 "AND T.MON$TRANSACTION_ID < CURRENT_TRANSACTION"))[0][0]
               .toLongLong() > 0;
}

std::optional<OutboxBatch> Outbox::Read(qint64 after, int maxRows)
{
    OutboxBatch b;
    // The horizon is read before t begins. Any writer holding a stamp up to the horizon therefore
    // began before t, and writerOpen sees it.
    b.horizon = horizon();
    fb::Transaction t(connection_, fb::Transaction::ReadCommitted);
    // Nothing has been read yet, and the caller retries later.
    if (writerOpen(t)) return std::nullopt;
    b.readAt = Now();
    b.after = after;
    b.to = b.horizon;
    // Nothing lies above `after`, or the stamps went back, for example to horizon 40 after an ack
    // of 50. The batch stays empty with to = after, and its push_ack only reports that the site is
    // alive.
    if (b.horizon <= after) {
        t.Commit();
        b.to = after;
        return b;
    }
    const QVariantMap range{{QStringLiteral("A"), after}, {QStringLiteral("G"), b.horizon}, {QStringLiteral("N"), maxRows}};
    // Each kind up to maxRows in stamp order; the batch ends at the lowest
    // last stamp of a kind that filled up, so that no kind skips a stamp.
    auto page = [&](const QString& columns, const QString& table) {
        auto rows = select(connection_, t,
                           QStringLiteral("SELECT %1, STAMP FROM %2 WHERE STAMP > :A AND STAMP <= :G ORDER BY STAMP ROWS :N")
                               .arg(columns, table),
                           range);
        // Example with maxRows 3: counts at stamps 5, 6, 7 fill up, and link events at 4 and 9 do
        // not. Then to = min(horizon, 7) = 7. Event 9 is filtered out below and comes in the next
        // batch, which starts after 7.
        if (int(rows.size()) >= maxRows) b.to = std::min(b.to, rows.back().back().toLongLong());
        return rows;
    };
    const auto counts = page(QStringLiteral("NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER"), QStringLiteral("COUNTERS"));
    const auto gone = page(QStringLiteral("NET_NUM, REC_DATE, REC_TIME"), QStringLiteral("COUNTERS_GONE"));
    const auto links = page(kLinkColumns, QStringLiteral("LINK_EVENTS"));
    // Rows of the kinds that did not fill up but lie beyond `to` are dropped here and read again
    // next time.
    auto within = [&b](const std::vector<QVariant>& r) { return r.back().toLongLong() <= b.to; };
    for (const auto& r : counts)
        if (within(r)) b.counts.push_back(countRow(r));
    for (const auto& r : gone)
        if (within(r)) b.gone.push_back({r[0].toInt(), r[1].toDate(), r[2].toTime()});
    for (const auto& r : links)
        if (within(r)) b.linkEvents.push_back(linkEvent(r));
    // The bound is `to`, not the horizon, so a clear stamped after this batch's end waits for the
    // batch that contains it.
    b.clear = select(connection_, t,
                     QStringLiteral("SELECT COUNT(*) FROM PUSH_CLEARS WHERE STAMP > :A AND STAMP <= :B"),
                     {{QStringLiteral("A"), after}, {QStringLiteral("B"), b.to}})[0][0]
                  .toLongLong() > 0;
    // The list as it is now, whenever it changed after the acknowledged
    // stamp: the hub has every device before the records that name it.
    if (select(connection_, t, QStringLiteral("SELECT COUNT(*) FROM DEVICE_LIST_STAMP WHERE STAMP > :A"),
               {{QStringLiteral("A"), after}})[0][0]
            .toLongLong() > 0)
        b.devices = devices(connection_, t);
    // The batch reflects the rows as t saw them, whatever commits after this point.
    t.Commit();
    return b;
}

// The same horizon and open-writer guard as Read. Every current row is read, not only those above
// a stamp.
std::optional<OutboxState> Outbox::ReadState()
{
    OutboxState s;
    s.horizon = horizon();
    fb::Transaction t(connection_, fb::Transaction::ReadCommitted);
    if (writerOpen(t)) return std::nullopt;
    s.readAt = Now();
    for (const auto& r : select(connection_, t,
                                QStringLiteral("SELECT NET_NUM, REC_DATE, INCOUNTER, OUTCOUNTER FROM DAY_TOTALS "
                                               "ORDER BY NET_NUM, REC_DATE")))
        s.dayTotals.push_back({r[0].toInt(), r[1].toDate(), r[2].toLongLong(), r[3].toLongLong()});
    // Devices in NET_NUM order, as in Read.
    s.devices = devices(connection_, t);
    // The sums the hub's push_event_days makes, over the same columns.
    for (const auto& r : select(connection_, t,
                                QStringLiteral(
                                    "SELECT D, COUNT(*), SUM(EVENT_ID), SUM(S), SUM(C) FROM ("
                                    "SELECT CAST(EVENT_TIME AS DATE) D, EVENT_ID, "
                                    "EXTRACT(HOUR FROM EVENT_TIME) * 3600 + EXTRACT(MINUTE FROM EVENT_TIME) * 60 "
                                    "+ CAST(FLOOR(EXTRACT(SECOND FROM EVENT_TIME)) AS INTEGER) S, "
                                    "CAST(STATE AS BIGINT) * 65536 + RESULT_CODE + CHAR_LENGTH(COALESCE(REASON, '')) * 7 C "
                                    "FROM LINK_EVENTS) GROUP BY D ORDER BY D")))
        s.eventDays.push_back({r[0].toDate(), r[1].toLongLong(), r[2].toLongLong(), r[3].toLongLong(), r[4].toLongLong()});
    // Traced sums for one event at 13:05:42.7 with STATE 1, RESULT_CODE 3 and REASON "ab": S =
    // 13·3600 + 5·60 + 42 = 47142, and C = 65536 + 3 + 2·7 = 65553.
    t.Commit();
    return s;
}

// One query is prepared once and reopened for each day within one transaction. Days are matched on
// the date part of EVENT_TIME. Rows come out day by day in the order given, ordered by EVENT_ID
// within each day.
std::vector<LinkEventRow> Outbox::EventsOfDays(const std::vector<QDate>& days)
{
    fb::Transaction t(connection_, fb::Transaction::ReadCommitted);
    fb::Query q(connection_, t);
    q.SetSQL(QStringLiteral("SELECT %1 FROM LINK_EVENTS WHERE CAST(EVENT_TIME AS DATE) = :D ORDER BY EVENT_ID").arg(kLinkColumns));
    std::vector<LinkEventRow> out;
    for (const QDate& day : days) {
        q.SetParam(QStringLiteral("D"), day);
        q.Open();
        for (const auto& r : q.Rows()) out.push_back(linkEvent(r));
        q.Close();
    }
    t.Commit();
    return out;
}

// Keyed by device and date, with one query reused for every pair. The query has no ORDER BY, so
// rows within a day come in the database's order. An empty list still opens and commits a
// transaction.
std::vector<CountRow> Outbox::CountsOfDays(const std::vector<std::pair<int, QDate>>& days)
{
    fb::Transaction t(connection_, fb::Transaction::ReadCommitted);
    fb::Query q(connection_, t);
    q.SetSQL(QStringLiteral("SELECT NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER FROM COUNTERS "
                            "WHERE NET_NUM = :N AND REC_DATE = :D"));
    std::vector<CountRow> out;
    for (const auto& [net, day] : days) {
        q.SetParam(QStringLiteral("N"), net);
        q.SetParam(QStringLiteral("D"), day);
        q.Open();
        for (const auto& r : q.Rows()) out.push_back(countRow(r));
        q.Close();
    }
    t.Commit();
    return out;
}

// The count adds the rows above acked in all five stamped tables; each PUSH_CLEARS or
// DEVICE_LIST_STAMP row counts as one.
Backlog Outbox::Backlog(qint64 acked)
{
    fb::Transaction t(connection_, fb::Transaction::ReadCommitted);
    const auto r = select(connection_, t,
                          QStringLiteral("SELECT (SELECT COUNT(*) FROM COUNTERS WHERE STAMP > :A) "
                                         "+ (SELECT COUNT(*) FROM COUNTERS_GONE WHERE STAMP > :A) "
                                         "+ (SELECT COUNT(*) FROM LINK_EVENTS WHERE STAMP > :A) "
                                         "+ (SELECT COUNT(*) FROM PUSH_CLEARS WHERE STAMP > :A) "
                                         "+ (SELECT COUNT(*) FROM DEVICE_LIST_STAMP WHERE STAMP > :A), "
                                         "(SELECT MIN(REC_DATE + REC_TIME) FROM COUNTERS WHERE STAMP > :A), "
                                         "(SELECT MIN(EVENT_TIME) FROM LINK_EVENTS WHERE STAMP > :A) FROM RDB$DATABASE"),
                          {{QStringLiteral("A"), acked}})[0];
    t.Commit();
    talvik::hub::Backlog b{r[0].toLongLong(), {}};
    // A subquery with no rows gives NULL, which becomes an invalid QDateTime and is skipped.
    // Oldest is therefore the earlier of the two minima, or invalid when both are NULL.
    for (int i : {1, 2})
        if (const QDateTime at = r[i].toDateTime(); at.isValid() && (!b.oldest.isValid() || at < b.oldest)) b.oldest = at;
    return b;
}

QString Outbox::Identity()
{
    // The table is checked first, so an old database gets a message about upgrading rather than a
    // SQL error.
    if (!fb::TableExists(connection_, QStringLiteral("STATION_IDENTITY")))
        throw Error(ErrorKind::Database, QStringLiteral("the station database has no identity for the hub yet: "
                                                        "upgrade it with talvik-dbinit --upgrade"));
    fb::Transaction t(connection_, fb::Transaction::ReadCommitted);
    const auto rows = select(connection_, t, QStringLiteral("SELECT STATION_ID FROM STATION_IDENTITY"));
    t.Commit();
    // Zero rows or more than one row both throw, with the count shown in the message.
    if (rows.size() != 1)
        throw Error(ErrorKind::Database, QStringLiteral("the station database holds %1 identities instead of one: "
                                                        "run talvik-dbinit --upgrade on it")
                                             .arg(rows.size()));
    return rows[0][0].toString().trimmed();
}

qint64 Outbox::StoredAck()
{
    // COALESCE gives 0 for an empty table, and the pusher treats 0 as no stored acknowledgement.
    return scalar(connection_, QStringLiteral("SELECT COALESCE(MAX(ACKED_STAMP), 0) FROM STATION_IDENTITY"));
}

void Outbox::StoreAck(qint64 acked)
{
    fb::Transaction t(connection_, fb::Transaction::WriteCommitted);
    fb::Query q(connection_, t);
    // Every identity row is set. Rows that already hold the value are skipped, so an unchanged ack
    // writes nothing.
    q.SetSQL(QStringLiteral("UPDATE STATION_IDENTITY SET ACKED_STAMP = :A WHERE ACKED_STAMP <> :A"));
    q.SetParam(QStringLiteral("A"), acked);
    q.ExecSQL();
    t.Commit();
}

}  // namespace talvik::hub
