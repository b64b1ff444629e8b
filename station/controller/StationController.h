#pragma once
// The station controller: everything the counting station does, without a
// window. It owns the data module, the poll thread, the refresh and upload
// timers and the preparation of polling, runs database and device work on
// its worker thread, and tells whoever shows the station (the main window,
// or the log of the headless station) what happens through its signals.
// Its public members are called on the thread it lives on; none of them
// waits for device or database work.
//
// What it does is one phase at a time (StationPhase), changed only by
// enter(). Work on the worker that belongs to a phase carries the
// generation it was posted in: once another phase has begun, the work is
// skipped if it has not started and its completion does nothing, so a late
// completion never restarts what a newer command stopped.
#include "station/core/DataModule.h"
#include "station/core/MainTable.h"
#include "station/core/NightlyBackup.h"
#include "station/core/ReadThread.h"
#include "station/alerts/StationAlerts.h"
#include "station/api/StationApi.h"
#include "station/hub/Pusher.h"
#include "station/controller/StationWorker.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace talvik {

enum class StationPhase {
    Stopped,       // polling off, nothing under way
    Connecting,    // the database connected (when it is not) and the device table loaded
    Preparing,     // every active device's archive brought into memory, then the first upload
    Polling,       // the poll thread and both timers run
    Stopping,      // polling switched off (the poll thread stopped, an upload, the balls red) or the worker emptied
    Holding,       // the settings dialog has the data module, on this thread
    Clearing,      // the devices' total counters cleared, polling paused
    Reconnecting,  // the start waits for its database, tried again on a timer
    ShuttingDown,  // the last upload and the release; nothing starts any more
};

// The phase's name, for the log.
const char* StationPhaseName(StationPhase phase);

class StationController : public QObject, private TDMHost {
    Q_OBJECT
public:
    // programFile sets the settings root and program folder (the data
    // module's creation); empty when they are set already. setUp gets the
    // data module before anything runs (tests and benchmarks set its clocks).
    explicit StationController(const QString& programFile = {}, const std::function<void(TDM&)>& setUp = {},
                               QObject* parent = nullptr);
    ~StationController() override;  // stops the poll thread and the worker; Shutdown first for the last upload

    MainTable& Table() { return table_; }
    TReadThread& ReadThread() { return *readThread_; }
    // The link history the devices report (it takes its own lock).
    const LinkJournal& Links() const { return dm_.Links; }
    // The report window's own connection: opened by PrepareReports on the
    // worker, read by the report window once ready has said so, closed by
    // the shutdown once the report window has gone.
    fb::Connection& ReportDatabase() { return dm_.ReportDatabase; }
    fb::Transaction& ReportTrans() { return dm_.ReportTrans; }
    QTimer RefreshTimer;   // the live table, every \Common\RefreshInterval seconds
    QTimer DBUpdateTimer;  // the upload, every 60 seconds

    StationPhase Phase() const { return phase_; }
    bool PollingOn() const { return phase_ == StationPhase::Polling; }
    // Anything but a resting phase (stopped, polling, waiting for the database).
    bool Busy() const;
    bool DBConnected() const { return connected_; }
    int DeviceCount() const { return deviceCount_; }
    // The read-only HTTP API, running while the settings turn it on.
    const StationApi& Api() const { return *api_; }
    QString PanelText(StatusPanel panel) const;

    // Pauses that keep the operator waiting; tests shorten them.
    int ClearPauseMs = 2000;
    int CachePauseMs = 300;
    // Reconnection after a lost database: the first wait, doubled up to the last.
    int ReconnectFirstMs = 5000;
    int ReconnectMaxMs = 60000;
    // What the closing gives the pusher's last push to the hub.
    int HubFinishMs = 5000;

