// A station that runs unattended: the window driven through real clicks
// while the station prepares, refreshes and uploads, lines that drop at
// midnight, uploads that fail, and a database server that goes away.
#include "testsupport/DelayedLink.h"
#include "testsupport/EventGaps.h"
#include "testsupport/RunProgram.h"
#include "testsupport/FirebirdServer.h"
#include "StationWindowFixture.h"
#include "TestLog.h"
#include "platform/StopSignals.h"
#include "settings/Passwords.h"
#include "reports/ReportsForm.h"
#include "station/windows/DeviceForms.h"
#include "station/windows/HoursForm.h"
#include "station/core/NightlyBackup.h"
#include "database/Backup.h"
#include "station/windows/NumberEdit.h"
#include "station/windows/TalvikForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileSystemWatcher>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTest>
#include <QRegularExpression>
#include <QToolButton>

#include <csignal>
#include <unistd.h>
#include <optional>

using namespace talvik;
using devsim::Kind;
using devsim::SimDevice;

namespace {

const QDate kToday(2026, 12, 10);

// Drives the modal dialogs from a timer: each step runs once the dialog it
// names is the active modal one, from a timer of its own (a modal dialog's
// loop does not run the slot of the timer that opened it again). A step
// that is not ready within a minute fails the test and closes the dialogs:
// a modal loop would otherwise keep the test waiting for ever.
class DialogSteps {
public:
    struct Step {
        std::function<bool(QWidget*)> ready;
        std::function<void()> act;
    };
    explicit DialogSteps(std::vector<Step> steps) : steps_(std::move(steps))
    {
        waiting_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (pending_ || next_ >= steps_.size()) return;
            if (!steps_[next_].ready(QApplication::activeModalWidget())) {
                if (waiting_.elapsed() < 60000) return;
                ADD_FAILURE() << "dialog step " << next_ + 1 << " was never ready";
                next_ = steps_.size();
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) dialog->reject();
                return;
            }
            pending_ = true;
            waiting_.restart();
            QTimer::singleShot(0, [this, act = steps_[next_++].act] {
                pending_ = false;
                act();
            });
        });
        timer_.start(20);
    }
    bool done() const { return next_ == steps_.size() && !pending_; }

private:
    std::vector<Step> steps_;
    size_t next_ = 0;
    bool pending_ = false;
    QElapsedTimer waiting_;
    QTimer timer_;
};

template <class Dialog>
std::function<bool(QWidget*)> shown()
{
    return [](QWidget* w) { return qobject_cast<Dialog*>(w) != nullptr && w->isVisible(); };
}

// The settings dialog, shown and done with any work on the data module.
std::function<bool(QWidget*)> settled()
{
    return [](QWidget* w) {
        auto* config = qobject_cast<TConfigForm*>(w);
        return config != nullptr && config->isVisible() && !config->Busy();
    };
}

struct Unattended : StationWindowFixture {
    Unattended()
    {
        station.ReadThread().PauseMs = 20;
        form.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    void devices(int count = 3)
    {
        for (int net = 1; net <= count; ++net) {
            line().addDevice(net, net == 2 ? Kind::FourMinute : Kind::TwoMinute, uint64_t(net));
            line().withDevice(net, [&](SimDevice& d) { d.generateHistory(clock.now()); });
            addDevice(QString("Вход %1").arg(net), net, comPort(), true);
        }
    }

    // The program's start with AutoRead off: connected, polling off.
    void start()
    {
        form.AppIdle();
        settle();
    }

    void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

    // Whether every device's ball in the live table shows status (1 green, 0 red).
    bool everyBall(int status)
    {
        const auto& rows = station.Table().rows();
        return std::all_of(rows.begin(), rows.end(), [status](const MainTable::Row& r) { return r.status == status; });
    }
    void pollingOn()
    {
        start();
        click(form.AutoReadTB);
        settle();
        ASSERT_TRUE(station.PollingOn());
    }

    int messagesLike(const QString& start) const
    {
        return int(std::count_if(messages.begin(), messages.end(), [&](const Message& m) { return m.text.startsWith(start); }));
    }

};

}  // namespace

TEST(Unattended, ASecondClickDuringThePreparationIsRefusedWhileTheWindowGoesOn)
{
    Unattended s;
    s.devices();
    s.line().setPacing(true);  // full loads at the line's own rate: the preparation takes seconds
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);

    s.start();
    s.click(s.form.AutoReadTB);
    ASSERT_TRUE(waitEvents([&] { return s.form.Panels[0]->text() == " Кэширование данных"; }));
    EXPECT_TRUE(s.form.ProgressBar->isVisible());
    EXPECT_FALSE(s.form.AutoReadTB->isEnabled());
    const int ticksBefore = ticks;
    s.click(s.form.AutoReadTB);  // the second click
    s.click(s.form.ConfigTB);    // and the settings, which would prepare again
    ASSERT_TRUE(waitEvents([&] { return ticks > ticksBefore + 5; }));  // the window handles its events meanwhile
    EXPECT_TRUE(s.station.Busy());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    s.settle();
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_TRUE(s.form.AutoReadTB->isChecked());
    EXPECT_TRUE(s.form.AutoReadTB->isEnabled());
    EXPECT_EQ(s.form.Panels[0]->text(), " Опрос приборов включен");
    EXPECT_FALSE(s.station.ReadThread().Suspended());
    EXPECT_TRUE(s.messages.empty());
    for (const auto& row : s.station.Table().rows()) EXPECT_EQ(row.status, 1);
    EXPECT_TRUE(s.counters() == s.deviceRecords(kToday));
}

