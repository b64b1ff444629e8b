#pragma once
// Settings by full registry path ("HKEY_LOCAL_MACHINE\SOFTWARE\Ostrel\Talvik2\Common\AutoRead").
// Every read carries the caller's default and never creates anything; every
// write returns whether it was stored. Nothing is cached: each call opens,
// reads or writes, and closes.
#include "platform/DateTime.h"
#include "platform/Registry.h"

#include <QString>

#include <functional>

namespace talvik {

// Program-wide paths, set once at start before any window or thread exists.
void SetProgramPaths(const QString& programFile);
const QString& RegRoot();  // "HKEY_LOCAL_MACHINE\SOFTWARE\Ostrel\" + program name
const QString& ExeDir();   // the program's folder, ending in '/'
// Installed (in a bin folder with share/talvik beside it) or run from the build tree.
bool Installed();
// Where defaults.ini and the help lie: <prefix>/share/talvik/ when installed, else ExeDir.
const QString& ShareDir();
// The station's database when the settings name none: under $XDG_DATA_HOME
// (Ostrel/<program>/Talvik.gdb) when installed, DataBase/Talvik.gdb beside
// the program in the build tree.
QString DefaultDatabasePath();

// The full path of a program setting: RegRoot + "\Common\" + name.
QString CommonPath(const char* name);

void SplitRegPath(const QString& path, QString& keyPath, QString& valueName);
bool OpenRegPath(RegKeyHandle& reg, const QString& keyPath, bool create);

// A value of another registry type than asked for throws Error(InvalidDataType),
// unless the program has asked for such values to be reported instead: then
// the report gets a Russian text naming the key and the stored value, once
// per value (and the log gets it too), and the read gives its default.
// Safe from any thread; report runs on the thread that read.
void ReportWrongSettingTypes(std::function<void(const QString& text)> report);
// The windowed programs' report: a box ("Настройки") shown from the event loop, whatever thread read.
void ShowWrongSettingTypes();
bool ReadRegBool(const QString& path, bool def);
int ReadRegInteger(const QString& path, int def);
QString ReadRegString(const QString& path, const QString& def);
TDateTime ReadRegDate(const QString& path, TDateTime def);
TDateTime ReadRegTime(const QString& path, TDateTime def);

bool WriteRegBool(const QString& path, bool value, bool create);
bool WriteRegInteger(const QString& path, int value, bool create);
bool WriteRegString(const QString& path, const QString& value, bool create);
bool WriteRegDate(const QString& path, TDateTime value, bool create);
bool WriteRegTime(const QString& path, TDateTime value, bool create);

}  // namespace talvik
