/*
 * Drives the station from the window thread while database and device work runs on one worker
 * thread. run posts a job to the worker, catches its errors and hands its continuation back
 * through toWindow, which queues closures into an outbox drained on this object's thread. The
 * controller is also the data module's host, so status, total and cursor calls made on the worker
 * arrive as signals on this thread. Start goes through prepare, which connects, loads the devices
 * and caches each archive in turn; finishPreparation then resumes the read thread and starts the
 * refresh and upload timers. The long commands check busy_ and refuse or defer while it is set, a
 * lost database connection is retried with a doubling delay, and closing_, set by Shutdown, makes
 * pending continuations return early.
 */
#include "station/StationController.h"

#include "platform/Log.h"
#include "settings/QuickReg.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>

namespace talvik {

namespace {
const QString kPollingOn = QStringLiteral(" Опрос приборов включен");
const QString kPollingOff = QStringLiteral(" Опрос приборов выключен");
const QString kNoDatabase = QStringLiteral(" Нет подключения к БД");

// Clamped to the settings dialog's range: 0 would spin a core, 0xFFFFFFFF overflow the timer.
int refreshIntervalMs() { return std::clamp(ReadRegInteger(CommonPath("RefreshInterval"), 10), 1, 999) * 1000; }
}  // namespace

StationController::StationController(const QString& programFile, QObject* parent)
    : QObject(parent),
      readThread_(std::make_unique<TReadThread>(dm_.Devices)),
      api_(std::make_unique<StationApi>(dm_.Links)),
      worker_(std::make_unique<StationWorker>())
{
    // An empty path skips this, as for the headless runner, which calls DataModuleCreate itself
    // after construction.
    if (!programFile.isEmpty()) dm_.DataModuleCreate(programFile);  // before any setting is read
    RefreshTimer.setInterval(refreshIntervalMs());
    // Counters are uploaded every 60 seconds while polling is on.
    DBUpdateTimer.setInterval(60000);
    reconnectTimer_.setSingleShot(true);
    connect(&RefreshTimer, &QTimer::timeout, this, &StationController::refreshTimerTimer);
    connect(&DBUpdateTimer, &QTimer::timeout, this, &StationController::dbUpdateTimerTimer);
    connect(&reconnectTimer_, &QTimer::timeout, this, &StationController::reconnect);
    // The polling and connection states are mirrored into the HTTP API's snapshot whenever they
    // are signalled.
    connect(this, &StationController::pollingChanged, this,
            [this](bool on) { api_->Update([on](ApiSnapshot& s) { s.polling = on; }); });
    connect(this, &StationController::connectionChanged, this,
            [this](bool on) { api_->Update([on](ApiSnapshot& s) { s.databaseConnected = on; }); });
}

StationController::~StationController()
{
    readThread_->Stop(true);
    worker_->stop();  // its last jobs still find every member in place
}

QString StationController::PanelText(int panel) const
{
    std::lock_guard lock(panelMutex_);
    // Locked because the data module may call UpdateStatusBar on the worker thread while another
    // thread reads a panel.
    return panels_[panel];
}

// ---- the data module's host ----

void StationController::UpdateStatusBar(int panel, const QString& text, PanelColour colour)
{
    {
        std::lock_guard lock(panelMutex_);
        // Stored before the signal is queued, so PanelText on any thread sees the new text even
        // before the window gets statusChanged.
        panels_[panel] = text;
    }
    // Captures by value because the closure may run later, on the window thread, after the
    // arguments are gone.
    toWindow([=, this] { emit statusChanged(panel, text, colour); });
}

QString StationController::StatusPanelText(int panel) const { return PanelText(panel); }

void StationController::SetTotal(const QString& text)
{
    toWindow([=, this] { emit totalChanged(text); });
}

void StationController::SetCursor(StationCursor cursor)
{
    toWindow([=, this] { emit cursorChanged(cursor); });
}

void StationController::LiveTableChanged(const std::vector<MainTable::Row>& rows)
{
    // The API's view of the devices, from the data module while this thread has it.
    std::vector<ApiSnapshot::Device> devices;
    // Devices are numbered from 1 to DeviceCount; empty slots are skipped.
    for (int i = 1; i <= dm_.Devices.DeviceCount; ++i) {
        const TTalvik* d = dm_.Devices.at(i);
        if (!d) continue;
        ApiSnapshot::Device device{d->NetNumber, d->DeviceName, d->PortNumber, d->Active, {}, {}};
        // Today's counts come from the live table row with the same net number. A device with no
        // row keeps its empty values, and with several rows the last one wins.
        for (const MainTable::Row& row : rows)
            if (row.netNum == d->NetNumber) {
                device.inToday = row.inCounter;
                device.outToday = row.outCounter;
            }
        devices.push_back(std::move(device));
    }
    // The database name and parameters are read here, while the calling thread has the data
    // module, not from the API's side.
    api_->Update([&](ApiSnapshot& s) {
        s.devices = std::move(devices);
        s.databaseName = dm_.Database.DatabaseName;
        s.databaseParams = dm_.Database.Params;
    });
    // The rows are copied into the closure, so the window thread's table model gets its own copy.
    toWindow([this, rows] { table_.setRows(rows); });
}

void StationController::Message(const QString& text, const QString& caption, MsgIcon icon)
{
    toWindow([=, this] { emit message(text, caption, icon); });
}

// ---- the hand-over between the threads ----

void StationController::toWindow(std::function<void()> fn)
{
    // Called off the worker thread, fn runs at once on the calling thread; only the worker's calls
    // are queued.
    if (!worker_->onWorkerThread()) return fn();
    {
        std::lock_guard lock(outboxMutex_);
        outbox_.push_back(std::move(fn));
    }
    // Queued to this object's thread. There is one invocation per closure, but the first drain
    // empties the whole outbox, so the later ones find it empty and return.
    QMetaObject::invokeMethod(this, &StationController::drain, Qt::QueuedConnection);
}

void StationController::drain()
{
    // One at a time: a closure may open a modal dialog, and the events
    // handled there may drain again.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(outboxMutex_);
            if (outbox_.empty()) return;
            // The closure is taken out before it runs so the lock is not held during the call. A
            // nested drain from a modal dialog takes the next closure, and this loop then goes on
            // with whatever remains.
            fn = std::move(outbox_.front());
            outbox_.pop_front();
        }
        fn();
    }
}