    // The first idle moment: connect, load the devices and, unless
    // NoPolling, prepare and start polling.
    void Start(bool NoPolling);
    // Polling on (with a new preparation) or off (with an upload). Refused,
    // returning false, while another piece of work is under way.
    bool SetPolling(bool TurnOn);
    // The operator's answer to the question of a device that failed during
    // the preparation (signal question).
    void AnswerQuestion(bool Continue);
    // The operator has read the box of signal acknowledge.
    void Acknowledged();
    // An upload now; then runs on this thread when it has ended, whatever its outcome.
    void Upload(std::function<void()> then = {});
    // An upload, then the report window's own connection; ready gets whether it opened.
    void PrepareReports(std::function<void(bool ready)> ready);
    // Clears the total counters of every active device (polling paused meanwhile).
    bool ClearDeviceCounters();
    // "DELETE FROM COUNTERS"; done runs when the records are gone.
    void DeleteRecords(std::function<void()> done);
    // Stops polling and waits for the worker, then lends work the data
    // module on this thread (the settings dialog); afterwards reconnects or
    // restarts polling as the settings now say. False when refused (busy).
    bool Hold(std::function<void(TDM&)> work);
    // Inside a hold: job gets the data module on the worker, where a server
    // that does not answer keeps no window waiting; then runs on this
    // thread with the job's error, empty when it went through. A job the
    // server leaves unanswered for \Common\ConnectTimeout seconds is
    // cancelled and then told so. False, with nothing run, outside a hold
    // or while another job of the hold is under way.
    bool InHold(std::function<void(TDM&)> job, std::function<void(const QString& error)> then);
    // The hold's job under way is cancelled (the dialog's Отмена): its
    // database call fails at once, the connection is given up, and then
    // is told so. Nothing when no job is under way.
    void CancelInHold();
    // Settings changed outside (SIGHUP of the headless station): a fresh
    // connection and a new preparation, polling on. Asked while other work
    // is under way, it follows that work.
    void ReloadSettings();
    // A device's link history, oldest first: what the database holds (its
    // latest events) and what still waits for the upload. done runs on this
    // thread; without a database it gets the waiting events alone.
    void LinkHistory(int netNum, std::function<void(std::vector<LinkEvent> events, QString problem)> done);
    // The administrator's figure of the people inside (the password asked
    // by the caller); done runs on this thread with the reason it was not
    // set, empty when it was.
    void SetOccupancy(int value, std::function<void(const QString& problem)> done);
    // The alerts: the rules evaluated at each refresh, their channels.
    alerts::StationAlerts& Alerts() { return alerts_; }
    // The occupancy as of the last refresh.
    OccupancyFigure Occupancy() const { return Api().Snapshot().site.occupancy; }
    // Closing: stop polling, one last upload, disconnect, free the devices.
    // Asked while the settings dialog holds the data module, it follows the
    // dialog's end.
    void Shutdown(std::function<void(const QString& uploadError)> done);

signals:
    void statusChanged(talvik::StatusPanel panel, const QString& text, talvik::PanelColour colour);
    void progressChanged(bool visible, int value, int maximum);
    void cursorChanged(talvik::StationCursor cursor);
    void pollingChanged(bool on);
    void busyChanged(bool busy);
    void connectionChanged(bool connected);
    void totalChanged(const QString& text);
    void ignoredDevicesChanged(int count);
    // A device failed during the preparation: answer with AnswerQuestion.
    void question(const QString& text, const QString& caption);
    // A box for the operator that needs no answer.
    void message(const QString& text, const QString& caption, talvik::MsgIcon icon);
    // A box the work waits on until the operator has read it: call Acknowledged.
    void acknowledge(const QString& text, const QString& caption, talvik::MsgIcon icon);
    // An error for the general error display.
    void errorOccurred(const QString& text);
    // The pusher to the chain's hub: the status bar's text; hidden while no hub is configured.
    void hubChanged(const QString& text, bool visible, talvik::PanelColour colour);
    // The occupancy, at each refresh and after the administrator's figure.
    void occupancyChanged(const talvik::OccupancyFigure& figure);
    // The alerts that hold, oldest first, whenever they change.
    void alertsChanged(const std::vector<talvik::alerts::Alert>& firing);

private:
    // What a connection is made for.
    enum class Goal {
        Load,   // the device table only, polling left off
        Start,  // the program's start: polling prepared when there are devices
        Poll,   // polling on, with or without devices
    };
    enum class Connection { Kept, Anew };

    // TDMHost: called by the data module on the worker's thread, or on this
    // thread inside Hold.
    void UpdateStatusBar(StatusPanel panel, const QString& text, PanelColour colour) override;
    QString StatusPanelText(StatusPanel panel) const override;
    void SetTotal(const QString& text) override;
    void SetCursor(StationCursor cursor) override;
    void LiveTableChanged(const std::vector<MainTable::Row>& rows) override;
    void Message(const QString& text, const QString& caption, MsgIcon icon) override;
    void SiteChanged(const SiteView& view) override;

