#pragma once
// Copies of a station database kept in a folder: one backup file a day,
// made online through the engine's services manager, with the last 7 days
// and the last backup of each of the 4 weeks before them kept.
#include <QDate>
#include <QStringList>

#include <atomic>

namespace talvik {

// The name a day's backup has in its folder.
QString BackupFileName(const QDate& day);
// Of the backup files named in a folder (other names are never touched),
// the ones the rotation removes: all but the 7 newest days and the newest
// of each of the 4 weeks before them.
QStringList BackupsToRemove(const QStringList& fileNames);

// Backs the database (a local file or host:path) up into dir as day's file,
// replacing one of the same day only once the new one is whole, then
// rotates. params: the connection's, of which the user and password are
// used. Returns the file made. Throws Error. Once *cancel is set (from any
// thread) the backup ends within about a second, throwing, with no file
// made and nothing rotated.
QString BackupStationDatabase(const QString& database, const QStringList& params, const QString& dir, const QDate& day,
                              const std::atomic<bool>* cancel = nullptr);

// The backup format this system's gbak restores (Firebird 3); a newer
// one is refused before gbak runs.
constexpr int kNewestBackupFormat = 10;

// Makes a new database at database (a local file or host:path) from a
// backup file with Firebird's gbak; an existing database is refused and left
// as it is. A file that is empty, not a backup, of a newer format or cut
// short is refused with the operator's words, and so is gbak falling silent
// for silentSeconds; then nothing of the new database is left. gbak never
// waits for an answer (it has no input). Throws Error.
void RestoreStationDatabase(const QString& file, const QString& database, const QStringList& params,
                            int silentSeconds = 600);

}  // namespace talvik
