#pragma once
// The station controller: everything the counting station does, without a
// window. It owns the data module, the poll thread, the refresh and upload
// timers and the preparation of polling, runs database and device work on
// its worker thread, and tells whoever shows the station (the main window,
// or the log of the headless station) what happens through its signals.
// Its public members are called on the thread it lives on; none of them
// waits for device or database work.
#include "station/DataModule.h"
#include "station/MainTable.h"
#include "station/ReadThread.h"
#include "station/StationApi.h"
#include "station/StationWorker.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace talvik {

class StationController : public QObject, private TDMHost {
    Q_OBJECT
public:
    // programFile sets the settings root and program folder (the data
    // module's creation); empty when they are set already.
    explicit StationController(const QString& programFile = {}, QObject* parent = nullptr);
    ~StationController() override;  // stops the poll thread and the worker; Shutdown first for the last upload

    // The data module. Its work runs on the worker thread; the window's
    // settings dialogs use it only inside Hold, while the worker is idle.
    TDM& DM() { return dm_; }
    MainTable& Table() { return table_; }
    TReadThread& ReadThread() { return *readThread_; }
    QTimer RefreshTimer;   // the live table, every \Common\RefreshInterval seconds
    QTimer DBUpdateTimer;  // the upload, every 60 seconds

    bool PollingOn() const { return pollingOn_; }
    bool Busy() const { return busy_; }  // a preparation, clearing, hold or closing under way
    bool DBConnected() const { return connected_; }
    int DeviceCount() const { return deviceCount_; }
    // The read-only HTTP API, running while the settings turn it on.
    const StationApi& Api() const { return *api_; }
    QString PanelText(int panel) const;

    // Pauses that keep the operator waiting; tests shorten them.
    int ClearPauseMs = 2000;
    int CachePauseMs = 300;
    // Reconnection after a lost database: the first wait, doubled up to the last.
    int ReconnectFirstMs = 5000;
    int ReconnectMaxMs = 60000;

    // The first idle moment: connect, load the devices and, unless
    // NoPolling, prepare and start polling.
    void Start(bool NoPolling);
    // Polling on (with a new preparation) or off (with an upload). Refused,
    // returning false, while another piece of work is under way.
    bool SetPolling(bool TurnOn);
    // The operator's answer to the question of a device that failed during
    // the preparation (signal question).
    void AnswerQuestion(bool Continue);
    // An upload now; then runs on this thread when it has ended, whatever its outcome.
    void Upload(std::function<void()> then = {});
    // An upload, then the report window's own connection; ready gets whether it opened.
    void PrepareReports(std::function<void(bool ready)> ready);
    // Clears the total counters of every active device (polling paused meanwhile).
    bool ClearDeviceCounters();
    // "DELETE FROM COUNTERS"; done runs when the records are gone.
    void DeleteRecords(std::function<void()> done);
    // Stops polling, runs work on this thread while nothing else touches the
    // data module (the settings dialog), then reconnects or restarts
    // polling as the settings now say. False when refused (busy).
    bool Hold(const std::function<void()>& work);
    // Settings changed outside (SIGHUP of the headless station): a fresh
    // connection and a new preparation, polling on.
    void ReloadSettings();
    // A device's link history, oldest first: what the database holds (its
    // latest events) and what still waits for the upload. done runs on this
    // thread; without a database it gets the waiting events alone.
    void LinkHistory(int netNum, std::function<void(std::vector<LinkEvent> events, QString problem)> done);
    // Closing: stop polling, one last upload, disconnect, free the devices.
    void Shutdown(std::function<void(const QString& uploadError)> done);

signals:
    void statusChanged(int panel, const QString& text, talvik::PanelColour colour);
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
    // An error for the general error display.
    void errorOccurred(const QString& text);

private:
    // TDMHost: called by the data module on the worker's thread, or on this
    // thread inside Hold.
    void UpdateStatusBar(int panel, const QString& text, PanelColour colour) override;
    QString StatusPanelText(int panel) const override;
    void SetTotal(const QString& text) override;
    void SetCursor(StationCursor cursor) override;
    void LiveTableChanged(const std::vector<MainTable::Row>& rows) override;
    void Message(const QString& text, const QString& caption, MsgIcon icon) override;

    // Runs job on the worker; then (if any) runs here afterwards, with
    // whether the job went through. A database error that shows a dead
    // connection starts the reconnection; any other goes to errorOccurred.
    void run(std::function<void()> job, std::function<void(bool ok)> then = {});
    void toWindow(std::function<void()> fn);  // from any thread, in order
    void drain();
    bool uploadOnWorker();  // false when nothing could be sent
    // Worker: whether e shows the connection gone (and then starts the reconnection).
    bool lostConnection(const Error& e);
    void connectionLost(const QString& reason);  // worker
    void scheduleReconnect();
    void reconnect();

    void setBusy(bool busy);
    void prepare(bool NoPolling, std::function<void(bool ok)> done, bool showErrors = true);
    void prepareStep(int position);
    void finishPreparation();
    void endPreparation(bool ok);
    void turnOn(std::function<void()> done);
    void turnOff(std::function<void()> done);
    void markPollingOn();
    void refreshTimerTimer();
    void dbUpdateTimerTimer();
    void applyApiSettings();  // starts, restarts or stops the API as the settings say

    TDM dm_{*this};
    MainTable table_;
    std::unique_ptr<TReadThread> readThread_;

    mutable std::mutex panelMutex_;
    QString panels_[4];

    std::mutex outboxMutex_;
    std::deque<std::function<void()>> outbox_;

    bool pollingOn_ = false;
    bool busy_ = false;
    bool closing_ = false;
    bool connected_ = false;
    int deviceCount_ = 0;
    bool refreshRunning_ = false;
    bool uploadRunning_ = false;
    bool reloadWanted_ = false;
    QString lastUploadError_;  // worker: the error the last failed upload showed
    bool starting_ = false;                // Start was called: a missing database is retried
    std::optional<bool> startPending_;     // NoPolling of a start still waiting for its database

    // The preparation under way.
    std::function<void(bool)> prepareDone_;
    int prepareCount_ = 0;
    int questionPosition_ = 0;  // 0: no question open

    QTimer reconnectTimer_;
    int reconnectWaitMs_ = 0;
    bool outageShown_ = false;

    std::unique_ptr<StationApi> api_;
    // Stopped first in the destructor, while every member its jobs use is in place.
    std::unique_ptr<StationWorker> worker_;
};

}  // namespace talvik
