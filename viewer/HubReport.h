#pragma once
// A report kind over a whole chain read from its hub (talvik.chain_report):
// the chain's total, or each site's column beside it, in the shape of the
// station's own reports (R_DATE a DATE, or a TIME for the day kinds), with
// the sites whose data in the hub ends before the report's end. No widgets:
// it runs off the window's thread.
#include "reports/ReportKinds.h"
#include "viewer/SiteList.h"

#include <QDateTime>
#include <QStringList>
#include <QVariant>

#include <vector>

namespace talvik::viewer {

struct HubReport {
    // Not reached: the reason (the URI refused, or the server's); nothing else is set then.
    QString connectError;
    QStringList fieldNames;
    std::vector<std::vector<QVariant>> rows;
    QStringList behind;  // "Северный корпус: данные до 12:40", a line per site whose data ends early
};

// Reads the chain's report of kind from the hub (the kind's hub function): the sums come from the
// hub's SQL, one query for the table; bySite adds a column per site of the
// hub (named as the hub names it, in the order of its ids) before
// R_COUNTER. Throws Error when the hub fails after the connection was made.
HubReport RunHubReport(const Site& hub, ReportKind kind, const ReportInputs& inputs, bool bySite);

// The site's wall-clock time the report's period ends, held as UTC so that
// this machine's zone cannot move it: the next year's, month's or week's
// first day, or for the day kinds the end time (the day's end from 23:50 on).
QDateTime ReportPeriodEnd(ReportKind kind, const ReportInputs& inputs);

// How a site's data falls short of the report: empty when the hub holds it
// up to the period's end, or up to the start of the current 10-minute span at
// the site (siteNow; that span is still being counted at the station too).
// Otherwise "<name>: данные до HH:mm" (the date too when not the site's
// today), or "<name>: данных нет" when the site never sent any. All three
// are the site's wall-clock times, compared as they read, whatever zone
// each value carries.
QString FreshnessNote(const QString& name, const QDateTime& dataUntil, const QDateTime& siteNow, const QDateTime& periodEnd);

}  // namespace talvik::viewer
