// talvik-report over a year of 32 devices (about 1.7 million 10-minute
// records, embedded database): the year by days, the largest table of the
// kinds (365 rows), written as PDF and as XLSX, each run of the program
// timed from its start to its end. Floor in the same run: the same report
// written as CSV by the same program (connection, query and a file, with no
// chart and no document around it).
// Goal: PDF and XLSX each in 1 s at most.
#include "bench/Median.h"
#include "bench/YearOfRecords.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace talvik;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    const QString name = dir.path() + "/Talvik.gdb";
    {
        fb::Connection c;  // closed before the program runs: the embedded engine holds the file alone
        talvik::bench::OpenNewStationDatabase(c, name, "bench");
        talvik::bench::WriteYearOfRecords(c);
    }
    QFile password(dir.path() + "/sysdba.pw");
    password.open(QIODevice::WriteOnly);
    password.write("bench\n");
    password.close();
    auto write = [&](const char* format) {
        const QString out = dir.path() + "/year." + QLatin1String(format);
        return median(5, [&](int) {
            QProcess p;
            p.start(TALVIK_REPORT_PROGRAM, {"--kind", "year-days", "--date", "2025-06-01", "--database", name,
                                            "--password-file", password.fileName(), "--output", out});
            if (!p.waitForFinished(120000) || p.exitCode() != 0)
                std::fprintf(stderr, "%s failed: %s\n", format, p.readAllStandardError().constData());
        });
    };
    for (int run = 1; run <= 3; ++run) {
        const double csv = write("csv"), pdf = write("pdf"), xlsx = write("xlsx");
        std::printf("run %d: a year by days of 32 devices: PDF %.3f s (%lld bytes), XLSX %.3f s (%lld bytes) "
                    "(goal <= 1 s each); floor: the same report as CSV %.3f s\n",
                    run, pdf, QFileInfo(dir.path() + "/year.pdf").size(), xlsx, QFileInfo(dir.path() + "/year.xlsx").size(),
                    csv);
    }
    return 0;
}
