/*
 * Moves the counting station between its phases on the window's thread, while every database and
 * device job runs on one worker thread. run posts a job to the worker and brings its outcome back
 * through toWindow and drain. runStep and step bind a job or continuation to the generation
 * counter that enter raises, so work begun in one phase does nothing after another phase starts.
 * enter refuses any change that mayFollow does not allow. A lost database is reopened after
 * doubling waits, and each upload, refresh and hub report is published through StationApi::Update.
 */
#include "station/controller/StationController.h"

#include "database/StationDatabase.h"
#include "platform/Log.h"
#include "settings/QuickReg.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMetaObject>

#include <algorithm>

namespace talvik {

namespace {
const QString kPollingOn = QStringLiteral(" Опрос приборов включен");
const QString kPollingOff = QStringLiteral(" Опрос приборов выключен");
const QString kNoDatabase = QStringLiteral(" Нет подключения к БД");

// Clamped to the settings dialog's range: 0 would spin a core, 0xFFFFFFFF overflow the timer.
int refreshIntervalMs() { return std::clamp(ReadRegInteger(CommonPath("RefreshInterval"), 10), 1, 3600) * 1000; }

// The phases each phase may go on to. Every phase may end in a shutdown.
bool mayFollow(StationPhase from, StationPhase to)
{
    using enum StationPhase;
    // A shutdown may follow any phase except itself, so a second shutdown is refused here.
    if (to == ShuttingDown) return from != ShuttingDown;
    switch (from) {
    case Stopped: return to == Connecting || to == Stopping || to == Clearing;
    case Connecting: return to == Preparing || to == Polling || to == Stopped || to == Reconnecting;
    case Preparing: return to == Polling || to == Stopping || to == Stopped;
    // Polling is left only for Stopping, which stopPolling enters before it stops the read thread
    // and uploads.
    case Polling: return to == Stopping;
    case Stopping: return to == Stopped || to == Holding || to == Clearing || to == Connecting;
    case Holding: return to == Connecting || to == Stopped || to == Reconnecting || to == Preparing || to == Polling;
    case Clearing: return to == Connecting || to == Stopped;
    case Reconnecting: return to == Connecting || to == Stopping;
    case ShuttingDown: return false;
    }
    // Reached only for a value outside the enumeration.
    return false;
}

// \Common\ConnectTimeout, as the connection takes it.
int connectTimeoutSeconds() { return std::clamp(int(ReadRegInteger(CommonPath("ConnectTimeout"), 10)), 1, 120); }

// The phases with no work of the controller's own under way. Busy is their negation, and holds and
// deferred reloads wait for one of them.
bool resting(StationPhase phase)
{
    return phase == StationPhase::Stopped || phase == StationPhase::Polling || phase == StationPhase::Reconnecting;
}
}  // namespace

// Names used in the phase-change log lines of enter.
const char* StationPhaseName(StationPhase phase)
{
    switch (phase) {
    case StationPhase::Stopped: return "Stopped";
    case StationPhase::Connecting: return "Connecting";
    case StationPhase::Preparing: return "Preparing";
    case StationPhase::Polling: return "Polling";
    case StationPhase::Stopping: return "Stopping";
    case StationPhase::Holding: return "Holding";
    case StationPhase::Clearing: return "Clearing";
    case StationPhase::Reconnecting: return "Reconnecting";
    case StationPhase::ShuttingDown: return "ShuttingDown";
    }
    return "unknown";
}

// Builds the read thread over the data module's devices and the API over its link journal, then
// wires the timers and the hub, alert and API callbacks. Nothing connects or polls until Start.
StationController::StationController(const QString& programFile, const std::function<void(TDM&)>& setUp,
                                     QObject* parent)
    : QObject(parent),
      readThread_(std::make_unique<TReadThread>(dm_.Devices)),
      api_(std::make_unique<StationApi>(dm_.Links)),
      worker_(std::make_unique<StationWorker>())
{
    if (!programFile.isEmpty()) dm_.DataModuleCreate(programFile);  // before any setting is read
    // Lets the caller adjust the data module before any timer interval is set.
    if (setUp) setUp(dm_);
    RefreshTimer.setInterval(refreshIntervalMs());
    // Uploads run every 60 s while polling, while the refresh interval comes from the settings.
    DBUpdateTimer.setInterval(60000);
    reconnectTimer_.setSingleShot(true);
    holdCallTimer_.setSingleShot(true);
    holdCallTimer_.setTimerType(Qt::PreciseTimer);  // never before the time-out the operator set
    // The timer runs only while a hold call is running; at any other time abortHoldCall ignores
    // it.
    connect(&holdCallTimer_, &QTimer::timeout, this, [this] { abortHoldCall(HoldCall::TimedOut); });
    connect(&RefreshTimer, &QTimer::timeout, this, &StationController::refreshTimerTimer);
    connect(&DBUpdateTimer, &QTimer::timeout, this, &StationController::dbUpdateTimerTimer);
    connect(&reconnectTimer_, &QTimer::timeout, this, &StationController::reconnect);
    // Polling and connection changes reach the API snapshot as they are emitted, on the emitting
    // thread.
    connect(this, &StationController::pollingChanged, this,
            [this](bool on) { api_->Update([on](ApiSnapshot& s) { s.polling = on; }); });
    connect(this, &StationController::connectionChanged, this,
            [this](bool on) { api_->Update([on](ApiSnapshot& s) { s.databaseConnected = on; }); });
    pusher_.OnChange = [this](const hub::PusherStatus& status) { hubStatus(status); };
    alerts_.Now = [this] { return dm_.Now(); };
    // May run on the worker. The list goes into the API under its lock, and the window gets its
    // own copy of firing through toWindow.
    alerts_.OnChange = [this](const std::vector<alerts::Alert>& firing) {
        QJsonArray list;
        for (const alerts::Alert& a : firing) list.append(alerts::AlertJson(a));
        api_->Update([&](ApiSnapshot& s) { s.alerts = list; });
        toWindow([this, firing] { emit alertsChanged(firing); });
    };
}

StationController::~StationController()
{
    // The read thread is stopped whatever it is doing, before the worker ends.
    readThread_->Stop(StopMode::Regardless);
    worker_->stop();  // its last jobs still find every member in place
    pusher_.Stop();
}

// True in every phase except Stopped, Polling and Reconnecting.
bool StationController::Busy() const { return !resting(phase_); }

QString StationController::PanelText(StatusPanel panel) const
{
    // Panels are also written from the worker, through UpdateStatusBar in reconnect's job, so
    // reads take the same mutex.
    std::lock_guard lock(panelMutex_);
    return panels_[int(panel)];
}

// ---- the data module's host ----

void StationController::UpdateStatusBar(StatusPanel panel, const QString& text, PanelColour colour)
{
    {
        std::lock_guard lock(panelMutex_);
        // Stored at once under the lock, so PanelText on any thread sees the text before the
        // window's signal arrives.
        panels_[int(panel)] = text;
    }
    // Captures by value, because the emit may run later on the window's thread.
    toWindow([=, this] { emit statusChanged(panel, text, colour); });
}

QString StationController::StatusPanelText(StatusPanel panel) const { return PanelText(panel); }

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
    // A number that appears twice in rows keeps its last row, because QHash::insert replaces the
    // earlier entry.
    QHash<int, const MainTable::Row*> rowOf;  // the last row of each number
    for (const MainTable::Row& row : rows) rowOf.insert(row.netNum, &row);
    // Slots run from 1 to DeviceCount, and a null slot is skipped. A device without a row keeps
    // empty counts, which the API reports as unknown rather than 0.
    for (int i = 1; i <= dm_.Devices.DeviceCount; ++i) {
        const TTalvik* d = dm_.Devices.at(i);
        if (!d) continue;
        ApiSnapshot::Device device{d->NetNumber, d->DeviceName, d->PortNumber, d->Active, {}, {}};
        if (const MainTable::Row* row = rowOf.value(d->NetNumber)) {
            device.inToday = row->inCounter;
            device.outToday = row->outCounter;
        }
        devices.push_back(std::move(device));
    }
    // The devices and the database name and parameters change in one Update, so readers see them
    // together.
    api_->Update([&](ApiSnapshot& s) {
        s.devices = std::move(devices);
        s.databaseName = dm_.Database.DatabaseName;
        s.databaseParams = dm_.Database.Params;
    });
    // rows is copied into the closure, which may run after the caller's vector is gone.
    toWindow([this, rows] { table_.setRows(rows); });
}

