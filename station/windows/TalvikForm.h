#pragma once
// The station's main window: the live table of entrances, the day's total,
// the status bar and the commands. What the station does is the station
// controller's; the window binds to its signals and shows them.
#include "station/controller/StationController.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QTableView;
class QToolBar;
class QToolButton;

namespace talvik {

class TConfigForm;
class TDeviceEditForm;
class TChangePwdForm;
class TOccupancyForm;
class ElidedPanel;

class TTalvikForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TTalvikForm(StationController& station, QWidget* parent = nullptr);
    ~TTalvikForm() override;

    // Controls, by the names users' scripts and tests look for.
    QToolBar* ToolBar;
    QToolButton* AutoReadTB;
    QToolButton* ClearCountersTB;
    QToolButton* ConfigTB;
    QToolButton* ReportTB;
    QToolButton* HelpTB;
    QTableView* DBGrid;
    QWidget* BottomPanel;
    QWidget* LabelPanel;
    QLabel* InSumLabel;
    QLabel* Panels[4];
    ElidedPanel* HubLabel;  // the pusher to the chain's hub, right of the panels; hidden when there is none
    ElidedPanel* OccupancyLabel;  // the people inside, at the right end; hidden when the site has no occupancy
    QProgressBar* ProgressBar;
    QMenu* ActionsMenu;
    QAction* PollingMM;  // also the tool bar's AutoReadTB
    QAction* ClearCountersMM;
    QAction* ClearCountersInDBMM;
    QAction* LinkJournalMM;
    QAction* OccupancyMM;
    QAction* ProgConfigMM;
    QAction* ChangePassMM;
    QAction* ReportsMM;
    QAction* ContMM;
    QAction* AboutMM;
    QAction* ExitMM;

    StationController& Station() { return station_; }
    TConfigForm& ConfigForm() { return *configForm_; }
    TDeviceEditForm& DeviceEditForm() { return *deviceEditForm_; }
    TChangePwdForm& ChangePwdForm() { return *changePwdForm_; }
    TOccupancyForm& OccupancyForm() { return *occupancyForm_; }
    // The report window, opened modally by the report command and closed
    // (after any build under way) before the station stops.
    QDialog* Reports = nullptr;

    void AppIdle();
    void ChangeDataUpdate(bool TurnOn);
    void AutoReadTBClick();
    void ButtonsPermission();
    void ClearCountersMMClick();
    void ClearCountersInDBMMClick();
    void LinkJournalMMClick();
    void OccupancyMMClick();
    void ExitMMClick();
    bool FormCloseQuery();
    void FormClose();
    void FormResize();
    void ProgConfigMMClick();
    void ChangePassMMClick();
    void ReportsMMClick();
    void ContMMClick();
    void AboutMMClick();

    void UpdateStatusBar(StatusPanel panel, const QString& text, PanelColour colour);
    void paintPanel(QLabel* label, const QString& text, PanelColour colour);
    void SetTotal(const QString& text);
    void SetCursor(StationCursor cursor);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void shutDownStation();
    void bindStation();
    void setAutoReadDown(bool down);
    void showIgnoredDevices(int count);
    void showOccupancy(const OccupancyFigure& figure);
    StationController& station_;
    std::unique_ptr<TDeviceEditForm> deviceEditForm_;
    std::unique_ptr<TConfigForm> configForm_;
    std::unique_ptr<TChangePwdForm> changePwdForm_;
    std::unique_ptr<TOccupancyForm> occupancyForm_;
    bool closing_ = false;  // the station is shutting down
    bool closed_ = false;
};

}  // namespace talvik
