// talvik-hub-init: makes or upgrades the chain's hub schema in a PostgreSQL
// database, makes its sites, analysts and the watch's logins, keeps the sites and drops old
// records. One action a run, after the schema is made or upgraded.
// URI connects as a role that may create roles; its password comes from
// libpq's own places (PGPASSFILE, ~/.pgpass, PGPASSWORD), never from the URI.
#include "hub/HubAdmin.h"
#include "hub/SiteHours.h"
#include "platform/ProgramInfo.h"
#include "platform/Translations.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

using talvik::Tr;

// Only marked for translation here; main translates it with Tr before printing it.
const char* const kUsage = QT_TRANSLATE_NOOP("talvik-hub-init",
    "Usage: talvik-hub-init URI [ACTION]\n"
    "Makes or upgrades the Talvik hub schema in the PostgreSQL database of URI (a rerun changes\n"
    "nothing), then runs at most one action:\n"
    "  --add-site NAME --time-zone ZONE --password-file FILE [--station-uri URI] [--station-passfile PATH]\n"
    "      makes a site and its login; prints its id, then the station's settings and passfile line\n"
    "      (for the hub as the stations reach it: --station-uri, else URI when it names a host)\n"
    "  --add-analyst NAME --password-file FILE   a login that reads the whole chain\n"
    "  --add-watcher NAME [--password-file FILE] a login of this hub's watch (talvik-hub-watch); without\n"
    "                                            FILE a login through the local socket, new or existing;\n"
    "                                            prints the hub's watcher group it joined\n"
    "  --list-sites                              every site: id, name, zone, login, state, last push\n"
    "                                            (UTC), data until (local), how far behind\n"
    "  --rename-site ID --name NAME\n"
    "  --set-time-zone ID --time-zone ZONE\n"
    "  --set-hours ID --hours HOURS              the site's opening hours for the hub's watch, e.g.\n"
    "                                            \"mon-fri 08:00-21:00, sat 10:00-18:00\" (a day not\n"
    "                                            named is closed); \"none\": open all day\n"
    "  --set-password ID --password-file FILE\n"
    "  --disable-site ID | --enable-site ID      out of the reports (data and login kept), or back\n"
    "  --remove-site ID [--with-data]            the site and its login; its data only --with-data\n"
    "  --retention-months N                      drops the monthly partitions of records older than\n"
    "                                            N months (day totals stay)\n"
    "  --move-site ID                            gives the site to the station last refused on its\n"
    "                                            login (a station that replaces the site's computer)\n"
    "  --earliest-slot YYYY-MM-DD                no site may push a slot before it (2000-01-01 at first)\n"
    "The password of URI's role comes from PGPASSFILE, ~/.pgpass or PGPASSWORD; a new password from\n"
    "the first line of FILE.\n");

// Only the first line is the password, with trailing CR and LF stripped, so a file with CRLF line
// ends works. An empty file gives an empty password; an unreadable one throws a File error, which
// main reports.
QString readPassword(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw talvik::Error(talvik::ErrorKind::File, Tr("talvik-hub-init", "cannot read %1: %2").arg(path, file.errorString()));
    QByteArray line = file.readLine();
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    return QString::fromUtf8(line);
}

// A line a person reads on standard error, after the program's name.
void complain(const QString& text)
{
    std::fprintf(stderr, "talvik-hub-init: %s\n", text.toUtf8().constData());
}

// Exit code 2 marks a usage error, the same as a wrong count of arguments.
int usageError(const QString& why)
{
    complain(why);
    return 2;
}

// A site's id or a count: a whole number above 0.
int positive(const QString& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    // 0 stands for invalid: "abc", "0" and "-3" all give 0, which main reports as a usage error.
    return ok && n > 0 ? n : 0;
}

// Formats a lag. Negative seconds count as 0; under an hour shows minutes, under two days hours
// and minutes, anything longer whole days. 3725 s gives "1 h 2 min"; 200000 s is 3333 min, past
// 2880, so it gives "2 d". No value gives "-".
QString behind(const std::optional<qint64>& seconds)
{
    if (!seconds) return QStringLiteral("-");
    const qint64 minutes = std::max<qint64>(*seconds, 0) / 60;
    if (minutes < 60) return QStringLiteral("%1 min").arg(minutes);
    if (minutes < 48 * 60) return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
    return QStringLiteral("%1 d").arg(minutes / (24 * 60));
}

}  // namespace

