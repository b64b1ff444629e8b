// The station's upload (UpdateCountersInDB) of 32 devices with eight full
// days each, 36,864 procedure calls, on an embedded database: the time the
// user-interface thread is blocked every minute.
#include "database/StationDatabase.h"
#include "settings/QuickReg.h"
#include "station/DataModule.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace talvik;

namespace {
struct QuietHost : TDMHost {
    QString panel;
    void UpdateStatusBar(int, const QString& text, PanelColour) override { panel = text; }
    QString StatusPanelText(int) const override { return panel; }
    void SetTotal(const QString&) override {}
    void SetCursor(StationCursor) override {}
    void LiveTableChanged(const std::vector<MainTable::Row>&) override {}
    void Message(const QString&, const QString&, MsgIcon) override {}
};
}  // namespace

int main()
{
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    const QString db = dir.path() + "/Talvik.gdb";
    CreateStationDatabase(db, "bench");
    QuietHost host;
    TDM dm(host);
    dm.DataModuleCreate(dir.path() + "/Talvik2");
    WriteRegString(RegRoot() + "\\Common\\GDBPath", db, true);
    WriteRegString(RegRoot() + "\\Common\\DBP", "plumbfrog", true);
    if (!dm.DBConnect(false)) return 1;

    // 32 two-minute devices whose caches hold eight days with a pass in every slot.
    const QDate first = QDate::currentDate().addDays(-7);
    dm.Devices.DeviceCount = 32;
    for (int i = 0; i < 32; ++i) {
        auto d = std::make_unique<TTalvik>();
        d->NetNumber = i + 1;
        d->Active = true;
        d->DeviceType = 1;
        d->DeviceVersion = 0x00;
        for (size_t p = 0; p < 8; ++p) {
            d->DayDates[p] = toTDateTime(first.addDays(qint64(p)));
            d->DayValid[p] = true;
        }
        for (TCountRecord& r : d->Slots2) r.InCount = 1;
        dm.Devices.Devices[size_t(i)] = std::move(d);
    }
    for (int run = 1; run <= 2; ++run) {  // the first inserts, the second replaces
        QElapsedTimer t;
        t.start();
        dm.UpdateCountersInDB();
        std::printf("upload %d of 36864 spans: %.3f s\n", run, double(t.nsecsElapsed()) / 1e9);
    }
    return 0;
}
