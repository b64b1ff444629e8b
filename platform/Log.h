#pragma once
// The technician's log: what went wrong on a line or with the database, with
// the system's own reason, while the operator sees the station's Russian
// texts. Lines go to the error stream with the journal's priority prefix
// ("<3>" error, "<4>" warning, "<6>" information) and to a log file under
// the XDG state folder that is rotated at 1 MiB, three old files kept.
// An entry is one line (line breaks in a reason become spaces); a line
// longer than kMaxLogLine characters is cut, saying how much was
// left out. A warning or error that comes again within ten minutes of its
// last coming is counted, not written, but for its 10th, 100th, 1000th...
// time, which says how often it came since when; once it has stayed away
// for ten minutes it is written again as new.
#include <QString>

namespace talvik {

enum class LogLevel { Error = 3, Warning = 4, Info = 6 };
constexpr qsizetype kMaxLogLine = 2000;

// programName names the file (<state>/talvik/<programName>.log); without it,
// or after OpenLog with an empty name, nothing goes to a file. Safe from any thread.
void OpenLog(const QString& programName);
void Log(LogLevel level, const QString& text);
QString LogFilePath();

}  // namespace talvik
