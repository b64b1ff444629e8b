#include "viewer/ChainReport.h"

#include "platform/Error.h"
#include "platform/Firebird.h"
#include "viewer/ViewerDataModule.h"

namespace talvik::viewer {

SiteReport RunSiteReport(const Site& site, int kind, const ReportInputs& inputs)
{
    SiteReport out;
    out.site = site.Description;
    try {
        fb::Connection c;
        c.DatabaseName = site.Host + u':' + site.DBPath;
        c.Params = SiteConnectionParams(site.User, site.Pass, site.ConnectTimeout);
        c.Open();
        fb::Transaction t(c);
        t.Params = fb::Transaction::ReadCommitted;
        fb::Query q(c, t);
        q.SetSQL(ReportSQL[size_t(kind)]);
        RunReportQuery(q, t, kind, inputs);
        out.fieldNames = q.FieldNames();
        out.rows = q.Rows();
        out.ok = true;
    } catch (const Error& e) {
        out.error = e.text();
    }
    return out;
}

std::vector<std::vector<QVariant>> ChainTotal(const std::vector<SiteReport>& reports)
{
    std::vector<std::vector<QVariant>> total;
    for (const SiteReport& r : reports) {
        if (!r.ok) continue;
        const qsizetype date = r.fieldNames.indexOf(QStringLiteral("R_DATE"));
        const qsizetype count = r.fieldNames.indexOf(QStringLiteral("R_COUNTER"));
        if (date < 0 || count < 0) continue;
        if (total.empty())
            for (const auto& row : r.rows) total.push_back({row[size_t(date)], QVariant(qint64(0))});
        for (size_t i = 0; i < r.rows.size() && i < total.size(); ++i)
            total[i][1] = total[i][1].toLongLong() + r.rows[i][size_t(count)].toLongLong();
    }
    return total;
}

}  // namespace talvik::viewer