TEST(Unattended, TheSettingsCommandDuringRefreshesRebuildsTheTable)
{
    Unattended s;
    s.devices();
    s.pollingOn();
    s.station.RefreshTimer.setInterval(1);  // refreshes one after the other
    s.station.RefreshTimer.start();
    s.line().addDevice(7, Kind::TwoMinute);
    bool added = false;
    bool pending = false;
    // Each dialog is answered from a timer of its own: a modal dialog's loop
    // does not run the slot of the timer that opened it again.
    auto act = [&](std::function<void()> fn) {
        pending = true;
        QTimer::singleShot(0, [&pending, fn] {
            pending = false;
            fn();
        });
    };
    QTimer dialogs;
    QObject::connect(&dialogs, &QTimer::timeout, [&] {
        if (pending) return;
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* edit = qobject_cast<TDeviceEditForm*>(modal)) {
            edit->NameEdit->setText("А-вход");
            edit->NetNumEdit->SetText("7");
            edit->PortEdit->SetText(QString::number(s.comPort()));
            added = true;
            act([&s, edit] { s.click(edit->OkButton); });
        } else if (auto* config = qobject_cast<TConfigForm*>(modal)) {
            config->PageControl->setCurrentIndex(1);
            act([&s, config, &added] { s.click(added ? config->OkButton : config->AddButton); });
        }
    });
    dialogs.start(20);
    s.click(s.form.ConfigTB);
    ASSERT_TRUE(waitEvents([&] { return added && QApplication::activeModalWidget() == nullptr && !s.station.Busy(); }));
    dialogs.stop();
    ASSERT_EQ(s.station.Table().rows().size(), 4u);
    EXPECT_EQ(s.station.Table().rows()[0].name, "А-вход");
    EXPECT_TRUE(s.station.PollingOn());
    ASSERT_TRUE(waitEvents([&] { return s.everyBall(1); }));
}

TEST(Unattended, PollingOffDuringRefreshesLeavesEveryBallRed)
{
    Unattended s;
    s.devices();
    s.pollingOn();
    s.station.RefreshTimer.setInterval(1);
    s.station.RefreshTimer.start();
    const int jobs = s.clockGate.passes();
    ASSERT_TRUE(waitEvents([&] { return s.clockGate.passes() >= jobs + 3; }));  // refreshes under way
    s.click(s.form.AutoReadTB);
    // The worker's jobs and their answers keep their order: the refreshes
    // queued before the click have come back once polling is off.
    s.settle();
    EXPECT_FALSE(s.station.PollingOn());
    EXPECT_FALSE(s.station.RefreshTimer.isActive());
    EXPECT_FALSE(s.station.DBUpdateTimer.isActive());
    EXPECT_EQ(s.form.Panels[0]->text(), " Опрос приборов выключен");
    for (const auto& row : s.station.Table().rows()) EXPECT_EQ(row.status, 0);
}

// A line whose port drops its connections just when the new day is loaded:
// the devices show red, are tried again, and the new day's passes arrive.
TEST(Unattended, APortThatFailsAtTheReloadOfANewDayIsRetried)
{
    Unattended s;
    s.devices();
    s.pollingOn();
    s.station.RefreshTimer.setInterval(50);
    s.station.DBUpdateTimer.setInterval(200);
    s.station.RefreshTimer.start();
    s.station.DBUpdateTimer.start();

    const QDate tomorrow = kToday.addDays(1);
    const QDateTime midnight(tomorrow, QTime(0, 6));
    s.line().withDevices([&](auto& devices) {
        for (auto& d : devices) d->advance(midnight);
    });
    s.line().withDevice(1, [&](SimDevice& d) { d.addPasses(QDateTime(tomorrow, QTime(0, 4)), 5, 0); });
    s.line().refuseConnections(60, 1);  // one more opening goes through, then the line drops them
    s.clock.set(midnight);
    ASSERT_TRUE(waitEvents([&] { return s.everyBall(0); }));
    ASSERT_TRUE(waitEvents([&] { return s.countersSince(tomorrow.addDays(-7)) == s.deviceRecords(tomorrow); }));
    const auto span = std::make_tuple(1, tomorrow, QTime(0, 0));
    EXPECT_EQ(s.counters()[span].first, 5);
    EXPECT_TRUE(waitEvents([&] { return s.everyBall(1); }));
    EXPECT_TRUE(s.messages.empty());
}

TEST(Unattended, AFailingUploadIsShownOnceAndPollingGoesOn)
{
    Unattended s;
    s.devices();
    s.pollingOn();
    // Another program holds device 2's records in an open transaction, the
    // span of 11:50 among them: device 2 counts new passes there, and the
    // station's uploads of them meet a lock conflict, minute after minute.
    fb::Connection other;
    s.db.connect(other);
    fb::Transaction blocking(other);
    blocking.Params = {"write", "nowait", "rec_version", "read_committed"};
    fb::ExecuteImmediate(blocking, "UPDATE COUNTERS SET INCOUNTER = INCOUNTER + 1000 WHERE NET_NUM = 2");
    fb::ExecuteImmediate(blocking, QString("UPDATE OR INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (2, '%1', '11:50', 999, 0) "
                                           "MATCHING (NET_NUM, REC_DATE, REC_TIME)")
                                       .arg(kToday.toString("yyyy-MM-dd")));
    s.line().withDevice(2, [&](SimDevice& d) { d.addPasses(QDateTime(kToday, QTime(11, 58, 30)), 3, 0); });
    s.station.DBUpdateTimer.setInterval(100);
    s.station.DBUpdateTimer.start();
    ASSERT_TRUE(waitEvents([&] { return s.messages.size() == 1; }));
    // Told in our words (the engine's "update conflicts with concurrent update" goes to the log).
    EXPECT_EQ(s.messages[0].text, TroubleWords(DatabaseTrouble::Conflict)) << s.messages[0].text.toStdString();
    EXPECT_EQ(s.messages[0].icon, MsgIcon::Error);
    const int jobs = s.clockGate.passes();
    ASSERT_TRUE(waitEvents([&] { return s.clockGate.passes() >= jobs + 4; }));  // several uploads more
    EXPECT_EQ(s.messages.size(), 1u) << s.messages.back().text.toStdString();
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_FALSE(s.station.ReadThread().Suspended());
    EXPECT_TRUE(s.station.DBConnected());

    blocking.Rollback();
    EXPECT_TRUE(waitEvents([&] { return s.counters() == s.deviceRecords(kToday); }));
}

