// talvik-report: a visit report for scripts and timers, with the figures
// of the report window: any of the eight kinds, for a station database, a
// site of the viewer's list, or all station sites of the list (the chain's
// total, and each site beside it), for a date or every period of a range,
// one device or all, written as CSV, XLSX, PDF or text to a file or
// standard output. A file is written whole or not at all. With --schedule
// it makes and delivers the reports of a schedule file that are due.
#include "tools/ReportJob.h"

#include "tools/AnalystTables.h"

#include "platform/Error.h"
#include "platform/ProgramInfo.h"
#include "platform/Translations.h"
#include "reports/ReportDocument.h"
#include "reports/ReportRows.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"
#include "viewer/ChainReport.h"
#include "viewer/HubReport.h"
#include "viewer/SiteList.h"
#include "viewer/ViewerDataModule.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTextStream>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>

using namespace talvik;
using namespace talvik::viewer;

namespace talvik::report {

namespace {

// The text is only marked for translation here. main translates it with Tr before printing, so
// usage errors and program information show the same text.
const char* const kUsage = QT_TRANSLATE_NOOP("talvik-report",
    "Usage: talvik-report --kind KIND [--date DATE | --from DATE --to DATE] [--start HH:MM] [--end HH:MM]\n"
    "                     (--database DB [--user NAME] [--password-file FILE | --password-stdin]\n"
    "                      | --site NAME | --all-sites [--by-site])\n"
    "                     [--device NUM] [--open-hours] [--compare week|year]\n"
    "                     [--format csv|xlsx|pdf|text|flat-csv|flat-xlsx] [--output FILE]\n"
    "       talvik-report --schedule FILE\n"
    "A visit report with the figures of the report window, written whole to FILE or to standard output.\n"
    "KIND: year-months, year-weeks, year-days, month-days, week-days, day-hours, day-30min, day-10min (or 0-7).\n"
    "DATE: YYYY-MM-DD, DD.MM.YYYY, today or yesterday; a range gives a report for each period it touches.\n"
    "Where the site has sales, CSV and text add the receipts and the conversion (receipts per 100 entries).\n"
    "flat-csv, flat-xlsx: a row per site, device and slot for other programs (see man talvik-report).\n"
    "Exit status: 0 written, 1 output not written, 2 bad arguments, 3 a site or database not reached.\n"
    "--schedule makes and delivers the reports of FILE that are due.\n"
    "See man talvik-report.\n");

// "today" and "yesterday" are taken from the local clock. Otherwise the ISO form is tried first
// and then the dotted day-first form, and the first valid parse wins. Anything else gives nullopt,
// which run reports as a bad date.
std::optional<QDate> parseDate(const QString& text)
{
    if (text == QLatin1String("today")) return QDate::currentDate();
    if (text == QLatin1String("yesterday")) return QDate::currentDate().addDays(-1);
    for (const char* format : {"yyyy-MM-dd", "dd.MM.yyyy"}) {
        const QDate d = QDate::fromString(text, QLatin1String(format));
        if (d.isValid()) return d;
    }
    return std::nullopt;
}

// A date of each period of kind that the range touches: the range's first
// day, then the first day of each later period up to its last day.
std::vector<QDate> periodDates(ReportKind kind, const QDate& from, const QDate& to)
{
    // The first date pushed is from itself, even if it falls mid-period. The loop stops once the
    // next period's start passes to. The result is empty only when to is before from, and run
    // rejects that case before calling here.
    std::vector<QDate> dates;
    for (QDate d = from; d <= to; d = NextPeriodStart(kind, d)) dates.push_back(d);
    return dates;
}

// The devices of a connected database; a device asked for must be one of them.
QString deviceName(TDM& dm, int device, const QString& where)
{
    // The device list is read even when device is 0, and 0 always gets the fixed all-devices
    // label. Any other number must match a listed device's Num. When nothing matches, including
    // when the list is empty, the failure counts as a bad argument, not an unreached site.
    DeviceList devices;
    dm.FillDevices(devices);
    if (device == 0) return QStringLiteral("Все счетчики");
    if (devices)
        for (const DeviceEntry& d : *devices)
            if (d.Num == device) return d.Description;
    throw Failure{kBadArguments, Tr("talvik-report", "no device %1 in %2").arg(device).arg(where)};
}

ReportInputs inputsOf(const Request& r, const QDate& date)
{
    // Device 0 is passed as a null QVariant, as all devices, and any other number is passed as
    // itself.
    return {date, r.start, r.end, r.device == 0 ? QVariant() : QVariant(r.device)};
}

// The report of a connected database, as the report window reads a slot.
void readDatabase(TDM& dm, const Request& r, const QString& where, const QString& seriesSuffix, ReportDocument& doc)
{
    // Adds one table per date: the sheet name is the period label, and the table label is that
    // label plus seriesSuffix. Any Error on any date aborts the whole document as unreached,
    // prefixed with where, so no report is left with periods missing.
    for (const QDate& date : r.dates) {
        const QString period = PeriodLabel(r.kind, date, false);
        try {
            SlotRows rows = ReadSlotRows(dm.Database, dm.ReportTrans, r.kind, inputsOf(r, date), r.hours);
            doc.tables.push_back({period + seriesSuffix, period, rows.fieldNames, std::move(rows.rows), std::move(rows.unlinked),
                                  std::move(rows.marks)});
        } catch (const Error& e) {
            throw Failure{kUnreached, QStringLiteral("%1: %2").arg(where, e.text())};
        }
    }
}

// The database name and credentials come from source. The character set is WIN1251 and
// connect_timeout is set to 10. A failure to open is reported as an unreached database.
void openDatabase(const Source& source, fb::Connection& database)
{
    database.DatabaseName = source.name;
    database.Params = {QStringLiteral("user_name=") + source.user, QStringLiteral("password=") + source.password,
                       QStringLiteral("lc_ctype=WIN1251"), QStringLiteral("connect_timeout=10")};
    try {
        database.Open();
    } catch (const Error& e) {
        throw Failure{kUnreached, Tr("talvik-report", "database %1 not reached: %2").arg(source.name, e.text())};
    }
}

// The device name is looked up before any slot is read, so an unknown --device fails without
// reading reports.
void fromDatabase(const Source& source, const Request& r, ReportDocument& doc)
{
    const QString& name = source.name;
    TDM dm;
    openDatabase(source, dm.Database);
    doc.subject = name + QStringLiteral(". ") + deviceName(dm, r.device, name);
    readDatabase(dm, r, name, QString(), doc);
}

void fromHub(const Site& hub, const Request& r, ReportDocument& doc)
{
    // A hub takes neither a device number nor --open-hours. Both are refused as bad arguments
    // before anything is contacted.
    if (r.device != 0) throw Failure{kBadArguments, Tr("talvik-report", "%1 is a hub: it reports all devices only").arg(hub.Description)};
    if (r.hours == HoursView::OpenOnly)
        throw Failure{kBadArguments, Tr("talvik-report", "%1 is a hub: each site keeps its own opening hours").arg(hub.Description)};
    doc.subject = hub.Description + QStringLiteral(". Все объекты");
    for (const QDate& date : r.dates) {
        HubReport report;
        try {
            // RunHubReport's Error and a non-empty connectError both abort as unreached. The notes
            // in behind do not abort: the partial table is still added.
            report = RunHubReport(hub, r.kind, inputsOf(r, date), r.bySite);
        } catch (const Error& e) {
            throw Failure{kUnreached, QStringLiteral("%1: %2").arg(hub.Description, e.text())};
        }
        if (!report.connectError.isEmpty())
            throw Failure{kUnreached, Tr("talvik-report", "site %1 not reached: %2").arg(hub.Description, report.connectError)};
        const QString period = PeriodLabel(r.kind, date, false);
        // A partial total is written, as the window shows it, and told.
        for (const QString& note : report.behind)
            std::fprintf(stderr, "talvik-report: %s\n",
                         Tr("talvik-report", "%1: incomplete data: %2").arg(period, note).toUtf8().constData());
        // Hub tables carry no unlinked rows or marks; their last two members are left empty.
        doc.tables.push_back({period + u' ' + hub.Description + QStringLiteral(". Все объекты"), period, report.fieldNames,
                              std::move(report.rows), {}, {}});
    }
}

// The site of the viewer's list named by its description or, failing that, its number.
Site findSite(const QString& wanted)
{
    // Descriptions are matched exactly, in list order. The number form is tried only when no
    // description matched, and it counts from 1. For example, "3" with no site described as "3"
    // picks sites[2]. Two or more matches on a description are refused rather than guessed.
    const std::vector<Site> sites = LoadObjects();
    std::vector<const Site*> found;
    for (const Site& s : sites)
        if (s.Description == wanted) found.push_back(&s);
    // A number names the site at that place of the list, when no site is described so.
    bool isNumber = false;
    const int n = wanted.toInt(&isNumber);
    if (found.empty() && isNumber && n >= 1 && n <= int(sites.size())) found.push_back(&sites[size_t(n - 1)]);
    if (found.empty()) throw Failure{kBadArguments, Tr("talvik-report", "no site %1 in the viewer's site list").arg(wanted)};
    if (found.size() > 1)
        throw Failure{kBadArguments, Tr("talvik-report", "%1 sites are described as %2: name it by its number in the list")
                                         .arg(found.size())
                                         .arg(wanted)};
    return *found.front();
}

void fromSite(const QString& wanted, const Request& r, ReportDocument& doc)
{
    const Site site = findSite(wanted);
    // A hub goes to fromHub. Any other kind opens its own database through OpenSiteDatabase, and a
    // failure there is reported as an unreached site.
    if (site.Kind == SiteKind::Hub) return fromHub(site, r, doc);
    TDM dm;
    try {
        OpenSiteDatabase(dm.Database, site);
    } catch (const Error& e) {
        throw Failure{kUnreached, Tr("talvik-report", "site %1 not reached: %2").arg(site.Description, e.text())};
    }
    const QString device = deviceName(dm, r.device, site.Description);
    doc.subject = site.Description + QStringLiteral(". ") + device;
    // The suffix gives each period's table label the form "period site. device", matching the
    // document subject.
    readDatabase(dm, r, site.Description, u' ' + site.Description + QStringLiteral(". ") + device, doc);
}

void fromAllSites(const Request& r, ReportDocument& doc)
{
    std::vector<Site> sites;
    // Only Firebird sites count toward the chain, and their number is shown twice in the label:
    // "(%1 из %1)" fills both places with sites.size().
    for (const Site& s : LoadObjects())
        if (s.Kind == SiteKind::Firebird) sites.push_back(s);
    if (sites.empty()) throw Failure{kBadArguments, Tr("talvik-report", "the viewer's site list holds no station database")};
    if (r.device != 0)
        throw Failure{kBadArguments, Tr("talvik-report", "all sites are reported for all devices only: a device's number names "
                                                        "different devices at different sites")};
    if (r.hours == HoursView::OpenOnly)
        throw Failure{kBadArguments, Tr("talvik-report", "--open-hours is for one site: each keeps its own opening hours")};
    const QString chain = QStringLiteral("Все объекты (%1 из %1)").arg(sites.size());
    doc.subject = chain;
    for (const QDate& date : r.dates) {
        // Every site at once, each on a connection of its own, as the window reads them.
        std::vector<std::future<SiteReport>> pending;
        // Each lambda holds a reference to its site and to r. Both outlive the futures because
        // every future is waited on by get() before this iteration ends.
        for (const Site& s : sites)
            pending.push_back(std::async(std::launch::async, [&s, &r, date] { return RunSiteReport(s, r.kind, inputsOf(r, date)); }));
        std::vector<SiteReport> reports;
        QStringList away;
        // Results are collected in list order. Only the first line of a failed site's error is
        // kept for the message.
        for (auto& p : pending) {
            reports.push_back(p.get());
            if (!reports.back().ok) away << reports.back().site + QStringLiteral(": ") + reports.back().error.section(u'\n', 0, 0).trimmed();
        }
        // A total without a site is not the chain's total: nothing is written.
        if (!away.isEmpty()) throw Failure{kUnreached, Tr("talvik-report", "sites not reached: ") + away.join(QStringLiteral("; "))};
        // ChainTotal receives every site's report, and bySite decides whether each site's column
        // is added beside the total.
        ChainTable table = ChainTotal(reports, r.bySite);
        const QString period = PeriodLabel(r.kind, date, false);
        doc.tables.push_back({period + u' ' + chain, period, table.fieldNames, std::move(table.rows), {}, {}});
    }
}

// A station database of the source, for what the report procedures do not
// give (the receipts, every device's slots): the database, a station site
// of the list, or each station site of the list for --all-sites. Returns
// the sites' names and open connections; none for a hub.
std::vector<std::pair<QString, std::unique_ptr<fb::Connection>>> stationDatabases(const Source& source)
{
    // The connections are owned by the returned vector. For --site, a site that is not Firebird
    // adds nothing, which callers read as "no station database".
    std::vector<std::pair<QString, std::unique_ptr<fb::Connection>>> out;
    auto open = [&out](const QString& name, const Site& site) {
        auto c = std::make_unique<fb::Connection>();
        try {
            OpenSiteDatabase(*c, site);
        } catch (const Error& e) {
            throw Failure{kUnreached, Tr("talvik-report", "site %1 not reached: %2").arg(name, e.text())};
        }
        out.emplace_back(name, std::move(c));
    };
    // For --database, the source's own database is opened with its user and password. For
    // --all-sites, every Firebird site of the list is opened in list order, and the first one that
    // fails aborts the whole call.
    switch (source.kind) {
    case SourceKind::Database: {
        auto c = std::make_unique<fb::Connection>();
        openDatabase(source, *c);
        out.emplace_back(source.name, std::move(c));
        break;
    }
    case SourceKind::Site: {
        const Site site = findSite(source.name);
        if (site.Kind == SiteKind::Firebird) open(site.Description, site);
        break;
    }
    case SourceKind::AllSites:
        for (const Site& s : LoadObjects())
            if (s.Kind == SiteKind::Firebird) open(s.Description, s);
        break;
    }
    return out;
}

// --format flat-csv or flat-xlsx: every device's slots of each station database of the source.
QByteArray flatExport(const Request& r, const Source& source, Format format)
{
    // The flat export refuses --open-hours for any source, and refuses a device number when all
    // sites are asked for.
    if (r.hours == HoursView::OpenOnly) throw Failure{kBadArguments, Tr("talvik-report", "--open-hours is not for the flat export")};
    if (source.kind == SourceKind::AllSites && r.device != 0)
        throw Failure{kBadArguments, Tr("talvik-report", "all sites are reported for all devices only: a device's number names "
                                                        "different devices at different sites")};
    const auto databases = stationDatabases(source);
    if (databases.empty()) throw Failure{kBadArguments, Tr("talvik-report", "the flat export reads station databases, not a hub")};
    std::vector<FlatRow> rows;
    // Rows are appended database by database, in the order stationDatabases opened them. A read
    // error names the site and counts as unreached.
    for (const auto& [site, database] : databases) {
        try {
            std::vector<FlatRow> more = FlatRows(site, *database, r);
            rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        } catch (const Error& e) {
            throw Failure{kUnreached, QStringLiteral("%1: %2").arg(site, e.text())};
        }
    }
    try {
        // Xlsx gives FlatXlsx and any other format gives FlatCsv. Only an error from building the
        // bytes counts as not written.
        return format == Format::Xlsx ? FlatXlsx(rows) : FlatCsv(rows);
    } catch (const Error& e) {
        throw Failure{kNotWritten, e.text()};
    }
}

// The tables of CSV and text with what the report window does not show:
// the receipts and conversion where the site has sales, or the compared
// period beside each period. None when there is nothing to add.
std::optional<QByteArray> analystTables(const ReportDocument& doc, const Request& r, const Source& source, Format format)
{
    std::vector<std::pair<QString, ExportTable>> tables;
    // --compare builds a second document from the same request, with each date moved back by
    // ComparedDate, so every source is read twice. Tables are paired by position up to the shorter
    // list, and the result replaces the plain rendering entirely.
    if (r.compare) {
        if (format != Format::Csv && format != Format::Text)
            throw Failure{kBadArguments, Tr("talvik-report", "--compare is written as csv or text")};
        Request earlier = r;
        for (QDate& d : earlier.dates) d = ComparedDate(r.kind, d, *r.compare);
        const ReportDocument before = MakeDocument(earlier, source);
        for (size_t i = 0; i < doc.tables.size() && i < before.tables.size(); ++i)
            tables.emplace_back(doc.tables[i].label, Compared(doc.tables[i], before.tables[i], r.kind, *r.compare));
        return LabelledTablesToBytes(tables, format == Format::Csv ? TableFormat::Csv : TableFormat::Text);
    }
    // Without --compare, the sales columns are added only for CSV and text, and only for a single
    // station database. A hub or an --all-sites chain falls back to the plain document.
    if (format != Format::Csv && format != Format::Text) return std::nullopt;
    if (source.kind == SourceKind::AllSites) return std::nullopt;  // a chain's receipts are not summed yet
    const auto databases = stationDatabases(source);
    if (databases.empty()) return std::nullopt;
    // The receipts are read once, for the days the whole request covers, from the first station
    // database. Each period's table is then matched with its own date in r.dates.
    const auto [first, last] = ReportedDays(r.kind, r.dates);
    const Receipts receipts = ReadReceipts(*databases.front().second, first, last);
    // With no receipts in those days, nullopt lets run render the plain document instead.
    if (receipts.empty()) return std::nullopt;
    for (size_t i = 0; i < doc.tables.size() && i < r.dates.size(); ++i)
        tables.emplace_back(doc.tables[i].label, WithSales(doc.tables[i], RowReceipts(doc.tables[i], r.kind, r.dates[i], receipts)));
    return LabelledTablesToBytes(tables, format == Format::Csv ? TableFormat::Csv : TableFormat::Text);
}

// Without --compare, nullopt is returned. Its value must be week or year, and a report kind that
// ComparisonFits rejects for it is a bad argument.
std::optional<Comparison> comparisonOf(const QCommandLineParser& args, ReportKind kind)
{
    if (!args.isSet(QStringLiteral("compare"))) return std::nullopt;
    const QString text = args.value(QStringLiteral("compare"));
    if (text != QLatin1String("week") && text != QLatin1String("year"))
        throw Failure{kBadArguments, Tr("talvik-report", "bad comparison \"%1\": week or year").arg(text)};
    const Comparison c = text == QLatin1String("week") ? Comparison::WeekAgo : Comparison::YearAgo;
    if (!ComparisonFits(kind, c))
        throw Failure{kBadArguments, Tr("talvik-report", "a week back is for the day kinds and week-days")};
    return c;
}

// --by-site over a range: the periods' tables as one, a column per site
// (while every period has the same sites); a day kind's rows say their day.
void joinPeriods(const Request& r, ReportDocument& doc)
{
    // The tables are joined only when there are at least two, one per date, and all have the same
    // field names. Otherwise the document is left unchanged, one table per period.
    if (doc.tables.size() < 2 || doc.tables.size() != r.dates.size()) return;
    for (const ReportTable& t : doc.tables)
        if (t.fieldNames != doc.tables.front().fieldNames) return;
    const ReportTable& first = doc.tables.front();
    // The joined label keeps whatever followed the first table's sheet name in its label. For
    // example, "P1 chain" and a last sheet "P9" give "P1 – P9 chain".
    const QString period = QStringLiteral("%1 – %2").arg(first.sheet, doc.tables.back().sheet);
    ReportTable joined{period + first.label.mid(first.sheet.size()), period, first.fieldNames, {}, {}, {}};
    for (size_t i = 0; i < doc.tables.size(); ++i)
        for (std::vector<QVariant>& row : doc.tables[i].rows) {
            // For day periods, rows whose first cell is a time get their day's short date
            // prefixed. Without it, equal times from different days would be indistinguishable in
            // the joined table.
            if (Describe(r.kind).period == ReportPeriod::Day && row.front().typeId() == QMetaType::QTime)
                row.front() = ShortDate(r.dates[i]) + u' ' + CellText(row.front());
            joined.rows.push_back(std::move(row));
        }
    // The rows were moved out of the period tables above, so those tables are replaced by the
    // single joined one.
    doc.tables = {std::move(joined)};
}

int run(const QCommandLineParser& args, Format format, bool flat)
{
    Request r;
    const auto kind = ParseKind(args.value(QStringLiteral("kind")));
    // A --kind that is missing or unknown is reported with the given text, which is empty when the
    // option is absent.
    if (!args.isSet(QStringLiteral("kind")) || !kind)
        throw Failure{kBadArguments, Tr("talvik-report", "bad report kind \"%1\"").arg(args.value(QStringLiteral("kind")))};
    r.kind = *kind;
    // --date and a range are mutually exclusive, and a range needs both ends. When none of them is
    // given, the date defaults to today.
    const bool range = args.isSet(QStringLiteral("from")) || args.isSet(QStringLiteral("to"));
    if (range && args.isSet(QStringLiteral("date")))
        throw Failure{kBadArguments, Tr("talvik-report", "give --date or --from and --to, not both")};
    if (range && !(args.isSet(QStringLiteral("from")) && args.isSet(QStringLiteral("to"))))
        throw Failure{kBadArguments, Tr("talvik-report", "a range needs both --from and --to")};
    auto date = [&args](const char* option) {
        const QString text = args.isSet(QLatin1String(option)) ? args.value(QLatin1String(option)) : QStringLiteral("today");
        const auto d = parseDate(text);
        if (!d) throw Failure{kBadArguments, Tr("talvik-report", "bad date \"%1\" for --%2").arg(text, QLatin1String(option))};
        return *d;
    };
    // For a single date, to equals from, so periodDates yields exactly one period.
    const QDate from = date(range ? "from" : "date"), to = range ? date("to") : from;
    if (to < from) throw Failure{kBadArguments, Tr("talvik-report", "the range ends before it starts")};
    r.dates = periodDates(r.kind, from, to);
    // A range is capped at 400 periods of the kind. For example, a year of the day-10min kind is
    // far beyond the cap and is refused before any database is touched.
    constexpr size_t kMostPeriods = 400;
    if (r.dates.size() > kMostPeriods)
        throw Failure{kBadArguments, Tr("talvik-report", "the range holds %1 periods of this kind, more than %2").arg(r.dates.size()).arg(kMostPeriods)};
    // --start and --end are optional. Each one given must parse as HH:mm or HH:mm:ss, and is
    // written into the request through the paired pointer.
    for (auto [option, time] : {std::pair{"start", &r.start}, std::pair{"end", &r.end}}) {
        if (!args.isSet(QLatin1String(option))) continue;
        const auto t = ParseTime(args.value(QLatin1String(option)));
        if (!t) throw Failure{kBadArguments, Tr("talvik-report", "bad time \"%1\" for --%2").arg(args.value(QLatin1String(option)), QLatin1String(option))};
        *time = *t;
    }
    if (args.isSet(QStringLiteral("device"))) {
        bool ok = false;
        // The device number must be a whole number of 0 or more. 0 means all devices, as when the
        // option is absent.
        r.device = args.value(QStringLiteral("device")).toInt(&ok);
        if (!ok || r.device < 0) throw Failure{kBadArguments, Tr("talvik-report", "bad device number \"%1\"").arg(args.value(QStringLiteral("device")))};
    }
    r.bySite = args.isSet(QStringLiteral("by-site"));
    if (args.isSet(QStringLiteral("open-hours"))) r.hours = HoursView::OpenOnly;
    const int sources = int(args.isSet(QStringLiteral("database"))) + int(args.isSet(QStringLiteral("site"))) +
                        int(args.isSet(QStringLiteral("all-sites")));
    // Exactly one source is allowed. --by-site is then refused only with --database, since a site
    // may turn out to be a hub.
    if (sources != 1) throw Failure{kBadArguments, Tr("talvik-report", "name one of --database, --site and --all-sites")};
    if (r.bySite && args.isSet(QStringLiteral("database")))
        throw Failure{kBadArguments, Tr("talvik-report", "--by-site is for --all-sites or a hub")};

    Source source;
    if (args.isSet(QStringLiteral("database"))) {
        source.name = args.value(QStringLiteral("database"));
        source.user = args.value(QStringLiteral("user"));
        // The password comes from --password-file if given, else from the first line of standard
        // input with --password-stdin, else from DefaultDatabasePassword. The user falls back to
        // the parser's default of SYSDBA.
        source.password = DefaultDatabasePassword();
        if (args.isSet(QStringLiteral("password-file")))
            source.password = ReadPasswordFile(args.value(QStringLiteral("password-file")));
        else if (args.isSet(QStringLiteral("password-stdin")))
            source.password = QTextStream(stdin).readLine().trimmed();
    } else if (args.isSet(QStringLiteral("site"))) {
        source.kind = SourceKind::Site;
        source.name = args.value(QStringLiteral("site"));
    } else {
        source.kind = SourceKind::AllSites;
    }
    // --compare is checked against the kind before any database is read, and it is refused
    // outright for the flat export.
    r.compare = comparisonOf(args, r.kind);
    if (flat && r.compare) throw Failure{kBadArguments, Tr("talvik-report", "--compare is not for the flat export")};
    // The flat export builds no document at all. Otherwise the document is made first, and
    // analystTables may then replace its rendering.
    const std::optional<ReportDocument> doc = flat ? std::nullopt : std::optional(MakeDocument(r, source));
    const std::optional<QByteArray> analysed = flat ? flatExport(r, source, format) : analystTables(*doc, r, source, format);
    try {
        const QByteArray bytes = analysed ? *analysed : RenderDocument(*doc, format);
        const QString output = args.value(QStringLiteral("output"));
        // An empty or "-" --output writes to standard output. A short write or a failed flush
        // there is treated like a file error, so either way the status is 1 and the message comes
        // from the Error.
        if (output.isEmpty() || output == QLatin1String("-")) {
            if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()) || std::fflush(stdout) != 0)
                throw Error(ErrorKind::File, Tr("talvik-report", "standard output not written"));
        } else {
            WriteWholeFile(output, bytes);
        }
    } catch (const Error& e) {
        throw Failure{kNotWritten, e.text()};
    }
    return 0;
}

}  // namespace

