// Talvik2: the counting station. With --no-window it runs without a display.
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Firebird.h"
#include "platform/Log.h"
#include "platform/ProgramInfo.h"
#include "platform/StopSignals.h"
#include "reports/ReportsForm.h"
#include "settings/QuickReg.h"
#include "station/controller/HeadlessStation.h"
#include "station/controller/OccupancyCommand.h"
#include "station/core/SingleInstance.h"
#include "station/windows/InfoWindows.h"
#include "station/windows/TalvikForm.h"

#include <QTimer>

#include <cstring>

int main(int argc, char** argv)
{
    if (talvik::AnswerProgramInfo(argc, argv, "Talvik2", "Usage: Talvik2 [--no-window] | --set-occupancy N\n"
                                  "The counting station: polls the counter devices, shows the live table, writes\n"
                                  "10-minute records into its Firebird database every minute, builds reports.\n"
                                  "  --no-window  run without a display (a service): poll and upload from the start,\n"
                                  "               log to the error stream; SIGTERM stops cleanly, SIGHUP reloads.\n"
                                  "  --set-occupancy N  N people are in the building now: stored for the running\n"
                                  "               station, which is told with SIGHUP and counts on from N.\n")) return 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-window") == 0) return talvik::RunHeadlessStation(argc, argv);
        if (std::strcmp(argv[i], "--set-occupancy") == 0)
            return talvik::RunOccupancyCommand(argc, argv, i + 1 < argc ? argv[i + 1] : nullptr);
    }

    talvik::TalvikApplication app(argc, argv, QStringLiteral("Талвик. Статистика посещений."));
    talvik::InstallMessageBoxes();
    talvik::OpenLog(QStringLiteral("Talvik2"));
    if (talvik::CheckSingleInstance(QStringLiteral("Talvik"), true)) return 0;
    // A setting of the wrong type is shown once, and its default used: the station still starts.
    talvik::ShowWrongSettingTypes();
    // A logout or shutdown ends the station as its Exit does, without the question.
    talvik::StopSignals stopSignals;
    talvik::fb::KeepConnectionsOnSignals();

    auto splash = std::make_unique<talvik::TSplashForm>();
    splash->show();
    talvik::Log(talvik::LogLevel::Info, QStringLiteral("counting station starting"));
    std::unique_ptr<talvik::StationController> station;
    std::unique_ptr<talvik::TTalvikForm> form;
    std::unique_ptr<talvik::TReportsForm> reports;
    // A stop during the splash: nothing has started that needs an end.
    QTimer splashTime;
    splashTime.setSingleShot(true);
    QObject::connect(&stopSignals, &talvik::StopSignals::terminate, &splashTime, [&] {
        if (form) return;  // the window's close has it from here
        splashTime.stop();
        talvik::Log(talvik::LogLevel::Info, QStringLiteral("stopped during the splash"));
        QCoreApplication::exit(0);
    });
    // The splash stands for 2000 ms with the event loop running, so it is painted.
    QObject::connect(&splashTime, &QTimer::timeout, [&] {
        station = std::make_unique<talvik::StationController>(QCoreApplication::applicationFilePath());
        form = std::make_unique<talvik::TTalvikForm>(*station);
        reports = std::make_unique<talvik::TReportsForm>(station->ReportDatabase(), station->ReportTrans(), form.get());
        form->Reports = reports.get();
        QObject::connect(&stopSignals, &talvik::StopSignals::terminate, form.get(), &talvik::TTalvikForm::FormClose);
        QObject::connect(&stopSignals, &talvik::StopSignals::hangup, station.get(),
                         &talvik::StationController::ReloadSettings);
        form->show();
        // The first idle moment: connect, load the devices and, when so set, start polling.
        QTimer::singleShot(0, form.get(), [&] {
            splash.reset();
            form->AppIdle();
        });
    });
    splashTime.start(2000);
    QApplication::setQuitOnLastWindowClosed(true);
    const int code = app.exec();
    reports.reset();
    form.reset();
    station.reset();
    return code;
}