// A database server that is away for a while (two minutes by default; set
// TALVIK_OUTAGE_SECONDS for a shorter run): one box, the third panel red,
// polling goes on, and the connection comes back by itself with every count.
namespace {
// The station's settings point at a database made on server, with devices
// 1..devices of the simulated line in it.
void useServerDatabase(Unattended& s, PrivateFirebirdServer& server, const QString& name, int devices)
{
    const QString path = name.mid(name.indexOf(':') + 1);
    CreateStationDatabase(name, server.password());
    WriteRegBool(RegRoot() + "\\Common\\LocalConnect", false, true);
    WriteRegString(RegRoot() + "\\Common\\HostName", server.host(), true);
    WriteRegString(RegRoot() + "\\Common\\GDBPath", path, true);
    ASSERT_TRUE(WriteScrambledPassword(RegRoot() + "\\Common\\DBP", server.password()));
    fb::Connection c;
    c.DatabaseName = name;
    c.Params = {"user_name=SYSDBA", "password=" + server.password(), "lc_ctype=WIN1251"};
    c.Open();
    QString sql;
    for (int net = 1; net <= devices; ++net) {
        s.line().addDevice(net, Kind::TwoMinute, uint64_t(net));
        sql += QString("EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, 'Вход %1', %1, %2, 1, NULL);\n").arg(net).arg(s.comPort());
    }
    fb::ExecuteScript(c, sql);
}
// The station started on a database of a server of its own, reached
// through a link that holds everything 50 ms each way.
std::unique_ptr<bench::DelayedLink> startBehindASlowLink(Unattended& s, PrivateFirebirdServer& server, int delayMs = 50)
{
    useServerDatabase(s, server, server.databaseName("Talvik.gdb"), 2);
    auto link = std::make_unique<bench::DelayedLink>(quint16(server.host().section('/', 1).toUInt()), delayMs);
    WriteRegString(RegRoot() + "\\Common\\HostName", QString("127.0.0.1/%1").arg(link->port()), true);
    s.start();
    return link;
}
}  // namespace

TEST(Unattended, ADatabaseServerThatGoesAwayIsReconnected)
{
    PrivateFirebirdServer server;
    Unattended s;
    const QString name = server.databaseName("Talvik.gdb");
    s.station.ReconnectFirstMs = 200;
    s.station.ReconnectMaxMs = 2000;
    useServerDatabase(s, server, name, 2);
    s.line().withDevices([&](auto& devices) {
        for (auto& d : devices) d->generateHistory(s.clock.now());
    });
    auto serverCounters = [&] {
        fb::Connection c;
        c.DatabaseName = name;
        c.Params = {"user_name=SYSDBA", "password=" + server.password(), "lc_ctype=WIN1251"};
        c.Open();
        return readCounters(c);
    };
    s.pollingOn();
    ASSERT_TRUE(serverCounters() == s.deviceRecords(kToday));
    s.station.DBUpdateTimer.setInterval(300);
    s.station.DBUpdateTimer.start();

    server.stop();
    ASSERT_TRUE(waitEvents([&] { return s.form.Panels[2]->text() == " Нет подключения к БД"; }));
    EXPECT_EQ(s.form.Panels[2]->palette().color(QPalette::Window), QColor(Qt::red));
    const int outage = qEnvironmentVariableIsSet("TALVIK_OUTAGE_SECONDS")
                           ? qEnvironmentVariableIntValue("TALVIK_OUTAGE_SECONDS")
                           : 120;
    QElapsedTimer away;
    away.start();
    int minute = 0;
    // A reload (SIGHUP) while the database is away keeps polling on, asks no
    // second box, and is carried out once the database is back.
    s.station.ReloadSettings();
    bool back = false;
    int busyAfterBack = 0;
    QObject::connect(&s.station, &StationController::busyChanged, [&](bool busy) { busyAfterBack += busy && back; });
    while (away.elapsed() < outage * 1000) {
        // Passes go on arriving and the station goes on reading them.
        s.clock.set(QDateTime(kToday, QTime(12, 2 + 2 * (minute++ % 20))));
        s.line().withDevice(1, [&](SimDevice& d) { d.addPasses(s.clock.now(), 1, 0); });
        const int jobs = s.clockGate.passes();
        ASSERT_TRUE(waitEvents([&] { return s.clockGate.passes() > jobs; }));  // the next upload's attempt
        ASSERT_TRUE(s.station.PollingOn());
        ASSERT_FALSE(s.station.ReadThread().Suspended());
    }
    EXPECT_EQ(s.messagesLike("Потеряно подключение к базе данных"), 1);
    // The operator reads Russian words: what failed and what to do, with no engine text.
    ASSERT_FALSE(s.messages.empty());
    EXPECT_TRUE(s.messages.back().text.contains("сервер базы данных не отвечает")) << s.messages.back().text.toStdString();
    EXPECT_FALSE(s.messages.back().text.contains(QRegularExpression("[A-Za-z]"))) << s.messages.back().text.toStdString();
    EXPECT_FALSE(s.form.ReportTB->isEnabled());

    back = true;
    server.start();
    ASSERT_TRUE(waitEvents([&] { return s.form.Panels[2]->text().isEmpty(); }, 60000));
    EXPECT_TRUE(waitEvents([&] { return busyAfterBack > 0 && !s.station.Busy(); }));  // the reload, then
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_TRUE(waitEvents([&] { return s.form.ReportTB->isEnabled(); }));
    EXPECT_TRUE(waitEvents([&] { return serverCounters() == s.deviceRecords(kToday); }));
    EXPECT_EQ(s.messagesLike("Потеряно подключение к базе данных"), 1);
    EXPECT_EQ(s.messages.size(), 1u);
    bool down = false;  // the station lets go of the server before it stops
    s.station.Shutdown([&](const QString& error) {
        EXPECT_TRUE(error.isEmpty());
        down = true;
    });
    ASSERT_TRUE(waitEvents([&] { return down; }));
}

