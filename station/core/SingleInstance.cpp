#include "station/core/SingleInstance.h"

#include "platform/Log.h"
#include "platform/Messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvik {

namespace {
// A folder only this user can write: the session's runtime folder, or else
// one in the user's own cache (never a shared temporary folder, where
// another user's file could stop the program).
QString lockFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!runtime.isEmpty() && ::stat(QFile::encodeName(runtime).constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == ::getuid() && (st.st_mode & 022) == 0)
        return runtime;
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty()) cache = QDir::homePath() + QStringLiteral("/.cache");
    const QString folder = cache + QStringLiteral("/talvik");
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

QString lockPath(const QString& name) { return QStringLiteral("%1/%2-%3.lock").arg(lockFolder(), name).arg(::getuid()); }
}  // namespace

bool CheckSingleInstance(const QString& name, bool showMessage)
{
    const QString path = lockPath(name);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::getuid())) {
        // Not the user's own lock: it decides nothing about this user's copies.
        Log(LogLevel::Warning, QStringLiteral("%1 belongs to another user; starting without the one-copy check").arg(path));
        ::close(fd);
        return false;
    }
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {  // kept open (and locked) for the whole run
        // The holder's id, for the commands that signal the running copy.
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size())
            Log(LogLevel::Warning, QStringLiteral("%1: the process id cannot be written").arg(path));
        return false;
    }
    if (fd >= 0) ::close(fd);
    if (showMessage)
        ShowMessage(QStringLiteral("Недопустим запуск второй копии приложения!"), QStringLiteral("Сообщение"),
                    MsgIcon::Warning);
    return true;
}

qint64 RunningCopy(const QString& name)
{
    const int fd = ::open(QFile::encodeName(lockPath(name)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    qint64 pid = 0;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {  // held: a copy runs, its id in the file
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (n > 0) pid = QByteArray(text, n).trimmed().toLongLong();
    }
    ::close(fd);
    return pid > 0 ? pid : 0;
}

}  // namespace talvik
