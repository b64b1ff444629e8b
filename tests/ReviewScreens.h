#pragma once
// Pictures for a person to review, saved when TALVIK_SCREENSHOTS names a
// folder: the window as drawn and, on a real X server, the whole screen too,
// which shows what runs off it (scripts/review-screens.sh).
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

inline void SaveForReview(QWidget& window, const QString& name)
{
    const QString folder = qEnvironmentVariable("TALVIK_SCREENSHOTS");
    if (folder.isEmpty()) return;
    window.grab().save(folder + "/" + name + ".png");
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    window.repaint();  // the screen has what the window last painted
    window.screen()->grabWindow(0).save(folder + "/" + name + "-screen.png");
}