// The database's disk fills up: uploads fail with one box that says so,
// polling goes on, and once there is room again the next upload brings the
// database level with the devices. The disk is a small file system of the
// test's own.
TEST(Unattended, AFullDiskFailsUploadsWithOneBoxAndTheCountsComeWhenThereIsRoom)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    QTemporaryDir disk;
    ASSERT_EQ(RunProgram("mount", {"-t", "tmpfs", "-o", "size=3m", "tmpfs", disk.path()}).status, 0);
    struct Unmount {
        QString at;
        ~Unmount() { RunProgram("umount", {at}); }
    } unmount{disk.path()};
    Unattended s;
    s.devices();
    const QString name = disk.path() + "/Talvik.gdb";
    ASSERT_TRUE(QFile::copy(s.db.name(), name));
    WriteRegString(RegRoot() + "\\Common\\GDBPath", name, true);
    QFile filler(disk.path() + "/filler");  // the rest of the disk
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();

    s.pollingOn();  // the first upload: eight days of three devices, with no room for them
    bool uploaded = false;
    s.station.Upload([&] { uploaded = true; });
    ASSERT_TRUE(waitEvents([&] { return uploaded; }));
    ASSERT_EQ(s.messagesLike("Нет места на диске"), 1) << (s.messages.empty() ? "" : s.messages.back().text.toStdString());
    EXPECT_FALSE(s.messages.back().text.contains(QRegularExpression("[A-Za-z]"))) << s.messages.back().text.toStdString();
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_FALSE(s.station.ReadThread().Suspended());

    ASSERT_TRUE(filler.remove());
    uploaded = false;
    s.station.Upload([&] { uploaded = true; });
    ASSERT_TRUE(waitEvents([&] { return uploaded; }));
    EXPECT_EQ(s.messages.size(), 1u);
    fb::Connection c;
    c.DatabaseName = name;
    c.Params = {"user_name=SYSDBA", "password=" + s.db.password(), "lc_ctype=WIN1251"};
    c.Open();
    EXPECT_TRUE(readCounters(c) == s.deviceRecords(kToday));
    c.Close();
    bool down = false;
    s.station.Shutdown([&](const QString&) { down = true; });
    ASSERT_TRUE(waitEvents([&] { return down; }));
    // Nothing of the database was spoilt. The engine orders its writes so
    // that a write refused half-way leaves at most an orphan page (space
    // lost, told as a warning), never a broken one: no validation error.
    const ProgramRun check = RunProgram("gfix", {"-v", "-full", "-n", "-user", "SYSDBA", "-password", s.db.password(), name});
    EXPECT_EQ(check.status, 0);
    for (const QByteArray& line : check.output.split('\n')) {
        if (line.trimmed().startsWith("Number of")) {
            EXPECT_TRUE(line.contains("warnings")) << check.output.toStdString();
        }
    }
}

// A server that stops between two uploads is noticed by the next refresh of
// the live table: the operator and the API learn of it within seconds.
TEST(Unattended, ALostDatabaseIsNoticedBetweenUploads)
{
    PrivateFirebirdServer server;
    Unattended s;
    useServerDatabase(s, server, server.databaseName("Talvik.gdb"), 1);
    s.pollingOn();
    s.station.DBUpdateTimer.stop();  // no upload comes to find it out
    s.station.RefreshTimer.setInterval(100);
    s.station.RefreshTimer.start();
    ASSERT_TRUE(s.station.DBConnected());
    server.stop();
    ASSERT_TRUE(waitEvents([&] { return s.form.Panels[2]->text() == " Нет подключения к БД"; }));
    EXPECT_FALSE(s.station.DBConnected());
    EXPECT_TRUE(s.station.PollingOn());  // polling goes on while the database is away
}

// A refresh still on the worker when the settings command comes: its end
// starts no timer, and nothing touches the devices while the dialog
// rebuilds them.
TEST(Unattended, ARefreshStillRunningWhenTheSettingsOpenStartsNoOther)
{
    Unattended s;
    s.devices();
    s.pollingOn();
    WorkerGate& gate = s.clockGate;
    gate.arm();
    s.station.RefreshTimer.setInterval(10);
    s.station.RefreshTimer.start();
    ASSERT_TRUE(waitEvents([&] { return gate.reached(); }));
    s.station.RefreshTimer.setInterval(2000);  // a timer started again would fire while the dialog is open

    s.line().addDevice(7, Kind::TwoMinute);
    bool timerAtOpening = true;
    int jobsAtOpening = 0, jobsAtClosing = 0;
    TConfigForm* config = nullptr;
    TDeviceEditForm* edit = nullptr;
    DialogSteps steps({
        {settled(),
         [&] {
             config = qobject_cast<TConfigForm*>(QApplication::activeModalWidget());
             jobsAtOpening = gate.passes();
             timerAtOpening = s.station.RefreshTimer.isActive();
             config->PageControl->setCurrentIndex(1);
             s.click(config->AddButton);
         }},
        {shown<TDeviceEditForm>(),
         [&] {
             edit = qobject_cast<TDeviceEditForm*>(QApplication::activeModalWidget());
             edit->NameEdit->setText("А-вход");
             edit->NetNumEdit->SetText("7");
             edit->PortEdit->SetText(QString::number(s.comPort()));
             s.click(edit->OkButton);
         }},
        {settled(),
         [&] {
             jobsAtClosing = gate.passes();
             s.click(config->OkButton);
         }},
    });
    s.click(s.form.ConfigTB);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // the dialog waits for the worker
    gate.open();
    ASSERT_TRUE(waitEvents([&] { return steps.done() && QApplication::activeModalWidget() == nullptr && !s.station.Busy(); }));
    EXPECT_FALSE(timerAtOpening);
    EXPECT_EQ(jobsAtClosing, jobsAtOpening);  // nothing read the devices meanwhile
    EXPECT_TRUE(s.messages.empty());
    ASSERT_EQ(s.station.Table().rows().size(), 4u);
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_TRUE(waitEvents([&] { return s.everyBall(1); }));
}

