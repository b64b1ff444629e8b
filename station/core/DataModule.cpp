#include "station/core/DataModule.h"

#include "database/StationDatabase.h"
#include "platform/Log.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"

#include <QDir>
#include <QHash>
#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace talvik {

namespace {
// One device-day of the upload: N, D, then I0, O0 to I143, O143, the counts
// of each 10-minute span, NULL for a span to leave as it is. A day the
// database already holds goes through SPC_UPDATE_COUNTERS span by span; a day
// it has no record of is inserted directly and its day total written once
// (TALVIK_ALL_RECORDS stops the per-record trigger meanwhile). Variables in
// the block's statements are written ": N" so that the text's parameter
// markers stay the block's inputs alone.
QString DayUploadSql()
{
    QStringList inputs{QStringLiteral("N INTEGER = :N"), QStringLiteral("D DATE = :D")};
    QString update, insert;
    for (int k = 0; k < 144; ++k) {
        const QString time =
            QStringLiteral("%1:%2").arg(k / 6, 2, 10, QChar(u'0')).arg(k % 6 * 10, 2, 10, QChar(u'0'));
        inputs << QStringLiteral("I%1 INTEGER = :I%1, O%1 INTEGER = :O%1").arg(k);
        update += QStringLiteral("IF (I%1 IS NOT NULL) THEN EXECUTE PROCEDURE SPC_UPDATE_COUNTERS(N, D, '%2', I%1, O%1);\n")
                      .arg(k)
                      .arg(time);
        insert += QStringLiteral("IF (I%1 IS NOT NULL) THEN BEGIN INSERT INTO COUNTERS "
                                 "(NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (: N, : D, '%2', : I%1, : O%1); "
                                 "SUM_IN = SUM_IN + I%1; SUM_OUT = SUM_OUT + O%1; END\n")
                      .arg(k)
                      .arg(time);
    }
    return QStringLiteral("EXECUTE BLOCK (") + inputs.join(QStringLiteral(", ")) +
           QStringLiteral(")\nAS\nDECLARE SUM_IN INTEGER = 0;\nDECLARE SUM_OUT INTEGER = 0;\nDECLARE X INTEGER;\nBEGIN\n"
                          "IF (EXISTS (SELECT 1 FROM COUNTERS WHERE NET_NUM = : N AND REC_DATE = : D)) THEN BEGIN\n") +
           update +
           QStringLiteral("EXIT;\nEND\n"
                          "X = RDB$SET_CONTEXT('USER_TRANSACTION', 'TALVIK_ALL_RECORDS', 1);\n") +
           insert +
           QStringLiteral("X = RDB$SET_CONTEXT('USER_TRANSACTION', 'TALVIK_ALL_RECORDS', NULL);\n"
                          "UPDATE DAY_TOTALS SET INCOUNTER = INCOUNTER + : SUM_IN, OUTCOUNTER = OUTCOUNTER + : SUM_OUT\n"
                          "  WHERE NET_NUM = : N AND REC_DATE = : D;\n"
                          "IF (ROW_COUNT = 0) THEN INSERT INTO DAY_TOTALS (NET_NUM, REC_DATE, INCOUNTER, OUTCOUNTER)\n"
                          "  VALUES (: N, : D, : SUM_IN, : SUM_OUT);\n"
                          "END");
}

}  // namespace

TDM::TDM(TDMHost& host) : host_(host)
{
    Database.SQLDialect = 3;
    MainTrans.Params = fb::Transaction::ReadCommitted;
    DeviceTrans.Params = fb::Transaction::ReadCommitted;
    ReportTrans.Params = fb::Transaction::ReadCommitted;
    WorkTrans.Params = fb::Transaction::WriteCommitted;
    WorkQueryTrans.Params = fb::Transaction::WriteCommitted;
    MainDS.SetSQL(QStringLiteral("SELECT D.NET_NUM,D.NAME\nFROM DEVICES D\nWHERE D.DEV_ACTIVE=1\nORDER BY D.NAME"));
    DeviceDS.SetSQL(QStringLiteral("SELECT * FROM DEVICES ORDER BY NAME"));
    DayUpload.SetSQL(DayUploadSql());
    // A device no longer in DEVICES has no history to keep.
    LinkInsert.SetSQL(QStringLiteral("INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) "
                                     "SELECT NET_NUM, :T, :S, :C, :R FROM DEVICES WHERE NET_NUM = :N"));
}

