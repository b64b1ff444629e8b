#include "settings/FormPlacement.h"

#include "settings/QuickReg.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace talvik {

void SaveFormPlacement(const QWidget& window, const QString& key)
{
    // A maximised or minimised window keeps the normal geometry it returns to.
    const QRect r = window.normalGeometry().isValid() ? window.normalGeometry() : window.geometry();
    const QString base = key + u'\\';
    WriteRegInteger(base + QLatin1String("Left"), r.x(), true);
    WriteRegInteger(base + QLatin1String("Top"), r.y(), true);
    WriteRegInteger(base + QLatin1String("Width"), r.width(), true);
    WriteRegInteger(base + QLatin1String("Height"), r.height(), true);
    WriteRegBool(base + QLatin1String("Maximized"), window.isMaximized(), true);
}

bool RestoreFormPlacement(QWidget& window, const QString& key)
{
    const QString base = key + u'\\';
    const int width = ReadRegInteger(base + QLatin1String("Width"), -1);
    const int height = ReadRegInteger(base + QLatin1String("Height"), -1);
    if (width <= 0 || height <= 0) return false;
    window.setGeometry(ReadRegInteger(base + QLatin1String("Left"), 0), ReadRegInteger(base + QLatin1String("Top"), 0),
                       width, height);
    KeepOnScreen(window);
    if (ReadRegBool(base + QLatin1String("Maximized"), false)) window.setWindowState(Qt::WindowMaximized);
    return true;
}

void KeepOnScreen(QWidget& window)
{
    const QRect r = window.geometry();
    const QScreen* screen = QGuiApplication::screenAt(r.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The title bar and borders, once the window manager has framed the window.
    const QMargins frame(r.left() - window.frameGeometry().left(), r.top() - window.frameGeometry().top(),
                         window.frameGeometry().right() - r.right(), window.frameGeometry().bottom() - r.bottom());
    const int width = std::max(window.minimumWidth(), std::min(r.width(), area.width() - frame.left() - frame.right()));
    const int height =
        std::max(window.minimumHeight(), std::min(r.height(), area.height() - frame.top() - frame.bottom()));
    // Past the right or bottom edge: back onto the area; past the left or top edge (or too large): its corner.
    const int x = std::max(area.left() + frame.left(), std::min(r.x(), area.right() + 1 - frame.right() - width));
    const int y = std::max(area.top() + frame.top(), std::min(r.y(), area.bottom() + 1 - frame.bottom() - height));
    if (QRect(x, y, width, height) != r) window.setGeometry(x, y, width, height);
}

}  // namespace talvik