// The stop that SIGTERM asks for while the settings dialog holds the data
// module: the dialog goes on with its database work, the last upload and
// the disconnection follow when it has closed, and nothing connects again.
TEST(Unattended, AShutdownWhileTheSettingsDialogIsOpenWaitsForIt)
{
    Unattended s;
    s.devices();
    s.pollingOn();
    s.line().addDevice(7, Kind::TwoMinute);
    bool dialogOpen = false, down = false, downInDialog = false;
    QString uploadError = "none";
    TConfigForm* config = nullptr;
    DialogSteps steps({
        {settled(),
         [&] {
             config = qobject_cast<TConfigForm*>(QApplication::activeModalWidget());
             dialogOpen = true;
             // As the headless station's handler of SIGTERM calls it.
             s.station.Shutdown([&](const QString& error) {
                 down = true;
                 downInDialog = dialogOpen;
                 uploadError = error;
             });
             s.click(config->DBConnectButton);  // a connection made anew by the dialog
         }},
        {settled(),
         [&] {
             config->PageControl->setCurrentIndex(1);
             s.click(config->AddButton);
         }},
        {shown<TDeviceEditForm>(),
         [&] {
             auto* edit = qobject_cast<TDeviceEditForm*>(QApplication::activeModalWidget());
             edit->NameEdit->setText("А-вход");
             edit->NetNumEdit->SetText("7");
             edit->PortEdit->SetText(QString::number(s.comPort()));
             s.click(edit->OkButton);
         }},
        {settled(),
         [&] {
             dialogOpen = false;
             s.click(config->OkButton);
         }},
    });
    s.click(s.form.ConfigTB);
    ASSERT_TRUE(waitEvents([&] { return steps.done() && QApplication::activeModalWidget() == nullptr && down; }));
    EXPECT_FALSE(downInDialog);
    EXPECT_EQ(uploadError, "");
    ASSERT_EQ(s.messages.size(), 1u) << (s.messages.empty() ? std::string() : s.messages.back().text.toStdString());
    EXPECT_EQ(s.messages[0].text, "Подключение к БД прошло успешно.");
    EXPECT_FALSE(s.station.DBConnected());
    EXPECT_FALSE(s.station.PollingOn());
    EXPECT_TRUE(s.station.ReadThread().Suspended());
    EXPECT_FALSE(s.station.RefreshTimer.isActive());
    EXPECT_FALSE(s.station.DBUpdateTimer.isActive());
    // The device the dialog added is in the table; the station let go of the database.
    fb::Connection c;
    s.db.connect(c);
    fb::Transaction t(c);
    t.Params = fb::Transaction::ReadCommitted;
    t.StartTransaction();
    fb::Query q(c, t);
    q.SetSQL("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
    q.Open();
    EXPECT_EQ(q.FieldAt(0, 0).AsInteger(), 0);
    q.Close();
    q.SetSQL("SELECT COUNT(*) FROM DEVICES");
    q.Open();
    EXPECT_EQ(q.FieldAt(0, 0).AsInteger(), 4);
    t.Commit();
}

// SIGTERM to the station's window while its settings dialog is open: the
// dialog ends as its Cancel does, then come the last upload, the
// disconnection and the window's close.
TEST(Unattended, ATermWhileTheSettingsDialogIsOpenEndsTheDialogThenTheStation)
{
    Unattended s;
    s.devices();
    s.pollingOn();
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::terminate, &s.form, &TTalvikForm::FormClose);
    bool cancelled = false, leftOpen = false;
    TConfigForm* config = nullptr;
    DialogSteps steps({
        {shown<TConfigForm>(),
         [&] {
             config = qobject_cast<TConfigForm*>(QApplication::activeModalWidget());
             QObject::connect(config, &QDialog::rejected, [&] { cancelled = true; });
             ASSERT_EQ(::raise(SIGTERM), 0);
         }},
        // Still open, with no work of its own left, a step later: the test
        // closes it, so that a station that waits for the dialog fails here
        // instead of waiting for ever.
        {settled(),
         [&] {
             leftOpen = true;
             config->reject();
         }},
    });
    s.click(s.form.ConfigTB);
    ASSERT_TRUE(waitEvents([&] { return config && !config->isVisible() && !s.form.isVisible(); }));
    EXPECT_FALSE(leftOpen);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(s.station.Phase(), StationPhase::ShuttingDown);
    EXPECT_FALSE(s.station.DBConnected());
    EXPECT_TRUE(s.station.ReadThread().Suspended());
    EXPECT_TRUE(s.messages.empty());
    EXPECT_TRUE(s.counters() == s.deviceRecords(kToday));
}

// SIGTERM while the report window builds over a database 50 ms away: the
// report window closes once its build has ended, and only then does the
// station stop and close the report window's connection.
TEST(Unattended, ATermWhileTheReportWindowBuildsClosesItAfterTheBuildThenTheStation)
{
    PrivateFirebirdServer server;
    Unattended s;
    const auto link = startBehindASlowLink(s, server);
    ASSERT_TRUE(s.station.DBConnected());
    TReportsForm reports(s.station.ReportDatabase(), s.station.ReportTrans(), &s.form);
    s.form.Reports = &reports;
    bool busyAtClose = true, stationUpAtClose = false;
    QObject::connect(&reports, &QDialog::finished, [&] {
        busyAtClose = reports.Busy();
        stationUpAtClose = s.station.ReportDatabase().Connected();
    });
    s.click(s.form.ReportTB);
    ASSERT_TRUE(waitEvents([&] { return reports.isVisible(); }));
    reports.ReportComboBox->setCurrentIndex(2);  // a year by days
    s.click(reports.ExecButton);
    ASSERT_TRUE(reports.Busy());
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::terminate, &s.form, &TTalvikForm::FormClose);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(waitEvents([&] { return !reports.isVisible() && !s.form.isVisible(); }));
    EXPECT_FALSE(busyAtClose);
    EXPECT_TRUE(stationUpAtClose);
    EXPECT_FALSE(s.station.ReportDatabase().Connected());
    EXPECT_FALSE(s.station.DBConnected());
    EXPECT_TRUE(s.messages.empty());
}

