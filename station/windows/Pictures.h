#pragma once
// The station's pictures, drawn in code: tool bar buttons, status balls,
// the splash picture and the about box's emblem.
#include <QIcon>
#include <QPixmap>

namespace talvik::pictures {

QIcon PollingButton();        // a lightning bolt over a plug
QIcon ClearRecordsButton();   // a table crossed out in red
QIcon SettingsButton();       // tools
QIcon ReportsButton();        // a chart
QIcon HelpButton();           // a light bulb
QPixmap StatusBall(bool linked);
QPixmap Splash();             // 480 x 336
QPixmap Emblem(int size);
// The programs' desktop icons at any size: the station's emblem, the
// reports' chart, the configurator's tools.
QPixmap ProgramIcon(const QString& program, int size);

}  // namespace talvik::pictures
