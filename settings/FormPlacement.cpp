#include "settings/FormPlacement.h"

#include "settings/QuickReg.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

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

namespace {

// The screen's available area in whole logical pixels that lie on it: at a
// fractional scale (1.5) Qt rounds the logical size of a 1024-pixel screen up
// to 683, whose last pixel ends half a device pixel past the edge.
QRect wholeArea(const QScreen& screen)
{
    const QRect area = screen.availableGeometry();
    const qreal ratio = screen.devicePixelRatio();
    if (ratio == std::floor(ratio)) return area;
    const auto whole = [ratio](int logical) {
        const qreal fewestDevicePixels = std::ceil((logical - 0.5) * ratio);
        return int(std::floor(fewestDevicePixels / ratio + 1e-9));
    };
    return {area.topLeft(), QSize(whole(area.width()), whole(area.height()))};
}

QMargins frameOf(const QWidget& window)
{
    const QRect r = window.geometry(), f = window.frameGeometry();
    return {r.left() - f.left(), r.top() - f.top(), f.right() - r.right(), f.bottom() - r.bottom()};
}

// Until the window manager has framed a window Qt knows no frame: a window
// placed at the edge of the screen then has its frame past it. This places
// the window again once the frame is there (_NET_FRAME_EXTENTS on X11),
// which is at the latest when the window is first painted.
class FrameWatch : public QObject {
public:
    explicit FrameWatch(QWidget& window) : QObject(&window), window_(window) { window.installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Paint:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowActivate:
            if (window_.isVisible() && !frameOf(window_).isNull()) {
                window_.removeEventFilter(this);
                QTimer::singleShot(0, &window_, [w = &window_] { KeepOnScreen(*w); });
                deleteLater();
            }
            break;
        default: break;
        }
        return false;
    }

private:
    QWidget& window_;
};

}  // namespace

void KeepOnScreen(QWidget& window)
{
    const QRect r = window.geometry();
    const QScreen* screen = QGuiApplication::screenAt(r.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = wholeArea(*screen);
    // The title bar and borders, once the window manager has framed the window.
    const QMargins frame = frameOf(window);
    // FrameWatch has no meta-object of its own, so findChild would take any child for one.
    const QObjectList& children = window.children();
    const bool watched =
        std::any_of(children.begin(), children.end(), [](QObject* c) { return dynamic_cast<FrameWatch*>(c); });
    if (frame.isNull() && window.isWindow() && !watched) new FrameWatch(window);
    if (window.isMaximized() || window.isFullScreen()) return;
    const int width = std::max(window.minimumWidth(), std::min(r.width(), area.width() - frame.left() - frame.right()));
    const int height =
        std::max(window.minimumHeight(), std::min(r.height(), area.height() - frame.top() - frame.bottom()));
    // Past the right or bottom edge: back onto the area; past the left or top edge (or too large): its corner.
    const int x = std::max(area.left() + frame.left(), std::min(r.x(), area.right() + 1 - frame.right() - width));
    const int y = std::max(area.top() + frame.top(), std::min(r.y(), area.bottom() + 1 - frame.bottom() - height));
    if (QRect(x, y, width, height) != r) window.setGeometry(x, y, width, height);
}

void FitOnScreen(QWidget& window)
{
    const QWidget* near = window.parentWidget() ? window.parentWidget()->window() : &window;
    const QScreen* screen = near->screen() ? near->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = wholeArea(*screen);
    // The frame the window manager will add, while it has not added it yet.
    QMargins frame = frameOf(window);
    if (frame.isNull()) {
        const int border = window.style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
        frame = QMargins(border, window.style()->pixelMetric(QStyle::PM_TitleBarHeight) + border, border, border);
    }
    const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
    const QSize size = window.size().boundedTo(room).expandedTo(window.minimumSize());
    if (size != window.size()) window.resize(size);
}

}  // namespace talvik