void TDM::DataModuleCreate(const QString& programFile) { SetProgramPaths(programFile); }

bool TDM::DBConnect(bool ShowErrors)
{
    if (!OpenDatabase(ShowErrors)) return false;
    TalviksInit();
    return true;
}

bool TDM::OpenDatabase(bool ShowErrors)
{
    const QString password = ReadDatabasePassword(RegRoot() + QLatin1String("\\Common\\DBP"));
    const bool local = ReadRegBool(RegRoot() + QLatin1String("\\Common\\LocalConnect"), true);
    const QString host = ReadRegString(RegRoot() + QLatin1String("\\Common\\HostName"), QStringLiteral("localhost"));
    const QString path = ReadRegString(RegRoot() + QLatin1String("\\Common\\GDBPath"), DefaultDatabasePath());
    if (local && Installed() && path == DefaultDatabasePath() && !QFileInfo::exists(path)) {
        // An installed station makes its default database the first time it starts.
        QDir().mkpath(QFileInfo(path).absolutePath());
        try {
            CreateStationDatabase(path, password);
            Log(LogLevel::Info, QStringLiteral("created the station database %1").arg(path));
        } catch (const Error& e) {
            Log(LogLevel::Error, QStringLiteral("cannot create the station database %1: %2").arg(path, e.text()));
        }
    }
    if (Database.Connected()) Database.Close();
    acknowledged_.clear();
    Database.DatabaseName = local ? path : host + u':' + path;
    // A server that does not answer is given up after the time-out, not the system's TCP one.
    const int timeout = std::clamp(int(ReadRegInteger(RegRoot() + QLatin1String("\\Common\\ConnectTimeout"), 10)), 1, 120);
    Database.Params = {QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=") + password,
                       QStringLiteral("lc_ctype=WIN1251"), QStringLiteral("connect_timeout=%1").arg(timeout)};
    try {
        Database.Open();
    } catch (const Error& e) {
        Log(LogLevel::Error, QStringLiteral("database %1: cannot connect: %2").arg(Database.DatabaseName, e.text()));
        host_.SetCursor(StationCursor::Default);
        if (ShowErrors)
            host_.Message(QStringLiteral("Не удается подключится к базе данных.\r\nУбедитесь, что сервер Firebird "
                                       "запущен и \r\nпараметры подключения к серверу установлены\r\nкорректно.\r\n"
                                       "Работа программы невозможна."),
                          QStringLiteral("Ошибка"), MsgIcon::Error);
        return false;
    }
    try {
        linkEventsTable_ = fb::TableExists(Database, QStringLiteral("LINK_EVENTS"));
    } catch (const Error& e) {
        linkEventsTable_ = false;
        Log(LogLevel::Warning, QStringLiteral("database %1: %2").arg(Database.DatabaseName, e.text()));
    }
    if (!linkEventsTable_)
        Log(LogLevel::Warning, QStringLiteral("database %1 has no LINK_EVENTS table: the link history stays in memory "
                                              "until the database is upgraded (talvik-dbinit --upgrade)")
                                   .arg(Database.DatabaseName));
    return true;
}

void TDM::OpenReportDatabase()
{
    if (ReportDatabase.Connected()) ReportDatabase.Close();
    ReportDatabase.DatabaseName = Database.DatabaseName;
    ReportDatabase.Params = Database.Params;
    ReportDatabase.Open();
}

