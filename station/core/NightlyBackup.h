#pragma once
// The station's own nightly backup of its database. The engine embedded in
// the station holds a local database file for itself, so no other program
// can back it up while the station runs: a thread of the station's makes
// the day's backup once the set time has passed (at start-up too, when the
// day's backup is missing), through the engine's services manager, so that
// polling, uploads and the window never wait for it.
#include <QDateTime>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace talvik {

struct BackupSettings {
    QString dir;  // empty: no backups
    QTime at{3, 30};
    QString database;
    QStringList params;
    bool operator==(const BackupSettings&) const = default;
};

// \Common\BackupDir (empty: off) and \Common\BackupTime ("HH:MM", 03:30 when
// not set). A time that cannot be read is named in problem and backups stay off.
BackupSettings ReadBackupSettings(QString* problem);

class NightlyBackup {
public:
    NightlyBackup();
    ~NightlyBackup();  // cancels a backup under way (it ends within about a second), leaving no file of it
    NightlyBackup(const NightlyBackup&) = delete;
    NightlyBackup& operator=(const NightlyBackup&) = delete;

    // From any thread; a backup under way ends first.
    void Apply(const BackupSettings& settings);

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    BackupSettings settings_;
    bool leaving_ = false;
    std::atomic<bool> cancel_{false};  // the backup under way is to end now
    QDate done_;        // the day whose backup is made
    QDateTime retryAt_; // after a failure, not before this
    std::thread thread_;
};

}  // namespace talvik
