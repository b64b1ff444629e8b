// The year by day over a chain of 20 sites, each a year of 8 devices (about
// 420,000 10-minute records), on a Firebird server of the benchmark's own:
// the viewer's "Все объекты" Build, from the click to the chain's total shown.
// The floor in the same run: each site read alone the way the chain reads one
// (connection, report transaction, report), the slowest of the 20; the sum of
// all 20 read one after another is printed beside it.
// Twice: with the server on the loopback (every site's work shares this
// machine's cores) and behind a relay that holds each chunk 25 ms each way
// (sites far away, as a chain's are).
// Goal: the chain's Build under 1.5 times the slowest single site.
#include "testsupport/FirebirdServer.h"
#include "testsupport/DelayedLink.h"
#include "bench/YearOfRecords.h"
#include "platform/Messages.h"
#include "settings/QuickReg.h"
#include "viewer/ChainReport.h"
#include "viewer/ObjectForms.h"
#include "viewer/ViewerForm.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace talvik;
using namespace talvik::viewer;

namespace {

constexpr int kSites = 20;
constexpr int kDevices = 8;
constexpr ReportKind kYearByDay = ReportKind::YearDays;

// Runs the application's loop, from main and never from a handler, until the
// form tells that its work on the workers is done.
template <class Signal>
void runUntil(TViewerForm& form, Signal signal)
{
    const auto stop = QObject::connect(&form, signal, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    QObject::disconnect(stop);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", (config.path() + "/config").toUtf8());
    SetProgramPaths(config.path() + "/TalvikReport");
    int boxes = 0;
    SetMessageHandler([&](const QString& text, const QString&, MsgIcon, MsgButtons) {
        std::fprintf(stderr, "box: %s\n", qPrintable(text));
        ++boxes;
        return MsgResult::Ok;
    });

    PrivateFirebirdServer server;
    const QString first = server.databaseName(QStringLiteral("site01.gdb"));
    const QString folder = first.section(u':', 1).section(u'/', 0, -2);
    {
        fb::Connection c;
        talvik::bench::OpenNewStationDatabase(c, first, server.password());
        talvik::bench::WriteYearOfRecords(c, kDevices);
    }
    std::vector<QString> files;
    for (int n = 1; n <= kSites; ++n) {
        files.push_back(folder + QStringLiteral("/site%1.gdb").arg(n, 2, 10, QChar(u'0')));
        if (n > 1) {
            // A copy of the first: the server holds no file without an attachment.
            QFile::copy(files.front(), files.back());
            QFile::setPermissions(files.back(), QFile::Permissions(0x6666));
        }
    }
    const quint16 serverPort = server.host().section(u'/', 1).toUShort();
    bench::DelayedLink far(serverPort, 25);

    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    TViewerForm form(dm, list);
    form.resize(1000, 700);
    form.show();
    form.FormActivate();
    form.ReportComboBox->setCurrentIndex(StoredValue(kYearByDay));
    const ReportInputs inputs{QDate(2025, 6, 1), QTime(0, 0), QTime(23, 59, 59), QVariant()};

    std::printf("year by day, %d sites of %d devices, a year each, on a Firebird server of its own\n", kSites, kDevices);
    std::printf("link                 run  chain build  slowest single site  all sites one by one  ratio\n");
    bool failed = false;
    for (const auto& [link, port] : {std::pair{"loopback", serverPort}, std::pair{"25 ms each way", far.port()}}) {
        std::vector<Site> sites;
        for (int n = 1; n <= kSites; ++n)
            sites.push_back({QStringLiteral("Объект %1").arg(n), QStringLiteral("127.0.0.1/%1").arg(port),
                             files[size_t(n - 1)], server.password()});
        SaveObjects(sites);
        form.FillSites();  // the first site is connected on a worker
        if (form.Busy()) runUntil(form, &TViewerForm::siteReady);
        form.ObjectCB->setCurrentIndex(0);
        form.DateEdit->setDate(inputs.date);
        for (int run = 1; run <= 3; ++run) {
            double slowest = 0, sum = 0;
            for (const Site& s : sites) {
                QElapsedTimer t;
                t.start();
                const SiteReport r = RunSiteReport(s, kYearByDay, inputs);
                const double ms = double(t.nsecsElapsed()) / 1e6;
                if (!r.ok || r.rows.size() != 365) {
                    std::fprintf(stderr, "%s: %s\n", qPrintable(s.Description), qPrintable(r.error));
                    failed = true;
                }
                slowest = std::max(slowest, ms);
                sum += ms;
            }
            form.ClearButton->click();
            QElapsedTimer t;
            double chain = 0;
            const auto timed =
                QObject::connect(&form, &TViewerForm::chainBuilt, [&] { chain = double(t.nsecsElapsed()) / 1e6; });
            t.start();
            form.ExecButton->click();
            runUntil(form, &TViewerForm::chainBuilt);
            QObject::disconnect(timed);
            if (!form.Built(1) || form.ReportDataSets[0]->RecordCount() != 365) failed = true;
            std::printf("%-20s %3d  %8.1f ms  %14.1f ms  %17.1f ms  %5.2f\n", link, run, chain, slowest, sum, chain / slowest);
        }
    }
    form.done(0);
    if (failed || boxes > 0) std::fprintf(stderr, "a site was not read\n");
    return failed || boxes > 0 ? 1 : 0;
}