void TDM::DeleteRecords()
{
    WorkQuery.SetSQL(QStringLiteral("DELETE FROM COUNTERS"));
    WorkQueryTrans.StartTransaction();
    acknowledged_.clear();
    try {
        // The day totals go with the records in one step, not a row at a time
        // (a database made before they were kept has none).
        fb::ExecuteImmediate(WorkQueryTrans,
                             QStringLiteral("EXECUTE BLOCK AS DECLARE X INTEGER; BEGIN "
                                            "X = RDB$SET_CONTEXT('USER_TRANSACTION', 'TALVIK_ALL_RECORDS', '1'); "
                                            "IF (EXISTS (SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'DAY_TOTALS')) "
                                            "THEN EXECUTE STATEMENT 'DELETE FROM DAY_TOTALS'; END"));
        WorkQuery.ExecSQL();
        WorkQueryTrans.Commit();
    } catch (const Error&) {
        if (WorkQueryTrans.Active()) WorkQueryTrans.Rollback();
        throw;
    }
}

void TDM::ClearStatuses()
{
    for (MainTable::Row& row : LiveRows) row.status = 0;
    host_.LiveTableChanged(LiveRows);
}

void TDM::reload(fb::Query& query, fb::Transaction& transaction)
{
    query.Close();
    if (transaction.Active()) transaction.Commit();
    transaction.StartTransaction();
    query.Open();
    transaction.Commit();  // the rows stay in memory
}

void TDM::RefreshDevices()
{
    if (Database.Connected()) reload(DeviceDS, DeviceTrans);
    else DeviceDS.Close();
    TalviksInit();
}

void TDM::TalviksInit()
{
    acknowledged_.clear();
    if (!Database.Connected()) return;
    reload(DeviceDS, DeviceTrans);
    const int rows = DeviceDS.RecordCount();
    Devices.DeviceCount = std::min(rows, StationDevices::kMaxDevices);
    IgnoredDevices = rows - Devices.DeviceCount;
    if (Devices.DeviceCount == 0) return;
    for (int i = 1; i <= Devices.DeviceCount; ++i) {
        auto& slot = Devices.Devices[size_t(i - 1)];
        if (!slot) {
            slot = std::make_unique<TTalvik>(DeviceProfile::Station);
            slot->Now = DeviceNow;
            slot->OnResult = [this](TTalvik& device, int code, const QString& text) { noteResult(device, code, text); };
        }
        const int net = int(DeviceDS.FieldByName(i - 1, QStringLiteral("NET_NUM")).AsInteger());
        const int port = int(DeviceDS.FieldByName(i - 1, QStringLiteral("PORT_NUM")).AsInteger());
        // Another device at this position: nothing of the previous one's
        // cache may be stored under the new number.
        if (slot->NetNumber != 0 && (slot->NetNumber != net || slot->PortNumber != port)) slot->ResetState();
        slot->DeviceName = DeviceDS.FieldByName(i - 1, QStringLiteral("NAME")).AsString().left(50);
        slot->NetNumber = net;
        slot->PortNumber = port;
        slot->Active = DeviceDS.FieldByName(i - 1, QStringLiteral("DEV_ACTIVE")).AsInteger() != 0;
    }
    reload(MainDS, MainTrans);
    LiveRows.clear();
    for (int r = 0; r < MainDS.RecordCount(); ++r)
        LiveRows.push_back({MainDS.FieldByName(r, QStringLiteral("NAME")).AsString().left(50),
                            int(MainDS.FieldByName(r, QStringLiteral("NET_NUM")).AsInteger()), {}, {}, {}});
    host_.LiveTableChanged(LiveRows);
}

void TDM::SiteUpdate()
{
    const QDateTime now = Now();
    SiteView view = Occupancy.Refresh(Devices, now);
    view.open = openNow(now);
    host_.SiteChanged(view);
}