void StationController::run(std::function<void()> job, std::function<void(bool)> then)
{
    // The job runs on the worker. An Error that lostConnection recognises leaves ok false but no
    // error text, because connectionLost has already reported it.
    worker_->post([this, job = std::move(job), then = std::move(then)] {
        bool ok = false;
        QString error;
        try {
            job();
            ok = true;
        } catch (const Error& e) {
            if (!lostConnection(e)) error = e.text();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        if (!error.isEmpty()) {
            Log(LogLevel::Error, error);
            // Puts the cursor back on failure, since the job may have set a wait cursor it never
            // cleared.
            SetCursor(StationCursor::Default);
        }
        // then always runs on the window thread with the outcome, failed or not, so every
        // continuation has to check ok or closing_ itself.
        toWindow([this, ok, error, then] {
            if (!error.isEmpty()) emit errorOccurred(error);
            if (then) then(ok);
        });
    });
}

// ---- the database ----

bool StationController::uploadOnWorker()
{
    // Nothing is tried without a connection, and no API figures are published.
    if (!dm_.IsDBConnected()) return false;
    QElapsedTimer took;
    took.start();
    auto published = [&](bool ok, const QString& error) {
        api_->Update([&](ApiSnapshot& s) {
            s.lastUpload = dm_.Now();
            s.lastUploadOk = ok;
            s.lastUploadError = error;
            s.uploadErrors += ok ? 0 : 1;
            s.uploadSeconds = double(took.nsecsElapsed()) / 1e9;
            // The read thread's last round time is published with the upload, so the API shows
            // both from the same moment.
            s.pollRoundSeconds = double(readThread_->LastRoundMs) / 1000.0;
        });
    };
    try {
        dm_.UpdateCountersInDB();
        // An upload with nothing new sends nothing, so it cannot find a lost
        // connection: the server is asked.
        QString why;
        // Checked even after a successful write, since an upload with nothing new never touches
        // the server.
        if (!dm_.Database.Alive(&why)) {
            published(false, why);
            connectionLost(why);
            return false;
        }
        lastUploadError_.clear();
        published(true, {});
        return true;
    } catch (const Error& e) {
        published(false, e.text());
        if (lostConnection(e)) return false;
        Log(LogLevel::Error, QStringLiteral("upload failed: %1").arg(e.text()));
        // The same error minute after minute is shown once, until an upload
        // goes through; where in the statement it struck does not make it another.
        QStringList lines = e.text().split(u'\n');
        lines.removeIf([](const QString& line) { return line.trimmed().startsWith(QLatin1String("At ")); });
        const QString error = lines.join(u'\n');
        // lastUploadError_ is cleared by a good upload, so the same error after a success is shown
        // again.
        if (error != lastUploadError_) {
            lastUploadError_ = error;
            toWindow([this, text = e.text()] { emit errorOccurred(text); });
        }
        return false;
    }
}

bool StationController::lostConnection(const Error& e)
{
    // A loss is declared only for a database error on a connection still marked open that no
    // longer answers Alive. Any other error returns false and is reported as usual.
    if (e.kind() != ErrorKind::Database || !dm_.Database.Connected() || dm_.Database.Alive()) return false;
    connectionLost(e.text());
    return true;
}

void StationController::connectionLost(const QString& reason)
{
    // Runs inside worker jobs, so the connection is closed on the thread that uses it.
    dm_.Database.Close();
    Log(LogLevel::Error, QStringLiteral("database connection lost: %1").arg(reason));
    UpdateStatusBar(2, kNoDatabase, PanelColour::Red);
    toWindow([this, reason] {
        connected_ = false;
        emit connectionChanged(false);
        // outageShown_ is cleared only when a connection is made again, so one outage shows one
        // box however many failures follow.
        if (!outageShown_) {  // one box an outage
            outageShown_ = true;
            emit message(QStringLiteral("Потеряно подключение к базе данных:\r\n%1\r\nПрограмма продолжает опрос "
                                        "приборов и восстановит подключение сама.")
                             .arg(reason.trimmed()),
                         QStringLiteral("Ошибка"), MsgIcon::Error);
        }
        // Every new loss starts the backoff again from ReconnectFirstMs.
        reconnectWaitMs_ = ReconnectFirstMs;
        scheduleReconnect();
    });
}

void StationController::scheduleReconnect()
{
    if (closing_) return;
    reconnectTimer_.start(reconnectWaitMs_);
    // The wait in use is the stored one, and the next is doubled and capped: F, 2F, 4F and so on
    // up to ReconnectMaxMs, where F is ReconnectFirstMs.
    reconnectWaitMs_ = std::min(reconnectWaitMs_ * 2, ReconnectMaxMs);
}

void StationController::reconnect()
{
    if (connected_ || closing_) return;
    // While other work holds busy_, the attempt is postponed by one backoff step instead of
    // running alongside it.
    if (busy_) return scheduleReconnect();  // the work under way connects by itself or comes back here
    if (startPending_) {
        // The start found no database: it is made again, quietly, as it was asked for.
        setBusy(true);
        // startPending_ holds the NoPolling of a start that found no database. The start is
        // repeated with showErrors false, so no error boxes appear.
        return prepare(*startPending_, [this](bool) { setBusy(false); }, false);
    }
    // Shared so the continuation, run later on the window thread, can read what the worker job
    // found.
    auto back = std::make_shared<bool>(false);
    run(
        [this, back] {
            *back = dm_.OpenDatabase(false);
            if (!*back) return;
            Log(LogLevel::Info, QStringLiteral("database connection restored"));
            UpdateStatusBar(2, QString(), PanelColour::ButtonFace);
            // Sends the counts the devices went on holding while the database was away.
            uploadOnWorker();  // everything the devices still hold
        },
        [this, back](bool) {
            // A failed attempt schedules the next one with the longer wait.
            if (!*back) return scheduleReconnect();
            connected_ = true;
            outageShown_ = false;
            emit connectionChanged(true);
        });
}

// ---- polling ----

void StationController::setBusy(bool busy)
{
    // Returns when nothing changes, so busyChanged fires only on real transitions.
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged(busy);
    // A reload asked for while busy runs as soon as busy ends.
    if (!busy && reloadWanted_) {
        reloadWanted_ = false;
        ReloadSettings();
    }
}

void StationController::applyApiSettings()
{
    QString problem;
    const ApiSettings settings = ReadApiSettings(&problem);
    if (!problem.isEmpty()) Log(LogLevel::Error, QStringLiteral("HTTP API off: %1").arg(problem));
    // Port 0 means the API is off; it is stopped if it was running.
    if (settings.port == 0) {
        if (api_->Running()) Log(LogLevel::Info, QStringLiteral("HTTP API stopped"));
        api_->Stop();
        return;
    }
    // Already running with the same settings: no restart.
    if (api_->Running() && api_->Settings() == settings) return;
    QString error;
    if (api_->Start(settings, &error))
        Log(LogLevel::Info, QStringLiteral("HTTP API on %1 port %2").arg(settings.bind.toString()).arg(api_->Port()));
    else
        Log(LogLevel::Error, QStringLiteral("HTTP API off: %1").arg(error));
}

void StationController::Start(bool NoPolling)
{
    applyApiSettings();
    // API settings apply even while busy, but a second start is ignored.
    if (busy_) return;
    setBusy(true);
    // starting_ makes a failed connection in prepare keep retrying instead of giving up.
    starting_ = true;
    prepare(NoPolling, [this](bool) { setBusy(false); });
}

void StationController::prepare(bool NoPolling, std::function<void(bool)> done, bool showErrors)
{
    // Only one done is kept; endPreparation calls it and clears it.
    prepareDone_ = std::move(done);
    UpdateStatusBar(0, QStringLiteral(" Подключение к БД"), PanelColour::ButtonFace);
    SetCursor(StationCursor::DatabaseWait);
    struct Loaded {
        bool connected = false, wasConnected = false;
        int count = 0, ignored = 0;
    };
    auto loaded = std::make_shared<Loaded>();
    run(
        [this, loaded, showErrors] {
            loaded->wasConnected = dm_.IsDBConnected();
            // An open connection is reused; DBConnect runs only when there is none.
            loaded->connected = loaded->wasConnected || dm_.DBConnect(showErrors);
            if (!loaded->connected) return;
            dm_.TalviksInit();
            loaded->count = dm_.Devices.DeviceCount;
            loaded->ignored = dm_.IgnoredDevices;
        },
        [this, loaded, NoPolling](bool ok) {
            // After Shutdown has begun, the continuation does nothing and done is never called.
            if (closing_) return;
            if (!ok || !loaded->connected) {
                SetCursor(StationCursor::Default);
                if (!loaded->connected) {
                    UpdateStatusBar(2, kNoDatabase, PanelColour::Red);
                    connected_ = false;
                    emit connectionChanged(false);
                    if (starting_) {
                        // An unattended station keeps trying until its database is there.
                        if (!startPending_) reconnectWaitMs_ = ReconnectFirstMs;
                        startPending_ = NoPolling;
                        scheduleReconnect();
                    }
                }
                UpdateStatusBar(0, QString(), PanelColour::ButtonFace);
                return endPreparation(false);
            }
            // A connection made just now clears the outage markers: status panels, reconnect timer
            // and the one-box flag.
            if (!loaded->wasConnected) {
                SetCursor(StationCursor::Default);
                UpdateStatusBar(2, QString(), PanelColour::ButtonFace);
                UpdateStatusBar(0, QString(), PanelColour::ButtonFace);
                reconnectTimer_.stop();
                outageShown_ = false;
            }
            connected_ = true;
            startPending_.reset();
            emit connectionChanged(true);
            deviceCount_ = loaded->count;
            emit ignoredDevicesChanged(loaded->ignored);
            if (NoPolling) {
                UpdateStatusBar(0, kPollingOff, PanelColour::ButtonFace);
                SetCursor(StationCursor::Default);
                return endPreparation(true);
            }
            // With no devices the preparation ends here as a success, without caching, resuming
            // the read thread or starting the timers.
            if (deviceCount_ == 0) return endPreparation(true);
            prepareCount_ = deviceCount_;
            emit progressChanged(true, 0, prepareCount_);
            SetCursor(StationCursor::Hourglass);
            UpdateStatusBar(0, QStringLiteral(" Кэширование данных"), PanelColour::ButtonFace);
            // Devices are cached one per worker job, from position 1, so the window thread stays
            // responsive between them.
            prepareStep(1);
        });
}

void StationController::prepareStep(int position)
{
    if (closing_) return;
    if (position > prepareCount_) return finishPreparation();
    struct Step {
        bool active = false, ok = false;
        int net = 0, code = 0;
        QString name, errorText;
    };
    auto step = std::make_shared<Step>();
    run(
        [this, step, position] {
            TTalvik& device = *dm_.Devices.at(position);
            step->active = device.Active;
            if (!device.Active) return;
            step->ok = device.UpdateArchive();  // the first one of a run is a full archive load
            // The indicator mode from the settings, 0 by default, is sent only to a device whose
            // archive loaded.
            if (step->ok) device.SetIndicatorMode(int(ReadRegInteger(CommonPath("IndMode"), 0)));
            step->net = device.NetNumber;
            step->name = device.DeviceName;
            step->code = device.ErrorCode;
            step->errorText = device.ErrorText();
        },
        [this, step, position](bool ok) {
            if (closing_) return;
            // A job that threw ends the whole preparation as failed.
            if (!ok) return endPreparation(false);
            // Inactive and successful devices move on at once. A device that failed stops the
            // chain at a question, and AnswerQuestion picks it up again.
            if (!step->active || step->ok) {
                emit progressChanged(true, position, prepareCount_);
                return prepareStep(position + 1);
            }
            SetCursor(StationCursor::Default);
            // A non-zero questionPosition_ marks a question as waiting and says where to resume.
            questionPosition_ = position;
            // The device's error text is added only for ResultUnsupported; otherwise that part of
            // the message is empty.
            emit question(QStringLiteral("Не удается установить связь с устройством №%1 (%2).\r\n%3\r\n"
                                         "При продолжении работы программы данные с этого устройства\r\n"
                                         "обработаны не будут.\r\nПродолжить запуск режима опроса устройств?")
                              .arg(step->net)
                              .arg(step->name, step->code == ResultUnsupported ? step->errorText : QString()),
                          QStringLiteral("Подготовка к режиму опроса устройств"));
        });
}

void StationController::AnswerQuestion(bool Continue)
{
    // exchange clears the position, so a second answer, or one after Shutdown, does nothing.
    const int position = std::exchange(questionPosition_, 0);
    if (position == 0 || closing_) return;
    if (Continue) {
        // The device is polled like the others and comes in when it answers.
        emit progressChanged(true, position, prepareCount_);
        SetCursor(StationCursor::Hourglass);
        return prepareStep(position + 1);
    }
    SetCursor(StationCursor::Default);
    UpdateStatusBar(0, QString(), PanelColour::ButtonFace);
    emit progressChanged(false, position, prepareCount_);
    // Declining turns polling off and ends the preparation as failed.
    turnOff([this] { endPreparation(false); });
}

void StationController::finishPreparation()
{
    UpdateStatusBar(0, QStringLiteral(" Обновление БД"), PanelColour::ButtonFace);
    run([this] { uploadOnWorker(); },
        [this](bool) {
            if (closing_) return;
            emit progressChanged(true, prepareCount_, prepareCount_);
            // Progress shows full for CachePauseMs before it is hidden and polling begins.
            QTimer::singleShot(CachePauseMs, this, [this] {
                if (closing_) return;
                emit progressChanged(false, prepareCount_, prepareCount_);
                SetCursor(StationCursor::Default);
                UpdateStatusBar(0, QString(), PanelColour::ButtonFace);
                // The read thread resumes only here, after every archive is cached and the first
                // upload is done.
                readThread_->Resume();
                markPollingOn();
                run([this] { dm_.MainGridUpdate(); }, [this](bool) { endPreparation(true); });
            });
        });
}

void StationController::endPreparation(bool ok)
{
    // exchange clears done before calling it, so it runs once even if it starts another
    // preparation.
    if (auto done = std::exchange(prepareDone_, {})) done(ok);
}

void StationController::markPollingOn()
{
    RefreshTimer.start();
    DBUpdateTimer.start();
    pollingOn_ = true;
    UpdateStatusBar(0, kPollingOn, PanelColour::ButtonFace);
    emit pollingChanged(true);
}

void StationController::turnOn(std::function<void()> done)
{
    SetCursor(StationCursor::Hourglass);
    // On failure the unchanged pollingOn_ is signalled, so listeners get the real state back.
    prepare(false, [this, done](bool ok) {
        if (ok) markPollingOn();
        else emit pollingChanged(pollingOn_);
        SetCursor(StationCursor::Default);
        done();
    });
}

void StationController::turnOff(std::function<void()> done)
{
    SetCursor(StationCursor::Hourglass);
    // The timers stop first, so no new refresh or upload is posted behind the stop.
    DBUpdateTimer.stop();
    RefreshTimer.stop();
    run(
        [this] {
            // The read thread stops before the last upload, all in one job, so every count read up
            // to the stop is sent.
            readThread_->Stop();
            uploadOnWorker();
        },
        [this, done](bool) {
            pollingOn_ = false;
            UpdateStatusBar(0, kPollingOff, PanelColour::ButtonFace);
            emit pollingChanged(false);
            // Statuses are cleared only after polling is marked off.
            run([this] { dm_.ClearStatuses(); },
                [this, done](bool) {
                    SetCursor(StationCursor::Default);
                    done();
                });
        });
}

bool StationController::SetPolling(bool TurnOn)
{
    // Returns false when refused, so the caller knows nothing was started.
    if (busy_ || closing_) return false;
    setBusy(true);
    if (TurnOn) turnOn([this] { setBusy(false); });
    else turnOff([this] { setBusy(false); });
    return true;
}

void StationController::refreshTimerTimer()
{
    // Guards against overlap. The timer is stopped while the job runs and restarted only if
    // polling is still on, so the interval counts from the end of each refresh.
    if (refreshRunning_) return;
    refreshRunning_ = true;
    RefreshTimer.stop();
    run([this] { dm_.MainGridUpdate(); },
        [this](bool) {
            refreshRunning_ = false;
            if (pollingOn_) RefreshTimer.start();
        });
}

void StationController::dbUpdateTimerTimer()
{
    // As with the refresh: at most one upload runs at a time, and the next minute counts from the
    // end of the last one.
    if (uploadRunning_) return;
    uploadRunning_ = true;
    DBUpdateTimer.stop();
    run([this] { uploadOnWorker(); },
        [this](bool) {
            uploadRunning_ = false;
            if (pollingOn_) DBUpdateTimer.start();
        });
}

// ---- commands ----

void StationController::Upload(std::function<void()> then)
{
    // then runs on the window thread whether the upload succeeded or not.
    run([this] { uploadOnWorker(); },
        [then](bool) {
            if (then) then();
        });
}

void StationController::PrepareReports(std::function<void(bool)> ready)
{
    // ready gets true only when the job did not throw and the connection is still believed to be
    // up.
    run(
        [this] {
            uploadOnWorker();
            dm_.OpenReportDatabase();
        },
        [this, ready](bool ok) { ready(ok && connected_); });
}

bool StationController::ClearDeviceCounters()
{
    // Without devices there is nothing to clear, and the call is refused.
    if (busy_ || closing_ || deviceCount_ == 0) return false;
    setBusy(true);
    const bool wasOn = pollingOn_;
    // Runs after turnOff when polling was on, otherwise straight away.
    auto clear = [this, wasOn] {
        UpdateStatusBar(0, QStringLiteral(" Идет сброс счетчиков"), PanelColour::ButtonFace);
        SetCursor(StationCursor::Hourglass);
        auto failed = std::make_shared<std::vector<std::pair<int, QString>>>();
        run(
            [this, failed] {
                for (int i = 1; i <= dm_.Devices.DeviceCount; ++i) {
                    TTalvik& device = *dm_.Devices.at(i);
                    // Inactive devices are skipped, and each failed device is collected for its
                    // own message.
                    if (device.Active && !device.ClearCounters()) failed->push_back({device.NetNumber, device.DeviceName});
                }
            },
            [this, failed, wasOn](bool) {
                if (!failed->empty()) SetCursor(StationCursor::Default);
                for (const auto& [net, name] : *failed)
                    emit message(QStringLiteral("Не удается сбросить считчик в устройстве №%1 (%2).\r\n"
                                                "Проверьте исправность устройства и соединительных\r\n"
                                                "кабелей. При необходимости произведите сброс\r\nсчетчиков вручную.")
                                     .arg(net)
                                     .arg(name),
                                 QStringLiteral("Сброс общих счетчиков"), MsgIcon::Information);
                // After ClearPauseMs, polling comes back on only if it was on before; busy ends
                // once the grid is refreshed.
                QTimer::singleShot(ClearPauseMs, this, [this, wasOn] {
                    auto finish = [this] {
                        SetCursor(StationCursor::Default);
                        run([this] { dm_.MainGridUpdate(); }, [this](bool) { setBusy(false); });
                    };
                    if (wasOn) return turnOn(finish);
                    UpdateStatusBar(0, kPollingOff, PanelColour::ButtonFace);
                    finish();
                });
            });
    };
    if (wasOn) turnOff(clear);
    else clear();
    return true;
}

void StationController::DeleteRecords(std::function<void()> done)
{
    SetCursor(StationCursor::DatabaseWait);
    // done runs only when the deletion succeeded.
    run([this] { dm_.DeleteRecords(); },
        [this, done](bool ok) {
            SetCursor(StationCursor::Default);
            if (ok) done();
        });
}

bool StationController::Hold(const std::function<void()>& work)
{
    if (busy_ || closing_) return false;
    setBusy(true);
    // Stopped so that no reconnect job interleaves with the held work.
    reconnectTimer_.stop();
    const bool wasOn = pollingOn_;
    auto held = [this, work, wasOn] {
        // The empty job returns once the worker has finished all it had:
        // from then on the data module is this thread's.
        run([] {}, [this, work, wasOn](bool) {
            // work runs on the window thread while the worker is idle. Everything afterwards is
            // read again from the data module, since work may have changed settings, devices or
            // the connection.
            work();
            applyApiSettings();
            RefreshTimer.setInterval(refreshIntervalMs());
            deviceCount_ = dm_.Devices.DeviceCount;
            connected_ = dm_.IsDBConnected();
            emit connectionChanged(connected_);
            emit ignoredDevicesChanged(dm_.IgnoredDevices);
            if (connected_) {
                outageShown_ = false;
                startPending_.reset();
                UpdateStatusBar(2, QString(), PanelColour::ButtonFace);
                // Polling comes back only if it was on and the database is there.
                if (wasOn) return turnOn([this] { setBusy(false); });
                return setBusy(false);
            }
            UpdateStatusBar(2, kNoDatabase, PanelColour::Red);
            // A start that is still waiting for its database keeps retrying.
            if (startPending_) scheduleReconnect();  // the start still waits for its database
            // Without a database, turnOff runs even if polling was off, stopping the read thread
            // and clearing statuses.
            turnOff([this] { setBusy(false); });
        });
    };
    if (wasOn) turnOff(held);
    else held();
    return true;
}

void StationController::LinkHistory(int netNum, std::function<void(std::vector<LinkEvent>, QString)> done)
{
    auto events = std::make_shared<std::vector<LinkEvent>>();
    auto problem = std::make_shared<QString>();
    run(
        [this, netNum, events, problem] {
            // Without a connection the events are still read, and the note is passed along with
            // them.
            if (!dm_.IsDBConnected())
                *problem = QStringLiteral("Нет подключения к БД: показаны только события, еще не записанные в нее.");
            *events = dm_.LinkHistory(netNum);
        },
        [events, problem, done](bool ok) {
            // When the job threw, the events may be empty, and the note is replaced by the
            // read-failure text.
            done(*events, ok ? *problem : QStringLiteral("Журнал связи не удалось прочитать из БД."));
        });
}

void StationController::ReloadSettings()
{
    if (closing_) return;
    if (busy_) {
        // Deferred: setBusy(false) runs the reload later.
        reloadWanted_ = true;
        return;
    }
    Log(LogLevel::Info, QStringLiteral("reloading the settings"));
    applyApiSettings();
    setBusy(true);
    RefreshTimer.setInterval(refreshIntervalMs());
    reconnectTimer_.stop();
    auto restart = [this] {
        // The connection is closed and turnOn reconnects through prepare with the new settings, so
        // polling ends up on after a reload whether or not it was on before.
        run([this] { dm_.Database.Close(); },
            [this](bool) {
                connected_ = false;
                turnOn([this] { setBusy(false); });
            });
    };
    if (pollingOn_) turnOff(restart);
    else restart();
}

void StationController::Shutdown(std::function<void(const QString&)> done)
{
    // Set first, so continuations already queued see it and return early.
    closing_ = true;
    // Cleared so a late AnswerQuestion does nothing.
    questionPosition_ = 0;
    DBUpdateTimer.stop();
    RefreshTimer.stop();
    reconnectTimer_.stop();
    SetCursor(StationCursor::Hourglass);
    auto uploadError = std::make_shared<QString>();
    run(
        [this, uploadError] {
            // The read thread is stopped on the worker, before the last upload, so counts cannot
            // change underneath it.
            readThread_->Stop(true);
            try {
                // Calls UpdateCountersInDB directly: no API figures, no check of the connection
                // and no reconnect on the way out.
                if (dm_.IsDBConnected()) dm_.UpdateCountersInDB();
            } catch (const Error& e) {
                // The counts stay in the devices for eight days; the next start sends them.
                *uploadError = e.text();
                Log(LogLevel::Error, QStringLiteral("last upload failed: %1").arg(e.text()));
            }
            dm_.Database.Close();
            // Devices are released and the count is zeroed, so any later walk over them finds
            // nothing.
            for (auto& device : dm_.Devices.Devices) device.reset();
            dm_.Devices.DeviceCount = 0;
        },
        [this, done, uploadError](bool) {
            dm_.ReportDatabase.Close();  // the report window's, on its thread
            pollingOn_ = false;
            connected_ = false;
            deviceCount_ = 0;
            SetCursor(StationCursor::Default);
            // done receives the last upload's error text, empty when it succeeded or no database
            // was connected.
            done(*uploadError);
        });
}

}  // namespace talvik
