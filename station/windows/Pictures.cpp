/*
 * Draws the program's icons and pictures with QPainter rather than loading image files. Toolbar
 * icons are drawn on a 24-unit grid by picture(), which scales the painter so the same coordinates
 * work at any pixel size. Emblem uses a 100-unit grid, while StatusBall and Splash draw at a fixed
 * pixel size. Each call paints a new pixmap and keeps no cache.
 */
#include "station/windows/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <functional>

namespace talvik::pictures {

namespace {

QPixmap canvas(int size)
{
    QPixmap p(size, size);
    // Filling with transparent makes every unpainted pixel show whatever lies underneath.
    p.fill(Qt::transparent);
    return p;
}

// A picture drawn on a 24-unit grid, at any size.
QPixmap picture(const std::function<void(QPainter&)>& draw, int size)
{
    QPixmap p = canvas(size);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // For size 48 the scale is 2, so a point at (5, 19) lands at (10, 38).
    g.scale(size / 24.0, size / 24.0);
    draw(g);
    return p;
}

// Icons are painted at 24 px only; larger displays scale that pixmap.
QIcon icon(const std::function<void(QPainter&)>& draw) { return QIcon(picture(draw, 24)); }

void drawSettings(QPainter& g)
{
    g.setPen(QPen(QColor(90, 90, 100), 3, Qt::SolidLine, Qt::RoundCap));
    g.drawLine(QPointF(5, 19), QPointF(15, 9));  // spanner handle
    g.setBrush(Qt::NoBrush);
    g.setPen(QPen(QColor(90, 90, 100), 2.5));
    // Angles are in 1/16 degree. The arc starts at 200° and runs 270° counter-clockwise, leaving a
    // 90° gap.
    g.drawArc(QRectF(13, 3, 8, 8), 200 * 16, 270 * 16);
    g.setPen(QPen(QColor(170, 60, 30), 3, Qt::SolidLine, Qt::RoundCap));
    g.drawLine(QPointF(5, 5), QPointF(19, 19));  // screwdriver
    g.setPen(QPen(QColor(180, 180, 190), 1.5));
    g.drawLine(QPointF(12, 12), QPointF(19, 19));
}

void drawReports(QPainter& g)
{
    g.setPen(QPen(Qt::black, 1));
    g.drawLine(QPointF(3, 2), QPointF(3, 21));
    g.drawLine(QPointF(3, 21), QPointF(22, 21));
    const QColor colours[] = {QColor(200, 40, 40), QColor(40, 140, 40), QColor(40, 70, 200)};
    const int heights[] = {8, 14, 11};
    for (int i = 0; i < 3; ++i) {
        g.setBrush(colours[i]);
        // Bars are 4 units wide and 5.5 apart, and each stands on the axis at y = 21. For example,
        // the second bar starts at x = 11.5, is 14 high and reaches up to y = 7.
        g.drawRect(QRectF(6 + 5.5 * i, 21 - heights[i], 4, heights[i]));
    }
}

// The grid drawn here is the background for ClearRecordsButton.
void table(QPainter& g)
{
    g.setPen(QPen(QColor(40, 40, 90), 1.2));
    g.setBrush(Qt::white);
    g.drawRect(QRectF(3.5, 4.5, 17, 15));
    for (double y : {8.5, 12.5, 16.5}) g.drawLine(QPointF(3.5, y), QPointF(20.5, y));
    g.drawLine(QPointF(9.5, 4.5), QPointF(9.5, 19.5));
}

}  // namespace

QIcon PollingButton()
{
    return icon([](QPainter& g) {
        g.setPen(QPen(Qt::darkGray, 1));
        g.setBrush(QColor(110, 110, 120));
        g.drawRoundedRect(QRectF(6, 13, 12, 8), 2, 2);  // the plug
        g.setBrush(QColor(200, 200, 200));
        g.drawRect(QRectF(8, 19, 2, 4));
        g.drawRect(QRectF(14, 19, 2, 4));
        QPainterPath bolt;
        bolt.moveTo(14, 1);
        bolt.lineTo(7, 11);
        bolt.lineTo(12, 11);
        bolt.lineTo(9, 18);
        bolt.lineTo(18, 8);
        bolt.lineTo(13, 8);
        bolt.closeSubpath();
        g.setPen(QPen(QColor(160, 100, 0), 1));
        g.setBrush(QColor(255, 210, 0));
        g.drawPath(bolt);
    });
}

QIcon ClearRecordsButton()
{
    return icon([](QPainter& g) {
        // The table is drawn first so that the red cross lies on top of it.
        table(g);
        g.setPen(QPen(QColor(220, 0, 0), 2.5, Qt::SolidLine, Qt::RoundCap));
        g.drawLine(QPointF(3, 3), QPointF(21, 21));
        g.drawLine(QPointF(21, 3), QPointF(3, 21));
    });
}

QIcon SettingsButton() { return icon(drawSettings); }

QIcon ReportsButton() { return icon(drawReports); }

QIcon HelpButton()
{
    return icon([](QPainter& g) {
        QRadialGradient glow(QPointF(10, 8), 8);
        glow.setColorAt(0, QColor(255, 255, 200));
        glow.setColorAt(1, QColor(250, 210, 40));
        g.setPen(QPen(QColor(150, 120, 0), 1));
        g.setBrush(glow);
        g.drawEllipse(QRectF(5, 1, 14, 14));
        g.setBrush(QColor(150, 150, 160));
        g.drawRect(QRectF(8.5, 15, 7, 6));
        g.drawLine(QPointF(8.5, 17), QPointF(15.5, 17));
        g.drawLine(QPointF(8.5, 19), QPointF(15.5, 19));
    });
}

QPixmap StatusBall(bool linked)
{
    QPixmap p = canvas(14);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // The gradient's centre sits up and to the left of the ball's centre, which gives a highlight
    // there.
    QRadialGradient shine(QPointF(5, 5), 8);
    shine.setColorAt(0, Qt::white);
    shine.setColorAt(1, linked ? QColor(0, 150, 0) : QColor(200, 0, 0));
    g.setPen(Qt::NoPen);
    g.setBrush(shine);
    g.drawEllipse(QRectF(1, 1, 12, 12));
    return p;
}

QPixmap Emblem(int size)
{
    QPixmap p = canvas(size);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // The emblem uses a 100-unit grid, so for size 96 each unit is 0.96 px.
    g.scale(size / 100.0, size / 100.0);
    // A doorway with a light beam across it and a count above.
    g.setPen(QPen(QColor(0, 90, 100), 4));
    g.setBrush(QColor(220, 240, 240));
    g.drawRect(QRectF(20, 20, 60, 75));
    g.setPen(QPen(QColor(220, 0, 0), 3, Qt::DashLine));
    g.drawLine(QPointF(20, 62), QPointF(80, 62));
    g.setPen(Qt::NoPen);
    g.setBrush(QColor(0, 128, 128));
    g.drawEllipse(QRectF(43, 35, 14, 14));
    g.drawRoundedRect(QRectF(41, 50, 18, 35), 6, 6);
    return p;
}

QPixmap ProgramIcon(const QString& program, int size)
{
    // The program name must match exactly; any other name gets the emblem.
    if (program == QLatin1String("TalvikReport")) return picture(drawReports, size);
    if (program == QLatin1String("Talvik2cfg")) return picture(drawSettings, size);
    return Emblem(size);
}

QPixmap Splash()
{
    // This pixmap is not cleared first, because the gradient fill below covers every pixel.
    QPixmap p(480, 336);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 336);
    sky.setColorAt(0, QColor(0, 110, 120));
    sky.setColorAt(1, QColor(0, 40, 60));
    g.fillRect(p.rect(), sky);
    g.drawPixmap(40, 88, Emblem(160));
    QFont title(QStringLiteral("Liberation Sans"), 40, QFont::Bold);
    g.setFont(title);
    // A translucent black copy 3 px right and down is drawn before the white title, so it shows as
    // a shadow.
    g.setPen(QColor(0, 0, 0, 120));
    g.drawText(QRect(223, 103, 240, 60), Qt::AlignLeft, QStringLiteral("Талвик"));
    g.setPen(Qt::white);
    g.drawText(QRect(220, 100, 240, 60), Qt::AlignLeft, QStringLiteral("Талвик"));
    g.setFont(QFont(QStringLiteral("Liberation Sans"), 16, QFont::Bold));
    g.drawText(QRect(220, 170, 250, 30), Qt::AlignLeft, QStringLiteral("Статистика посещений"));
    g.setFont(QFont(QStringLiteral("Liberation Sans"), 11));
    g.setPen(QColor(200, 230, 230));
    g.drawText(QRect(220, 205, 250, 24), Qt::AlignLeft, QStringLiteral("Версия 2.1"));
    return p;
}

}  // namespace talvik::pictures