std::optional<bool> TDM::openNow(const QDateTime& now)
{
    if (!Database.Connected()) return std::nullopt;
    // Read at each refresh (a few rows): a change in the settings shows at once.
    try {
        hours_ = LoadOpeningHours(Database);
        hoursProblem_.clear();
    } catch (const Error& e) {
        // The hours as last read stand; the reason is logged once.
        if (e.text() != std::exchange(hoursProblem_, e.text()))
            Log(LogLevel::Warning, QStringLiteral("opening hours cannot be read: %1").arg(e.text()));
    }
    if (!hours_.Defined()) return std::nullopt;
    return hours_.IsOpen(now.date(), now.time());
}

void TDM::MainGridUpdate()
{
    SiteUpdate();
    if (Devices.DeviceCount == 0) return;
    if (const std::optional<ClockJump> jump = clockWatch_.Check(Now(), SteadyMs())) clockJumped(*jump);
    const TDateTime midnight = toTDateTime(Now().date());
    qint64 sum = 0;
    // The first position of each number, found once: a refresh stays linear in the devices.
    QHash<int, const TTalvik*> byNumber;
    byNumber.reserve(Devices.DeviceCount);
    for (int i = Devices.DeviceCount; i >= 1; --i) byNumber.insert(Devices.at(i)->NetNumber, Devices.at(i));
    for (MainTable::Row& row : LiveRows) {
        const TTalvik* device = byNumber.value(row.netNum);
        if (!device) continue;  // a row beyond the devices held
        TCountRecord r;
        device->CountsForSpan(23, 58, midnight, r);
        // A device whose port cannot be opened is not reached, whatever it answered last.
        row.status = device->Linked && device->ErrorCode != ResultPortError ? 1 : 0;
        row.inCounter = r.InCount;
        sum += r.InCount;
    }
    host_.LiveTableChanged(LiveRows);
    host_.SetTotal(QString::number(sum));
}

bool TDM::CorrectOccupancy(int value, QString* problem)
{
    if (!Occupancy.Correct(value, Devices, Now(), problem)) return false;
    SiteUpdate();
    return true;
}

void TDM::UpdateCountersInDB()
{
    if (!Database.Connected() || Devices.DeviceCount == 0) return;
    const QString panel = host_.StatusPanelText(StatusPanel::Activity);
    host_.UpdateStatusBar(StatusPanel::Activity, QStringLiteral(" Обновление БД"), PanelColour::ButtonFace);
    host_.SetCursor(StationCursor::DatabaseWait);
    auto restore = [&] {
        host_.SetCursor(StationCursor::Default);
        host_.UpdateStatusBar(StatusPanel::Activity, panel, PanelColour::ButtonFace);
    };
    try {
        for (int i = 1; i <= Devices.DeviceCount; ++i) {
            const TTalvik& device = *Devices.at(i);
            if (!device.Active || device.Loading) continue;
            uploadDevice(device);
        }
    } catch (const Error&) {
        restore();
        throw;
    }
    restore();
}

