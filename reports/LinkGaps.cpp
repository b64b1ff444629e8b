/*
 * Marks which rows of a day overlap a span when a device was not answering. One query fetches the
 * day's link events and each device's last event before the day, sorted by device and then time.
 * Each row of one device becomes a gap that lasts until that device's next row, and each report
 * row's half-open span [start, start + stepMinutes) is tested against every gap.
 */
#include "reports/LinkGaps.h"

#include <map>

namespace talvik {

std::vector<bool> UnlinkedRows(fb::Connection& database, const QDate& date, const std::vector<QTime>& rowStarts,
                               int stepMinutes, const QVariant& netNum, const QDateTime& now)
{
    std::vector<bool> marked(rowStarts.size(), false);
    if (!fb::TableExists(database, QStringLiteral("LINK_EVENTS"))) return marked;
    fb::Transaction t(database, fb::Transaction::ReadCommitted);
    fb::Query q(database, t);

    // The day's changes, and each device's state as the day began.
    auto devices = [&netNum](const QString& column) {
        return netNum.isNull() ? QStringLiteral(" AND %1 IN (SELECT D.NET_NUM FROM DEVICES D WHERE D.DEV_ACTIVE = 1)").arg(column)
                               : QStringLiteral(" AND %1 = :N").arg(column);
    };
    // The UNION branch supplies the state each device was in as the day began, so a device already
    // down at midnight yields a gap from the day's start. ORDER BY 1, 2 keeps each device's rows
    // adjacent and in time order, which the loop below relies on.
    q.SetSQL(QStringLiteral("SELECT NET_NUM, EVENT_TIME, STATE FROM LINK_EVENTS WHERE EVENT_TIME >= :S AND EVENT_TIME < :E") +
             devices(QStringLiteral("NET_NUM")) +
             QStringLiteral(" UNION ALL SELECT E.NET_NUM, E.EVENT_TIME, E.STATE FROM LINK_EVENTS E WHERE E.EVENT_TIME = "
                            "(SELECT MAX(X.EVENT_TIME) FROM LINK_EVENTS X WHERE X.NET_NUM = E.NET_NUM AND X.EVENT_TIME < :S)") +
             devices(QStringLiteral("E.NET_NUM")) +
             QStringLiteral(" ORDER BY 1, 2"));
    const QDateTime dayStart = date.startOfDay();
    const QDateTime dayEnd = date.addDays(1).startOfDay();
    q.SetParam(QStringLiteral("S"), dayStart);
    q.SetParam(QStringLiteral("E"), dayEnd);
    if (!netNum.isNull()) q.SetParam(QStringLiteral("N"), netNum);
    q.Open();
    t.Commit();

    // Each device's spans of not answering, as [from, to).
    std::vector<std::pair<QDateTime, QDateTime>> gaps;
    // A device's last gap ends at the earlier of midnight and now, so on the current day rows
    // still to come are not marked.
    const QDateTime last = std::min(dayEnd, now);
    for (int r = 0; r < q.RecordCount(); ++r) {
        // A STATE of 1 opens no gap; any other state lasts until the device's next row. Example:
        // down at 22:00 the day before and 1 at 01:30 gives the gap [00:00, 01:30), so with
        // 60-minute rows the rows 00:00 and 01:00 are marked.
        if (q.FieldAt(r, 2).AsInteger() == 1) continue;
        const qint64 device = q.FieldAt(r, 0).AsInteger();
        const QDateTime from = std::max(dayStart, q.FieldAt(r, 1).value().toDateTime());
        const QDateTime to = r + 1 < q.RecordCount() && q.FieldAt(r + 1, 0).AsInteger() == device
                                 ? q.FieldAt(r + 1, 1).value().toDateTime()
                                 : last;
        if (from < to) gaps.emplace_back(from, to);
    }
    for (size_t i = 0; i < rowStarts.size(); ++i) {
        const QDateTime from(date, rowStarts[i]);
        const QDateTime to = from.addSecs(qint64(stepMinutes) * 60);
        for (const auto& [a, b] : gaps)
            if (a < to && b > from) marked[i] = true;
    }
    return marked;
}

}  // namespace talvik