void StationController::Message(const QString& text, const QString& caption, MsgIcon icon)
{
    toWindow([=, this] { emit message(text, caption, icon); });
}

void StationController::SiteChanged(const SiteView& view)
{
    // The API gets the whole view, and the window only the occupancy figure.
    api_->Update([&](ApiSnapshot& s) { s.site = view; });
    toWindow([this, figure = view.occupancy] { emit occupancyChanged(figure); });
}

// ---- the phases ----

void StationController::enter(StationPhase next)
{
    // A refused change is only logged: the phase, the generation and the timers stay as they were.
    if (!mayFollow(phase_, next)) {
        Log(LogLevel::Error, QStringLiteral("phase %1 -> %2 refused: not a change the station makes")
                                 .arg(QLatin1String(StationPhaseName(phase_)), QLatin1String(StationPhaseName(next))));
        return;
    }
    Log(LogLevel::Info, QStringLiteral("phase %1 -> %2")
                            .arg(QLatin1String(StationPhaseName(phase_)), QLatin1String(StationPhaseName(next))));
    // Taken before the change, so the signals below fire only when the change actually flips them.
    const bool wasBusy = Busy(), wasPolling = PollingOn();
    phase_ = next;
    // Raising the generation voids every runStep job and step continuation captured under the old
    // phase.
    ++generation_;
    // The timers run while polling alone; a timer started again by a late
    // completion cannot outlive its phase.
    if (next == StationPhase::Polling) {
        RefreshTimer.start();
        DBUpdateTimer.start();
        UpdateStatusBar(StatusPanel::Activity, kPollingOn, PanelColour::ButtonFace);
    } else {
        RefreshTimer.stop();
        DBUpdateTimer.stop();
    }
    // Nothing reconnects while the dialog has the data module or after the end.
    if (next == StationPhase::Holding || next == StationPhase::ShuttingDown) reconnectTimer_.stop();
    if (wasPolling != PollingOn()) emit pollingChanged(PollingOn());
    if (wasBusy != Busy()) emit busyChanged(Busy());
    // A reload asked for meanwhile, once the one who entered this phase has finished with it.
    if (resting(next) && reloadAsked_)
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Checked again when the queued call runs, since another phase or an earlier
                // reload may have come in between.
                if (reloadAsked_ && resting(phase_)) ReloadSettings();
            },
            Qt::QueuedConnection);
}

// ---- the hand-over between the threads ----

void StationController::toWindow(std::function<void()> fn)
{
    // Off the worker the closure runs at once, so calls made on the window's thread stay
    // synchronous.
    if (!worker_->onWorkerThread()) return fn();
    {
        std::lock_guard lock(outboxMutex_);
        // Closures queue in the order they were posted, and drain runs them in that order on this
        // object's thread.
        outbox_.push_back(std::move(fn));
    }
    // One queued drain is posted per closure. A drain that finds the queue already emptied returns
    // at once.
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
            // The lock is released before fn runs, so a closure that posts more work or reenters
            // drain does not block on it.
            if (outbox_.empty()) return;
            fn = std::move(outbox_.front());
            outbox_.pop_front();
        }
        fn();
    }
}