// One device's changed spans, one call per day (a single round trip to a
// server however many spans it carries), one transaction per device.
void TDM::uploadDevice(const TTalvik& device)
{
    Acknowledged& known = acknowledged_[device.NetNumber];
    if (known.loads != device.ArchiveLoads) known = {device.ArchiveLoads, {}};
    const auto ahead = aheadRemovals_.find(device.NetNumber);
    const bool removing = ahead != aheadRemovals_.end() && device.AheadLeftOut != ahead->second.leftOut;
    if (removing) known.spans.clear();  // what stays is written again after the removal
    decltype(Acknowledged::spans) current;
    QString removed;
    try {
        if (removing) removed = removeAhead(device, ahead->second);
        const TTalvik::CachedDays days = device.DaysSnapshot();
        for (size_t p = 0; p < TTalvik::kDays; ++p) {
            if (!days.valid[p]) continue;
            const qint64 dayMs = toEpochMs(days.dates[p]);
            const qint64 day = epochDay(dayMs);
            bool changed = false;
            DayUpload.ClearParams();
            for (int k = 0; k < 144; ++k) {
                TCountRecord r;
                device.CountsForSpan(0, 8, fromEpochMs(dayMs + k * 10 * kMsPerMinute), r);
                if (r.InCount == 0 && r.OutCount == 0) continue;
                const auto counts = std::make_pair(int(r.InCount), int(r.OutCount));
                current.emplace(day * 144 + k, counts);
                const auto was = known.spans.find(day * 144 + k);
                if (was != known.spans.end() && was->second == counts) continue;
                DayUpload.SetParamAt(2 + 2 * k, counts.first);  // N, D, then I0, O0, I1, O1, ...
                DayUpload.SetParamAt(3 + 2 * k, counts.second);
                changed = true;
            }
            if (!changed) continue;
            if (!WorkTrans.Active()) WorkTrans.StartTransaction();
            DayUpload.SetParamAt(0, device.NetNumber);
            DayUpload.SetParamAt(1, epochDate(day));
            DayUpload.ExecSQL();
        }
        const std::vector<LinkEvent> events = linkEventsTable_ ? Links.Pending(device.NetNumber) : std::vector<LinkEvent>{};
        for (const LinkEvent& e : events) {
            if (!WorkTrans.Active()) WorkTrans.StartTransaction();
            LinkInsert.SetParam(QStringLiteral("T"), e.time);
            LinkInsert.SetParam(QStringLiteral("S"), int(e.state));
            LinkInsert.SetParam(QStringLiteral("C"), e.resultCode);
            LinkInsert.SetParam(QStringLiteral("R"), e.reason.left(200));
            LinkInsert.SetParam(QStringLiteral("N"), e.netNum);
            LinkInsert.ExecSQL();
        }
        if (WorkTrans.Active()) WorkTrans.Commit();
        if (removing) aheadRemovals_.erase(device.NetNumber);
        if (!removed.isEmpty()) Log(LogLevel::Warning, removed);
        if (!events.empty()) Links.Written(device.NetNumber, events.back().sequence);
    } catch (const Error&) {
        // This device's spans go again, all of them, with the next upload.
        if (WorkTrans.Active()) WorkTrans.Rollback();
        acknowledged_.erase(device.NetNumber);
        throw;
    }
    known.spans = std::move(current);
}

