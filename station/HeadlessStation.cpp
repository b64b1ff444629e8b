/*
 * Runs the counting station as a windowless process. It takes the per-user single-instance lock
 * and turns SIGTERM, SIGINT and SIGHUP into bytes on a socket pair that the event loop reads. The
 * controller's status, message, error and question signals all go to the log, and every question
 * is answered yes. SIGHUP reloads the settings. The first SIGTERM or SIGINT starts Shutdown, and
 * the process exits with 0, or with 2 when the last upload failed.
 */
#include "station/HeadlessStation.h"

#include "platform/Log.h"
#include "station/SingleInstance.h"
#include "station/StationController.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvik {

namespace {
// Written by the signal handler and read by the notifier; kept at file scope because a handler
// receives only the signal number.
int signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    // The signal number goes through as one byte. The handler does nothing but write(), so all
    // real work happens later in the event loop.
    const char byte = char(number);
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

int RunHeadlessStation(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    OpenLog(QStringLiteral("Talvik2"));
    // CheckSingleInstance returns true when another copy holds the lock; this copy then ends with
    // 1.
    if (CheckSingleInstance(QStringLiteral("Talvik"), true)) return 1;

    // Signals arrive through a pipe, so they are handled in the event loop.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return 1;
    // SA_RESTART makes system calls interrupted by one of these signals restart instead of failing
    // with EINTR.
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);

    StationController station;
    // The controller is built without a program path, so the data module is set up here before
    // Start reads any setting.
    station.DM().DataModuleCreate(QCoreApplication::applicationFilePath());
    QString lastStatus;
    QObject::connect(&station, &StationController::statusChanged, &app,
                     [&lastStatus](int panel, const QString& text, PanelColour) {
                         // Only panel 0 is logged, and only when its text is non-empty and differs
                         // from the last, so a status set again and again writes one line.
                         if (panel != 0 || text.isEmpty() || text == lastStatus) return;
                         lastStatus = text;
                         Log(LogLevel::Info, text.trimmed());
                     });
    QObject::connect(&station, &StationController::message, &app,
                     [](const QString& text, const QString& caption, MsgIcon) {
                         // CRLFs become spaces so a multi-line message box text stays one log
                         // line.
                         Log(LogLevel::Warning, caption + QStringLiteral(": ") + QString(text).replace(QLatin1String("\r\n"), QLatin1String(" ")));
                     });
    QObject::connect(&station, &StationController::errorOccurred, &app,
                     [](const QString& text) { Log(LogLevel::Error, text); });
    // Nobody to ask: a device that fails during the preparation is polled
    // like the others and comes in when it answers.
    QObject::connect(&station, &StationController::question, &app, [&station](const QString& text, const QString&) {
        // Logs only the first line of the question, the part naming the device.
        Log(LogLevel::Warning, QString(text).section(QLatin1String("\r\n"), 0, 0));
        station.AnswerQuestion(true);
    });

    bool stopping = false;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char number = 0;
        if (::read(signalPipe[0], &number, 1) != 1) return;
        // SIGHUP reloads without setting stopping; once Shutdown has begun, the controller's
        // closing state makes ReloadSettings return at once.
        if (number == SIGHUP) return station.ReloadSettings();
        // A second SIGTERM or SIGINT is ignored, so Shutdown runs only once.
        if (stopping) return;
        stopping = true;
        Log(LogLevel::Info, QStringLiteral("stopping"));
        station.Shutdown([](const QString& uploadError) {
            if (!uploadError.isEmpty()) Log(LogLevel::Error, QStringLiteral("the last upload failed: ") + uploadError);
            // Exit code 2 tells a supervisor that the counts were not written at shutdown.
            QCoreApplication::exit(uploadError.isEmpty() ? 0 : 2);
        });
    });

    Log(LogLevel::Info, QStringLiteral("counting station started without a window"));
    // false means polling is wanted: the station connects, caches the devices and starts polling.
    station.Start(false);
    const int code = QCoreApplication::exec();
    Log(LogLevel::Info, QStringLiteral("stopped"));
    return code;
}

}  // namespace talvik
