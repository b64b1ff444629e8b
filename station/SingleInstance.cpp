/*
 * Tells whether another copy of the program already runs for this user. It takes a non-blocking
 * exclusive flock on a lock file named after the program and the user id. It returns true, and
 * shows a warning if asked, when the lock cannot be had.
 */
#include "station/SingleInstance.h"

#include "platform/Messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace talvik {

bool CheckSingleInstance(const QString& name, bool showMessage)
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Falls back to the temporary directory when the runtime directory is unset or cannot be
    // written, so a lock file can still be made.
    if (dir.isEmpty() || !QFileInfo(dir).isWritable()) dir = QDir::tempPath();
    const QString path = QStringLiteral("%1/%2-%3.lock").arg(dir, name).arg(::getuid());
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A failed open also lands below and returns true, so a lock file that cannot be created
    // counts as a running copy.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;  // kept open (and locked) for the whole run
    if (fd >= 0) ::close(fd);
    if (showMessage)
        ShowMessage(QStringLiteral("Недопустим запуск второй копии приложения!"), QStringLiteral("Сообщение"),
                    MsgIcon::Warning);
    return true;
}

}  // namespace talvik
