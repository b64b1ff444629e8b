/*
 * Builds a chain's report from its PostgreSQL hub. RunHubReport checks the hub URI, connects, and
 * in one read-only repeatable-read transaction reads each site's freshness and then the rows of
 * the kind's hub function. Timestamps travel as text and are rebuilt by wallClock as UTC
 * QDateTimes, so ReportPeriodEnd and FreshnessNote compare the site's wall-clock readings without
 * this machine's zone shifting them. The hub's rows, one per period and, with bySite, one per site
 * within it, are folded into rows of R_DATE, the sites' columns and R_COUNTER.
 */
#include "viewer/HubReport.h"

#include "platform/Postgres.h"

#include <algorithm>
#include <map>

namespace talvik::viewer {

namespace {
// A site's wall-clock time, kept apart from this machine's zone (whose
// summer-time gaps would move or drop some of them).
QDateTime wallClock(const QDate& date, const QTime& time) { return QDateTime(date, time, Qt::UTC); }

// Expects "YYYY-MM-DD HH24:MI:SS": the first 10 characters are the date and the time starts at
// character 11. A null text gives an invalid QDateTime, which FreshnessNote reports as "данных
// нет".
QDateTime timestampOf(const QString& text)
{
    if (text.isNull()) return {};
    return wallClock(QDate::fromString(text.left(10), Qt::ISODate), QTime::fromString(text.mid(11), QStringLiteral("HH:mm:ss")));
}

pg::Param timeParam(const QTime& time) { return time.toString(QStringLiteral("HH:mm:ss")); }
}  // namespace

QDateTime ReportPeriodEnd(ReportKind kind, const ReportInputs& inputs)
{
    const QDate d = inputs.date;
    // Year, month and week kinds end at midnight on the first day of the next period, whatever
    // times the inputs hold.
    if (Describe(kind).period != ReportPeriod::Day) return wallClock(NextPeriodStart(kind, d), QTime(0, 0));
    const QTime end = ReportEndTime(inputs.end);
    // For example, an end time of 23:50 or later becomes midnight starting the next day, while
    // 18:00 stays 18:00 on the report's date.
    return end >= QTime(23, 50) ? wallClock(d.addDays(1), QTime(0, 0)) : wallClock(d, end);
}

QString FreshnessNote(const QString& name, const QDateTime& dataUntil, const QDateTime& siteNow, const QDateTime& periodEnd)
{
    if (!dataUntil.isValid()) return name + QStringLiteral(": данных нет");
    const QTime now = siteNow.time();
    // Floors the site's clock to its 10-minute span, so 14:37 becomes 14:30.
    const QDateTime spanStart = wallClock(siteNow.date(), QTime(now.hour(), now.minute() / 10 * 10));
    const QDateTime end = wallClock(periodEnd.date(), periodEnd.time());
    // Rebuilding each value from its date and time drops any zone it carries. The data is fresh
    // once it reaches the earlier of the period's end and the span's start: with the period ending
    // at 18:00 and the site at 14:37, data up to 14:30 gives an empty note, and data up to 14:20
    // gives "name: данные до 14:20".
    if (wallClock(dataUntil.date(), dataUntil.time()) >= std::min(end, spanStart)) return {};
    const QString format = dataUntil.date() == siteNow.date() ? QStringLiteral("HH:mm") : QStringLiteral("dd.MM.yyyy HH:mm");
    return name + QStringLiteral(": данные до ") + dataUntil.toString(format);
}

HubReport RunHubReport(const Site& hub, ReportKind kind, const ReportInputs& inputs, bool bySite)
{
    HubReport out;
    // A refused URI is reported without any attempt to connect.
    out.connectError = HubUriProblem(hub.HubUri);
    if (!out.connectError.isEmpty()) return out;
    std::optional<pg::Connection> c;
    if (const auto failure = FailureOf([&] {
            c.emplace(hub.HubUri, std::vector<pg::Option>{{QStringLiteral("user"), hub.User},
                                                          {QStringLiteral("password"), hub.Pass},
                                                          {QStringLiteral("connect_timeout"), QString::number(hub.ConnectTimeout)},
                                                          {QStringLiteral("keepalives"), QStringLiteral("1")},
                                                          {QStringLiteral("keepalives_idle"), QStringLiteral("30")},
                                                          {QStringLiteral("keepalives_interval"), QStringLiteral("10")},
                                                          {QStringLiteral("keepalives_count"), QStringLiteral("3")},
                                                          {QStringLiteral("application_name"), QStringLiteral("TalvikReport")}});
        })) {
        // A failure without text still leaves connectError non-empty, since an empty connectError
        // is what marks the hub as reached.
        out.connectError = failure->isEmpty() ? QStringLiteral("?") : *failure;
        return out;
    }

    // Dates and times go as text in forms that do not depend on the server's DateStyle.
    // One snapshot for the sites' freshness and the report.
    pg::Transaction t(*c, pg::Transaction::Access::ReadOnly);
    // This has to be the transaction's first statement, so that the freshness query and the report
    // query below read the same snapshot.
    c->exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
    const pg::Result sites = c->exec(QStringLiteral(
        "SELECT site_id, name, to_char(data_until, 'YYYY-MM-DD HH24:MI:SS'), "
        "       to_char(now() AT TIME ZONE time_zone, 'YYYY-MM-DD HH24:MI:SS') "
        "  FROM talvik.site_freshness() ORDER BY site_id"));
    const QDateTime periodEnd = ReportPeriodEnd(kind, inputs);
    std::map<qint64, size_t> column;  // a site's id: its column after R_DATE
    for (int i = 0; i < sites.rows(); ++i) {
        // Sites come ordered by id, so site i gets column i + 1. This matches the order in which
        // their names are added to fieldNames under bySite.
        column.emplace(sites.int64(i, 0), size_t(i) + 1);
        const QString note = FreshnessNote(sites.text(i, 1), timestampOf(sites.text(i, 2)), timestampOf(sites.text(i, 3)), periodEnd);
        if (!note.isEmpty()) out.behind << note;
    }

    // These fill $1 to $6 in order: the kind's stored value, the year, the month, the date, the
    // start time and the end time.
    const pg::Params params{QString::number(StoredValue(kind)),
                            QString::number(inputs.date.year()),
                            QString::number(inputs.date.month()),
                            pg::DateText(inputs.date),
                            timeParam(ReportStartTime(inputs.start)),
                            timeParam(ReportEndTime(inputs.end))};
    const QString columns = QStringLiteral(
        "to_char(r_date, 'YYYY-MM-DD'), to_char(date '2000-01-01' + r_time, 'HH24:MI:SS'), r_counter");
    const QString call = QStringLiteral("FROM %1($1, $2, $3, $4, $5, $6) ").arg(Describe(kind).hubFunction);
    // With bySite, every row is fetched, and NULLS LAST puts a period's total row after its sites'
    // rows. Without it, only the total rows, those whose site_id is NULL, are fetched.
    const pg::Result r = bySite ? c->exec(QStringLiteral("SELECT ") + columns + QStringLiteral(", site_id ") + call +
                                              QStringLiteral("ORDER BY r_date, r_time, site_id NULLS LAST"),
                                          params)
                                : c->exec(QStringLiteral("SELECT ") + columns + u' ' + call +
                                              QStringLiteral("WHERE site_id IS NULL ORDER BY r_date, r_time"),
                                          params);
    // Both results are already held, so the snapshot can end here.
    t.commit();

    out.fieldNames << QStringLiteral("R_DATE");
    if (bySite)
        for (int i = 0; i < sites.rows(); ++i) out.fieldNames << sites.text(i, 1);
    out.fieldNames << QStringLiteral("R_COUNTER");
    const size_t width = size_t(out.fieldNames.size());
    QString period;
    for (int i = 0; i < r.rows(); ++i) {
        const QString key = r.text(i, 0) + u' ' + r.text(i, 1);
        // The rows arrive sorted by date and time, so a new key starts a new output row. Cells
        // start at 0, so a site the hub has no row for in that period reads 0.
        if (out.rows.empty() || key != period) {
            period = key;
            std::vector<QVariant> row(width, QVariant(qint64(0)));
            // R_DATE holds a date for the longer kinds and a time for the day kinds, matching the
            // station's own reports.
            row[0] = Describe(kind).period != ReportPeriod::Day
                         ? QVariant(QDate::fromString(r.text(i, 0), Qt::ISODate))
                         : QVariant(QTime::fromString(r.text(i, 1), QStringLiteral("HH:mm:ss")));
            out.rows.push_back(std::move(row));
        }
        std::vector<QVariant>& row = out.rows.back();
        // A row whose site is NULL is the total and goes to the last column. A site id absent from
        // the freshness list has no column, so its count is dropped.
        if (!bySite || r.isNull(i, 3)) {
            row[width - 1] = r.int64(i, 2);
        } else if (const auto at = column.find(r.int64(i, 3)); at != column.end()) {
            row[at->second] = r.int64(i, 2);
        }
    }
    return out;
}

}  // namespace talvik::viewer
