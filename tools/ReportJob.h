#pragma once
// One report as talvik-report makes it: the kind, its dates and times, the
// device, where the counts come from, and the file format; made into a
// document with the report window's figures and written as bytes. Shared
// by the command line and the schedule run.
#include "reports/PeriodComparison.h"
#include "reports/ReportDocument.h"
#include "reports/ReportRows.h"

#include <QDate>
#include <QString>
#include <QTime>

#include <optional>
#include <vector>

namespace talvik::report {

// Exit codes: what was asked cannot be done (1 the output not written, 2
// the arguments, 3 a site or database not reached or failing).
constexpr int kNotWritten = 1, kBadArguments = 2, kUnreached = 3;

struct Failure {
    int code;
    QString text;
};

enum class Format { Csv, Xlsx, Pdf, Text };

struct Request {
    ReportKind kind = ReportKind::YearMonths;
    std::vector<QDate> dates;
    QTime start{0, 0}, end{23, 59, 59};
    int device = 0;  // 0: all devices
    bool bySite = false;
    HoursView hours = HoursView::All;
    std::optional<Comparison> compare{};  // the same report of an earlier period beside each
};

enum class SourceKind { Database, Site, AllSites };

struct Source {
    SourceKind kind = SourceKind::Database;
    QString name;  // the database, or the site's description or number
    QString user = QStringLiteral("SYSDBA");
    QString password;
};

std::optional<ReportKind> ParseKind(const QString& text);
QString KindName(ReportKind kind);
std::optional<Format> ParseFormat(const QString& text);
QString FormatExtension(Format format);
std::optional<QTime> ParseTime(const QString& text);
QString ReadPasswordFile(const QString& fileName);  // throws Failure

// Throws Failure.
ReportDocument MakeDocument(const Request& request, const Source& source);
QByteArray RenderDocument(const ReportDocument& document, Format format);

// The run of a schedule file (see man talvik-report): the exit status.
int RunSchedule(const QString& scheduleFile);

}  // namespace talvik::report
