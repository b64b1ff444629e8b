#pragma once
// A station on a temporary configuration: settings, an embedded database,
// a simulated line as COM3, a data module with a recording host.
#include "testsupport/DbFixture.h"
#include "testsupport/SimFixture.h"
#include "testsupport/TestClock.h"
#include "platform/Messages.h"
#include "settings/QuickReg.h"
#include "station/core/DataModule.h"

#include <QProcessEnvironment>
#include <QDir>

#include <deque>

#include <thread>

using Records = std::map<std::tuple<int, QDate, QTime>, std::pair<int, int>>;

// The 10-minute sums the device's memory holds for its eight days up to
// today, computed from the simulator's side: every slot goes to the span its
// start falls in.
inline Records expectedRecords(devsim::SimDevice& d, const QDate& today)
{
    Records out;
    const int step = d.kind() == devsim::Kind::TwoMinute ? 2 : 4;
    for (int back = 0; back < 8; ++back) {
        const QDate day = today.addDays(-back);
        for (int m = 0; m < 24 * 60; m += step) {
            const int in = d.slotCount(day, m, false);
            const int outs = d.kind() == devsim::Kind::FourMinute ? d.slotCount(day, m, true) : 0;
            if (in + outs == 0) continue;
            auto& rec = out[{d.netNumber(), day, QTime(m / 60, m % 60 / 10 * 10)}];
            rec.first += in;
            rec.second += outs;
        }
    }
    return out;
}

// (net, date, time) -> (in, out) of COUNTERS.
inline Records readCounters(talvik::fb::Connection& c)
{
    talvik::fb::Transaction t(c);
    t.Params = {"read", "nowait", "rec_version", "read_committed"};
    talvik::fb::Query q(c, t);
    q.SetSQL("SELECT NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER FROM COUNTERS");
    t.StartTransaction();
    q.Open();
    t.Commit();
    Records out;
    for (int r = 0; r < q.RecordCount(); ++r)
        out[{int(q.FieldAt(r, 0).AsInteger()), q.FieldAt(r, 1).value().toDate(), q.FieldAt(r, 2).value().toTime()}] =
            {int(q.FieldAt(r, 3).AsInteger()), int(q.FieldAt(r, 4).AsInteger())};
    return out;
}

struct RecordingHost : talvik::TDMHost {
    talvik::TDMHost* forward = nullptr;  // the main window, when a test has one
    QString panels[4];
    talvik::PanelColour colours[4] = {};
    QStringList panelHistory;
    QString total;
    talvik::StationCursor cursor = talvik::StationCursor::Default;
    std::vector<talvik::MainTable::Row> rows;

    void UpdateStatusBar(talvik::StatusPanel panel, const QString& text, talvik::PanelColour colour) override
    {
        if (forward) forward->UpdateStatusBar(panel, text, colour);
        panels[int(panel)] = text;
        colours[int(panel)] = colour;
        if (panel == talvik::StatusPanel::Activity) panelHistory << text;
    }
    QString StatusPanelText(talvik::StatusPanel panel) const override
    {
        return forward ? forward->StatusPanelText(panel) : panels[int(panel)];
    }
    void SetTotal(const QString& text) override
    {
        if (forward) forward->SetTotal(text);
        total = text;
    }
    void SetCursor(talvik::StationCursor c) override
    {
        if (forward) forward->SetCursor(c);
        cursor = c;
    }
    void LiveTableChanged(const std::vector<talvik::MainTable::Row>& r) override
    {
        if (forward) forward->LiveTableChanged(r);
        rows = r;
    }
    void Message(const QString& text, const QString& caption, talvik::MsgIcon icon) override
    {
        talvik::ShowMessage(text, caption, icon);
    }
};

struct Message {
    QString text, caption;
    talvik::MsgIcon icon;
};

class StationFixture : public SimFixture {
public:
    StationFixture() : db(DbMode::Embedded)
    {
        QDir().mkpath(exeDir.path());
        useClock(dm);
        talvik::WriteRegString(talvik::RegRoot() + "\\Common\\GDBPath", db.name(), true);
        talvik::WriteRegString(talvik::RegRoot() + "\\Common\\DBP", db.password(), true);
        line().setClock([this] { return clock.now(); });
        previous = talvik::SetMessageHandler([this](const QString& text, const QString& caption, talvik::MsgIcon icon,
                                                    talvik::MsgButtons) {
            messages.push_back({text, caption, icon});
            if (!answers.empty()) {
                const talvik::MsgResult next = answers.front();
                answers.pop_front();
                return next;
            }
            return answer;
        });
    }
    ~StationFixture() { talvik::SetMessageHandler(previous); }

