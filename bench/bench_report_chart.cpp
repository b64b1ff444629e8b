// Seven year-by-day slots built and drawn in the report window over a year of
// 32 devices (about 1.7 million 10-minute records), embedded database. Each
// Build reads its slot on a worker and shows it in one handled event, where
// the chart is painted; the next Build starts when it has; a 1 ms timer
// measures the longest gap between two handled events.
// Floors in the same run: seven grouped SELECTs of the day totals the chart
// shows (the data alone), and the longest gap of the idle window.
// Goals: seven slots in 0.3 s at most, no gap over 50 ms.
#include "testsupport/EventGaps.h"
#include "bench/YearOfRecords.h"
#include "database/StationDatabase.h"
#include "reports/ReportsForm.h"
#include "settings/QuickReg.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace talvik;

namespace {

struct Gaps {
    double totalSeconds = 0;
    double longestMs = 0;
};

// Runs step(0), step(1), ... until one answers false, with a 1 ms timer
// ticking between them; each step calls its continuation when it is done.
Gaps measure(const std::function<bool(int, std::function<void()>)>& step)
{
    bench::EventGaps gaps;
    int n = 0;
    qint64 finished = 0;
    std::function<void()> next = [&] {
        if (!step(n++, [&] { QTimer::singleShot(0, next); })) {
            finished = gaps.elapsedNs();
            QTimer::singleShot(20, [] { QCoreApplication::exit(0); });
        }
    };
    QTimer::singleShot(0, next);
    QCoreApplication::exec();
    return {double(finished) / 1e9, gaps.longestMs()};
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    SetProgramPaths(dir.path() + "/Talvik2");
    const QString name = dir.path() + "/Talvik.gdb";
    fb::Connection c;
    talvik::bench::OpenNewStationDatabase(c, name, "bench");
    talvik::bench::WriteYearOfRecords(c);
    fb::Transaction reportTrans(c);
    reportTrans.Params = {"read", "nowait", "rec_version", "read_committed"};
    TReportsForm form(c, reportTrans);
    form.resize(1000, 700);
    form.show();
    form.FormActivate();
    form.ReportComboBox->setCurrentIndex(2);
    form.DateEdit->setDate(QDate(2025, 6, 1));

    for (int run = 1; run <= 3; ++run) {
        form.ClearButton->click();
        const Gaps ours = measure([&](int n, std::function<void()> then) {
            if (n == TReportsForm::kSlots) return false;
            QObject::connect(
                &form, &TReportsForm::buildEnded, &form,
                [&form, then] {
                    form.DBChart->repaint();
                    then();
                },
                Qt::SingleShotConnection);
            form.ExecButton->click();
            return true;
        });
        fb::Transaction plainTrans(c);
        plainTrans.Params = reportTrans.Params;
        plainTrans.StartTransaction();
        fb::Query plain(c, plainTrans);
        plain.SetSQL(QStringLiteral("SELECT REC_DATE, SUM(INCOUNTER) FROM DAY_TOTALS "
                                    "WHERE REC_DATE BETWEEN '2025-01-01' AND '2025-12-31' GROUP BY REC_DATE"));
        int rows = 0;
        const Gaps floor = measure([&](int n, const std::function<void()>& then) {
            if (n == TReportsForm::kSlots) return false;
            plain.Open();
            rows = plain.RecordCount();
            plain.Close();
            then();
            return true;
        });
        plainTrans.Commit();
        // The idle window over the same time: steps that do nothing.
        QElapsedTimer idleClock;
        idleClock.start();
        const Gaps idle = measure([&](int, const std::function<void()>& then) {
            if (idleClock.nsecsElapsed() >= qint64(ours.totalSeconds * 1e9)) return false;
            then();
            return true;
        });
        std::printf("run %d: seven year-by-day slots built and drawn %.3f s (goal <= 0.3 s), longest gap %.1f ms "
                    "(goal <= 50 ms, idle window %.1f ms); floor: seven grouped reads of the day totals %.3f s "
                    "(%d rows each)\n",
                    run, ours.totalSeconds, ours.longestMs, idle.longestMs, floor.totalSeconds, rows);
    }
    return 0;
}
