// talvik-devsim: simulated counter devices on RFC 2217 lines, for
// demonstrations and for anyone without hardware.
//   talvik-devsim [--scenario FILE] [--control TCPPORT] [--write-ports-conf]
// Without a scenario it serves a demonstration line COM1 with devices 1
// (2-minute), 2 (4-minute) and 3 (2-minute), eight days of history and
// passes arriving by the daily profile.
#include "platform/ProgramInfo.h"
#include "platform/PortMap.h"
#include "simulator/Scenario.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

namespace {

// The script used when no --scenario is given. It runs through the same Scenario::runAll call as a
// file, so it is written in the scenario command syntax.
const char* const kDemo = R"(line COM1
device 1 2min profile
device 2 4min profile
device 3 2min profile
)";

// Replaces the lines of our COM ports in ports.conf and keeps the rest.
bool writePortsConf(const devsim::Scenario& scenario)
{
    // Rewrites the whole file: the lines that survive are read first, then the file is truncated
    // and written again.
    const QString path = talvik::portMapPath();
    QStringList kept;
    QFile in(path);
    if (in.open(QIODevice::ReadOnly)) {
        for (const QString& l : QString::fromUtf8(in.readAll()).split(u'\n')) {
            const QString key = l.section(u'=', 0, 0).trimmed().toUpper();
            bool ours = false;
            // Each scenario line entry maps to COM plus its first member, e.g. an entry whose
            // first is 3 claims COM3.
            for (const auto& entry : scenario.lines()) ours |= key == QStringLiteral("COM%1").arg(entry.first);
            // Empty lines are dropped as well, so repeated runs do not pile up blank lines.
            if (!ours && !l.isEmpty()) kept << l;
        }
    }
    // Creates the parent directory on a first run, when no ports.conf exists yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // A single newline separates the kept lines from the scenario's block only when something was
    // kept. For example, kept {"COM5=a"} gives "COM5=a\n" followed by portsConf().
    out.write((kept.join(u'\n') + (kept.isEmpty() ? "" : "\n") + scenario.portsConf()).toUtf8());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // When this returns true the program exits with 0 before any Qt object is made.
    if (talvik::AnswerProgramInfo(argc, argv, "talvik-devsim",
                                  "Usage: talvik-devsim [--scenario FILE] [--control TCPPORT] [--write-ports-conf]\n"
                                  "Simulates lines of Talvik counter devices as RFC 2217 network serial ports.\n"
                                  "See man talvik-devsim.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Simulated Talvik counter devices on RFC 2217 lines");
    parser.addHelpOption();
    parser.addOption({"scenario", "Commands to run at start.", "file"});
    parser.addOption({"control", "TCP port on 127.0.0.1 for commands while running.", "port"});
    parser.addOption({"write-ports-conf", "Map the simulated lines in ports.conf."});
    parser.process(app);

    devsim::Scenario scenario;
    QString script = QString::fromLatin1(kDemo);
    if (parser.isSet("scenario")) {
        QFile file(parser.value("scenario"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(parser.value("scenario")));
            return 1;
        }
        script = QString::fromUtf8(file.readAll());
    }
    // The whole output is printed before the check, so an error message still reaches the user.
    // Failure is recognised only by the text starting with "error:".
    const QString result = scenario.runAll(script);
    std::printf("%s", qPrintable(result));
    if (result.startsWith("error:")) return 1;
    if (parser.isSet("write-ports-conf")) {
        if (!writePortsConf(scenario)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(talvik::portMapPath()));
            return 1;
        }
        std::printf("mapped in %s\n", qPrintable(talvik::portMapPath()));
    }
    // Flushed so that a process reading stdout through a pipe sees the results before the event
    // loop blocks.
    std::fflush(stdout);

    QTcpServer control;
    if (parser.isSet("control")) {
        if (!control.listen(QHostAddress::LocalHost, quint16(parser.value("control").toUInt()))) {
            std::fprintf(stderr, "cannot listen for commands: %s\n", qPrintable(control.errorString()));
            return 1;
        }
        QObject::connect(&control, &QTcpServer::newConnection, [&] {
            // Takes every waiting connection, since one newConnection signal may stand for
            // several.
            while (QTcpSocket* s = control.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                // One command per complete line. A partial line stays in the socket buffer until
                // its newline arrives, and each command gets a one-line reply, "ok" when the
                // scenario returns nothing.
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, &scenario] {
                    while (s->canReadLine()) {
                        const QString reply = scenario.run(QString::fromUtf8(s->readLine()));
                        s->write((reply.isEmpty() ? QStringLiteral("ok") : reply).toUtf8() + "\n");
                    }
                });
            }
        });
        std::printf("commands on 127.0.0.1:%u\n", control.serverPort());
        std::fflush(stdout);
    }
    return app.exec();
}