// Checks the whole command line before connecting: a parse error exits 1, a wrong argument count
// or a bad combination exits 2. Inside FailureOf, an error becomes a message and exit code 1. The
// schema is made or upgraded on every run, even one with no action.
int main(int argc, char** argv)
{
    const QByteArray usage = Tr("talvik-hub-init", kUsage).toUtf8();
    // When AnswerProgramInfo returns true, the run ends here with 0, before the application object
    // is made.
    if (talvik::AnswerProgramInfo(argc, argv, "talvik-hub-init", usage.constData())) return 0;
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    // Every option that selects an action; the loop below allows at most one of them per run.
    const QStringList actions{"add-site",     "add-analyst",  "add-watcher", "list-sites",  "rename-site",
                              "set-time-zone", "set-password", "disable-site", "enable-site", "remove-site",
                              "retention-months", "move-site", "earliest-slot", "set-hours"};
    parser.addOption({"add-site", "Make a site NAME with its login role.", "name"});
    parser.addOption({"add-analyst", "Make an analyst login NAME.", "name"});
    parser.addOption({"add-watcher", "Make NAME a login of the hub's watch.", "name"});
    parser.addOption({"list-sites", "List the sites and their freshness."});
    parser.addOption({"rename-site", "Rename site ID (--name).", "id"});
    parser.addOption({"set-time-zone", "Change the time zone of site ID (--time-zone).", "id"});
    parser.addOption({"set-password", "Change the password of site ID's login (--password-file).", "id"});
    parser.addOption({"disable-site", "Leave site ID out of the reports.", "id"});
    parser.addOption({"enable-site", "Take site ID back into the reports.", "id"});
    parser.addOption({"remove-site", "Remove site ID and its login.", "id"});
    parser.addOption({"with-data", "With --remove-site: remove the site's data too."});
    parser.addOption({"retention-months", "Drop record partitions older than N months.", "n"});
    parser.addOption({"move-site", "Give site ID to the station last refused on its login.", "id"});
    parser.addOption({"earliest-slot", "Refuse slots before DATE (YYYY-MM-DD) from every site.", "date"});
    parser.addOption({"set-hours", "Set the opening hours of site ID (--hours).", "id"});
    parser.addOption({"hours", "Opening hours: days and times, or none.", "hours"});
    parser.addOption({"name", "The site's new name.", "name"});
    parser.addOption({"time-zone", "The site's time zone (e.g. Europe/Moscow).", "zone"});
    parser.addOption({"password-file", "Read the password from the first line of FILE.", "file"});
    parser.addOption({"station-uri", "The hub as the stations reach it (for --add-site).", "uri"});
    parser.addOption({"station-passfile", "The station's passfile (for --add-site).", "path"});
    // A parse failure prints either the unknown options or Qt's own error text, then the usage,
    // and exits 1.
    if (!parser.parse(app.arguments())) {
        QStringList unknown;  // as they were given: -x or --name
        for (const QString& option : parser.unknownOptionNames())
            unknown << (option.size() == 1 ? QLatin1String("-") : QLatin1String("--")) + option;
        complain(unknown.isEmpty() ? parser.errorText()
                                   : Tr("talvik-hub-init", "unknown option %1").arg(unknown.join(QLatin1String(", "))));
        std::fprintf(stderr, "%s", usage.constData());
        return 1;
    }
    // Exactly one positional argument, the URI, is allowed; anything else prints the usage and
    // exits 2.
    if (parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "%s", usage.constData());
        return 2;
    }
    QString action;
    for (const QString& a : actions)
        if (parser.isSet(a)) {
            if (!action.isEmpty()) return usageError(Tr("talvik-hub-init", "one action a run"));
            action = a;
        }
    // add-site, add-analyst and set-password require a password file; add-watcher reads one only
    // when it is given.
    const bool needsPassword = action == "add-site" || action == "add-analyst" || action == "set-password";
    if (needsPassword && !parser.isSet("password-file")) return usageError(Tr("talvik-hub-init", "the password is read from --password-file FILE"));
    const bool readsPassword = needsPassword || (action == "add-watcher" && parser.isSet("password-file"));
    if ((action == "add-site" || action == "set-time-zone") && !parser.isSet("time-zone"))
        return usageError(Tr("talvik-hub-init", "the site's zone is given by --time-zone ZONE"));
    if (action == "rename-site" && !parser.isSet("name")) return usageError(Tr("talvik-hub-init", "--rename-site needs --name NAME"));
    if (action == "set-hours" && !parser.isSet("hours")) return usageError(Tr("talvik-hub-init", "--set-hours needs --hours HOURS"));
    if (parser.isSet("with-data") && action != "remove-site") return usageError(Tr("talvik-hub-init", "--with-data goes with --remove-site"));
    // Actions that take a site id or a month count parse it here; add and list actions and
    // earliest-slot take none. For example, --rename-site 0 is refused.
    int number = 0;
    if (!action.isEmpty() && action != "add-site" && action != "add-analyst" && action != "add-watcher" &&
        action != "list-sites" && action != "earliest-slot") {
        number = positive(parser.value(action));
        if (number == 0) return usageError(Tr("talvik-hub-init", "a site's id or a number of months is a whole number above 0"));
    }
    const QString uri = parser.positionalArguments().first();
    const auto failure = talvik::FailureOf([&] {
        // A URI that holds a password is refused before any connection is tried.
        if (talvik::pg::ConninfoHasPassword(uri))
            throw talvik::Error(talvik::ErrorKind::Database,
                                Tr("talvik-hub-init", "the URI holds a password: put it in a passfile (PGPASSFILE) or PGPASSWORD"));
        const QString password = readsPassword ? readPassword(parser.value("password-file")) : QString();
        const QString stationUri = parser.isSet("station-uri") ? parser.value("station-uri") : uri;
        const QString stationPassfile =
            parser.isSet("station-passfile") ? parser.value("station-passfile") : QStringLiteral("/var/lib/talvik/hub.pgpass");
        // The placeholder id 1 and role "x" only test stationUri, and the text returned is
        // discarded; the real setup is built after AddSite.
        if (action == "add-site" && parser.isSet("station-uri"))  // refused before the site is made
            talvik::hub::StationSetup(stationUri, 1, QStringLiteral("x"), stationPassfile);
        // connect_timeout bounds the wait for an unreachable hub to 10 seconds.
        talvik::pg::Connection hub(uri, {{"connect_timeout", "10"}, {"application_name", "talvik-hub-init"}});
        talvik::hub::MakeHubSchema(hub);
        using namespace talvik::hub;
        if (action == "add-site") {
            const int id = AddSite(hub, parser.value("add-site"), parser.value("time-zone"), password);
            // The id is printed first, so it is shown even when the station's settings below
            // cannot be built.
            std::printf("%d\n", id);
            QString setup;
            // A failure here only warns: the site already exists, and the exit code stays 0.
            const auto unknownHost =
                talvik::FailureOf([&] { setup = StationSetup(stationUri, id, SiteRole(hub, id), stationPassfile); });
            if (unknownHost)
                complain(Tr("talvik-hub-init", "the station's settings are not printed: %1 (--station-uri)").arg(*unknownHost));
            else
                std::printf("%s", qPrintable(setup));
        } else if (action == "add-analyst") {
            AddAnalyst(hub, parser.value("add-analyst"), password);
        } else if (action == "add-watcher") {
            const QString name = parser.value("add-watcher");
            // readsPassword is true here only with --password-file; otherwise nullopt is passed
            // on.
            const QString group = AddWatcher(hub, name, readsPassword ? std::optional(password) : std::nullopt);
            std::printf("%s\n", Tr("talvik-hub-init", "%1 watches this hub as a member of %2").arg(name, group).toUtf8().constData());
        } else if (action == "list-sites") {
            // Prints a tab-separated table under a header row; empty fields show as "-".
            std::printf("id\tname\ttime_zone\tlogin\tstate\tlast_push_utc\tdata_until\tbehind\tstation\n");
            const auto orDash = [](const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; };
            for (const SiteHealth& s : ListSites(hub))
                std::printf("%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", s.id, qPrintable(s.name), qPrintable(s.timeZone),
                            qPrintable(s.login), qPrintable(s.state), qPrintable(orDash(s.lastPush)),
                            qPrintable(orDash(s.dataUntil)), qPrintable(behind(s.secondsBehind)), qPrintable(orDash(s.station)));
        } else if (action == "rename-site") {
            RenameSite(hub, number, parser.value("name"));
        } else if (action == "set-time-zone") {
            SetSiteTimeZone(hub, number, parser.value("time-zone"));
        } else if (action == "set-hours") {
            // The hours are parsed before anything is stored, so bad text is refused without
            // touching the hub; the stored hours are printed back in their normal form.
            const std::vector<WeekdayHours> hours = ParseHours(parser.value("hours"));
            SetSiteHours(hub, number, hours);
            std::printf("%s\n", qPrintable(HoursText(hours)));
        } else if (action == "set-password") {
            SetSitePassword(hub, number, password);
        } else if (action == "disable-site" || action == "enable-site") {
            // One call serves both actions; the flag is true for disable-site.
            SetSiteDisabled(hub, number, action == "disable-site");
        } else if (action == "remove-site") {
            RemoveSite(hub, number, parser.isSet("with-data"));
        } else if (action == "retention-months") {
            // Prints one line for each partition DropOldCounts reports as dropped.
            for (const QString& part : DropOldCounts(hub, number)) std::printf("%s\n", Tr("talvik-hub-init", "dropped %1").arg(part).toUtf8().constData());
        } else if (action == "move-site") {
            const QString station = MoveSite(hub, number);
            std::printf("%s\n", Tr("talvik-hub-init", "site %1 now takes the pushes of station %2")
                                     .arg(number)
                                     .arg(station)
                                     .toUtf8()
                                     .constData());
        } else if (action == "earliest-slot") {
            SetEarliestSlot(hub, QDate::fromString(parser.value("earliest-slot"), Qt::ISODate));
        }
    });
    // An error thrown inside the lambda ends the run with its message on standard error and exit
    // code 1.
    if (failure) {
        complain(*failure);
        return 1;
    }
    return 0;
}
