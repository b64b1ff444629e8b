#pragma once
// A site for the benchmarks that run the station: devices on one simulated
// line mapped as COM1 in the configuration folder, and a new station
// database that lists them.
#include "bench/YearOfRecords.h"
#include "platform/Messages.h"
#include "simulator/SimLine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <functional>

namespace talvik::bench {

// The settings and log folders of a benchmark in dir, and its boxes answered
// Yes and printed to the error stream.
inline void UseBenchFolders(const QString& dir)
{
    qputenv("XDG_CONFIG_HOME", (dir + "/config").toUtf8());
    qputenv("XDG_STATE_HOME", (dir + "/state").toUtf8());
    SetMessageHandler([](const QString& text, const QString&, MsgIcon, MsgButtons) {
        std::fprintf(stderr, "box: %s\n", text.toUtf8().constData());
        return MsgResult::Yes;
    });
}

inline void MakeSimulatedSite(devsim::SimLine& line, const QString& configDir, const QString& database, int count,
                              const std::function<devsim::Kind(int)>& kind,
                              const std::function<void(devsim::SimDevice&)>& prepare)
{
    QDir().mkpath(configDir + "/Ostrel");
    QFile ports(configDir + "/Ostrel/ports.conf");
    ports.open(QIODevice::WriteOnly);
    ports.write(("COM1=" + line.url() + "\n").toUtf8());
    ports.close();
    fb::Connection c;
    OpenNewStationDatabase(c, database, QStringLiteral("plumbfrog"));
    QString script;
    for (int net = 1; net <= count; ++net) {
        line.addDevice(net, kind(net), uint64_t(net));
        line.withDevice(net, prepare);
        script += QStringLiteral("EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, 'Вход %1', %1, 1, 1, NULL);\n")
                      .arg(net, 2, 10, QChar(u'0'));
    }
    ExecuteScript(c, script);
}

// The station benchmarks' usual site in dir: count two-minute devices with
// a full history on a line paced at its baud rate, and the station database
// listing them (its name returned).
inline QString MakePacedSite(devsim::SimLine& line, const QString& dir, int count)
{
    line.setPacing(true);
    const QString database = dir + QStringLiteral("/Talvik.gdb");
    MakeSimulatedSite(
        line, dir + QStringLiteral("/config"), database, count, [](int) { return devsim::Kind::TwoMinute; },
        [](devsim::SimDevice& d) { d.generateHistory(QDateTime::currentDateTime()); });
    return database;
}

}  // namespace talvik::bench