std::optional<ReportKind> ParseKind(const QString& text)
{
    // A kind matches its command name, its stored number as text, or its item text. The table is
    // searched in order and the first match wins.
    for (const ReportKindInfo& k : kReportKindTable)
        if (text == k.commandName || text == QString::number(StoredValue(k.kind)) || text == k.item) return k.kind;
    return std::nullopt;
}

QString KindName(ReportKind kind) { return Describe(kind).commandName; }

std::optional<Format> ParseFormat(const QString& text)
{
    if (text == QLatin1String("csv")) return Format::Csv;
    if (text == QLatin1String("xlsx")) return Format::Xlsx;
    if (text == QLatin1String("pdf")) return Format::Pdf;
    // Both "text" and "txt" mean text, so an output named with the .txt extension also selects
    // text.
    if (text == QLatin1String("text") || text == QLatin1String("txt")) return Format::Text;
    return std::nullopt;
}

QString FormatExtension(Format format)
{
    switch (format) {
    case Format::Csv: return QStringLiteral("csv");
    case Format::Xlsx: return QStringLiteral("xlsx");
    case Format::Pdf: return QStringLiteral("pdf");
    // Text is written with the "txt" extension, not "text".
    case Format::Text: return QStringLiteral("txt");
    }
    return {};
}

