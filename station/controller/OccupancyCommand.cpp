/*
 * Validates the figure given on the command line, stores it together with the current moment, and
 * then tells a running station to reread its settings by sending it SIGHUP. A bad figure is
 * reported on stderr before the log is used for anything. Every later outcome goes to the log. The
 * station is looked up only after the figure has been stored, so a figure is kept even when no
 * station runs or the signal cannot be sent.
 */
#include "station/controller/OccupancyCommand.h"

#include "platform/Log.h"
#include "settings/QuickReg.h"
#include "station/core/Occupancy.h"
#include "station/core/SingleInstance.h"

#include <QCoreApplication>
#include <QDateTime>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talvik {

int RunOccupancyCommand(int argc, char** argv, const char* figure)
{
    QCoreApplication app(argc, argv);
    OpenLog(QStringLiteral("Talvik2"));
    bool ok = false;
    // A missing argument becomes empty text, which toInt refuses, so it is reported like any other
    // wrong figure.
    const QString text = QString::fromLocal8Bit(figure ? figure : "").trimmed();
    const int value = text.toInt(&ok);
    // Upper bound of the figure: "1000001" and "-1" are both refused with exit code 2.
    constexpr int kMost = 1000000;
    if (!ok || value < 0 || value > kMost) {
        std::fprintf(stderr, "Talvik2: --set-occupancy needs the number of people in the building, 0 to %d, not \"%s\"\n",
                     kMost, qPrintable(text));
        return 2;
    }
    SetProgramPaths(QCoreApplication::applicationFilePath());
    // The same moment is stored and logged, so the log names the exact instant the figure belongs
    // to.
    const QDateTime now = QDateTime::currentDateTime();
    if (!WriteOutsideOccupancyCorrection(now, value)) {
        Log(LogLevel::Error, QStringLiteral("occupancy: %1 inside cannot be stored in \\Common\\OccupancyCorrection").arg(value));
        return 1;
    }
    const QString moment = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // A result of 0 means that no copy of the station runs. Any other value is used as its process
    // id.
    const qint64 station = RunningCopy(QStringLiteral("Talvik"));
    if (station == 0) {
        Log(LogLevel::Info, QStringLiteral("occupancy: %1 inside at %2 stored; no station runs, it takes the figure when it "
                                           "starts")
                                .arg(value)
                                .arg(moment));
        return 0;
    }
    // kill fails when the process is not this user's or has just ended, and errno then gives the
    // reason logged below.
    if (::kill(pid_t(station), SIGHUP) != 0) {
        Log(LogLevel::Error, QStringLiteral("occupancy: %1 inside at %2 stored, but the station (process %3) cannot be told: "
                                            "%4; reload it (systemctl reload talvik-station)")
                                 .arg(value)
                                 .arg(moment)
                                 .arg(station)
                                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return 1;
    }
    Log(LogLevel::Info, QStringLiteral("occupancy: %1 inside at %2 stored; the station (process %3) reads it again")
                            .arg(value)
                            .arg(moment)
                            .arg(station));
    return 0;
}

}  // namespace talvik
