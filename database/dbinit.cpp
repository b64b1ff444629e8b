// talvik-dbinit: creates a new station database with its schema, or
// upgrades one made by an earlier schema.
//   talvik-dbinit PATH                      a local file, through the embedded engine
//   talvik-dbinit HOST:PATH [--password-file FILE | --password-stdin]
//   talvik-dbinit --upgrade PATH | HOST:PATH
//   talvik-dbinit --viewer-user NAME --viewer-password-file FILE [--viewer-role ROLE] PATH | HOST:PATH
//                 a read-only user for the viewer, on a new database or an existing one
//   talvik-dbinit --backup DIR PATH | HOST:PATH    today's backup into DIR, older ones rotated
//   talvik-dbinit --restore FILE [--timeout SECONDS] PATH | HOST:PATH  a new database from a backup
// Without a password option the installation's default password is used.
// Without --upgrade an existing database is never touched.
#include "database/Backup.h"
#include "database/StationDatabase.h"
#include "platform/Error.h"
#include "platform/Translations.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"
#include "platform/ProgramInfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

#include <sys/stat.h>

namespace {

using talvik::Tr;

// Marked for translation only; main translates it through Tr at run time.
const char* const kUsage = QT_TRANSLATE_NOOP("talvik-dbinit",
    "Usage: talvik-dbinit [--upgrade] PATH | HOST:PATH [--password-file FILE | --password-stdin]\n"
    "Creates a new Talvik station database with its schema; an existing one is never touched.\n"
    "With --upgrade, brings a database of an earlier version up to this one, keeping every record.\n"
    "With --viewer-user NAME --viewer-password-file FILE [--viewer-role ROLE], also makes a user\n"
    "that can read the reports and change nothing (the database is made first when missing).\n"
    "With --backup DIR, writes today's backup of the database into DIR (talvik-YYYY-MM-DD.fbk)\n"
    "and keeps the last 7 days and one backup of each of the 4 weeks before them.\n"
    "With --restore FILE, makes the database anew from a backup; an existing one is refused.\n"
    "A restore whose gbak says nothing for --timeout SECONDS (600) is given up; a backup that is\n"
    "empty, cut short, not a backup or of a newer Firebird is refused; either way nothing is left.\n");

// A line a person reads on standard error.
void complain(const QString& text)
{
    // Written as UTF-8 whatever the locale, with a line end added.
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

// The engine makes a local database file 0660 whatever the umask; the file
// keeps to what the umask allows of that.
void keepToUmask(const QString& name)
{
    // Only absolute paths are adjusted; relative local paths and HOST:PATH names are left alone.
    if (!name.startsWith(u'/')) return;
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With umask
    // 027 the file becomes 0660 & ~027 = 0640.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(QFile::encodeName(name).constData(), 0660 & ~mask);
}
}  // namespace

int main(int argc, char** argv)
{
    const QByteArray usage = Tr("talvik-dbinit", kUsage).toUtf8();
    // Answered before QCoreApplication exists; the program stops with 0 when the call reports
    // having answered.
    if (talvik::AnswerProgramInfo(argc, argv, "talvik-dbinit", usage.constData())) return 0;
    QCoreApplication app(argc, argv);
    talvik::SetProgramPaths(QCoreApplication::applicationFilePath());
    QCommandLineParser parser;
    parser.addOption({"password-file", "Read the SYSDBA password from FILE.", "file"});
    parser.addOption({"password-stdin", "Read the SYSDBA password from standard input."});
    parser.addOption({"upgrade", "Upgrade an existing database of an earlier version instead of creating one."});
    parser.addOption({"viewer-user", "Make a read-only user NAME for the viewer.", "name"});
    parser.addOption({"viewer-password-file", "Read the viewer user's password from FILE.", "file"});
    parser.addOption({"viewer-role", "Give the viewer's rights to ROLE, and ROLE to the user.", "role"});
    parser.addOption({"backup", "Back the database up into DIR, rotating older backups.", "dir"});
    parser.addOption({"restore", "Make the database anew from the backup FILE.", "file"});
    parser.addOption({"timeout", "Give a restore up when gbak says nothing for SECONDS (600).", "seconds", "600"});
    // Unknown options are shown as typed, so "x" is shown as "-x" and "force" as "--force"; other
    // parse errors, such as a missing value, show the parser's own text. Both end with status 1.
    if (!parser.parse(app.arguments())) {
        QStringList unknown;  // as they were given: -x or --name
        for (const QString& option : parser.unknownOptionNames())
            unknown << (option.size() == 1 ? QLatin1String("-") : QLatin1String("--")) + option;
        complain(unknown.isEmpty() ? QStringLiteral("talvik-dbinit: %1").arg(parser.errorText())
                                   : Tr("talvik-dbinit", "talvik-dbinit: unknown option %1").arg(unknown.join(QLatin1String(", "))));
        std::fprintf(stderr, "%s", usage.constData());
        return 1;
    }
    // Exactly one database name is needed; anything else prints the usage and ends with status 2.
    if (parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "%s", usage.constData());
        return 2;
    }
    // --upgrade and --viewer-user count as one choice, so they may go together, but --backup,
    // --restore and that choice exclude one another.
    if (int(parser.isSet("backup")) + int(parser.isSet("restore")) + int(parser.isSet("upgrade") || parser.isSet("viewer-user")) > 1) {
        complain(Tr("talvik-dbinit", "--backup, --restore and making or upgrading a database go one at a time"));
        return 2;
    }