void StationController::run(std::function<void()> job, std::function<void(bool)> then)
{
    worker_->post([this, job = std::move(job), then = std::move(then)] {
        // ok stays false for any exception. A lost database connection shows no error here and
        // only reaches then as false.
        bool ok = false;
        QString error;
        try {
            job();
            ok = true;
        } catch (const Error& e) {
            if (!lostConnection(e)) {
                error = e.shown();
                // When the shown text differs from the engine's full text, the full text is logged
                // as well.
                if (error != e.text()) Log(LogLevel::Error, e.text());
            }
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        if (!error.isEmpty()) {
            Log(LogLevel::Error, error);
            SetCursor(StationCursor::Default);
        }
        // The outcome always returns to the window's thread in a single closure: the error first,
        // then the continuation.
        toWindow([this, ok, error, then] {
            if (!error.isEmpty()) emit errorOccurred(error);
            if (then) then(ok);
        });
    });
}

void StationController::runStep(std::function<void()> job, std::function<void(bool)> then)
{
    // The generation at posting time. If enter has run since, for example after a refresh posted
    // in Polling at 7 and Stopping has made it 8, both the job and the continuation do nothing.
    const quint64 generation = generation_;
    run(
        [this, generation, job = std::move(job)] {
            if (generation == generation_) job();
        },
        [this, generation, then = std::move(then)](bool ok) {
            if (generation == generation_ && then) then(ok);
        });
}

std::function<void()> StationController::step(std::function<void()> fn)
{
    // The same guard for a continuation that runs later, as the pauses after preparation and
    // clearing use it through QTimer::singleShot.
    return [this, generation = quint64(generation_), fn = std::move(fn)] {
        if (generation == generation_) fn();
    };
}

bool StationController::commandAllowed() const
{
    // Window commands are refused while a dialog holds the data module or the station is ending,
    // and their continuations check again when they return.
    return phase_ != StationPhase::Holding && phase_ != StationPhase::ShuttingDown;
}

// ---- the database ----

bool StationController::uploadOnWorker()
{
    // Nothing is published with the database closed, so the API keeps the last upload's time and
    // result.
    if (!dm_.IsDBConnected()) return false;
    QElapsedTimer took;
    took.start();
    auto published = [&](bool ok, const QString& error) {
        const QDateTime now = dm_.Now();  // not under the API's lock, which the window's thread takes too
        api_->Update([&](ApiSnapshot& s) {
            s.lastUpload = now;
            s.lastUploadOk = ok;
            s.lastUploadError = error;
            alerts_.NoteUpload(ok, error);
            // Counts failures since the start. A success leaves the count unchanged.
            s.uploadErrors += ok ? 0 : 1;
            s.uploadSeconds = double(took.nsecsElapsed()) / 1e9;
            // A line with no whole round yet, meaning ms of 0 or less, is reported as empty rather
            // than 0 s.
            s.pollRoundSeconds = double(readThread_->LastRoundMs) / 1000.0;
            s.lines.clear();
            for (const LineRound& r : readThread_->LineRounds())
                s.lines.push_back({r.line, r.ms > 0 ? std::optional<double>(double(r.ms) / 1000.0) : std::nullopt});
        });
    };
    try {
        dm_.UpdateCountersInDB();
        // An upload with nothing new sends nothing, so it cannot find a lost
        // connection: the server is asked.
        QString why;
        if (!dm_.Database.Alive(&why)) {
            published(false, why);
            connectionLost(why);
            return false;
        }
        // A success clears the remembered error, so the next failure is shown again even when it
        // is the same one.
        lastUploadError_.clear();
        published(true, {});
        // The pusher is nudged only after an upload that went through and whose server still
        // answers.
        pusher_.Nudge();
        return true;
    } catch (const Error& e) {
        published(false, e.text());
        // A lost connection is reported through connectionLost rather than through an error box.
        if (lostConnection(e)) return false;
        Log(LogLevel::Error, QStringLiteral("upload failed: %1").arg(e.text()));
        // The same error minute after minute is shown once, until an upload
        // goes through; where in the statement it struck does not make it another.
        QStringList lines = e.text().split(u'\n');
        lines.removeIf([](const QString& line) { return line.trimmed().startsWith(QLatin1String("At ")); });
        QString error = lines.join(u'\n');
        QString shown = e.shown();
        // A full disk is one failure however the engine words each write,
        // told in the operator's words: the counts wait in the devices.
        if (e.trouble() == DatabaseTrouble::DiskFull || error.contains(QLatin1String("No space left on device"))) {
            // A short fixed key replaces the text, so every disk-full failure compares equal with
            // the previous one.
            error = QStringLiteral("ENOSPC");
            shown = QStringLiteral("Нет места на диске для базы данных. Опрос продолжается: счетчики хранятся в "
                                   "приборах и будут записаны, когда место освободится.");
        }
        // Every failure is logged above, but the error box appears only for one that differs from
        // the last one shown.
        if (error != lastUploadError_) {
            lastUploadError_ = error;
            toWindow([this, shown] { emit errorOccurred(shown); });
        }
        return false;
    }
}

bool StationController::lostConnection(const Error& e)
{
    // Counts as lost only a database error on a connection that was open and no longer answers.
    // Any other error is left to the caller.
    if (e.kind() != ErrorKind::Database || !dm_.Database.Connected() || dm_.Database.Alive()) return false;
    connectionLost(e.text());
    return true;
}

void StationController::connectionLost(const QString& reason)
{
    // Closed at once on the calling thread, so later jobs find the database disconnected until
    // reconnect opens it.
    dm_.Database.Close();
    Log(LogLevel::Error, QStringLiteral("database connection lost: %1").arg(reason));
    // The panel and the window's own record of the connection change in one
    // step: a reload asked for between them would take the database as there.
    toWindow([this] {
        UpdateStatusBar(StatusPanel::Database, kNoDatabase, PanelColour::Red);
        // During the shutdown only the panel changes: there is no outage box and no reconnection.
        if (phase_ == StationPhase::ShuttingDown) return;
        connected_ = false;
        emit connectionChanged(false);
        if (!outageShown_) {  // one box an outage
            outageShown_ = true;
            // The engine's reason is in the log; the operator reads what to do.
            emit message(QStringLiteral("Потеряно подключение к базе данных: сервер базы данных не отвечает или связь "
                                        "с ним прервана.\r\nПроверьте сервер и сеть. Программа продолжает опрос "
                                        "приборов и восстановит подключение сама."),
                         QStringLiteral("Ошибка"), MsgIcon::Error);
        }
        // Each outage starts the backoff again from the first wait.
        reconnectWaitMs_ = ReconnectFirstMs;
        scheduleReconnect();
    });
}

void StationController::scheduleReconnect()
{
    // No timer is started during a hold or the shutdown. hold schedules one itself when the
    // database is still away.
    if (phase_ == StationPhase::Holding || phase_ == StationPhase::ShuttingDown) return;
    reconnectTimer_.start(reconnectWaitMs_);
    // The wait doubles after each start up to ReconnectMaxMs. A first wait of w gives w, 2w, 4w
    // and so on until the cap.
    reconnectWaitMs_ = std::min(reconnectWaitMs_ * 2, ReconnectMaxMs);
}

void StationController::reconnect()
{
    // Stopped and Polling reopen the database here, Reconnecting repeats the whole connection with
    // its remembered goal, and busy phases wait another round.
    switch (phase_) {
    case StationPhase::Reconnecting:
        // The start found no database: it is made again, quietly, as it was asked for.
        return connectDatabase(retry_, Connection::Kept, true);
    case StationPhase::Stopped:
    case StationPhase::Polling: break;
    case StationPhase::Holding:
    case StationPhase::ShuttingDown: return;
    default: return scheduleReconnect();  // the work under way connects by itself or comes back here
    }
    // Already reconnected some other way, such as by a reload or a hold.
    if (connected_) return;
    // Not a step of the phase: whatever phase follows meanwhile, the
    // attempt's outcome is taken, so that an open database is never left
    // counted as lost and a failed attempt is always followed by another.
    auto back = std::make_shared<bool>(false);
    run(
        [this, back] {
            // Reopened by someone else meanwhile: it counts as back, without another upload.
            if (dm_.IsDBConnected()) {
                *back = true;
                return;
            }
            *back = dm_.OpenDatabase(false);
            if (!*back) return;
            Log(LogLevel::Info, QStringLiteral("database connection restored"));
            UpdateStatusBar(StatusPanel::Database, QString(), PanelColour::ButtonFace);
            uploadOnWorker();  // everything the devices still hold
        },
        [this, back](bool) {
            // A result that arrives during the shutdown is dropped.
            if (phase_ == StationPhase::ShuttingDown) return;
            // A hold decides for itself at its end, from the data module.
            if (!*back) return scheduleReconnect();
            // A reload or hold may have set connected_ first, in which case the signal is not
            // emitted twice.
            if (connected_) return;
            connected_ = true;
            outageShown_ = false;
            emit connectionChanged(true);
            // A reload that was deferred while polling without a database runs now that the
            // database is back.
            if (reloadAsked_) ReloadSettings();  // asked for while the database was away
        });
}

// ---- polling ----

void StationController::applyApiSettings()
{
    QString problem;
    const ApiSettings settings = ReadApiSettings(&problem);
    if (!problem.isEmpty()) Log(LogLevel::Error, QStringLiteral("HTTP API off: %1").arg(problem));
    // The settings go to Apply even with a problem. Apply then runs on the API's own thread, and
    // this call does not wait for it.
    api_->Apply(settings);
}

void StationController::applyOccupancySettings()
{
    QString problem;
    const OccupancySettings settings = ReadOccupancySettings(&problem);
    if (!problem.isEmpty()) Log(LogLevel::Warning, QStringLiteral("occupancy: %1").arg(problem));
    // Applied on the worker, together with the data module's other jobs.
    run([this, settings] {
        dm_.Occupancy.Apply(settings);
        // A new capacity or reset shows at once; until the first refresh
        // the API tells the reset and capacity it will count with.
        if (api_->Snapshot().site.time.isValid()) return dm_.SiteUpdate();
        api_->Update([this](ApiSnapshot& s) { s.site.occupancy = dm_.Occupancy.Waiting(dm_.Now()); });
    });
}

void StationController::SetOccupancy(int value, std::function<void(const QString&)> done)
{
    if (!commandAllowed()) return;
    // Shared, so that the worker's job can write it and the continuation on the window's thread
    // can read it.
    auto problem = std::make_shared<QString>();
    run([this, value, problem] { dm_.CorrectOccupancy(value, problem.get()); },
        [this, problem, done](bool ok) {
            // Nothing is reported once a hold or shutdown has begun. A failed job gives a fixed
            // message instead of the problem text.
            if (commandAllowed()) done(ok ? *problem : QStringLiteral("Число людей в здании не удалось установить."));
        });
}

void StationController::applyHubSettings()
{
    QString problem;
    // An empty optional means no hub: the pusher is turned off, and the station then checks the
    // database server's clock itself.
    std::optional<hub::PusherSettings> settings = hub::ReadPusherSettings(&problem);
    if (!problem.isEmpty()) Log(LogLevel::Error, QStringLiteral("hub: not used: %1").arg(problem));
    if (settings) {
        // The pusher gets the same database name and parameters as the station's own connection.
        settings->databaseName = dm_.Database.DatabaseName;
        settings->databaseParams = dm_.Database.Params;
    }
    pusher_.Apply(settings, problem);
    if (!settings) checkDatabaseClock();
}

void StationController::checkDatabaseClock()
{
    // Skipped with no connection, and for a database that IsLocalDatabaseName accepts.
    if (!dm_.IsDBConnected() || IsLocalDatabaseName(dm_.Database.DatabaseName)) return;
    const std::optional<QString> failure = FailureOf([&] {
        fb::Transaction t(dm_.Database, fb::Transaction::ReadCommitted);
        fb::Query q(dm_.Database, t);
        q.SetSQL(QStringLiteral("SELECT LOCALTIMESTAMP FROM RDB$DATABASE"));
        q.Open();
        // RDB$DATABASE has one row, so the result is a single value: the server's local time.
        const QDateTime server = q.Rows()[0][0].toDateTime();
        t.Commit();
        // The server's wall clock beside the station's: both keep the site's local time.
        const qint64 skew = server.secsTo(QDateTime::currentDateTime());
        // A positive skew means the station is ahead: a server at 10:00:00 and a station at
        // 10:02:30 give 150 s. The clock counts as off only beyond hub::kClockToleranceSeconds.
        const bool off = std::abs(skew) > hub::kClockToleranceSeconds;
        // The skew is published and passed to the alerts whatever its size. Only an off clock is
        // logged and shown.
        api_->Update([&](ApiSnapshot& s) { s.databaseClockSkewSeconds = skew; });
        alerts_.NoteDatabaseClock(skew);
        if (!off) return;
        const QString side = skew > 0 ? QStringLiteral("впереди") : QStringLiteral("позади");
        Log(LogLevel::Warning, QStringLiteral("the station's clock is %1 the database server's by %2 s: set it right")
                                   .arg(skew > 0 ? QStringLiteral("ahead of") : QStringLiteral("behind"))
                                   .arg(std::abs(skew)));
        // Whole minutes, rounded toward zero, so 150 s shows as 2.
        const QString text = QStringLiteral(" Часы станции %1 часов сервера БД на %2 мин").arg(side).arg(std::abs(skew) / 60);
        // Queued to this object's thread, since this runs in a worker job.
        QMetaObject::invokeMethod(
            this, [this, text] { emit hubChanged(text, true, PanelColour::Red); }, Qt::QueuedConnection);
    });
    // A failed read is only logged, and the API keeps the skew it had before.
    if (failure) Log(LogLevel::Warning, QStringLiteral("the database server's clock could not be read: %1").arg(*failure));
}

void StationController::applyBackupSettings()
{
    QString problem;
    BackupSettings settings = ReadBackupSettings(&problem);
    if (!problem.isEmpty()) Log(LogLevel::Error, QStringLiteral("backup: off: %1").arg(problem));
    // The backup always uses the station's database name and parameters, whatever the backup
    // settings contain.
    settings.database = dm_.Database.DatabaseName;
    settings.params = dm_.Database.Params;
    backup_.Apply(settings);
}

void StationController::applyAlertSettings()
{
    QString problem;
    const alerts::AlertSettings settings = alerts::ReadAlertSettings(&problem);
    if (!problem.isEmpty()) Log(LogLevel::Warning, QStringLiteral("alerts: %1").arg(problem));
    // Applied on the worker, where the refreshes and uploads also use alerts_.
    run([this, settings] { alerts_.Apply(settings); });
}

void StationController::hubStatus(const hub::PusherStatus& status)
{
    // The hub's skew is passed to the alerts only while the hub is on.
    alerts_.NoteHub(status.state == hub::PusherState::Failing, status.error,
                    status.state == hub::PusherState::Off ? std::nullopt : status.clockSkewSeconds);
    api_->Update([&](ApiSnapshot& s) {
        s.hub.on = status.state != hub::PusherState::Off;
        s.hub.up = status.up();
        s.hub.state = hub::PusherStateName(status.state);
        s.hub.backlog = status.backlog;
        s.hub.oldestUnpushed = status.oldestUnpushed;
        s.hub.lastPush = status.lastPush;
        s.hub.error = status.error;
        s.hub.clockSkewSeconds = status.clockSkewSeconds;
        s.hub.clockOff = status.clockOff();
        s.hub.held = status.held;
    });
    // Off leaves the text empty, and the panel is hidden.
    QString text;
    switch (status.state) {
    case hub::PusherState::Off: break;
    case hub::PusherState::Connecting: text = QStringLiteral(" Хаб: подключение"); break;
    case hub::PusherState::Reconciling: text = QStringLiteral(" Хаб: сверка"); break;
    case hub::PusherState::Pushing: text = QStringLiteral(" Хаб: передача"); break;
    case hub::PusherState::UpToDate:
        // Shows the time of the last push, plus the rows still waiting when the backlog is above
        // 0. A backlog of -1, unknown, is left out.
        text = QStringLiteral(" Хаб: передано %1").arg(status.lastPush.toString(QStringLiteral("HH:mm")));
        if (status.backlog > 0) text += QStringLiteral(", ждут %1").arg(status.backlog);
        break;
    case hub::PusherState::Failing: text = QStringLiteral(" Хаб: нет связи"); break;
    case hub::PusherState::Refused: text = QStringLiteral(" Хаб: отказ, сайт передаёт другая станция"); break;
    }
    // The clock remark is added in every state except Off, with the minutes rounded toward zero as
    // for the database clock.
    if (status.state != hub::PusherState::Off && status.clockOff())
        text += QStringLiteral(", часы станции %1 часов хаба на %2 мин")
                    .arg(*status.clockSkewSeconds > 0 ? QStringLiteral("впереди") : QStringLiteral("позади"))
                    .arg(std::abs(*status.clockSkewSeconds) / 60);
    const bool visible = status.state != hub::PusherState::Off;
    // Red for failing, refused or an off clock; the plain panel colour otherwise.
    const PanelColour colour = status.state == hub::PusherState::Failing || status.state == hub::PusherState::Refused ||
                                       status.clockOff()
                                   ? PanelColour::Red
                                   : PanelColour::ButtonFace;
    // Queued to this object's thread, whichever thread sent the report.
    QMetaObject::invokeMethod(
        this, [this, text, visible, colour] { emit hubChanged(text, visible, colour); }, Qt::QueuedConnection);
}

void StationController::Start(bool NoPolling)
{
    // The API, occupancy and alert settings are applied even when a start is already under way.
    // Only the connection waits for Stopped.
    applyApiSettings();
    applyOccupancySettings();
    applyAlertSettings();
    if (phase_ != StationPhase::Stopped) return;
    // NoPolling loads the devices and stops there. Without it the devices are prepared and polling
    // begins.
    connectDatabase(NoPolling ? Goal::Load : Goal::Start, Connection::Kept);
}

void StationController::connectDatabase(Goal goal, Connection connection, bool retry)
{
    enter(StationPhase::Connecting);
    UpdateStatusBar(StatusPanel::Activity, QStringLiteral(" Подключение к БД"), PanelColour::ButtonFace);
    SetCursor(StationCursor::DatabaseWait);
    struct Loaded {
        bool connected = false, wasConnected = false;
        int count = 0, ignored = 0;
    };
    auto loaded = std::make_shared<Loaded>();
    runStep(
        [this, loaded, connection, retry] {
            // Anew closes the current connection first, so a reload connects with the new
            // settings.
            if (connection == Connection::Anew) dm_.Database.Close();
            loaded->wasConnected = dm_.IsDBConnected();
            // An open connection is reused, and DBConnect is tried only when none is open.
            loaded->connected = loaded->wasConnected || dm_.DBConnect(!retry);
            if (!loaded->connected) return;
            // Hub and backup are set up after each connection, since both take the database's name
            // and parameters.
            applyHubSettings();
            applyBackupSettings();
            dm_.TalviksInit();
            loaded->count = dm_.Devices.DeviceCount;
            loaded->ignored = dm_.IgnoredDevices;
        },
        [this, loaded, goal, retry](bool ok) {
            // Either the job threw or no database could be opened.
            if (!ok || !loaded->connected) {
                SetCursor(StationCursor::Default);
                UpdateStatusBar(StatusPanel::Activity, QString(), PanelColour::ButtonFace);
                // With no database the station waits and retries, keeping whether the start was to
                // load or to poll. Poll becomes Start.
                if (!loaded->connected) {
                    UpdateStatusBar(StatusPanel::Database, kNoDatabase, PanelColour::Red);
                    connected_ = false;
                    emit connectionChanged(false);
                    // An unattended station keeps trying until its database is there.
                    return waitForDatabase(goal == Goal::Load ? Goal::Load : Goal::Start, retry);
                }
                return enter(StationPhase::Stopped);
            }
            // A new connection clears the no-database panel and any pending reconnection.
            if (!loaded->wasConnected) {
                SetCursor(StationCursor::Default);
                UpdateStatusBar(StatusPanel::Database, QString(), PanelColour::ButtonFace);
                UpdateStatusBar(StatusPanel::Activity, QString(), PanelColour::ButtonFace);
                reconnectTimer_.stop();
                outageShown_ = false;
            }
            connected_ = true;
            emit connectionChanged(true);
            deviceCount_ = loaded->count;
            emit ignoredDevicesChanged(loaded->ignored);
            // Load stops after reading the devices, with polling shown as off.
            if (goal == Goal::Load) {
                UpdateStatusBar(StatusPanel::Activity, kPollingOff, PanelColour::ButtonFace);
                SetCursor(StationCursor::Default);
                return enter(StationPhase::Stopped);
            }
            // With devices present, polling begins only after each one has been prepared.
            if (deviceCount_ > 0) return prepareDevices();
            SetCursor(StationCursor::Default);
            // Polling asked for is on, the thread left suspended; the start without devices leaves it off.
            enter(goal == Goal::Poll ? StationPhase::Polling : StationPhase::Stopped);
        });
}

void StationController::waitForDatabase(Goal goal, bool retry)
{
    enter(StationPhase::Reconnecting);
    // retry_ keeps the goal, and reconnect repeats connectDatabase with it.
    retry_ = goal;
    // A first wait restarts the backoff. A retry keeps the doubled wait.
    if (!retry) reconnectWaitMs_ = ReconnectFirstMs;
    scheduleReconnect();
}

void StationController::prepareDevices()
{
    enter(StationPhase::Preparing);
    // The count is fixed at the start. The steps then walk positions 1 to prepareCount_ one worker
    // job at a time.
    prepareCount_ = deviceCount_;
    emit progressChanged(true, 0, prepareCount_);
    SetCursor(StationCursor::Hourglass);
    UpdateStatusBar(StatusPanel::Activity, QStringLiteral(" Кэширование данных"), PanelColour::ButtonFace);
    prepareStep(1);
}

void StationController::prepareStep(int position)
{
    // Past the last position, the preparation ends with an upload.
    if (position > prepareCount_) return finishPreparation();
    struct Step {
        bool active = false, ok = false;
        int net = 0, code = 0;
        QString name, errorText;
    };
    auto step = std::make_shared<Step>();
    runStep(
        [this, step, position] {
            TTalvik& device = *dm_.Devices.at(position);
            step->active = device.Active;
            if (!device.Active) return;
            step->ok = device.UpdateArchive();  // the first one of a run is a full archive load
            // The indicator mode is set only on a device that answered.
            if (step->ok) device.SetIndicatorMode(int(ReadRegInteger(CommonPath("IndMode"), 0)));
            step->net = device.NetNumber;
            step->name = device.DeviceName;
            step->code = device.ErrorCode;
            step->errorText = device.ErrorText();
        },
        [this, step, position](bool ok) {
            // A job that threw ends the preparation in Stopped.
            if (!ok) {
                emit progressChanged(false, position, prepareCount_);
                UpdateStatusBar(StatusPanel::Activity, QString(), PanelColour::ButtonFace);
                return enter(StationPhase::Stopped);
            }
            // An inactive device, or one that answered, moves on to the next position.
            if (!step->active || step->ok) {
                emit progressChanged(true, position, prepareCount_);
                return prepareStep(position + 1);
            }
            SetCursor(StationCursor::Default);
            // The failed position waits here for AnswerQuestion. The device's error text is added
            // to the question only for an unsupported device.
            questionPosition_ = position;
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
    // Cleared at once, so a second answer to the same question does nothing.
    const int position = std::exchange(questionPosition_, 0);
    // Also does nothing once the phase has changed, for example to a shutdown.
    if (position == 0 || phase_ != StationPhase::Preparing) return;
    if (Continue) {
        // The device is polled like the others and comes in when it answers.
        emit progressChanged(true, position, prepareCount_);
        SetCursor(StationCursor::Hourglass);
        return prepareStep(position + 1);
    }
    SetCursor(StationCursor::Default);
    UpdateStatusBar(StatusPanel::Activity, QString(), PanelColour::ButtonFace);
    emit progressChanged(false, position, prepareCount_);
    // A refusal stops the read thread and uploads as if polling had been on, then settles in
    // Stopped.
    stopPolling(true, [this] { enter(StationPhase::Stopped); });
}

void StationController::finishPreparation()
{
    UpdateStatusBar(StatusPanel::Activity, QStringLiteral(" Обновление БД"), PanelColour::ButtonFace);
    // Runs after the pause: the read thread resumes, the live table is filled, and only then does
    // the station enter Polling.
    auto resume = [this] {
        emit progressChanged(false, prepareCount_, prepareCount_);
        SetCursor(StationCursor::Default);
        UpdateStatusBar(StatusPanel::Activity, QString(), PanelColour::ButtonFace);
        readThread_->Resume();
        runStep([this] { dm_.MainGridUpdate(); }, [this](bool) { enter(StationPhase::Polling); });
    };
    // The first upload runs before the read thread resumes. The progress bar then stays full for
    // CachePauseMs, and step drops the rest if the phase changes meanwhile.
    runStep([this] { uploadOnWorker(); },
            [this, resume](bool) {
                emit progressChanged(true, prepareCount_, prepareCount_);
                QTimer::singleShot(CachePauseMs, this, step(resume));
            });
}

void StationController::stopPolling(bool wasOn, std::function<void()> next)
{
    enter(StationPhase::Stopping);
    // With polling off, an empty job is posted, and its continuation runs only after the worker
    // reaches it.
    if (!wasOn) return runStep([] {}, [next](bool) { next(); });  // the jobs posted before have ended
    SetCursor(StationCursor::Hourglass);
    runStep(
        [this] {
            // Stopped before the last upload, so the upload carries the final counts.
            readThread_->Stop();
            uploadOnWorker();
            dm_.ClearStatuses();
        },
        [this, next](bool) {
            UpdateStatusBar(StatusPanel::Activity, kPollingOff, PanelColour::ButtonFace);
            SetCursor(StationCursor::Default);
            next();
        });
}

bool StationController::SetPolling(bool TurnOn)
{
    switch (phase_) {
    case StationPhase::Polling:
        // Already on: there is nothing to do, and the call reports success.
        if (TurnOn) return true;
        stopPolling(true, [this] { enter(StationPhase::Stopped); });
        return true;
    case StationPhase::Stopped:
    case StationPhase::Reconnecting:
        // Reconnecting accepts a start as well, and the connection is then tried at once instead
        // of waiting for the timer.
        if (!TurnOn) return true;
        SetCursor(StationCursor::Hourglass);
        connectDatabase(Goal::Poll, Connection::Kept);
        return true;
    // Every busy phase refuses, and false tells the caller that nothing changed.
    default: return false;
    }
}

void StationController::refreshTimerTimer()
{
    if (phase_ != StationPhase::Polling) return;
    // Stopped while the refresh runs and started again only when it returns, so refreshes never
    // overlap. After a phase change the continuation is skipped and the timer stays stopped.
    RefreshTimer.stop();
    runStep(
        [this] {
            dm_.MainGridUpdate();
            // A server that went away is noticed now, not only by the next upload.
            QString why;
            // Checked only on an open connection. A lost one goes through connectionLost, just as
            // an upload failure does.
            if (dm_.Database.Connected() && !dm_.Database.Alive(&why)) connectionLost(why);
            // Alerts are judged on the occupancy that the API last received.
            alerts_.Refresh(dm_, api_->Snapshot().site.occupancy);
        },
        [this](bool) { RefreshTimer.start(); });
}

void StationController::dbUpdateTimerTimer()
{
    if (phase_ != StationPhase::Polling) return;
    // The same pattern as the refresh: no second upload starts while one is running.
    DBUpdateTimer.stop();
    runStep([this] { uploadOnWorker(); }, [this](bool) { DBUpdateTimer.start(); });
}

// ---- commands ----

void StationController::Upload(std::function<void()> then)
{
    // Not a phase step: the upload and then run even if the phase changes, unless a hold or
    // shutdown has begun by then.
    if (!commandAllowed()) return;
    run([this] { uploadOnWorker(); },
        [this, then](bool) {
            if (then && commandAllowed()) then();
        });
}

void StationController::PrepareReports(std::function<void(bool)> ready)
{
    if (!commandAllowed()) return;
    run(
        [this] {
            uploadOnWorker();
            dm_.OpenReportDatabase();
        },
        [this, ready](bool ok) {
            // ready is told false without a database, even when the job itself went through.
            if (commandAllowed()) ready(ok && connected_);
        });
}

bool StationController::ClearDeviceCounters()
{
    // Allowed only from Stopped or Polling and only with devices. Polling is stopped first and
    // brought back by finishClearing.
    if ((phase_ != StationPhase::Stopped && phase_ != StationPhase::Polling) || deviceCount_ == 0) return false;
    if (phase_ == StationPhase::Polling) stopPolling(true, [this] { clearCounters(true); });
    else clearCounters(false);
    return true;
}

void StationController::clearCounters(bool wasOn)
{
    enter(StationPhase::Clearing);
    UpdateStatusBar(StatusPanel::Activity, QStringLiteral(" Идет сброс счетчиков"), PanelColour::ButtonFace);
    SetCursor(StationCursor::Hourglass);
    auto failed = std::make_shared<std::vector<std::pair<int, QString>>>();
    runStep(
        [this, failed] {
            for (int i = 1; i <= dm_.Devices.DeviceCount; ++i) {
                TTalvik& device = *dm_.Devices.at(i);
                // Inactive devices are skipped. Each active device that fails is remembered by its
                // number and name.
                if (device.Active && !device.ClearCounters()) failed->push_back({device.NetNumber, device.DeviceName});
            }
        },
        [this, failed, wasOn](bool) {
            // The cursor returns to normal before the first failure notice.
            if (!failed->empty()) SetCursor(StationCursor::Default);
            clearWasOn_ = wasOn;
            clearFailures_.clear();
            for (const auto& [net, name] : *failed)
                clearFailures_.push_back(QStringLiteral("Не удается сбросить считчик в устройстве №%1 (%2).\r\n"
                                                        "Проверьте исправность устройства и соединительных\r\n"
                                                        "кабелей. При необходимости произведите сброс\r\nсчетчиков вручную.")
                                             .arg(net)
                                             .arg(name));
            tellNextClearFailure();
        });
}

// Each failure waits for the operator before the next, and polling comes
// back only after the last.
void StationController::tellNextClearFailure()
{
    if (clearFailures_.empty()) {
        // After the pause, step drops finishClearing if the phase has changed meanwhile.
        QTimer::singleShot(ClearPauseMs, this, step([this] { finishClearing(clearWasOn_); }));
        return;
    }
    emit acknowledge(clearFailures_.front(), QStringLiteral("Сброс общих счетчиков"), MsgIcon::Information);
}

void StationController::Acknowledged()
{
    // Ignored outside clearing or with no notice pending, so a stray acknowledgement skips
    // nothing.
    if (phase_ != StationPhase::Clearing || clearFailures_.empty()) return;
    clearFailures_.pop_front();
    tellNextClearFailure();
}

void StationController::finishClearing(bool wasOn)
{
    SetCursor(StationCursor::Default);
    // A new preparation ends with the live table filled.
    if (wasOn) return connectDatabase(Goal::Poll, Connection::Kept);
    UpdateStatusBar(StatusPanel::Activity, kPollingOff, PanelColour::ButtonFace);
    // With polling off, the live table is refreshed once before Stopped.
    runStep([this] { dm_.MainGridUpdate(); }, [this](bool) { enter(StationPhase::Stopped); });
}

void StationController::DeleteRecords(std::function<void()> done)
{
    if (!commandAllowed()) return;
    SetCursor(StationCursor::DatabaseWait);
    // done runs only on success and outside a hold or shutdown, while the cursor is reset in every
    // case.
    run([this] { dm_.DeleteRecords(); },
        [this, done](bool ok) {
            SetCursor(StationCursor::Default);
            if (ok && commandAllowed()) done();
        });
}

bool StationController::Hold(std::function<void(TDM&)> work)
{
    // Only from a resting phase. The timer is stopped so that no reconnection starts while polling
    // stops and the dialog holds the data module.
    if (!resting(phase_)) return false;
    const bool wasOn = phase_ == StationPhase::Polling;
    const bool waitedForDatabase = phase_ == StationPhase::Reconnecting;
    reconnectTimer_.stop();
    // The work runs after stopPolling's job has returned, so the worker has no earlier job left
    // when the dialog takes the data module.
    stopPolling(wasOn, [this, work = std::move(work), wasOn, waitedForDatabase] {
        hold(work, wasOn, waitedForDatabase);
    });
    return true;
}

bool StationController::InHold(std::function<void(TDM&)> job, std::function<void(const QString& error)> then)
{
    // One call at a time, and only during a hold.
    if (phase_ != StationPhase::Holding || holdCall_ != HoldCall::Idle) return false;
    holdCall_ = HoldCall::Running;
    holdCallAborted_ = false;
    const int seconds = connectTimeoutSeconds();
    // The call's time limit: when it runs out, abortHoldCall cancels the database operation.
    holdCallTimer_.start(seconds * 1000);
    worker_->post([this, seconds, job = std::move(job), then = std::move(then)] {
        // FailureOf turns an exception into its text, and an empty string means success.
        const QString error = FailureOf([&] { job(dm_); }).value_or(QString());
        // An aborted call leaves a connection that can do nothing more.
        if (holdCallAborted_) dm_.Database.Close();
        toWindow([this, seconds, then, error] {
            holdCallTimer_.stop();
            // holdCall_ goes back to Idle here whatever happened. A time-out or cancellation
            // replaces the job's own error text.
            switch (std::exchange(holdCall_, HoldCall::Idle)) {
            case HoldCall::TimedOut:
                return then(QStringLiteral("Сервер базы данных не отвечает (%1 с). Операция отменена, подключение "
                                           "к базе данных закрыто.")
                                .arg(seconds));
            case HoldCall::Cancelled: return then(QStringLiteral("Операция с базой данных отменена."));
            default: return then(error);
            }
        });
    });
    return true;
}

void StationController::CancelInHold() { abortHoldCall(HoldCall::Cancelled); }

void StationController::abortHoldCall(HoldCall why)
{
    // Only a running call can be aborted, so a second abort, or one after the result has come
    // back, does nothing.
    if (holdCall_ != HoldCall::Running) return;
    holdCall_ = why;
    holdCallTimer_.stop();
    Log(LogLevel::Warning, why == HoldCall::TimedOut
                               ? QStringLiteral("the database server has not answered the settings dialog's call; aborted")
                               : QStringLiteral("the settings dialog's database call cancelled"));
    // Set before the abort, so that the worker closes the connection when the job returns.
    holdCallAborted_ = true;
    dm_.Database.AbortOperation();
}

void StationController::hold(const std::function<void(TDM&)>& work, bool wasOn, bool waitedForDatabase)
{
    // The worker has ended every job posted before; during the hold only
    // work's own jobs run there (InHold), while work leaves the data module
    // alone, and work returns with none of them under way.
    enter(StationPhase::Holding);
    try {
        // An exception from work is shown but does not end the hold, and the settings are reread
        // either way.
        work(dm_);
    } catch (const Error& e) {
        Log(LogLevel::Error, e.text());
        emit errorOccurred(e.shown());
    } catch (const std::exception& e) {
        emit errorOccurred(QString::fromUtf8(e.what()));
    }
    // A shutdown asked for during the hold runs now, instead of the reread.
    if (shutdownAsked_) return shutDown(std::exchange(shutdownAsked_, {}));
    applyApiSettings();
    applyOccupancySettings();
    applyAlertSettings();
    RefreshTimer.setInterval(refreshIntervalMs());
    deviceCount_ = dm_.Devices.DeviceCount;
    // Taken from the data module, since the dialog may have opened or closed the connection.
    connected_ = dm_.IsDBConnected();
    emit connectionChanged(connected_);
    emit ignoredDevicesChanged(dm_.IgnoredDevices);
    if (connected_) {
        outageShown_ = false;
        UpdateStatusBar(StatusPanel::Database, QString(), PanelColour::ButtonFace);
        run([this] {  // the dialog may have changed them
            applyHubSettings();
            applyBackupSettings();
        });
        // Polling resumes through a full connection and a new preparation.
        if (wasOn) return connectDatabase(Goal::Poll, Connection::Kept);
        return enter(StationPhase::Stopped);
    }
    // No database after the dialog: the station goes back to what it did,
    // and goes on trying to reconnect.
    UpdateStatusBar(StatusPanel::Database, kNoDatabase, PanelColour::Red);
    reconnectWaitMs_ = ReconnectFirstMs;
    if (waitedForDatabase) return waitForDatabase(retry_, false);  // the start still waits for its database
    if (wasOn) {
        // Polling goes on with the devices it has; the counts wait in them.
        if (deviceCount_ > 0) prepareDevices();
        else enter(StationPhase::Polling);
    } else {
        UpdateStatusBar(StatusPanel::Activity, kPollingOff, PanelColour::ButtonFace);
        enter(StationPhase::Stopped);
    }
    // Reconnection attempts start again in whichever phase was entered above.
    scheduleReconnect();
}

void StationController::LinkHistory(int netNum, std::function<void(std::vector<LinkEvent>, QString)> done)
{
    if (!commandAllowed()) return;
    auto events = std::make_shared<std::vector<LinkEvent>>();
    auto problem = std::make_shared<QString>();
    run(
        [this, netNum, events, problem] {
            // Without a database the history is still read, and a note for the caller is added.
            if (!dm_.IsDBConnected())
                *problem = QStringLiteral("Нет подключения к БД: показаны только события, еще не записанные в нее.");
            *events = dm_.LinkHistory(netNum);
        },
        [this, events, problem, done](bool ok) {
            // A failed job replaces the note with a fixed message, and the events then stay empty.
            if (commandAllowed())
                done(*events, ok ? *problem : QStringLiteral("Журнал связи не удалось прочитать из БД."));
        });
}

void StationController::ReloadSettings()
{
    if (phase_ == StationPhase::ShuttingDown) return;
    // A busy station remembers the request, and enter runs it once a resting phase is reached.
    if (Busy()) {
        reloadAsked_ = true;  // taken up when the work in hand has ended
        return;
    }
    applyApiSettings();
    applyOccupancySettings();
    applyAlertSettings();
    RefreshTimer.setInterval(refreshIntervalMs());
    // The database is away while polling: polling goes on with the devices
    // it has, the reconnection under way takes the new connection settings,
    // and the rest of the reload (the devices anew) follows once it is back.
    if (phase_ == StationPhase::Polling && !connected_) {
        // Logged only the first time the reload is deferred.
        if (!std::exchange(reloadAsked_, true))
            Log(LogLevel::Info, QStringLiteral("reloading the settings once the database is back; polling goes on"));
        return;
    }
    reloadAsked_ = false;
    Log(LogLevel::Info, QStringLiteral("reloading the settings"));
    // The reload connects anew itself, so no timed reconnection is left pending.
    reconnectTimer_.stop();
    // Goal::Poll: a reload that connects goes on to polling even from Stopped or Reconnecting.
    auto connect = [this] { connectDatabase(Goal::Poll, Connection::Anew); };
    if (phase_ == StationPhase::Polling) stopPolling(true, connect);
    else connect();
}

void StationController::Shutdown(std::function<void(const QString&)> done)
{
    // A shutdown that has already begun or is waiting for a hold is not asked for twice, and the
    // second done is not kept.
    if (phase_ == StationPhase::ShuttingDown || shutdownAsked_) return;
    // The dialog has the data module: the shutdown follows its end.
    if (phase_ == StationPhase::Holding) {
        shutdownAsked_ = std::move(done);
        return;
    }
    shutDown(std::move(done));
}

void StationController::shutDown(std::function<void(const QString&)> done)
{
    enter(StationPhase::ShuttingDown);
    // A pending reload or question is dropped, so nothing of them runs after the shutdown.
    reloadAsked_ = false;
    questionPosition_ = 0;
    SetCursor(StationCursor::Hourglass);
    auto uploadError = std::make_shared<QString>();
    runStep(
        [this, uploadError] {
            readThread_->Stop(StopMode::Regardless);
            try {
                // Only the upload's failure is kept for done. It stays empty when no database is
                // open.
                if (dm_.IsDBConnected()) dm_.UpdateCountersInDB();
            } catch (const Error& e) {
                // The counts stay in the devices for eight days; the next start sends them.
                *uploadError = e.text();
                Log(LogLevel::Error, QStringLiteral("last upload failed: %1").arg(e.text()));
            }
            // The last counts to the hub too, if it takes them soon; a
            // statement still under way then is cancelled.
            pusher_.Finish(HubFinishMs);
            dm_.Database.Close();
            dm_.ReportDatabase.Close();  // the report window has closed before the station stops
            // The devices are released and the count set to zero, so nothing uses them afterwards.
            for (auto& device : dm_.Devices.Devices) device.reset();
            dm_.Devices.DeviceCount = 0;
        },
        [this, done, uploadError](bool) {
            connected_ = false;
            deviceCount_ = 0;
            SetCursor(StationCursor::Default);
            // done gets the upload error, empty on success, and the headless runner turns it into
            // its exit code.
            done(*uploadError);
        });
}

}  // namespace talvik