// SIGHUP while the devices' archives are loaded waits for the preparation in
// hand; SIGHUP while a refresh is still on the worker starts the new
// preparation without a timer that the refresh's end started again.
TEST(Unattended, AHangupDuringThePreparationOrARefreshPreparesAgainWithTheNewSettings)
{
    Unattended s;
    s.devices();
    s.line().setPacing(true);  // full loads at the line's own rate: the preparation takes seconds
    WorkerGate& gate = s.clockGate;
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::hangup, &s.station, &StationController::ReloadSettings);
    int preparations = 0;
    bool timerWhilePreparing = false;
    QObject::connect(&s.station, &StationController::statusChanged, [&](StatusPanel panel, const QString& text) {
        if (panel != StatusPanel::Activity || text != " Кэширование данных") return;
        ++preparations;
        timerWhilePreparing = timerWhilePreparing || s.station.RefreshTimer.isActive() || s.station.DBUpdateTimer.isActive();
    });
    s.start();
    s.click(s.form.AutoReadTB);
    ASSERT_TRUE(waitEvents([&] { return preparations == 1; }));
    WriteRegInteger(RegRoot() + "\\Common\\RefreshInterval", 7, true);
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(waitEvents([&] { return s.station.RefreshTimer.interval() == 7000; }));
    s.settle();
    EXPECT_EQ(preparations, 2);
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_TRUE(s.counters() == s.deviceRecords(kToday));

    gate.arm();
    s.station.RefreshTimer.setInterval(10);
    s.station.RefreshTimer.start();
    ASSERT_TRUE(waitEvents([&] { return gate.reached(); }));
    WriteRegInteger(RegRoot() + "\\Common\\RefreshInterval", 5, true);
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(waitEvents([&] { return s.station.Busy(); }));
    gate.open();
    ASSERT_TRUE(waitEvents([&] { return preparations == 3; }));
    s.settle();
    EXPECT_FALSE(timerWhilePreparing);
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_EQ(s.station.RefreshTimer.interval(), 5000);
    EXPECT_TRUE(s.station.RefreshTimer.isActive());
    EXPECT_TRUE(s.station.DBUpdateTimer.isActive());
    EXPECT_FALSE(s.station.ReadThread().Suspended());
    EXPECT_EQ(s.form.Panels[0]->text(), " Опрос приборов включен");
    EXPECT_TRUE(s.messages.empty());
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The settings dialog's device work over a database 300 ms away: the list
// read when it opens, adding a device (count, procedure, list), deleting it
// and the commit when it closes all run on the station's worker, and the
// window goes on handling events throughout: a call made on its thread would
// hold it for the link's delay at least, so its gaps stay below that.
TEST(Unattended, TheSettingsDialogsDeviceWorkRunsOffTheWindowsThread)
{
    PrivateFirebirdServer server;
    Unattended s;
    constexpr int kLinkDelayMs = 300;
    const auto link = startBehindASlowLink(s, server, kLinkDelayMs);
    ASSERT_TRUE(s.station.DBConnected());
    s.answer = MsgResult::Yes;
    std::optional<bench::EventGaps> gaps;
    TConfigForm* config = nullptr;
    int rowsWithNew = 0;
    DialogSteps steps({
        {settled(),
         [&] {
             config = qobject_cast<TConfigForm*>(QApplication::activeModalWidget());
             config->PageControl->setCurrentIndex(1);
             s.click(config->AddButton);
             EXPECT_TRUE(config->Busy());  // the count is read on the worker
         }},
        {shown<TDeviceEditForm>(),
         [&] {
             auto* edit = qobject_cast<TDeviceEditForm*>(QApplication::activeModalWidget());
             edit->NameEdit->setText("Я-вход");
             edit->NetNumEdit->SetText("7");
             edit->PortEdit->SetText(QString::number(s.comPort()));
             s.click(edit->OkButton);
             EXPECT_TRUE(edit->Busy());
             EXPECT_FALSE(edit->OkButton->isEnabled());
         }},
        {settled(),
         [&] {
             rowsWithNew = config->Devices->rowCount();
             config->DBGridEh1->selectRow(rowsWithNew - 1);  // the list is by name: the new one is last
             s.click(config->DeleteButton);
         }},
        {settled(), [&] { s.click(config->OkButton); }},
    });
    gaps.emplace();
    s.click(s.form.ConfigTB);
    ASSERT_TRUE(waitEvents([&] { return steps.done() && QApplication::activeModalWidget() == nullptr && !s.station.Busy(); }, 120000));
    EXPECT_LT(gaps->longestMs(), kLinkDelayMs);
    EXPECT_EQ(rowsWithNew, 3);
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text, "Удалить устройство с номером 7?");
    EXPECT_EQ(s.station.Table().rows().size(), 2u);
}

// "Подключиться" with a server that takes the connection and never answers:
// the dialog waits for the time-out on the station's worker, its window
// goes on handling events (a connection tried on its thread would hold it
// for the whole time-out), and a close asked meanwhile comes after it.
TEST(Unattended, TheSettingsDialogConnectsOffTheWindowsThread)
{
    Unattended s;
    s.devices();
    QTcpServer silent;  // accepts, and never says a word
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    constexpr int kTimeoutSeconds = 2;
    WriteRegInteger(RegRoot() + "\\Common\\ConnectTimeout", kTimeoutSeconds, true);
    std::optional<bench::EventGaps> gaps;
    bool closeAskedWhileBusy = false;
    TConfigForm* config = nullptr;
    DialogSteps steps({
        {settled(),
         [&] {
             config = qobject_cast<TConfigForm*>(QApplication::activeModalWidget());
             s.click(config->NetRB);
             config->HostEdit->setText(QString("127.0.0.1/%1").arg(silent.serverPort()));
             gaps.emplace();
             s.click(config->DBConnectButton);
             EXPECT_TRUE(config->Busy());
             EXPECT_FALSE(config->OkButton->isEnabled());
             QTest::keyClick(config, Qt::Key_Escape);  // asked while connecting: waits for it
             closeAskedWhileBusy = config->isVisible();
         }},
    });
    s.click(s.form.ConfigTB);
    ASSERT_TRUE(waitEvents([&] { return steps.done() && QApplication::activeModalWidget() == nullptr && !s.station.Busy(); }));
    ASSERT_TRUE(gaps);
    EXPECT_TRUE(closeAskedWhileBusy);
    EXPECT_LT(gaps->longestMs(), kTimeoutSeconds * 1000.0);
    EXPECT_FALSE(s.station.DBConnected());  // the silent server's connection was given up
    ASSERT_FALSE(s.messages.empty());
    EXPECT_TRUE(s.messages.front().text.startsWith("Не удается подключится к базе данных")) << s.messages.front().text.toStdString();
}

