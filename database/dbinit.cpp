// talvik-dbinit: creates a new station database with its schema, or
// upgrades one made by an earlier schema.
//   talvik-dbinit PATH                      a local file, through the embedded engine
//   talvik-dbinit HOST:PATH [--password-file FILE | --password-stdin]
//   talvik-dbinit --upgrade PATH | HOST:PATH
// Without a password option the installation's default password is used.
// Without --upgrade an existing database is never touched.
#include "database/StationDatabase.h"
#include "platform/Error.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"
#include "platform/ProgramInfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    if (talvik::AnswerProgramInfo(argc, argv, "talvik-dbinit", "Usage: talvik-dbinit [--upgrade] PATH | HOST:PATH [--password-file FILE | --password-stdin]\n"
                                  "Creates a new Talvik station database with its schema; an existing one is never touched.\n"
                                  "With --upgrade, brings a database of an earlier version up to this one, keeping every record.\n")) return 0;
    QCoreApplication app(argc, argv);
    talvik::SetProgramPaths(QCoreApplication::applicationFilePath());
    QCommandLineParser parser;
    parser.setApplicationDescription("Creates a new Talvik station database");
    parser.addHelpOption();
    parser.addPositionalArgument("database", "A file path, or host:path on a Firebird server.");
    parser.addOption({"password-file", "Read the SYSDBA password from FILE.", "file"});
    parser.addOption({"password-stdin", "Read the SYSDBA password from standard input."});
    parser.addOption({"upgrade", "Upgrade an existing database of an earlier version instead of creating one."});
    parser.process(app);
    if (parser.positionalArguments().size() != 1) parser.showHelp(2);

    QString password = talvik::DefaultDatabasePassword();
    if (parser.isSet("password-file")) {
        QFile file(parser.value("password-file"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
            return 1;
        }
        password = QString::fromUtf8(file.readLine()).trimmed();
    } else if (parser.isSet("password-stdin")) {
        password = QTextStream(stdin).readLine().trimmed();
    }
    const QString name = parser.positionalArguments().first();
    try {
        if (parser.isSet("upgrade")) {
            std::printf("%s\n", talvik::UpgradeStationDatabase(name, password).toUtf8().constData());
            return 0;
        }
        talvik::CreateStationDatabase(name, password);
    } catch (const talvik::Error& e) {
        std::fprintf(stderr, "%s\n", e.text().toUtf8().constData());
        return 1;
    }
    std::printf("created %s\n", qPrintable(name));
    return 0;
}
