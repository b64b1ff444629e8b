// The time from Build to the drawn chart for the year-by-day report over a
// year of 32 devices (about 1.7 million 10-minute records), embedded database.
#include "bench/YearOfRecords.h"
#include "database/StationDatabase.h"
#include "reports/ReportsForm.h"
#include "settings/QuickReg.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>

using namespace talvik;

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
    form.FormActivate();
    form.ReportComboBox->setCurrentIndex(2);
    form.DateEdit->setDate(QDate(2025, 6, 1));
    QImage image(form.DBChart->size(), QImage::Format_RGB32);
    for (int run = 1; run <= 2; ++run) {
        form.ClearButtonClick();
        QElapsedTimer t;
        t.start();
        form.ExecButtonClick();
        const double query = double(t.nsecsElapsed()) / 1e9;
        QPainter p(&image);
        form.DBChart->Draw(p, image.rect());
        p.end();
        std::printf("run %d: year by day, 32 devices: build %.3f s, drawn after %.3f s (%d rows)\n", run, query,
                    double(t.nsecsElapsed()) / 1e9, form.ReportDataSets[0]->RecordCount());
    }
    return 0;
}