// The settings dialog opened and closed while the database server is away:
// polling goes on as it was, and so does the reconnection, which brings
// the counts in once the server is back.
TEST(Unattended, ASettingsDialogDuringAnOutageLeavesPollingAndReconnectionGoingOn)
{
    PrivateFirebirdServer server;
    Unattended s;
    const QString name = server.databaseName("Talvik.gdb");
    s.station.ReconnectFirstMs = 200;
    s.station.ReconnectMaxMs = 1000;
    useServerDatabase(s, server, name, 2);
    s.line().withDevices([&](auto& devices) {
        for (auto& d : devices) d->generateHistory(s.clock.now());
    });
    s.pollingOn();
    s.station.DBUpdateTimer.setInterval(300);
    s.station.DBUpdateTimer.start();
    server.stop();
    ASSERT_TRUE(waitEvents([&] { return !s.station.DBConnected(); }));

    DialogSteps steps({{settled(), [&] { qobject_cast<TConfigForm*>(QApplication::activeModalWidget())->reject(); }}});
    s.click(s.form.ConfigTB);
    ASSERT_TRUE(waitEvents([&] { return steps.done() && QApplication::activeModalWidget() == nullptr && !s.station.Busy(); }));
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_FALSE(s.station.ReadThread().Suspended());
    // Passes made while the server is away reach it once it is back.
    s.clock.set(QDateTime(kToday, QTime(12, 4)));
    s.line().withDevice(1, [&](SimDevice& d) { d.addPasses(s.clock.now(), 5, 0); });
    server.start();
    ASSERT_TRUE(waitEvents([&] { return s.station.DBConnected(); }, 60000));
    EXPECT_TRUE(s.station.PollingOn());
    fb::Connection c;
    c.DatabaseName = name;
    c.Params = {"user_name=SYSDBA", "password=" + server.password(), "lc_ctype=WIN1251"};
    c.Open();
    EXPECT_TRUE(waitEvents([&] { return readCounters(c) == s.deviceRecords(kToday); }));
    bool down = false;
    s.station.Shutdown([&](const QString&) { down = true; });
    ASSERT_TRUE(waitEvents([&] { return down; }));
}

// A database server that hangs (SIGSTOP) under the settings dialog's calls:
// the call waits on the worker, and Отмена stays live. Left alone, the call
// is given up after \Common\ConnectTimeout with a box that says the server
// does not answer; Отмена gives it up at once, well before that, and the
// dialog closes. Nothing half-done is stored, and once the server goes on
// the station connects again by itself.
TEST(Unattended, AHungServersCallIsGivenUpAfterTheTimeOutOrCancelled)
{
    PrivateFirebirdServer server;
    struct Thawed {
        PrivateFirebirdServer& server;
        ~Thawed() { server.thaw(); }  // stopped cleanly whatever the test found
    } thawed{server};
    Unattended s;
    s.station.ReconnectFirstMs = 200;
    s.station.ReconnectMaxMs = 1000;
    const QString name = server.databaseName("Talvik.gdb");
    useServerDatabase(s, server, name, 2);
    s.start();
    ASSERT_TRUE(s.station.DBConnected());
    const int timeoutS = 2;
    WriteRegInteger(RegRoot() + "\\Common\\ConnectTimeout", timeoutS, true);
    TConfigForm* config = nullptr;
    TDeviceEditForm* edit = nullptr;
    QElapsedTimer waited;
    qint64 timedOutMs = -1, cancelledMs = -1;
    bool cancelLive = false;
    const int cancelTimeoutS = 30;  // the second call's time-out: Отмена must not wait for it
    auto said = [&](const QString& start) { return s.messagesLike(start) > 0; };
    DialogSteps steps({
        {settled(),
         [&] {
             config = qobject_cast<TConfigForm*>(QApplication::activeModalWidget());
             config->PageControl->setCurrentIndex(1);
             s.click(config->AddButton);
         }},
        {shown<TDeviceEditForm>(),
         [&] {
             edit = qobject_cast<TDeviceEditForm*>(QApplication::activeModalWidget());
             edit->NameEdit->setText("Вход 7");
             edit->NetNumEdit->SetText("7");
             edit->PortEdit->SetText(QString::number(s.comPort()));
             server.freeze();
             waited.start();
             s.click(edit->OkButton);
             cancelLive = edit->Busy() && edit->CancelButton->isEnabled();
         }},
        // Left alone: given up after the time-out, the box tells why, the dialog stays.
        {[&](QWidget*) { return said("Сервер базы данных не отвечает") && !edit->Busy(); },
         [&] {
             timedOutMs = waited.elapsed();
             EXPECT_TRUE(edit->isVisible());
             server.thaw();
             s.click(edit->CancelButton);
         }},
        {settled(), [&] { s.click(config->DBConnectButton); }},  // the dialog's connection made anew
        {[&](QWidget* w) { return settled()(w) && said("Подключение к БД прошло успешно."); },
         [&] {
             WriteRegInteger(RegRoot() + "\\Common\\ConnectTimeout", cancelTimeoutS, true);
             server.freeze();
             s.click(config->AddButton);  // the count of devices, asked of the hung server
             EXPECT_TRUE(config->Busy());
             EXPECT_TRUE(config->CancelButton->isEnabled());
             waited.restart();
             s.click(config->CancelButton);
         }},
    });
    s.click(s.form.ConfigTB);
    ASSERT_TRUE(waitEvents([&] { return steps.done() && config && !config->isVisible(); }, 120000));
    cancelledMs = waited.elapsed();
    EXPECT_TRUE(cancelLive);
    EXPECT_GE(timedOutMs, timeoutS * 1000);
    EXPECT_LT(timedOutMs, timeoutS * 1000 * 5);
    EXPECT_LT(cancelledMs, cancelTimeoutS * 1000 / 4);
    EXPECT_FALSE(said("Операция с базой данных отменена"));  // the dialog closed, as asked: no box
    server.thaw();
    ASSERT_TRUE(waitEvents([&] { return !s.station.Busy() && s.station.DBConnected(); }, 60000));
    fb::Connection c;
    c.DatabaseName = name;
    c.Params = {"user_name=SYSDBA", "password=" + server.password(), "lc_ctype=WIN1251"};
    c.Open();
    fb::Transaction t(c);
    t.Params = fb::Transaction::ReadCommitted;
    t.StartTransaction();
    fb::Query q(c, t);
    q.SetSQL("SELECT COUNT(*) FROM DEVICES WHERE NET_NUM = 7");
    q.Open();
    EXPECT_EQ(q.FieldAt(0, 0).AsInteger(), 0);
    t.Commit();
}

