#include "database/Backup.h"

#include "database/StationDatabase.h"
#include "platform/Error.h"
#include "platform/Firebird.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtEndian>

#include <map>
#include <set>

#include <sys/stat.h>

namespace talvik {

namespace {

const QRegularExpression& backupName()
{
    static const QRegularExpression re(QStringLiteral("^talvik-(\\d{4}-\\d{2}-\\d{2})\\.fbk$"));
    return re;
}

struct ServiceTarget {
    QString service;
    QString database;
};

// The services manager that holds the database, and the database's name for it.
ServiceTarget serviceOf(const QString& database)
{
    if (IsLocalDatabaseName(database)) return {QStringLiteral("service_mgr"), database};
    if (database.contains(QLatin1String("://")))
        throw Error(ErrorKind::Database, QStringLiteral("%1: backups need the database as a local path or HOST:PATH").arg(database));
    const qsizetype colon = database.indexOf(u':');
    return {database.left(colon) + QStringLiteral(":service_mgr"), database.mid(colon + 1)};
}

QStringList serviceParams(const QStringList& params)
{
    QStringList out;
    for (const QString& p : params) {
        const QString name = p.section(u'=', 0, 0).trimmed().toLower();
        if (name == QLatin1String("user_name") || name == QLatin1String("password")) out << p;
    }
    return out;
}

void keepAsCloseAs(const QString& database, int fd)
{
    struct stat made {};
    if (::fstat(fd, &made) != 0) throw Error(ErrorKind::File, QStringLiteral("a new backup file cannot be read back"));
    mode_t mode = made.st_mode & 0640;
    struct stat db {};
    if (IsLocalDatabaseName(database) && ::stat(QFile::encodeName(database).constData(), &db) == 0)
        mode &= db.st_mode;
    if (::fchmod(fd, mode) != 0) throw Error(ErrorKind::File, QStringLiteral("a new backup file's rights cannot be set"));
}

}  // namespace

QString BackupFileName(const QDate& day) { return QStringLiteral("talvik-%1.fbk").arg(day.toString(Qt::ISODate)); }

QStringList BackupsToRemove(const QStringList& fileNames)
{
    std::map<QDate, QString, std::greater<>> byDay;  // newest first
    for (const QString& name : fileNames) {
        const QRegularExpressionMatch m = backupName().match(name);
        if (!m.hasMatch()) continue;
        const QDate day = QDate::fromString(m.captured(1), Qt::ISODate);
        if (day.isValid()) byDay.emplace(day, name);
    }
    QStringList remove;
    std::set<std::pair<int, int>> weeks;  // of the weekly copies kept
    int daily = 0;
    for (const auto& [day, name] : byDay) {
        if (daily < 7) {
            ++daily;
            continue;
        }
        int year = 0;
        const int week = day.weekNumber(&year);
        if (weeks.size() < 4 && weeks.insert({year, week}).second) continue;  // the newest of its week
        remove << name;
    }
    return remove;
}

QString BackupStationDatabase(const QString& database, const QStringList& params, const QString& dir, const QDate& day,
                              const std::atomic<bool>* cancel)
{
    const ServiceTarget target = serviceOf(database);
    const QString path = QDir(dir).filePath(BackupFileName(day));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(ErrorKind::File, QStringLiteral("%1: %2").arg(path, file.errorString()));
    // A copy of the counts is kept as close as the database itself: at most
    // its owner's and group's reading, within what the umask (the new file's
    // mode) and a local database's own mode allow.
    keepAsCloseAs(database, file.handle());
    fb::BackupDatabase(target.service, target.database, serviceParams(params), file, cancel);
    if (!file.commit()) throw Error(ErrorKind::File, QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QDir folder(dir);
    for (const QString& old : BackupsToRemove(folder.entryList(QDir::Files)))
        if (!QFile::remove(folder.filePath(old)))
            throw Error(ErrorKind::File, QStringLiteral("%1: cannot be removed").arg(folder.filePath(old)));
    return path;
}

namespace {

// What the file's first bytes say: a gbak backup starts with its
// description record (0) and the format's attribute (2), four bytes long.
void checkBackupHeader(const QString& file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::File, QStringLiteral("Файл %1 не удается прочитать: %2").arg(file, in.errorString()));
    const QByteArray head = in.read(7);
    if (head.isEmpty()) throw Error(ErrorKind::File, QStringLiteral("Файл %1 пуст: это не резервная копия.").arg(file));
    if (head.size() < 7 || head[0] != 0 || head[1] != 2 || head[2] != 4)
        throw Error(ErrorKind::File,
                    QStringLiteral("Файл %1 не является резервной копией базы данных Firebird.").arg(file));
    const int format = qFromLittleEndian<qint32>(head.constData() + 3);
    if (format > kNewestBackupFormat)
        throw Error(ErrorKind::File, QStringLiteral("Резервная копия %1 сделана более новой версией Firebird (формат %2; "
                                                    "эта версия восстанавливает копии до формата %3).")
                                         .arg(file)
                                         .arg(format)
                                         .arg(kNewestBackupFormat));
}

// gbak failed: what it left of the new database goes. A database of the
// same name was not there before (checked first), so what stands is ours.
void removePartial(const QString& database, const QStringList& params, int seconds)
{
    if (IsLocalDatabaseName(database)) {
        QFile::remove(database);
        return;
    }
    fb::Connection c;
    c.DatabaseName = database;
    c.Params = serviceParams(params) << QStringLiteral("connect_timeout=%1").arg(seconds);
    try {
        c.Open();
        c.DropDatabase();
    } catch (const Error&) {
        // gbak had not made it, or the server does not answer: nothing to drop here
    }
}

}  // namespace

void RestoreStationDatabase(const QString& file, const QString& database, const QStringList& params, int silentSeconds)
{
    const bool local = IsLocalDatabaseName(database);
    if (local && QFile::exists(database))
        throw Error(ErrorKind::File, QStringLiteral("%1 exists already; it is left as it is.").arg(database));
    if (!QFileInfo(file).isReadable()) throw Error(ErrorKind::File, QStringLiteral("%1 cannot be read").arg(file));
    checkBackupHeader(file);
    if (!local) {
        fb::Connection existing;
        existing.DatabaseName = database;
        existing.Params = serviceParams(params) << QStringLiteral("connect_timeout=%1").arg(silentSeconds);
        try {
            existing.Open();
        } catch (const Error&) {
            // not there (or not reachable, which gbak will say)
        }
        if (existing.Connected())
            throw Error(ErrorKind::Database, QStringLiteral("%1 exists already; it is left as it is.").arg(database));
    }
    // gbak reads the file here and sends it to a server through its
    // connection; the password goes in its environment, never on its
    // command line where every user can read it.
    QString user = QStringLiteral("SYSDBA");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& p : params) {
        const QString name = p.section(u'=', 0, 0).trimmed().toLower();
        if (name == QLatin1String("user_name")) user = p.section(u'=', 1);
        if (name == QLatin1String("password")) env.insert(QStringLiteral("ISC_PASSWORD"), p.section(u'=', 1));
    }
    QProcess gbak;
    gbak.setProcessEnvironment(env);
    gbak.setProcessChannelMode(QProcess::MergedChannels);
    // A backup cut short makes gbak ask for its next volume; with nothing to
    // read it gives up at once instead of waiting for an answer.
    gbak.setStandardInputFile(QProcess::nullDevice());
    // Verbose, so that a long restore keeps telling it is alive.
    gbak.start(QStringLiteral("gbak"), {QStringLiteral("-c"), QStringLiteral("-v"), QStringLiteral("-user"), user, file, database});
    QByteArray said;
    QElapsedTimer quiet;
    quiet.start();
    bool silent = false;
    while (gbak.state() != QProcess::NotRunning && !gbak.waitForFinished(200)) {
        if (gbak.bytesAvailable() > 0) {
            said += gbak.readAll();
            quiet.restart();
        } else if (quiet.hasExpired(qint64(silentSeconds) * 1000)) {
            silent = true;
            gbak.kill();
            gbak.waitForFinished(-1);  // a killed process ends
        }
    }
    said += gbak.readAll();
    if (!silent && gbak.exitStatus() == QProcess::NormalExit && gbak.exitCode() == 0) return;
    removePartial(database, params, silentSeconds);
    // gbak's last lines hold its reason; its progress before them does not.
    QStringList lines = QString::fromLocal8Bit(said).split(u'\n', Qt::SkipEmptyParts);
    lines.removeIf([](const QString& line) { return !line.contains(QLatin1String("ERROR")) && !line.contains(QLatin1String("Press return")); });
    const QString reason = lines.isEmpty() ? gbak.errorString() : lines.join(u'\n').trimmed();
    if (silent)
        throw Error(ErrorKind::Database, QStringLiteral("Восстановление %1 из %2 прервано: gbak ничего не сообщал %3 с; "
                                                        "недоделанная база данных удалена.")
                                             .arg(database, file)
                                             .arg(silentSeconds));
    if (reason.contains(QLatin1String("Press return")) || reason.contains(QLatin1String("Backup incomplete"))
        || reason.contains(QLatin1String("unexpected end of file")))
        throw Error(ErrorKind::File, QStringLiteral("Резервная копия %1 неполна (файл обрезан); база данных не "
                                                    "восстановлена, недоделанная удалена.")
                                         .arg(file));
    throw Error(ErrorKind::Database, QStringLiteral("gbak не смог восстановить %1 из %2; недоделанная база данных "
                                                    "удалена: %3")
                                         .arg(database, file, reason));
}

}  // namespace talvik
