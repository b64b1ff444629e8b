/*
 * Runs one report kind on each site and merges the results into chain totals. RunSiteReport opens
 * a site's database, runs the kind's query in a read-committed transaction and keeps the field
 * names and rows; an Error instead fills error and shown and leaves ok false. ChainTotal takes
 * R_DATE from the first usable report, appends each usable report's R_COUNTER column, and ends
 * every row with their sum. Without bySite, the per-site columns are dropped once the sum is
 * taken.
 */
#include "viewer/ChainReport.h"

#include "platform/Error.h"
#include "platform/Firebird.h"
#include "viewer/ViewerDataModule.h"

namespace talvik::viewer {

SiteReport RunSiteReport(const Site& site, ReportKind kind, const ReportInputs& inputs)
{
    SiteReport out;
    out.site = site.Description;
    try {
        fb::Connection c;
        OpenSiteDatabase(c, site);
        fb::Transaction t(c);
        t.Params = fb::Transaction::ReadCommitted;
        fb::Query q(c, t);
        q.SetSQL(ReportQueryText(kind));
        RunReportQuery(q, t, kind, inputs);
        out.fieldNames = q.FieldNames();
        out.rows = q.Rows();
        out.ok = true;
    } catch (const Error& e) {
        out.error = e.text();
        out.shown = e.shown();
    }
    return out;
}

ChainTable ChainTotal(const std::vector<SiteReport>& reports, bool bySite)
{
    ChainTable t{{QStringLiteral("R_DATE")}, {}};
    bool first = true;
    for (const SiteReport& r : reports) {
        if (!r.ok) continue;
        const qsizetype date = r.fieldNames.indexOf(QStringLiteral("R_DATE"));
        const qsizetype count = r.fieldNames.indexOf(QStringLiteral("R_COUNTER"));
        // A report lacking either column is skipped just like a failed one, so it neither supplies
        // dates nor adds to the sums.
        if (date < 0 || count < 0) continue;
        if (first)
            for (const auto& row : r.rows) t.rows.push_back({row[size_t(date)]});
        first = false;
        if (bySite) t.fieldNames << r.site;
        // The kinds' periods do not depend on the data: every site gives the same rows.
        for (size_t i = 0; i < t.rows.size(); ++i) {
            // A site with fewer rows than the first usable one adds 0 for the missing periods. Any
            // rows beyond the first report's count are ignored.
            const qint64 n = i < r.rows.size() ? r.rows[i][size_t(count)].toLongLong() : 0;
            t.rows[i].push_back(n);
        }
    }
    t.fieldNames << QStringLiteral("R_COUNTER");
    for (auto& row : t.rows) {
        qint64 sum = 0;
        for (size_t c = 1; c < row.size(); ++c) sum += row[c].toLongLong();
        // For example, the row {date, 3, 5} sums to 8 and becomes {date, 3, 5, 8} with bySite, or
        // {date, 8} without it.
        if (!bySite) row.resize(1);
        row.push_back(sum);
    }
    return t;
}

}  // namespace talvik::viewer
