#pragma once
// Saves and restores a window's placement (normal geometry and state) under
// a registry key, for example "HKEY_LOCAL_MACHINE\SOFTWARE\Ostrel\Talvik2\MainForm".
#include <QString>

class QWidget;

namespace talvik {

inline const QString kFormStorageKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2");

void SaveFormPlacement(const QWidget& window, const QString& key);
// False (window untouched) when nothing was saved under key. A placement
// saved on a larger screen (or at a smaller scale) is brought onto this one.
bool RestoreFormPlacement(QWidget& window, const QString& key);

// Moves a window, and shrinks it if it must and may, so that it lies within
// the available area of the screen it is on (the primary screen when it is
// on none): no control is left out of sight.
// Once the window manager has framed the window, it is placed again with
// its frame counted.
void KeepOnScreen(QWidget& window);

// Makes a window that is yet to be shown no larger than the available area
// of its parent's screen, its frame counted (its smallest size permitting).
void FitOnScreen(QWidget& window);

}  // namespace talvik
