// The power-cut soak: the real station (Talvik2 --no-window) on an embedded
// database and a simulated line of 32 devices, killed with SIGKILL again and
// again, half of the kills at a random moment of its run and half timed into
// the database upload of its start-up. The database is validated read-only
// (gfix -v -full -n, whose output is read: it exits 0 despite errors) every
// 50 kills and at the end; then the station runs once to a clean stop and the
// records are compared with the devices' memory. Any validation error is a
// fault; warnings are printed (pages a killed transaction had allocated and
// never linked are "orphans": lost space, no lost data). In the same run,
// when it can: from the first third on, 20 runs with the database's disk full
// (the database lives on a small file system of the soak's own; root only),
// and from the second third on, 20 runs whose clock is set three hours back
// while the station polls and forward again in the next (libfaketime).
// Run by hand,
//   kill_soak [KILLS [PAGE_SIZE]]   (1000 kills by default; TALVIK2_PROGRAM may name another Talvik2)
// A PAGE_SIZE remakes the database with that page size first (gbak), to
// compare with the 4 KiB pages the station's databases are made with.
// It prints one line per validation and phase and a summary, and exits 1 on any fault.
#include "testsupport/StationFixture.h"
#include "settings/QuickReg.h"

#include "testsupport/RunProgram.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <random>

using devsim::Kind;
using devsim::SimDevice;

namespace {

const QString kStation = qEnvironmentVariable("TALVIK2_PROGRAM", QStringLiteral(TALVIK2_PROGRAM));
const QString kFaketime = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1");
constexpr int kPhaseRuns = 20;

struct Soak : StationFixture {
    static constexpr int kDevices = 32;

