#include "settings/FormPlacement.h"

#include "settings/QuickReg.h"

#include <QWidget>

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
    if (ReadRegBool(base + QLatin1String("Maximized"), false)) window.setWindowState(Qt::WindowMaximized);
    return true;
}

}  // namespace talvik
