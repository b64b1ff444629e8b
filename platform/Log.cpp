#include "platform/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <mutex>

namespace talvik {

namespace {
constexpr qint64 kRotateBytes = 1024 * 1024;
constexpr int kKeep = 3;

std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}
QString& filePath()
{
    static QString path;
    return path;
}

void rotate(const QString& path)
{
    QFile::remove(path + QStringLiteral(".%1").arg(kKeep));
    for (int i = kKeep - 1; i >= 1; --i)
        QFile::rename(path + QStringLiteral(".%1").arg(i), path + QStringLiteral(".%1").arg(i + 1));
    QFile::rename(path, path + QStringLiteral(".1"));
}
}  // namespace

void OpenLog(const QString& programName)
{
    if (programName.isEmpty()) {
        std::lock_guard lock(logMutex());
        filePath().clear();
        return;
    }
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
    const QString dir = state + QStringLiteral("/talvik");
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    std::lock_guard lock(logMutex());
    filePath() = dir + u'/' + programName + QStringLiteral(".log");
}

QString LogFilePath()
{
    std::lock_guard lock(logMutex());
    return filePath();
}

void Log(LogLevel level, const QString& text)
{
    const QByteArray line = text.toUtf8();
    std::lock_guard lock(logMutex());
    std::fprintf(stderr, "<%d>%s\n", int(level), line.constData());
    std::fflush(stderr);
    const QString& path = filePath();
    if (path.isEmpty()) return;
    QFile file(path);
    if (file.size() >= kRotateBytes) rotate(path);
    if (!file.open(QIODevice::Append | QIODevice::Text)) return;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const char* kNames[] = {"", "", "", "error", "warning", "", "info"};
    file.write(QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' ' + kNames[int(level)] + ": "
               + line + '\n');
}

}  // namespace talvik
