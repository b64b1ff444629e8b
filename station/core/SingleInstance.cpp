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
}  // namespace

bool CheckSingleInstance(const QString& name, bool showMessage)
{
    const QString path = QStringLiteral("%1/%2-%3.lock").arg(lockFolder(), name).arg(::getuid());
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::getuid())) {
        // Not the user's own lock: it decides nothing about this user's copies.
        Log(LogLevel::Warning, QStringLiteral("%1 belongs to another user; starting without the one-copy check").arg(path));
        ::close(fd);
        return false;
    }
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;  // kept open (and locked) for the whole run
    if (fd >= 0) ::close(fd);
    if (showMessage)
        ShowMessage(QStringLiteral("Недопустим запуск второй копии приложения!"), QStringLiteral("Сообщение"),
                    MsgIcon::Warning);
    return true;
}

}  // namespace talvik
