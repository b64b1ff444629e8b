#pragma once
// Saves and restores a window's placement (normal geometry and state) under
// a registry key, for example "HKEY_LOCAL_MACHINE\SOFTWARE\Ostrel\Talvik2\MainForm".
#include <QString>

class QWidget;

namespace talvik {

inline const QString kFormStorageKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2");

void SaveFormPlacement(const QWidget& window, const QString& key);
// False (window untouched) when nothing was saved under key.
bool RestoreFormPlacement(QWidget& window, const QString& key);

}  // namespace talvik
