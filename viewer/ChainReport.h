#pragma once
// A report kind over every site of the list: each site's database read on
// a connection and transaction of its own (on a worker thread), and the
// chain's total row by row. No widgets: it runs off the window's thread.
#include "reports/ReportKinds.h"
#include "viewer/SiteList.h"

#include <QStringList>
#include <QVariant>

#include <vector>

namespace talvik::viewer {

struct SiteReport {
    QString site;       // its description
    bool ok = false;
    QString error;      // the server's reason when not ok
    QString shown;      // what a person reads of it (Error::shown), when known
    QStringList fieldNames;
    std::vector<std::vector<QVariant>> rows;
};

// One site's report of kind, as the single-site viewer builds it (all devices).
SiteReport RunSiteReport(const Site& site, ReportKind kind, const ReportInputs& inputs);

// The chain's table: each period's R_DATE from the first site that
// answered, R_COUNTER the sum over the sites that answered. bySite puts a
// column per answering site (named by its description) between them. No
// rows when no site answered.
struct ChainTable {
    QStringList fieldNames;
    std::vector<std::vector<QVariant>> rows;
};
ChainTable ChainTotal(const std::vector<SiteReport>& reports, bool bySite);

}  // namespace talvik::viewer