    QString password = talvik::DefaultDatabasePassword();
    // Only the first line is read and trimmed. A password file wins over --password-stdin when
    // both are given.
    if (parser.isSet("password-file")) {
        QFile file(parser.value("password-file"));
        if (!file.open(QIODevice::ReadOnly)) {
            complain(Tr("talvik-dbinit", "cannot read %1").arg(file.fileName()));
            return 1;
        }
        password = QString::fromUtf8(file.readLine()).trimmed();
    } else if (parser.isSet("password-stdin")) {
        password = QTextStream(stdin).readLine().trimmed();
    }
    const QString name = parser.positionalArguments().first();
    QString viewerPassword;
    // The viewer's password is read before any database work, so a missing file stops the run
    // before anything is made. isSet is tested first, so an unset option never reaches open.
    if (parser.isSet("viewer-user")) {
        QFile file(parser.value("viewer-password-file"));
        if (!parser.isSet("viewer-password-file") || !file.open(QIODevice::ReadOnly)) {
            complain(Tr("talvik-dbinit", "--viewer-user needs --viewer-password-file with the user's password"));
            return 1;
        }
        viewerPassword = QString::fromUtf8(file.readLine()).trimmed();
    }
    if (parser.isSet("backup") || parser.isSet("restore")) {
        // Backup and restore get only the user and password, without the character set or page
        // buffers that the other actions add.
        const QStringList sysdba = {QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=") + password};
        try {
            if (parser.isSet("backup")) {
                const QString written =
                    talvik::BackupStationDatabase(name, sysdba, parser.value("backup"), QDate::currentDate());
                std::printf("%s\n", Tr("talvik-dbinit", "wrote %1").arg(written).toUtf8().constData());
            } else {
                bool numeric = false;
                const int silence = parser.value("timeout").toInt(&numeric);
                // The seconds are checked only on the restore path and must be a whole number of
                // at least 1; a value like "ten" or "0" ends with status 2.
                if (!numeric || silence < 1) {
                    complain(Tr("talvik-dbinit", "--timeout needs a number of seconds"));
                    return 2;
                }
                talvik::RestoreStationDatabase(parser.value("restore"), name, sysdba, silence);
                // A restored local file is brought to the umask just as a newly created one is.
                keepToUmask(name);
                std::printf("%s\n",
                            Tr("talvik-dbinit", "restored %1 from %2").arg(name, parser.value("restore")).toUtf8().constData());
            }
        } catch (const talvik::Error& e) {
            complain(e.text());
            // This text in the engine's error means another engine instance has the file open; the
            // hint points to the station's own nightly backup instead.
            if (e.text().contains(QLatin1String("already opened with engine instance")))
                complain(Tr("talvik-dbinit", "The running station holds %1: set \\Common\\BackupDir and the station backs it "
                                             "up itself every night, or stop it first.")
                             .arg(name));
            return 1;
        }
        return 0;
    }
    // Records whether the database was already there before this run; the hint below depends on
    // it.
    bool existed = false;
    try {
        if (parser.isSet("upgrade")) {
            std::printf("%s\n", talvik::UpgradeStationDatabase(name, password).toUtf8().constData());
            // An upgrade without --viewer-user ends here with status 0.
            if (!parser.isSet("viewer-user")) return 0;
            existed = true;
        } else if (parser.isSet("viewer-user") && talvik::StationDatabaseExists(name, password)) {
            std::printf("%s\n", Tr("talvik-dbinit", "%1 exists").arg(name).toUtf8().constData());
            existed = true;
        } else {
            talvik::CreateStationDatabase(name, password);
            keepToUmask(name);
            std::printf("%s\n", Tr("talvik-dbinit", "created %1").arg(name).toUtf8().constData());
        }
        if (parser.isSet("viewer-user"))
            std::printf("%s\n", talvik::GrantViewerUser(name, password, parser.value("viewer-user"), viewerPassword,
                                                        parser.value("viewer-role"))
                                   .toUtf8()
                                   .constData());
    } catch (const talvik::Error& e) {
        complain(e.text());
        // An error that names the security database file gets a hint about where Firebird users
        // are kept.
        if (parser.isSet("viewer-user") && e.text().contains(QLatin1String("security3.fdb")))
            complain(Tr("talvik-dbinit", "Firebird keeps its users in the server's security database, which is not on this "
                                         "machine (Debian's firebird3.0-server makes it): make the viewer's user on the "
                                         "database's server, or name the database as HOST:PATH."));
        else if (existed && !parser.isSet("upgrade"))
            complain(Tr("talvik-dbinit", "If %1 was made by an earlier version, run this again with --upgrade.").arg(name));
        return 1;
    }
    return 0;
}