    // The one place where the phase changes. A change the phases do not
    // allow is refused (the phase stays) and logged.
    void enter(StationPhase next);
    // Runs job on the worker; then (if any) runs here afterwards, with
    // whether the job went through. A database error that shows a dead
    // connection starts the reconnection; any other goes to errorOccurred.
    void run(std::function<void()> job, std::function<void(bool ok)> then = {});
    // A job of the phase now under way: skipped, with its completion, once
    // another phase has begun.
    void runStep(std::function<void()> job, std::function<void(bool ok)> then = {});
    // fn, for this thread, as a step of the phase now under way.
    std::function<void()> step(std::function<void()> fn);
    // A command's result for its caller; dropped once the station shuts down.
    bool commandAllowed() const;
    void toWindow(std::function<void()> fn);  // from any thread, in order
    void drain();
    bool uploadOnWorker();  // false when nothing could be sent
    // Worker: whether e shows the connection gone (and then starts the reconnection).
    bool lostConnection(const Error& e);
    void connectionLost(const QString& reason);  // worker
    void scheduleReconnect();
    void reconnect();

    void connectDatabase(Goal goal, Connection connection, bool retry = false);
    void waitForDatabase(Goal goal, bool retry);
    void prepareDevices();
    void prepareStep(int position);
    void finishPreparation();
    // Polling off, when it was on, and the worker emptied; then next.
    void stopPolling(bool wasOn, std::function<void()> next);
    void clearCounters(bool wasOn);
    void finishClearing(bool wasOn);
    void hold(const std::function<void(TDM&)>& work, bool wasOn, bool waitedForDatabase);
    void shutDown(std::function<void(const QString&)> done);
    void refreshTimerTimer();
    void dbUpdateTimerTimer();
    void applyApiSettings();  // starts, restarts or stops the API as the settings say
    void applyOccupancySettings();  // the reset time, the capacity and the administrator's figure
    // Worker: starts, restarts or stops the pusher as the settings say, on
    // the database the data module is connected to.
    void applyHubSettings();
    // With no hub: the station's clock beside the database server's, when
    // the database is on one (log, health, the status bar when off).
    void checkDatabaseClock();
    void applyBackupSettings();  // on the worker, with the database settings in force
    void applyAlertSettings();  // read here, put in force on the worker
    void hubStatus(const hub::PusherStatus& status);  // the pusher's thread

    TDM dm_{*this};
    MainTable table_;
    std::unique_ptr<TReadThread> readThread_;

    mutable std::mutex panelMutex_;
    QString panels_[4];

    std::mutex outboxMutex_;
    std::deque<std::function<void()>> outbox_;

    StationPhase phase_ = StationPhase::Stopped;
    std::atomic<quint64> generation_{0};  // read by the worker to skip the steps of a past phase
    Goal retry_ = Goal::Start;            // Reconnecting: what the start waiting for its database asked for
    // Requests that wait for the work in hand: a reload of the settings
    // (any busy phase) and a shutdown (a hold).
    bool reloadAsked_ = false;
    std::function<void(const QString&)> shutdownAsked_;

    bool connected_ = false;  // the data module's connection, as the last work found it
    int deviceCount_ = 0;
    QString lastUploadError_;  // worker: the error the last failed upload showed

    // The preparation under way.
    int prepareCount_ = 0;
    int questionPosition_ = 0;  // 0: no question open

    // Clearing: the devices that could not be cleared, each told in turn.
    std::deque<QString> clearFailures_;
    bool clearWasOn_ = false;
    void tellNextClearFailure();

    QTimer reconnectTimer_;
    int reconnectWaitMs_ = 0;
    bool outageShown_ = false;

    // The job of the hold on the worker (InHold), and how it ends.
    enum class HoldCall {
        Idle,       // none under way
        Running,    // under way
        Cancelled,  // cancelled by the dialog, its call aborted; its end is awaited
        TimedOut,   // the server did not answer in time, its call aborted; its end is awaited
    };
    HoldCall holdCall_ = HoldCall::Idle;
    QTimer holdCallTimer_;                 // the server's time to answer the job
    std::atomic<bool> holdCallAborted_{false};  // read by the worker: the connection is to be given up
    void abortHoldCall(HoldCall why);

    std::unique_ptr<StationApi> api_;
    // Driven from the worker (settings, nudges, the stop at shutdown); stopped
    // in the destructor before the members its reports reach.
    hub::Pusher pusher_;
    NightlyBackup backup_;
    alerts::StationAlerts alerts_;  // on the worker
    // Stopped first in the destructor, while every member its jobs use is in place.
    std::unique_ptr<StationWorker> worker_;
};

}  // namespace talvik
