// Talvik2: the counting station.
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "reports/ReportsForm.h"
#include "station/InfoWindows.h"
#include "station/SingleInstance.h"
#include "station/TalvikForm.h"

#include <QTimer>

#include <thread>

int main(int argc, char** argv)
{
    talvik::TalvikApplication app(argc, argv);
    talvik::InstallMessageBoxes();
    // When the check returns true the program ends with status 0 before any window or data module
    // exists.
    if (talvik::CheckSingleInstance(QStringLiteral("Talvik"), true)) return 0;
    QApplication::setApplicationDisplayName(QStringLiteral("Талвик. Статистика посещений."));

    auto splash = std::make_unique<talvik::TSplashForm>();
    splash->show();
    splash->repaint();
    QApplication::processEvents();
    // The sleep blocks the event loop for two seconds, so the splash is visible only because it
    // was repainted and events were processed just before.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));

    // Each override forwards to window, which stays null until the main form is built below, so
    // these calls are usable only after that assignment.
    struct Host : talvik::TDMHost {  // the data module speaks to the main window once it exists
        talvik::TDMHost* window = nullptr;
        void UpdateStatusBar(int p, const QString& t, talvik::PanelColour c) override { window->UpdateStatusBar(p, t, c); }
        QString StatusPanelText(int p) const override { return window->StatusPanelText(p); }
        void SetTotal(const QString& t) override { window->SetTotal(t); }
        void SetCursor(talvik::StationCursor c) override { window->SetCursor(c); }
        void ProcessEvents() override { window->ProcessEvents(); }
    } host;
    talvik::TDM dm(host);
    dm.DataModuleCreate(QCoreApplication::applicationFilePath());
    talvik::TTalvikForm form(dm);
    host.window = &form;
    // The reports dialog uses the data module's Database and ReportTrans and belongs to the main
    // form.
    talvik::TReportsForm reports(dm.Database, dm.ReportTrans, &form);
    form.ShowReports = [&reports] { reports.exec(); };
    form.show();
    // The first idle moment: connect, load the devices and, when so set, start polling.
    QTimer::singleShot(0, &form, [&] {
        // The splash is destroyed in the first idle turn of the event loop, just before AppIdle
        // does the connecting and loading.
        splash.reset();
        form.AppIdle();
    });
    return app.exec();
}
