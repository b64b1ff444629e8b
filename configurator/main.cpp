// Talvik2cfg: writes one counter device's settings over the serial line.
#include "configurator/MainForm.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/ProgramInfo.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // When AnswerProgramInfo returns true, main ends with 0 before any application object or
    // window is made.
    if (talvik::AnswerProgramInfo(argc, argv, "Talvik2cfg", "Usage: Talvik2cfg\n"
                                  "Writes one counter device's settings over its serial line (clock, indicator,\n"
                                  "pass sound, direction); Ctrl+Shift+D offers the memory dump.\n"
                                  "Ports: COM1 to COM9, mapped to devices in ~/.config/Ostrel/ports.conf.\n")) return 0;
    // The application object is made before the form, as widgets need it.
    talvik::TalvikApplication app(argc, argv, QStringLiteral("Талвик 2. Конфигуратор"));
    talvik::InstallMessageBoxes();
    talvik::TMainForm form;
    form.show();
    // The event loop runs until the last window closes.
    return app.exec();
}