    // A data module of this station: the program's paths and the test's clock.
    void useClock(talvik::TDM& module)
    {
        module.DataModuleCreate(exeDir.path() + "/Talvik2");
        module.Now = [this] { return clock.now(); };
        module.DeviceNow = [this] { return clock.tnow(); };
        module.SteadyMs = [this] { return clock.now().toMSecsSinceEpoch(); };  // the test clock moves, it does not jump
    }

    // The real program's set-up: its settings key on this database, the line
    // on the computer's clock, count devices with a history to this moment
    // (kind by number), and the environment of its process (runtime and log
    // folders in runtime).
    QProcessEnvironment programStation(const QString& program, int count, const std::function<devsim::Kind(int)>& kind,
                                       const QString& runtime)
    {
        talvik::SetProgramPaths(program);
        talvik::WriteRegString(talvik::RegRoot() + "\\Common\\GDBPath", db.name(), true);
        talvik::WriteRegString(talvik::RegRoot() + "\\Common\\DBP", db.password(), true);
        line().setClock([] { return QDateTime::currentDateTime(); });
        for (int net = 1; net <= count; ++net) {
            line().addDevice(net, kind(net), uint64_t(net));
            line().withDevice(net, [](devsim::SimDevice& d) { d.generateHistory(QDateTime::currentDateTime()); });
            addDevice(QString("Вход %1").arg(net), net, comPort(), true);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("XDG_STATE_HOME", runtime);
        return env;
    }

    // Adds a row to DEVICES directly, as the settings dialog would.
    void addDevice(const QString& name, int net, int port, bool active)
    {
        talvik::fb::Connection c;
        db.connect(c);
        talvik::fb::Transaction t(c);
        t.Params = {"write", "nowait", "rec_version", "read_committed"};
        talvik::fb::StoredProc sp(c, t);
        sp.SetProcName("SPC_UPDATE_DEVICES");
        sp.SetParam("I_MODE", 0);
        sp.SetParam("I_NAME", name);
        sp.SetParam("I_NET_NUM", net);
        sp.SetParam("I_PORT_NUM", port);
        sp.SetParam("I_DEV_ACTIVE", active ? 1 : 0);
        sp.ExecProc();
        ASSERT_EQ(sp.ParamByName("R_RESULT").AsInteger(), 0);
    }

    void sql(const QString& statement)
    {
        talvik::fb::Connection c;
        db.connect(c);
        talvik::fb::ExecuteScript(c, statement);
    }

    // (net, date, time) -> (in, out) of COUNTERS.
    // Every device's memory as 10-minute records.
    Records deviceRecords(const QDate& today)
    {
        Records expected;
        line().withDevices([&](auto& devices) {
            for (auto& d : devices) expected.merge(expectedRecords(*d, today));
        });
        return expected;
    }

    // COUNTERS from the given day on.
    Records countersSince(const QDate& first)
    {
        Records out = counters();
        std::erase_if(out, [&](const auto& r) { return std::get<1>(r.first) < first; });
        return out;
    }

    Records counters()
    {
        talvik::fb::Connection c;
        db.connect(c);
        return readCounters(c);
    }

    TestClock clock{QDateTime(QDate(2026, 12, 10), QTime(12, 0))};
    DbFixture db;
    QTemporaryDir exeDir;
    RecordingHost host;
    talvik::TDM dm{host};
    std::vector<Message> messages;
    talvik::MsgResult answer = talvik::MsgResult::Ok;  // when answers is empty
    std::deque<talvik::MsgResult> answers;
    talvik::MessageHandler previous;
};

// For tests without an event loop: looks again each time the station has
// sent bytes on a simulated line (its next step, which may have changed what
// is asked), until the deadline. The deadline is by the clock, so that a
// check that itself takes time (a request by another process) does not
// stretch the time-out.
template <class Pred>
bool waitFor(Pred pred, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const uint64_t seen = LineActivity::Count();
        if (pred()) return true;
        if (!LineActivity::WaitPast(seen, deadline)) return pred();
    }
}
