// talvik-sales-import: a till's sales export (CSV or XLSX, a row per hour)
// into a station database's SALES, so that the reports set receipts beside
// the entries. The whole file or nothing: a bad line refuses the file and
// names every bad line; hours imported again replace what was there.
#include "platform/Error.h"
#include "platform/ProgramInfo.h"
#include "platform/Translations.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"
#include "tools/SalesFile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

using namespace talvik;

namespace {

// The usage text is marked for translation extraction only; main translates it with Tr. fail
// prints it after every bad-arguments error.
const char* const kUsage = QT_TRANSLATE_NOOP("talvik-sales-import",
    "Usage: talvik-sales-import --database DB [--user NAME] [--password-file FILE | --password-stdin] FILE\n"
    "Imports a till's sales export into the station database DB (PATH or HOST:PATH): a CSV (\";\", \",\" or tab\n"
    "separated, UTF-8 or Windows-1251) or an XLSX workbook (its first sheet), a row per hour. Its first row\n"
    "names the columns: the date (\"Дата\"), the hour (\"Час\") or time (\"Время\"), the receipts (\"Чеки\")\n"
    "and, if any, the revenue (\"Выручка\"); dates dd.mm.yyyy or yyyy-mm-dd.\n"
    "All or nothing: a bad line refuses the file, naming every bad line. Hours imported again replace what\n"
    "was there; rows of the same hour in one file add up.\n"
    "Exit status: 0 imported, 1 the file refused or unreadable, 2 bad arguments, 3 the database not reached or failing.\n"
    "See man talvik-sales-import.\n");

// Success returns 0 directly. kRefused covers an unreadable, malformed or empty sales file.
// kBadArguments covers the command line and the password file. kUnreached covers opening the
// database, the table check and storing.
constexpr int kRefused = 1, kBadArguments = 2, kUnreached = 3;

// Writes the text as UTF-8, followed by a newline.
void say(FILE* to, const QString& text) { std::fprintf(to, "%s\n", text.toUtf8().constData()); }


}  // namespace

int main(int argc, char** argv)
{
    // The translated usage is kept as bytes for all of main, because both AnswerProgramInfo and
    // fail use its constData.
    const QByteArray usage = Tr("talvik-sales-import", kUsage).toUtf8();
    // When AnswerProgramInfo reports that it has answered, the program exits with 0 before
    // building the Qt application or parsing any options.
    if (AnswerProgramInfo(argc, argv, "talvik-sales-import", usage.constData())) return 0;
    QCoreApplication app(argc, argv);
    SetProgramPaths(QCoreApplication::applicationFilePath());
    QCommandLineParser args;
    args.addOptions({
        {"database", "The station database: PATH or HOST:PATH.", "database"},
        {"user", "The database user (SYSDBA).", "name", "SYSDBA"},
        {"password-file", "Read the database password from FILE.", "file"},
        {"password-stdin", "Read the database password from standard input."},
    });
    // fail prefixes the program's name and adds the usage only for bad arguments. It returns the
    // code so that callers can write return fail(...).
    auto fail = [&usage](int code, const QString& text) {
        say(stderr, QStringLiteral("talvik-sales-import: ") + text);
        if (code == kBadArguments) std::fprintf(stderr, "%s", usage.constData());
        return code;
    };
    if (!args.parse(app.arguments())) return fail(kBadArguments, args.errorText());
    if (args.positionalArguments().size() != 1) return fail(kBadArguments, Tr("talvik-sales-import", "name one file to import"));
    if (!args.isSet(QStringLiteral("database"))) return fail(kBadArguments, Tr("talvik-sales-import", "name the station database with --database"));
    // The default password applies unless a source is named. --password-file wins over
    // --password-stdin when both are given, and only the first line, trimmed, is used.
    QString password = DefaultDatabasePassword();
    if (args.isSet(QStringLiteral("password-file"))) {
        QFile file(args.value(QStringLiteral("password-file")));
        if (!file.open(QIODevice::ReadOnly)) return fail(kBadArguments, Tr("talvik-sales-import", "cannot read the password file %1").arg(file.fileName()));
        password = QString::fromUtf8(file.readLine()).trimmed();
    } else if (args.isSet(QStringLiteral("password-stdin"))) {
        password = QTextStream(stdin).readLine().trimmed();
    }

    const QString fileName = args.positionalArguments().first();
    QFile file(fileName);
    // An unreadable sales file counts as refused (1), not as a bad argument.
    if (!file.open(QIODevice::ReadOnly)) return fail(kRefused, Tr("talvik-sales-import", "cannot read %1: %2").arg(fileName, file.errorString()));
    SalesFile sales;
    try {
        // An Error thrown here means the whole file could not be read. Problems on single lines
        // come back in sales.errors instead.
        sales = ReadSalesFile(file.readAll());
    } catch (const Error& e) {
        return fail(kRefused, QStringLiteral("%1: %2").arg(fileName, e.text()));
    }
    // Any bad line stops the import before the database is opened. The header gives the count, and
    // each line is then listed, indented by two spaces.
    if (!sales.errors.isEmpty()) {
        say(stderr, QStringLiteral("talvik-sales-import: ") +
                        Tr("talvik-sales-import", "%1: nothing imported, %2 bad lines:").arg(fileName).arg(sales.errors.size()));
        for (const QString& e : sales.errors) say(stderr, QStringLiteral("  ") + e);
        return kRefused;
    }
    if (sales.hours.empty()) return fail(kRefused, Tr("talvik-sales-import", "%1: no sales rows below the first row").arg(fileName));

    fb::Connection database;
    database.DatabaseName = args.value(QStringLiteral("database"));
    // The user comes from --user, which defaults to SYSDBA. The connection uses the WIN1251
    // character set and gives up connecting after 10 seconds.
    database.Params = {QStringLiteral("user_name=") + args.value(QStringLiteral("user")), QStringLiteral("password=") + password,
                       QStringLiteral("lc_ctype=WIN1251"), QStringLiteral("connect_timeout=10")};
    try {
        database.Open();
        // The table is checked before storing, so a database that has not been upgraded ends with
        // exit 3 and a hint, not a failed insert.
        if (!fb::TableExists(database, QStringLiteral("SALES")))
            return fail(kUnreached, Tr("talvik-sales-import", "%1 has no sales table: run talvik-dbinit --upgrade on it").arg(database.DatabaseName));
        // Every hour goes in through one StoreSales call. An Error from opening, the check or
        // storing is reported as "nothing imported" with exit 3.
        StoreSales(database, sales.hours);
    } catch (const Error& e) {
        return fail(kUnreached, Tr("talvik-sales-import", "nothing imported: %1").arg(e.text()));
    }
    qint64 receipts = 0;
    for (const SalesHour& h : sales.hours) receipts += h.receipts;
    say(stdout, Tr("talvik-sales-import", "imported %1 hours from %2 to %3, %4 receipts")
                    .arg(sales.hours.size())
                    .arg(sales.hours.front().date.toString(Qt::ISODate), sales.hours.back().date.toString(Qt::ISODate))
                    .arg(receipts));
    return 0;
}
