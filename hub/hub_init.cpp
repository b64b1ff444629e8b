// talvik-hub-init: makes or upgrades the chain's hub schema in a PostgreSQL
// database, and makes its sites and analysts.
//   talvik-hub-init URI
//   talvik-hub-init URI --add-site NAME --time-zone ZONE --password-file FILE   (prints the site's id)
//   talvik-hub-init URI --add-analyst NAME --password-file FILE
// URI connects as a role that may create roles; its password comes from
// libpq's own places (PGPASSFILE, ~/.pgpass, PGPASSWORD), never from the URI.
#include "hub/HubAdmin.h"
#include "platform/ProgramInfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

QString readPassword(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw talvik::Error(talvik::ErrorKind::File, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    QByteArray line = file.readLine();
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    return QString::fromUtf8(line);
}

}  // namespace

int main(int argc, char** argv)
{
    if (talvik::AnswerProgramInfo(argc, argv, "talvik-hub-init",
                                  "Usage: talvik-hub-init URI [--add-site NAME --time-zone ZONE --password-file FILE |\n"
                                  "                            --add-analyst NAME --password-file FILE]\n"
                                  "Makes or upgrades the Talvik hub schema in the PostgreSQL database of URI (a rerun\n"
                                  "changes nothing). --add-site also makes a site and its login role talvik_site_<id>\n"
                                  "and prints the id; --add-analyst makes a login that reads the whole chain.\n"
                                  "The password of URI's role comes from PGPASSFILE, ~/.pgpass or PGPASSWORD.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Makes or upgrades the Talvik hub schema");
    parser.addHelpOption();
    parser.addPositionalArgument("uri", "A libpq URI or connection string without a password.");
    parser.addOption({"add-site", "Make a site NAME with its login role.", "name"});
    parser.addOption({"time-zone", "The site's time zone (e.g. Europe/Moscow).", "zone"});
    parser.addOption({"add-analyst", "Make an analyst login NAME.", "name"});
    parser.addOption({"password-file", "Read the new login's password from the first line of FILE.", "file"});
    parser.process(app);
    if (parser.positionalArguments().size() != 1) parser.showHelp(2);
    const bool addSite = parser.isSet("add-site");
    const bool addAnalyst = parser.isSet("add-analyst");
    if (addSite && addAnalyst) {
        std::fprintf(stderr, "--add-site and --add-analyst go in separate runs\n");
        return 2;
    }
    if ((addSite || addAnalyst) && !parser.isSet("password-file")) {
        std::fprintf(stderr, "the new login's password is read from --password-file FILE\n");
        return 2;
    }
    if (addSite && !parser.isSet("time-zone")) {
        std::fprintf(stderr, "--add-site needs --time-zone ZONE\n");
        return 2;
    }
    const QString uri = parser.positionalArguments().first();
    const auto failure = talvik::FailureOf([&] {
        if (talvik::pg::ConninfoHasPassword(uri))
            throw talvik::Error(talvik::ErrorKind::Database,
                                QStringLiteral("the URI holds a password: put it in a passfile (PGPASSFILE) or PGPASSWORD"));
        const QString password = addSite || addAnalyst ? readPassword(parser.value("password-file")) : QString();
        talvik::pg::Connection hub(uri, {{"connect_timeout", "10"}, {"application_name", "talvik-hub-init"}});
        talvik::hub::MakeHubSchema(hub);
        if (addSite) {
            const int id = talvik::hub::AddSite(hub, parser.value("add-site"), parser.value("time-zone"), password);
            std::printf("%d\n", id);
        } else if (addAnalyst) {
            talvik::hub::AddAnalyst(hub, parser.value("add-analyst"), password);
        }
    });
    if (failure) {
        std::fprintf(stderr, "talvik-hub-init: %s\n", qPrintable(*failure));
        return 1;
    }
    return 0;
}