    Soak() : database(db.name())
    {
        QProcessEnvironment env = programStation(
            kStation, kDevices, [](int net) { return net % 4 == 0 ? Kind::FourMinute : Kind::TwoMinute; },
            runtime.path());
        if (QFileInfo::exists(kFaketime)) {
            setClockOffset(0);
            env.insert("LD_PRELOAD", kFaketime);
            env.insert("FAKETIME_TIMESTAMP_FILE", clockFile());
            env.insert("FAKETIME_NO_CACHE", "1");
            env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        }
        station.setProcessEnvironment(env);
        station.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Soak()
    {
        if (!disk.isEmpty()) RunProgram("umount", {disk});
    }

    QString clockFile() const { return runtime.path() + "/faketime"; }
    bool clockJumps() const { return QFileInfo::exists(kFaketime); }
    // The station's clock, seconds from the real one.
    void setClockOffset(qint64 seconds)
    {
        QFile f(clockFile());
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write((seconds < 0 ? "" : "+") + QByteArray::number(seconds) + "\n");
    }

    // The database moved onto a file system of 64 MiB of its own.
    bool ownDisk()
    {
        if (::geteuid() != 0) return false;
        const QString at = runtime.path() + "/disk";
        QDir().mkpath(at);
        if (RunProgram("mount", {"-t", "tmpfs", "-o", "size=64m", "tmpfs", at}).status != 0) return false;
        disk = at;
        const QString moved = disk + "/Talvik.gdb";
        if (!QFile::copy(database, moved)) return false;
        database = moved;
        talvik::WriteRegString(talvik::RegRoot() + "\\Common\\GDBPath", database, true);
        return true;
    }
    void fillDisk()
    {
        QFile filler(disk + "/filler");
        if (!filler.open(QIODevice::WriteOnly)) return;
        const QByteArray block(64 * 1024, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    void freeDisk() { QFile::remove(disk + "/filler"); }

    Records storedCounters()
    {
        talvik::fb::Connection c;
        c.DatabaseName = database;
        c.Params = {"user_name=SYSDBA", "password=" + db.password(), "lc_ctype=WIN1251"};
        c.Open();
        return readCounters(c);
    }

    void start()
    {
        output.clear();
        station.start(kStation, {"--no-window"});
        station.waitForStarted();
    }
    bool logged(const char* text, int timeoutMs)
    {
        return waitFor(
            [&] {
                station.waitForReadyRead(5);
                output += station.readAll();
                return QString::fromUtf8(output).contains(QString::fromUtf8(text));
            },
            timeoutMs);
    }
    void killNow()
    {
        ::kill(pid_t(station.processId()), SIGKILL);
        station.waitForFinished(30000);
    }

    // What a read-only validation finds; empty when the database is clean.
    QString validate()
    {
        QProcess gfix;
        gfix.setProcessChannelMode(QProcess::MergedChannels);
        gfix.start("gfix", {"-v", "-full", "-n", "-user", "SYSDBA", "-password", db.password(), database});
        gfix.waitForFinished(600000);
        const QString out = QString::fromUtf8(gfix.readAll()).trimmed();
        if (gfix.exitStatus() != QProcess::NormalExit || gfix.exitCode() != 0)
            return QStringLiteral("gfix exit %1: %2").arg(gfix.exitCode()).arg(out);
        return out;
    }
    // The database backed up and restored with another page size.
    bool remake(int pageSize)
    {
        const QString backup = runtime.path() + "/soak.fbk";
        QProcess gbak;
        gbak.setProcessChannelMode(QProcess::ForwardedChannels);
        gbak.start("gbak", {"-b", "-user", "SYSDBA", "-password", db.password(), db.name(), backup});
        if (!gbak.waitForFinished(120000) || gbak.exitCode() != 0) return false;
        gbak.start("gbak", {"-rep", "-page_size", QString::number(pageSize), "-user", "SYSDBA", "-password",
                            db.password(), backup, db.name()});
        return gbak.waitForFinished(120000) && gbak.exitCode() == 0;
    }
    // The database header as fbstat reads it: forced writes and the page size.
    QString header()
    {
        QProcess stat;
        stat.start("fbstat", {"-h", db.name()});
        stat.waitForFinished(60000);
        const QString text = QString::fromUtf8(stat.readAll());
        static const QRegularExpression pageSize(QStringLiteral("Page size\\s+(\\d+)"));
        return QStringLiteral("forced writes %1, page size %2")
            .arg(text.contains("force write") ? "on" : "OFF", pageSize.match(text).captured(1));
    }

    QTemporaryDir runtime;
    QString database;
    QString disk;  // the file system of the soak's own; empty: none
    QProcess station;
    QByteArray output;
};

// gfix heads warnings too with "Summary of validation errors"; errors are
// counted on lines of their own ("Number of record level errors : 3").
bool hasErrors(const QString& validation)
{
    static const QRegularExpression error(QStringLiteral("Number of [a-z ]+ errors"));
    return validation.contains(error) || validation.startsWith(QLatin1String("gfix exit"));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int kills = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    Soak soak;
    if (argc > 2 && !soak.remake(std::atoi(argv[2]))) {
        std::fprintf(stderr, "the database could not be remade with %s-byte pages\n", argv[2]);
        return 1;
    }
    std::mt19937 random(20261212);
    std::printf("the station's database: %s\n", qPrintable(soak.header()));
    const bool fullDisk = soak.ownDisk();
    const int fullFrom = kills / 3, jumpFrom = 2 * kills / 3;
    std::printf("a full disk: %s; clock jumps: %s\n",
                qPrintable(fullDisk ? QStringLiteral("runs %1 to %2").arg(fullFrom).arg(fullFrom + kPhaseRuns - 1)
                                    : QStringLiteral("not tried (root only)")),
                qPrintable(soak.clockJumps() ? QStringLiteral("runs %1 to %2").arg(jumpFrom).arg(jumpFrom + kPhaseRuns - 1)
                                             : QStringLiteral("not tried (no libfaketime)")));
    int faults = 0, validations = 0, timed = 0, missedTimings = 0, jumps = 0;
    for (int k = 1; k <= kills; ++k) {
        if (fullDisk && k == fullFrom) {
            soak.fillDisk();
            std::printf("run %d: the database's disk is full\n", k);
        }
        if (fullDisk && k == fullFrom + kPhaseRuns) {
            soak.freeDisk();
            std::printf("run %d: the disk has room again\n", k);
        }
        const bool jumping = soak.clockJumps() && k >= jumpFrom && k < jumpFrom + kPhaseRuns;
        if (soak.clockJumps() && k == jumpFrom + kPhaseRuns) soak.setClockOffset(0);
        // New passes on a few devices, so that every upload rewrites records.
        for (int n = 0; n < 4; ++n)
            soak.line().withDevice(int(random() % Soak::kDevices) + 1, [&](SimDevice& d) {
                d.addPasses(QDateTime::currentDateTime(), int(random() % 5) + 1, int(random() % 3));
            });
        soak.start();
        if (jumping && soak.logged("Опрос приборов включен", 60000)) {
            // Back three hours while it polls, forward again in the next run.
            soak.setClockOffset(k % 2 == 0 ? -3 * 3600 : 0);
            if (soak.logged("the computer's clock jumped", 15000)) ++jumps;
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 6000));
        } else if (k % 2 == 0) {
            if (soak.logged("Обновление БД", 60000)) {
                ++timed;
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
            } else {
                ++missedTimings;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 6000));
        }
        soak.killNow();
        if (k % 50 == 0 || k == kills) {
            ++validations;
            const QString found = soak.validate();
            std::printf("after %3d kills: validation %s\n", k,
                        found.isEmpty() ? "clean" : qPrintable(QString(found).replace('\n', ' ').simplified()));
            if (hasErrors(found)) ++faults;
        }
    }

    // One run to a clean stop: the start-up upload sends everything the devices hold.
    soak.setClockOffset(0);
    soak.start();
    const bool polled = soak.logged("Опрос приборов включен", 120000);
    ::kill(pid_t(soak.station.processId()), SIGTERM);
    soak.station.waitForFinished(60000);
    const Records stored = soak.storedCounters();
    const Records expected = soak.deviceRecords(QDate::currentDate());
    const bool equal = polled && stored == expected;
    const QString last = soak.validate();
    std::printf("kills %d (%d timed into the upload, %d timings missed, %d clock jumps noticed), validations %d with %d "
                "faulty, final validation %s, records %zu stored / %zu in the devices: %s\n",
                kills, timed, missedTimings, jumps, validations + 1, faults, last.isEmpty() ? "clean" : qPrintable(QString(last).replace('\n', ' ').simplified()),
                stored.size(), expected.size(), equal ? "equal" : "DIFFERENT");
    return faults == 0 && !hasErrors(last) && equal ? 0 : 1;
}
