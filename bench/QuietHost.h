#pragma once
// A data module host for the benchmarks that drive the data module alone:
// it keeps the status text the upload reads back and shows nothing.
#include "station/core/DataModule.h"

namespace talvik::bench {

struct QuietHost : TDMHost {
    QString panel;
    void UpdateStatusBar(StatusPanel, const QString& text, PanelColour) override { panel = text; }
    QString StatusPanelText(StatusPanel) const override { return panel; }
    void SetTotal(const QString&) override {}
    void SetCursor(StationCursor) override {}
    void LiveTableChanged(const std::vector<MainTable::Row>&) override {}
    void Message(const QString&, const QString&, MsgIcon) override {}
};

}  // namespace talvik::bench