// Deletes the records of a device from the removal's start on, in the
// upload's transaction (the deletion leaves its mark for the hub like any
// other), and returns the log line that names them; empty when there were none.
QString TDM::removeAhead(const TTalvik& device, const AheadRemoval& removal)
{
    const QDateTime from = fromTDateTime(removal.from);
    const QString where = QStringLiteral(" FROM COUNTERS WHERE NET_NUM = :N AND (REC_DATE > :D OR (REC_DATE = :D AND REC_TIME >= :T))");
    auto bind = [&](fb::Query& query, const QString& sql) {
        query.SetSQL(sql + where);
        query.SetParam(QStringLiteral("N"), device.NetNumber);
        query.SetParam(QStringLiteral("D"), from.date());
        query.SetParam(QStringLiteral("T"), from.time());
    };
    if (!WorkTrans.Active()) WorkTrans.StartTransaction();
    fb::Query q(Database, WorkTrans);
    bind(q, QStringLiteral("SELECT COUNT(*), SUM(INCOUNTER), SUM(OUTCOUNTER), MAX(REC_DATE + REC_TIME)"));
    q.Open();
    const qint64 records = q.FieldAt(0, 0).AsInteger();
    if (records == 0) return {};
    const QString text = QStringLiteral("device %1: the records from %3 to %4 (records: %2, in: %5, out: %6), counted while "
                                        "the computer's clock was ahead, removed from the database")
                             .arg(device.NetNumber)
                             .arg(records)
                             .arg(from.toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                                  q.FieldAt(0, 3).value().toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                             .arg(q.FieldAt(0, 1).AsInteger())
                             .arg(q.FieldAt(0, 2).AsInteger());
    fb::Query del(Database, WorkTrans);
    bind(del, QStringLiteral("DELETE"));
    del.ExecSQL();
    return text;
}

// Each device's clock is set again and its memory read anew by its next
// poll step; the link history of every device that has one says why. Set
// back by hand, the clock was ahead until then: what the devices hold for
// the spans after the corrected time's is no count (the passes happened
// earlier) and is left out and removed from the database.
void TDM::clockJumped(const ClockJump& jump)
{
    Log(LogLevel::Warning, ClockJumpLogText(jump));
    const QString reason = ClockJumpReason(jump);
    std::optional<TDateTime> aheadFrom;
    if (jump.seconds < 0 && !jump.daylightSaving) {
        // From the next 10-minute span on: the current one gets the passes to come.
        const QTime to = jump.to.time();
        aheadFrom = fromEpochMs(toEpochMs(toTDateTime(jump.to.date(), QTime(to.hour(), to.minute() / 10 * 10))) + 10 * kMsPerMinute);
        Log(LogLevel::Warning, QStringLiteral("the computer's clock was set back: the passes the devices hold from %1 on were "
                                              "counted while it was ahead; they are left out of the counts")
                                   .arg(fromTDateTime(*aheadFrom).toString(QStringLiteral("yyyy-MM-dd HH:mm"))));
    }
    for (int i = 1; i <= Devices.DeviceCount; ++i) {
        TTalvik& device = *Devices.at(i);
        if (aheadFrom) aheadRemovals_[device.NetNumber] = {*aheadFrom, device.AheadLeftOut};
        device.ClockJumped(aheadFrom);
        const LinkJournal::Current link = Links.State(device.NetNumber);
        if (link.known) Links.Note(device.NetNumber, link.last.state, link.last.resultCode, reason, Now());
    }
}

std::vector<LinkEvent> TDM::LinkHistory(int netNum)
{
    std::vector<LinkEvent> events;
    if (Database.Connected() && linkEventsTable_) {
        fb::Transaction t(Database, fb::Transaction::ReadCommitted);
        fb::Query q(Database, t);
        q.SetSQL(QStringLiteral("SELECT FIRST 1000 EVENT_TIME, STATE, RESULT_CODE, REASON FROM LINK_EVENTS "
                                "WHERE NET_NUM = :N ORDER BY EVENT_TIME DESC, EVENT_ID DESC"));
        q.SetParam(QStringLiteral("N"), netNum);
        q.Open();
        for (int r = q.RecordCount() - 1; r >= 0; --r)
            events.push_back({netNum, q.FieldAt(r, 0).value().toDateTime(), LinkState(q.FieldAt(r, 1).AsInteger()),
                              int(q.FieldAt(r, 2).AsInteger()), q.FieldAt(r, 3).AsString(), 0});
        t.Commit();
    }
    for (LinkEvent& e : Links.Pending(netNum)) events.push_back(std::move(e));
    return events;
}

// A device's result, on the thread that ran its operation: a success that
// judged the link (the device then shows linked) or a failure is the link's
// state at that moment.
void TDM::noteResult(const TTalvik& device, int code, const QString& text)
{
    const QDateTime when = wallInstantOf(device.Now());
    LinkState state = LinkState::NotLinked;
    QString reason = text;
    switch (code) {
    case ResultOk:
        if (!device.Linked) return;
        state = LinkState::Linked;
        Links.Answered(device.NetNumber, when);
        break;
    case ResultPortError:
        state = LinkState::PortError;
        if (!device.PortReason().isEmpty()) reason = device.PortReason();
        break;
    case ResultUnsupported: state = LinkState::Unsupported; break;
    default: break;
    }
    Links.Note(device.NetNumber, state, code, reason, when);
}

}  // namespace talvik
