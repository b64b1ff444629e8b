/*
 * Runs the station controller under a console event loop and turns every signal that the window
 * would show into a log line. It exits with code 1 when another copy is running. Otherwise it
 * wires the controller's status, message, acknowledge, error and question signals to the log, and
 * answers each prompt itself so that nothing waits for an operator. A hangup reloads the settings.
 * The first terminate signal starts a single shutdown, and the outcome of that shutdown becomes
 * the exit code.
 */
#include "station/controller/HeadlessStation.h"

#include "platform/Firebird.h"
#include "platform/Log.h"
#include "platform/StopSignals.h"
#include "settings/QuickReg.h"
#include "station/core/SingleInstance.h"
#include "station/controller/StationController.h"

#include <QCoreApplication>

namespace talvik {

int RunHeadlessStation(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    OpenLog(QStringLiteral("Talvik2"));
    // A true result ends the run with code 1 before any controller is built.
    if (CheckSingleInstance(QStringLiteral("Talvik"), true)) return 1;

    // The callback does nothing, as there is no one to show wrongly typed settings to.
    ReportWrongSettingTypes([](const QString&) {});  // logged, and the default used
    StopSignals stopSignals;
    fb::KeepConnectionsOnSignals();  // the last upload still needs the database

    StationController station(QCoreApplication::applicationFilePath());
    QString lastStatus;
    QObject::connect(&station, &StationController::statusChanged, &app,
                     [&lastStatus](StatusPanel panel, const QString& text, PanelColour) {
                         // Only the activity panel is logged, and a text equal to the last one
                         // logged is skipped, so a status repeated at each refresh appears once.
                         if (panel != StatusPanel::Activity || text.isEmpty() || text == lastStatus) return;
                         lastStatus = text;
                         Log(LogLevel::Info, text.trimmed());
                     });
    QObject::connect(&station, &StationController::message, &app,
                     [](const QString& text, const QString& caption, MsgIcon) {
                         // CRLF line breaks become spaces, so each message stays on one log line.
                         Log(LogLevel::Warning, caption + QStringLiteral(": ") + QString(text).replace(QLatin1String("\r\n"), QLatin1String(" ")));
                     });
    QObject::connect(&station, &StationController::acknowledge, &app,
                     [&station](const QString& text, const QString& caption, MsgIcon) {
                         // The acknowledgement is given at once, so a run of notices, such as one
                         // per device that failed to clear, goes through unattended.
                         Log(LogLevel::Warning, caption + QStringLiteral(": ") + QString(text).replace(QLatin1String("\r\n"), QLatin1String(" ")));
                         station.Acknowledged();
                     });
    QObject::connect(&station, &StationController::errorOccurred, &app,
                     [](const QString& text) { Log(LogLevel::Error, text); });
    // Nobody to ask: a device that fails during the preparation is polled
    // like the others and comes in when it answers.
    QObject::connect(&station, &StationController::question, &app, [&station](const QString& text, const QString&) {
        // Only the first line of the question is logged, and the answer is always yes.
        Log(LogLevel::Warning, QString(text).section(QLatin1String("\r\n"), 0, 0));
        station.AnswerQuestion(true);
    });

    QObject::connect(&stopSignals, &StopSignals::hangup, &station, &StationController::ReloadSettings);
    // Keeps a second stop signal from starting a second shutdown while the first one runs.
    bool stopping = false;
    QObject::connect(&stopSignals, &StopSignals::terminate, &app, [&] {
        if (stopping) return;
        stopping = true;
        Log(LogLevel::Info, QStringLiteral("stopping"));
        // The event loop ends only when the shutdown reports back: code 0 after a clean last
        // upload, 2 when it failed.
        station.Shutdown([](const QString& uploadError) { QCoreApplication::exit(uploadError.isEmpty() ? 0 : 2); });
    });

    Log(LogLevel::Info, QStringLiteral("counting station started without a window"));
    // false asks for polling, not just for loading the devices.
    station.Start(false);
    // Returns once the shutdown callback above calls QCoreApplication::exit.
    const int code = QCoreApplication::exec();
    Log(LogLevel::Info, QStringLiteral("stopped"));
    return code;
}

}  // namespace talvik
