#pragma once
#include <QString>

namespace talvik {

// True when another copy of the program runs for this user (and, with
// ShowMessage, says so). The lock lives as long as the process, so a copy
// that crashed never blocks the next start.
bool CheckSingleInstance(const QString& name, bool ShowMessage);

// The process id of this user's running copy (its lock holds it), or 0 when none runs.
qint64 RunningCopy(const QString& name);

}  // namespace talvik
