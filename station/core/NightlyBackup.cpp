#include "station/core/NightlyBackup.h"

#include "database/Backup.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "settings/QuickReg.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>

namespace talvik {

namespace {
// How long a failed backup waits before the next try, and how often the
// clock is looked at (it may be set while the thread waits).
constexpr int kRetryMinutes = 15;
constexpr auto kLook = std::chrono::seconds(60);
}  // namespace

BackupSettings ReadBackupSettings(QString* problem)
{
    BackupSettings s;
    s.dir = ReadRegString(CommonPath("BackupDir"), QString()).trimmed();
    const QString at = ReadRegString(CommonPath("BackupTime"), QStringLiteral("03:30")).trimmed();
    s.at = QTime::fromString(at, QStringLiteral("HH:mm"));
    if (!s.at.isValid()) {
        if (problem) *problem = QStringLiteral("\\Common\\BackupTime \"%1\" is not a time HH:MM").arg(at);
        s.dir.clear();
    }
    if (!s.dir.isEmpty() && !QDir::isAbsolutePath(s.dir)) {
        if (problem) *problem = QStringLiteral("\\Common\\BackupDir \"%1\" is not an absolute path").arg(s.dir);
        s.dir.clear();
    }
    return s;
}

NightlyBackup::NightlyBackup() : thread_(&NightlyBackup::run, this) {}

NightlyBackup::~NightlyBackup()
{
    {
        std::lock_guard lock(mutex_);
        leaving_ = true;
    }
    // The station's stop must not wait for a whole backup of a large database.
    cancel_ = true;
    wake_.notify_all();
    thread_.join();
}

void NightlyBackup::Apply(const BackupSettings& settings)
{
    {
        std::lock_guard lock(mutex_);
        if (settings == settings_) return;
        settings_ = settings;
        done_ = {};
        retryAt_ = {};
    }
    wake_.notify_all();
}

void NightlyBackup::run()
{
    std::unique_lock lock(mutex_);
    while (!leaving_) {
        const QDateTime now = QDateTime::currentDateTime();
        const QDate today = now.date();
        const bool due = !settings_.dir.isEmpty() && !settings_.database.isEmpty() && done_ != today &&
                         now.time() >= settings_.at && (!retryAt_.isValid() || now >= retryAt_);
        if (!due) {
            wake_.wait_for(lock, kLook);
            continue;
        }
        const BackupSettings s = settings_;
        if (QFileInfo::exists(QDir(s.dir).filePath(BackupFileName(today)))) {
            done_ = today;
            continue;
        }
        lock.unlock();
        bool made = false;
        // Whatever the backup throws stops here: the thread goes on to the next day.
        const std::optional<QString> failure = FailureOf([&] {
            const QString file = BackupStationDatabase(s.database, s.params, s.dir, today, &cancel_);
            Log(LogLevel::Info, QStringLiteral("backup: %1 written (%2 bytes)").arg(file).arg(QFileInfo(file).size()));
            made = true;
        });
        if (failure && cancel_) Log(LogLevel::Info, QStringLiteral("backup into %1 cancelled: the station stops").arg(s.dir));
        else if (failure)
            Log(LogLevel::Error, QStringLiteral("backup into %1 failed, tried again in %2 minutes: %3")
                                     .arg(s.dir)
                                     .arg(kRetryMinutes)
                                     .arg(*failure));
        lock.lock();
        if (!(s == settings_)) continue;  // settings changed meanwhile: judge anew
        if (made) done_ = today;
        else retryAt_ = now.addSecs(kRetryMinutes * 60);
    }
}

}  // namespace talvik
