// Talvik2cfg: writes one counter device's settings over the serial line.
#include "configurator/MainForm.h"
#include "platform/Dialogs.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    talvik::InstallMessageBoxes();
    talvik::TMainForm form;
    form.show();
    return app.exec();
}
