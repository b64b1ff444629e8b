/*
 * Writes each log entry to the error stream and, once OpenLog has named a file, appends it with a
 * timestamp and level name to that file. One process-wide mutex is held by every public call and
 * guards both the file path and the table of recent warnings and errors that lineFor uses to hold
 * back repeats. A file already holding 1 MiB or more is rotated before the next write.
 */
#include "platform/Log.h"

#include "platform/DateTime.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>

#include <cstdio>
#include <mutex>
#include <optional>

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

// A warning or error seen lately: how often, since when, and when last.
struct Seen {
    qint64 count = 0;
    QDateTime first, last;
};
constexpr qint64 kQuietSeconds = 600;
constexpr size_t kSeenBound = 1000;

QHash<QString, Seen>& seen()
{
    static QHash<QString, Seen> map;
    return map;
}

// True for 1, 10, 100 and so on: 1000 divides down to 1, while 20 stops at 2.
bool powerOfTen(qint64 n)
{
    while (n % 10 == 0 && n > 1) n /= 10;
    return n == 1;
}

// The line to write for text, or nothing when it is a repeat to be counted.
// Called with the log's mutex held.
std::optional<QString> lineFor(LogLevel level, QString text, const QDateTime& now)
{
    // One entry, one line: a server's reason of several lines stays together.
    text.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(u'\n', u' ');
    if (text.size() > kMaxLogLine)
        text = text.left(kMaxLogLine) + QStringLiteral("… (%1 more characters)").arg(text.size() - kMaxLogLine);
    if (level == LogLevel::Info) return text;
    auto& map = seen();
    const auto it = map.find(text);
    // A text not in the table, or last seen more than 600 seconds ago, starts a fresh count of one
    // and is written; when the table already holds 1000 texts, a new one empties it first, so its
    // size stays bounded.
    if (it == map.end() || it->last.secsTo(now) > kQuietSeconds) {
        if (it == map.end() && size_t(map.size()) >= kSeenBound) map.clear();
        map.insert(text, {1, now, now});
        return text;
    }
    // A repeat within the quiet period moves last forward, so a steady stream never goes quiet;
    // counts 2 to 9 are held back, and the 10th is written with its count and first time.
    Seen& s = *it;
    s.last = now;
    if (!powerOfTen(++s.count)) return std::nullopt;
    return text + QStringLiteral(" (%1 times since %2)").arg(s.count).arg(withTrueOffset(s.first).toString(Qt::ISODate));
}

void rotate(const QString& path)
{
    // Drops the oldest copy, then shifts .2 to .3 and .1 to .2 from the top down so no rename
    // lands on a name still in use, and finally moves the live file to .1.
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
    std::lock_guard lock(logMutex());
    const QDateTime now = QDateTime::currentDateTime();
    const std::optional<QString> kept = lineFor(level, text, now);
    if (!kept) return;
    const QByteArray line = kept->toUtf8();
    std::fprintf(stderr, "<%d>%s\n", int(level), line.constData());
    std::fflush(stderr);
    const QString& path = filePath();
    if (path.isEmpty()) return;
    QFile file(path);
    // After a rotation nothing is left at the path, so the append below creates a fresh file.
    if (file.size() >= kRotateBytes) rotate(path);
    if (!file.open(QIODevice::Append | QIODevice::Text)) return;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const char* kNames[] = {"", "", "", "error", "warning", "", "info"};
    // With the offset: the lines of a repeated hour stay in order.
    file.write(withTrueOffset(now).toString(Qt::ISODateWithMs).toUtf8() + ' ' + kNames[int(level)] + ": "
               + line + '\n');
}

}  // namespace talvik
