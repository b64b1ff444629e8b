#include "database/Backup.h"

#include "database/StationDatabase.h"
#include "platform/Error.h"
#include "platform/Firebird.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

#include <map>
#include <set>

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

QString BackupStationDatabase(const QString& database, const QStringList& params, const QString& dir, const QDate& day)
{
    const ServiceTarget target = serviceOf(database);
    const QString path = QDir(dir).filePath(BackupFileName(day));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(ErrorKind::File, QStringLiteral("%1: %2").arg(path, file.errorString()));
    // A copy of the counts is kept as close as the database itself.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    fb::BackupDatabase(target.service, target.database, serviceParams(params), file);
    if (!file.commit()) throw Error(ErrorKind::File, QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QDir folder(dir);
    for (const QString& old : BackupsToRemove(folder.entryList(QDir::Files)))
        if (!QFile::remove(folder.filePath(old)))
            throw Error(ErrorKind::File, QStringLiteral("%1: cannot be removed").arg(folder.filePath(old)));
    return path;
}

void RestoreStationDatabase(const QString& file, const QString& database, const QStringList& params)
{
    if (IsLocalDatabaseName(database) && QFile::exists(database))
        throw Error(ErrorKind::File, QStringLiteral("%1 exists already; it is left as it is.").arg(database));
    if (!QFileInfo(file).isReadable()) throw Error(ErrorKind::File, QStringLiteral("%1 cannot be read").arg(file));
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
    gbak.start(QStringLiteral("gbak"), {QStringLiteral("-c"), QStringLiteral("-user"), user, file, database});
    if (!gbak.waitForFinished(-1) || gbak.exitStatus() != QProcess::NormalExit || gbak.exitCode() != 0) {
        const QString said = QString::fromLocal8Bit(gbak.readAll()).trimmed();
        throw Error(ErrorKind::Database, QStringLiteral("gbak could not restore %1 into %2: %3")
                                             .arg(file, database, said.isEmpty() ? gbak.errorString() : said));
    }
}

}  // namespace talvik
