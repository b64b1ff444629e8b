// What the alerts cost polling when their webhook's receiver is dead: 32
// devices on one simulated line paced at 115200 baud, two of them silent
// (so that their alerts fire), first with the alerts off (the floor), then
// on with a webhook whose receiver takes connections and never answers
// (each delivery waits for its time-out, then backs off), mail through
// a sendmail that fails, and an MQTT broker that takes the connection and
// never answers CONNECT (the occupancy and the spans pile up for it). Prints the median poll round of both halves of the
// same run; the goal is a round under 2 % longer.
//   bench_alerts [SECONDS]   (90 by default, for each half)
#include "bench/PollRounds.h"
#include "bench/SimulatedSite.h"
#include "settings/QuickReg.h"
#include "simulator/SimLine.h"
#include "station/controller/StationController.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace talvik;

namespace {
double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, QString(argv[1]).toInt()) : 90;
    QTemporaryDir dir;
    bench::UseBenchFolders(dir.path());

    devsim::SimLine line;
    line.setPacing(true);
    const QString db = dir.path() + QStringLiteral("/Talvik.gdb");
    bench::MakeSimulatedSite(
        line, dir.path() + QStringLiteral("/config"), db, 32,
        [](int net) { return net % 2 ? devsim::Kind::FourMinute : devsim::Kind::TwoMinute; },
        [](devsim::SimDevice& d) {
            d.generateHistory(QDateTime::currentDateTime());
            if (d.netNumber() > 30) d.fault = devsim::Fault::Silent;
        });
    // The dead receivers: they take the connection and say nothing.
    QTcpServer dead, deadBroker;
    dead.listen(QHostAddress::LocalHost);
    deadBroker.listen(QHostAddress::LocalHost);
    QFile secret(dir.path() + "/secret");
    secret.open(QIODevice::WriteOnly);
    secret.write("bench");
    secret.close();
    secret.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QFile sendmail(dir.path() + "/sendmail");
    sendmail.open(QIODevice::WriteOnly);
    sendmail.write("#!/bin/sh\ncat > /dev/null\nexit 75\n");
    sendmail.close();
    sendmail.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("TALVIK_SENDMAIL", sendmail.fileName().toUtf8());

    StationController station(dir.path() + "/Talvik2");
    QObject::connect(&station, &StationController::question, &station, [&] { station.AnswerQuestion(true); });
    WriteRegString(RegRoot() + "\\Common\\GDBPath", db, true);
    WriteRegInteger(CommonPath("RefreshInterval"), 1, true);
    WriteRegString(CommonPath("Alerts\\WebhookUrl"), QStringLiteral("http://127.0.0.1:%1/").arg(dead.serverPort()), true);
    WriteRegString(CommonPath("Alerts\\WebhookSecretFile"), secret.fileName(), true);
    WriteRegString(CommonPath("Alerts\\MailTo"), QStringLiteral("duty@example.org"), true);
    WriteRegString(CommonPath("Alerts\\QueueDir"), dir.path() + "/queue", true);
    WriteRegInteger(CommonPath("Alerts\\SilentMinutes"), 1, true);
    WriteRegBool(CommonPath("Alerts\\On"), false, true);
    station.ReadThread().PauseMs = 20;
    station.Start(false);
    QElapsedTimer clock;
    clock.start();
    auto prepared = [&] {
        rounds(station, [&] { return (station.Busy() || !station.PollingOn()) && clock.elapsed() < 600000; });
        return station.PollingOn();
    };
    if (!prepared()) {
        std::fprintf(stderr, "polling did not start\n");
        return 1;
    }
    clock.restart();
    const std::vector<double> off = rounds(station, [&] { return clock.elapsed() < seconds * 1000; });

    WriteRegBool(CommonPath("Alerts\\On"), true, true);
    WriteRegString(CommonPath("Alerts\\MqttHost"), QStringLiteral("127.0.0.1"), true);
    WriteRegInteger(CommonPath("Alerts\\MqttPort"), deadBroker.serverPort(), true);
    station.ReloadSettings();
    clock.restart();
    if (!prepared()) {
        std::fprintf(stderr, "polling did not start again\n");
        return 1;
    }
    // The silent devices' alerts fire after their minute; then the rounds are measured.
    clock.restart();
    rounds(station, [&] { return station.Alerts().Firing().size() < 2 && clock.elapsed() < 300000; });
    clock.restart();
    const std::vector<double> on = rounds(station, [&] { return clock.elapsed() < seconds * 1000; });
    size_t waiting = 0;
    for (alerts::ChannelQueue* q : station.Alerts().Queues()) waiting += q->Waiting();
    const std::shared_ptr<alerts::MqttLink> mqtt = station.Alerts().Mqtt();
    const size_t spans = mqtt ? mqtt->CountsWaiting() : 0;
    const QString mqttError = mqtt ? mqtt->LastError() : QStringLiteral("no MQTT link");
    const size_t firing = station.Alerts().Firing().size();
    station.SetPolling(false);
    rounds(station, [&] { return station.Busy(); });

    const double roundOn = median(on), roundOff = median(off);
    std::printf("alerts firing: %zu, notices waiting for the dead receivers: %zu, spans waiting for the dead MQTT "
                "broker: %zu (%s)\n",
                firing, waiting, spans, qPrintable(mqttError));
    std::printf("poll round: %.3f s with the alerts on and their receivers dead (%zu rounds), floor %.3f s with the "
                "alerts off (%zu rounds): %+.2f %% (goal < 2 %%)\n",
                roundOn, on.size(), roundOff, off.size(), roundOff > 0 ? (roundOn / roundOff - 1) * 100 : 0.0);
    return 0;
}