std::optional<QTime> ParseTime(const QString& text)
{
    for (const char* format : {"HH:mm", "HH:mm:ss"}) {
        const QTime t = QTime::fromString(text, QLatin1String(format));
        if (t.isValid()) return t;
    }
    return std::nullopt;
}

QString ReadPasswordFile(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) throw Failure{kBadArguments, Tr("talvik-report", "cannot read the password file %1").arg(fileName)};
    // Only the first line of the file is used, trimmed of surrounding spaces. A file that cannot
    // be opened counts as a bad argument.
    return QString::fromUtf8(file.readLine()).trimmed();
}

ReportDocument MakeDocument(const Request& request, const Source& source)
{
    ReportDocument doc;
    // The title and hours view are set before the source's tables are read. The chart is built
    // last, so it reflects the joined table when --by-site merged the periods.
    doc.title = ChartTitle(request.kind, request.hours);
    doc.hours = request.hours;
    switch (source.kind) {
    case SourceKind::Database: fromDatabase(source, request, doc); break;
    case SourceKind::Site: fromSite(source.name, request, doc); break;
    case SourceKind::AllSites: fromAllSites(request, doc); break;
    }
    if (request.bySite) joinPeriods(request, doc);
    doc.chart = ChartOfTables(doc.title, doc.tables, false);
    return doc;
}

