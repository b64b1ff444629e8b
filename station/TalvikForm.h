#pragma once
// The station's main window: the live table of entrances, the day's total,
// the status bar, polling on and off, the two timers, and the commands.
#include "station/DataModule.h"
#include "station/ReadThread.h"

#include <QMainWindow>
#include <QTimer>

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

class TTalvikForm : public QMainWindow, public TDMHost {
    Q_OBJECT
public:
    explicit TTalvikForm(TDM& dm, QWidget* parent = nullptr);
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
    QProgressBar* ProgressBar;
    QMenu* ActionsMenu;
    QAction* ClearCountersMM;
    QAction* ClearCountersInDBMM;
    QAction* ProgConfigMM;
    QAction* ChangePassMM;
    QAction* ReportsMM;
    QAction* ContMM;
    QAction* AboutMM;
    QAction* ExitMM;
    QTimer RefreshTimer;
    QTimer DBUpdateTimer;

    TDM& DM() { return dm_; }
    TReadThread& ReadThread() { return *readThread_; }
    TConfigForm& ConfigForm() { return *configForm_; }
    TDeviceEditForm& DeviceEditForm() { return *deviceEditForm_; }
    TChangePwdForm& ChangePwdForm() { return *changePwdForm_; }
    bool PollingOn = false;
    // The report window, opened modally by the report command.
    std::function<void()> ShowReports;
    // Pauses that keep the user waiting (2000 ms after clearing, 300 ms after caching); tests shorten them.
    int ClearPauseMs = 2000;
    int CachePauseMs = 300;

    void FormCreate();
    void AppIdle();
    bool StartPrepare(bool NoPolling);
    void ChangeDataUpdate(bool TurnOn);
    void AutoReadTBClick();
    void RefreshTimerTimer();
    void DBUpdateTimerTimer();
    void ButtonsPermission();
    void ClearCountersMMClick();
    void ClearCountersInDBMMClick();
    void ExitMMClick();
    bool FormCloseQuery();
    void FormClose();
    void FormResize();
    void ProgConfigMMClick();
    void ChangePassMMClick();
    void ReportsMMClick();
    void ContMMClick();
    void AboutMMClick();

    // TDMHost
    void UpdateStatusBar(int panel, const QString& text, PanelColour colour) override;
    QString StatusPanelText(int panel) const override;
    void SetTotal(const QString& text) override;
    void SetCursor(StationCursor cursor) override;
    void ProcessEvents() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopPolling();
    void setAutoReadDown(bool down);
    TDM& dm_;
    std::unique_ptr<TReadThread> readThread_;
    std::unique_ptr<TDeviceEditForm> deviceEditForm_;
    std::unique_ptr<TConfigForm> configForm_;
    std::unique_ptr<TChangePwdForm> changePwdForm_;
    bool closed_ = false;
};

}  // namespace talvik