// SIGTERM while the opening-hours dialog is open over the settings dialog:
// both end as their Отмена does (the hours are not stored), and the
// station stops within the unit's stop time.
TEST(Unattended, ATermWhileTheHoursDialogIsOpenEndsTheDialogsAndTheStation)
{
    const int stopTimeMs = 30000;  // the unit's TimeoutStopSec
    Unattended s;
    s.devices();
    s.pollingOn();
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::terminate, &s.form, &TTalvikForm::FormClose);
    TConfigForm* config = nullptr;
    bool hoursSaved = false;
    DialogSteps steps({
        {settled(),
         [&] {
             config = qobject_cast<TConfigForm*>(QApplication::activeModalWidget());
             config->PageControl->setCurrentIndex(1);
             s.click(config->HoursButton);
         }},
        {shown<THoursForm>(),
         [&] {
             QObject::connect(config->HoursForm, &QDialog::accepted, [&] { hoursSaved = true; });
             config->HoursForm->OpenBoxes[0]->setChecked(!config->HoursForm->OpenBoxes[0]->isChecked());
             ASSERT_EQ(::raise(SIGTERM), 0);
         }},
    });
    s.click(s.form.ConfigTB);
    ASSERT_TRUE(waitEvents([&] { return steps.done() && config && !config->isVisible() && !s.form.isVisible(); },
                           stopTimeMs));
    EXPECT_FALSE(hoursSaved);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(s.station.Phase(), StationPhase::ShuttingDown);
    EXPECT_FALSE(s.station.DBConnected());
    EXPECT_TRUE(s.counters() == s.deviceRecords(kToday));
}

// The station's stop does not wait for a nightly backup under way: the
// backup is cancelled, within a small part of the time a whole backup
// takes (here over a link that holds every answer 50 ms), and leaves no
// file.
TEST(Unattended, AStopCancelsTheNightlyBackupUnderWay)
{
    PrivateFirebirdServer server;
    const QString name = server.databaseName("Talvik.gdb");
    CreateStationDatabase(name, server.password());
    const QStringList params = {"user_name=SYSDBA", "password=" + server.password(), "lc_ctype=WIN1251"};
    {
        fb::Connection c;
        c.DatabaseName = name;
        c.Params = params;
        c.Open();
        fb::ExecuteScript(c, "CREATE TABLE BULK (N INTEGER, T VARCHAR(200));\n"
                             "SET TERM ^;\n"
                             "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 10000) DO BEGIN "
                             "INSERT INTO BULK VALUES (:I, LPAD(:I, 200, 'x')); I = I + 1; END END^\n"
                             "SET TERM ;^\n");
    }
    bench::DelayedLink link(quint16(server.host().section('/', 1).toUInt()), 50);
    const QString slow = QString("127.0.0.1/%1:%2").arg(link.port()).arg(name.section(':', 1));
    QTemporaryDir whole, cancelled;
    QElapsedTimer took;
    took.start();
    BackupStationDatabase(slow, params, whole.path(), QDate::currentDate());
    const qint64 wholeMs = took.elapsed();

    BackupSettings settings;
    settings.dir = cancelled.path();
    settings.at = QTime(0, 0);  // due at once
    settings.database = slow;
    settings.params = params;
    auto backup = std::make_unique<NightlyBackup>();
    QFileSystemWatcher watcher({cancelled.path()});
    bool begun = false;
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, [&] { begun = true; });
    backup->Apply(settings);
    ASSERT_TRUE(waitEvents([&] { return begun; }));  // its file is being written
    took.restart();
    backup.reset();
    const qint64 stopMs = took.elapsed();
    EXPECT_LT(stopMs, wholeMs / 4) << "a whole backup took " << wholeMs << " ms";
    EXPECT_EQ(QDir(cancelled.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

// The database comes back while polling is being switched off: the
// reconnection that went through is kept, whatever phase follows, and every
// change of phase is in the log by name.
TEST(Unattended, AReconnectionThatGoesThroughWhileThePhaseChangesIsKept)
{
    TestLog log;
    PrivateFirebirdServer server;
    Unattended s;
    s.station.ReconnectFirstMs = 200;
    s.station.ReconnectMaxMs = 1000;
    useServerDatabase(s, server, server.databaseName("Talvik.gdb"), 2);
    s.pollingOn();
    s.station.DBUpdateTimer.setInterval(300);
    s.station.DBUpdateTimer.start();
    server.stop();
    ASSERT_TRUE(waitEvents([&] { return !s.station.DBConnected(); }));
    // From now on only the reconnection reads the clock on the worker.
    s.station.RefreshTimer.setInterval(3600000);
    s.station.DBUpdateTimer.setInterval(3600000);
    WorkerGate& gate = s.clockGate;
    gate.arm();
    server.start();
    ASSERT_TRUE(waitEvents([&] { return gate.reached(); }, 60000));  // connected, about to upload
    ASSERT_TRUE(s.station.SetPolling(false));
    gate.open();
    ASSERT_TRUE(waitEvents([&] { return s.station.Phase() == StationPhase::Stopped; }));
    EXPECT_TRUE(s.station.DBConnected());
    EXPECT_TRUE(s.form.ReportTB->isEnabled());
    EXPECT_EQ(log.lines("phase Polling -> Stopping").size(), 1);
    EXPECT_EQ(log.lines("phase Stopping -> Stopped").size(), 1);
    EXPECT_TRUE(log.lines("refused").isEmpty());
    bool down = false;
    s.station.Shutdown([&](const QString&) { down = true; });
    ASSERT_TRUE(waitEvents([&] { return down; }));
}