QByteArray RenderDocument(const ReportDocument& document, Format format)
{
    switch (format) {
    // CSV and text write only the tables; the chart is carried only by the PDF and XLSX renderers.
    case Format::Pdf: return ReportPdf(document);
    case Format::Xlsx: return ReportXlsx(document);
    case Format::Csv: return TablesToBytes(document.tables, TableFormat::Csv);
    case Format::Text: return TablesToBytes(document.tables, TableFormat::Text);
    }
    return {};
}

}  // namespace talvik::report

using namespace talvik::report;

int main(int argc, char** argv)
{
    const QByteArray usage = Tr("talvik-report", kUsage).toUtf8();
    // Program-information requests are answered before any option is parsed or application is
    // created.
    if (AnswerProgramInfo(argc, argv, "talvik-report", usage.constData())) return 0;
    QStringList arguments;
    // The arguments are decoded from argv in the local 8-bit encoding. parse() is used rather than
    // process(), so parser errors go through fail with status 2.
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser args;
    args.addOptions({
        {"kind", "Report kind.", "kind"},
        {"date", "The report's date.", "date"},
        {"from", "First date of a range.", "date"},
        {"to", "Last date of a range.", "date"},
        {"start", "Start time of the day kinds (00:00).", "time"},
        {"end", "End time of the day kinds (23:59:59).", "time"},
        {"database", "A station database: PATH or HOST:PATH.", "database"},
        {"user", "The database user (SYSDBA).", "name", "SYSDBA"},
        {"password-file", "Read the database password from FILE.", "file"},
        {"password-stdin", "Read the database password from standard input."},
        {"site", "A site of the viewer's site list, by description or number.", "name"},
        {"all-sites", "Every station database of the viewer's site list: the chain's total."},
        {"by-site", "With --all-sites or a hub: each site's column beside the total."},
        {"open-hours", "Only the passes of the site's opening hours; those outside them in a last row."},
        {"device", "One device's network number (0 or none: all devices).", "num"},
        {"format", "csv, xlsx, pdf, text, flat-csv or flat-xlsx (from the output's extension, else text).", "format"},
        {"compare", "week or year: the same period a week or a year (52 weeks) back beside each.", "period"},
        {"output", "The file to write (standard output when none or -).", "file"},
        {"schedule", "Make and deliver the reports of the schedule FILE that are due.", "file"},
    });
    // Prints the message with the program's name, and adds the usage text only for bad arguments.
    // It returns the code so it can be the exit status.
    auto fail = [&usage](int code, const QString& text) {
        std::fprintf(stderr, "talvik-report: %s\n", text.toUtf8().constData());
        if (code == kBadArguments) std::fprintf(stderr, "%s", usage.constData());
        return code;
    };
    if (!args.parse(arguments)) return fail(kBadArguments, args.errorText());
    if (!args.positionalArguments().isEmpty())
        return fail(kBadArguments, Tr("talvik-report", "unexpected argument \"%1\"").arg(args.positionalArguments().first()));
    const bool scheduled = args.isSet(QStringLiteral("schedule"));
    // --schedule must be the only option given. The user option's default does not count, because
    // optionNames lists only the options actually set.
    if (scheduled && args.optionNames().size() != 1)
        return fail(kBadArguments, Tr("talvik-report", "--schedule takes its reports from the file alone"));
    QString formatText = args.value(QStringLiteral("format"));
    // Without --format, the output's extension chooses the format when ParseFormat knows it, and
    // text is used otherwise. For example, "week.pdf" gives pdf and "week.dat" gives text.
    if (formatText.isEmpty()) {
        const QString suffix = QFileInfo(args.value(QStringLiteral("output"))).suffix().toLower();
        formatText = ParseFormat(suffix) ? suffix : QStringLiteral("text");
    }
    // The flat export is for programs, not for a schedule's mail: a format of the command line only.
    const bool flat = formatText.startsWith(QLatin1String("flat-"));
    // flat-csv and flat-xlsx reuse the Csv and Xlsx formats with flat set. Any other "flat-" text
    // has no format and is a bad argument.
    const auto format = !flat                                     ? ParseFormat(formatText)
                        : formatText == QLatin1String("flat-csv")  ? std::optional(Format::Csv)
                        : formatText == QLatin1String("flat-xlsx") ? std::optional(Format::Xlsx)
                                                                   : std::nullopt;
    if (!format) return fail(kBadArguments, Tr("talvik-report", "bad format \"%1\"").arg(formatText));

    // A PDF's fonts need the GUI part of Qt, with no display when there is none (a timer's run).
    std::unique_ptr<QCoreApplication> app;
    // The offscreen platform is set only when QT_QPA_PLATFORM is unset, so a platform chosen by
    // the environment is kept.
    if (*format == Format::Pdf || scheduled) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    // The site list is the viewer's: its settings root, beside this program.
    SetProgramPaths(QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + QStringLiteral("/TalvikReport"));
    try {
        // Failure carries its own exit status. Any other Error is reported as not written (status
        // 1).
        if (scheduled) return RunSchedule(args.value(QStringLiteral("schedule")));
        return run(args, *format, flat);
    } catch (const Failure& f) {
        return fail(f.code, f.text);
    } catch (const Error& e) {  // the viewer's settings unreadable, say
        return fail(kNotWritten, e.text());
    }
}
