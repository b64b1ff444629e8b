// The station program's windows, driven offscreen with the simulator and an
// embedded database.
#include "LayoutChecks.h"
#include "ReviewScreens.h"
#include "StationWindowFixture.h"
#include "platform/Application.h"
#include "settings/Passwords.h"
#include "station/windows/AdminPassword.h"
#include "station/windows/DeviceForms.h"
#include "station/windows/ElidedPanel.h"
#include "station/windows/HoursForm.h"
#include "station/windows/LinkJournalForm.h"
#include "station/windows/NumberEdit.h"
#include "station/windows/OccupancyForm.h"
#include "station/core/SingleInstance.h"
#include "station/windows/TalvikForm.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QComboBox>
#include <QTableWidget>
#include <QTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QLayout>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <csignal>
#include <sys/wait.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

using namespace talvik;
using devsim::Kind;
using devsim::SimDevice;

namespace {

const QDate kToday(2026, 12, 10);

struct StationUi : StationWindowFixture {
    // Answers the next modal dialog of this kind with fn, as soon as it is shown.
    template <class Dialog>
    void whenShown(std::function<void(Dialog&)> fn)
    {
        auto* poll = new QTimer;
        auto waited = std::make_shared<int>(0);
        QObject::connect(poll, &QTimer::timeout, [poll, fn, waited] {
            auto* d = qobject_cast<Dialog*>(QApplication::activeModalWidget());
            bool busy = false;
            if constexpr (requires { d->Busy(); }) busy = d && d->Busy();  // its controls wait
            if (!d || !d->isVisible() || busy) {
                if ((*waited += 5) > 20000) {
                    ADD_FAILURE() << "no dialog of the expected kind was shown";
                    poll->deleteLater();
                    poll->stop();
                }
                return;
            }
            poll->stop();
            poll->deleteLater();
            fn(*d);
        });
        poll->start(5);
    }

    // Waits until a dialog's work on the station's worker has ended.
    template <class Dialog>
    static void waitFree(const Dialog& d)
    {
        EXPECT_TRUE(waitEvents([&] { return !d.Busy(); }, 20000));
    }

    void demoDevices(int silentNet = 0)
    {
        for (int net : {1, 2, 3}) {
            line().addDevice(net, net == 2 ? Kind::FourMinute : Kind::TwoMinute, uint64_t(net));
            line().withDevice(net, [&](SimDevice& d) {
                d.generateHistory(clock.now());
                if (net == silentNet) d.fault = devsim::Fault::Silent;
            });
        }
        addDevice("Вход 1", 1, comPort(), true);
        addDevice("Вход 2", 2, comPort(), true);
        addDevice("Вход 3", 3, comPort(), true);
    }

    int simToday(int net)
    {
        int sum = 0;
        line().withDevice(net, [&](SimDevice& d) {
            const int step = d.kind() == Kind::TwoMinute ? 2 : 4;
            for (int m = 0; m < 24 * 60; m += step) sum += d.slotCount(kToday, m, false);
        });
        return sum;
    }

};

}  // namespace

TEST(StationUi, StartWithoutPollingShowsNamesAndNumbersOnly)
{
    StationUi s;
    s.demoDevices();
    s.form.AppIdle();  // AutoRead is false by default
    s.settle();
    EXPECT_EQ(s.form.Panels[0]->text(), " Опрос приборов выключен");
    EXPECT_FALSE(s.station.PollingOn());
    ASSERT_EQ(s.station.Table().rows().size(), 3u);
    EXPECT_EQ(s.station.Table().rows()[0].name, "Вход 1");
    EXPECT_FALSE(s.station.Table().rows()[0].status);
    EXPECT_FALSE(s.station.Table().rows()[0].inCounter);
    EXPECT_TRUE(s.form.InSumLabel->text().isEmpty());
    EXPECT_TRUE(s.form.ReportsMM->isEnabled());
    EXPECT_TRUE(s.counters().empty());
    EXPECT_TRUE(s.form.Panels[3]->text().isEmpty());
    // Figures stand right; the client area below the menu is 586 by 337.
    const QAbstractItemModel* grid = s.form.DBGrid->model();
    for (int column : {1, 3})
        EXPECT_EQ(grid->data(grid->index(0, column), Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
    s.form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s.form));
    EXPECT_EQ(s.form.width(), 586);
    EXPECT_EQ(s.form.height() - s.form.menuBar()->height(), 337);
    s.form.hide();

    // More rows than the station holds are shown in the fourth panel.
    QString rows;
    for (int n = 10; n <= 262; ++n) rows += QString("INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Д%1', %1, 1);\n").arg(n);
    s.sql(rows);
    s.station.Start(true);
    s.settle();
    EXPECT_EQ(s.form.Panels[3]->text(), " +1");
    EXPECT_EQ(s.form.Panels[3]->toolTip(), "В таблице приборов на 1 записей больше, чем 255; они не опрашиваются.");
}

TEST(StationUi, StartWithPollingUploadsAndFillsTheLiveTable)
{
    StationUi s;
    s.demoDevices();
    WriteRegBool(RegRoot() + "\\Common\\AutoRead", true, true);
    WriteRegInteger(RegRoot() + "\\Common\\IndMode", 1, true);
    s.form.AppIdle();
    s.settle();
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_TRUE(s.form.AutoReadTB->isChecked());
    EXPECT_EQ(s.form.Panels[0]->text(), " Опрос приборов включен");
    EXPECT_TRUE(s.station.RefreshTimer.isActive());
    EXPECT_TRUE(s.station.DBUpdateTimer.isActive());
    EXPECT_FALSE(s.station.ReadThread().Suspended());
    EXPECT_FALSE(s.form.ProgressBar->isVisible());
    EXPECT_FALSE(s.counters().empty());
    int total = 0;
    for (const auto& row : s.station.Table().rows()) {
        EXPECT_EQ(row.status, 1);
        EXPECT_EQ(row.inCounter, s.simToday(row.netNum));
        total += *row.inCounter;
    }
    EXPECT_EQ(s.form.InSumLabel->text(), QString::number(total));
    s.line().withDevice(1, [](SimDevice& d) { EXPECT_FALSE(d.settings.dailyCounter); });  // mode 1 was sent
    // Every repaint shows the same ball, not a new picture each time.
    const QAbstractItemModel* grid = s.form.DBGrid->model();
    const QModelIndex ball = grid->index(0, 2);
    EXPECT_EQ(grid->data(ball, Qt::DecorationRole).value<QPixmap>().cacheKey(),
              grid->data(ball, Qt::DecorationRole).value<QPixmap>().cacheKey());

    // Switching polling off: red balls everywhere and one upload (the
    // records deleted by the station's own command come back with it).
    bool deleted = false;
    s.station.DeleteRecords([&] { deleted = true; });
    ASSERT_TRUE(waitEvents([&] { return deleted; }));
    s.form.AutoReadTB->click();
    s.settle();
    EXPECT_FALSE(s.station.PollingOn());
    EXPECT_TRUE(s.station.ReadThread().Suspended());
    EXPECT_FALSE(s.form.AutoReadTB->isChecked());
    EXPECT_EQ(s.form.Panels[0]->text(), " Опрос приборов выключен");
    for (const auto& row : s.station.Table().rows()) EXPECT_EQ(row.status, 0);
    EXPECT_FALSE(s.counters().empty());
}

// "Журнал связи": a device's link changes, newest first, the written ones
// and those still waiting for the upload; another device chosen with the keyboard.
TEST(StationUi, TheLinkJournalShowsWhenADeviceStoppedAnswering)
{
    StationUi s;
    s.demoDevices();
    WriteRegBool(RegRoot() + "\\Common\\AutoRead", true, true);
    s.form.show();
    s.form.AppIdle();
    s.settle();
    ASSERT_TRUE(s.station.PollingOn());
    {
        // Earlier runs found the link the same at each start of polling: one row for them all.
        fb::Connection c;
        s.db.connect(c);
        fb::ExecuteScript(c, "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) VALUES (2, '2026-12-01 09:00', 1, 0, '');\n"
                             "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) VALUES (2, '2026-12-02 09:00', 1, 0, '');\n");
    }
    s.line().withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::Silent; });
    ASSERT_TRUE(waitEvents([&] { return s.station.Links().State(2).last.state == LinkState::NotLinked; }));
    bool uploaded = false;
    s.station.Upload([&] { uploaded = true; });
    ASSERT_TRUE(waitEvents([&] { return uploaded; }));
    s.line().withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::None; });
    ASSERT_TRUE(waitEvents([&] { return s.station.Links().State(2).last.state == LinkState::Linked; }));

    s.form.LinkJournalMM->trigger();
    auto* journal = s.form.findChild<TLinkJournalForm*>();
    ASSERT_NE(journal, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(journal));
    EXPECT_EQ(journal->windowTitle(), "Журнал связи");
    bool shown = false;
    QObject::connect(journal, &TLinkJournalForm::shown, [&] { shown = true; });
    // The rows are in the order of the names: device 2 is the second.
    journal->DeviceCB->setFocus();
    QTest::keyClick(journal->DeviceCB, Qt::Key_Down);
    ASSERT_EQ(journal->DeviceCB->currentData().toInt(), 2);
    ASSERT_TRUE(waitEvents([&] { return shown; }));
    QStringList states;
    for (int r = 0; r < journal->EventsGrid->rowCount(); ++r) states << journal->EventsGrid->item(r, 1)->text();
    EXPECT_EQ(states, (QStringList{"Связь есть", "Нет связи", "Связь есть"}));
    EXPECT_EQ(journal->EventsGrid->item(1, 2)->text(), "Ошибка интерфейса.");
    EXPECT_EQ(journal->EventsGrid->item(2, 0)->text(), "01.12.2026 09:00:00");  // since the first of the runs
    EXPECT_EQ(s.station.Links().Pending(2).size(), 1u);  // the last one waits for the next upload
    EXPECT_FALSE(journal->ProblemLabel->isVisible());
    // The columns fill the window, under bold titles.
    const QHeaderView* header = journal->EventsGrid->horizontalHeader();
    EXPECT_EQ(header->length(), journal->EventsGrid->viewport()->width());
    EXPECT_TRUE(header->font().bold());
    if (const QString folder = qEnvironmentVariable("TALVIK_SCREENSHOTS"); !folder.isEmpty())
        journal->grab().save(folder + "/station-link-journal.png");
}

TEST(StationUi, NoDatabaseDisablesTheDatabaseCommands)
{
    StationUi s;
    WriteRegString(RegRoot() + "\\Common\\GDBPath", s.exeDir.path() + "/missing.gdb", true);
    s.form.AppIdle();
    s.settle();
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_TRUE(s.messages[0].text.startsWith("Не удается подключится к базе данных."));
    EXPECT_EQ(s.form.Panels[2]->text(), " Нет подключения к БД");
    EXPECT_EQ(s.form.Panels[2]->palette().color(QPalette::Window), QColor(Qt::red));
    EXPECT_TRUE(s.form.Panels[0]->text().isEmpty());
    EXPECT_FALSE(s.form.ActionsMenu->isEnabled());
    EXPECT_FALSE(s.form.ReportsMM->isEnabled());
    EXPECT_FALSE(s.form.AutoReadTB->isEnabled());
    EXPECT_FALSE(s.form.ClearCountersTB->isEnabled());
    EXPECT_FALSE(s.form.ReportTB->isEnabled());
    EXPECT_TRUE(s.form.ConfigTB->isEnabled());
    EXPECT_TRUE(s.form.ProgConfigMM->isEnabled());
}

// The hub's label right of the panels: hidden while no hub is configured;
// a hub that refuses the connection shows in red.
TEST(StationUi, TheHubLabelShowsThePusherOnlyWhenThereIsAHub)
{
    {
        StationUi s;
        s.form.AppIdle();
        s.settle();
        EXPECT_TRUE(s.form.HubLabel->isHidden());
    }
    StationUi s;
    const QString passfile = s.exeDir.path() + "/pgpass";
    QFile pass(passfile);
    ASSERT_TRUE(pass.open(QIODevice::WriteOnly));
    pass.write("*:*:*:*:secret\n");
    pass.close();
    pass.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // Port 1: no server there, the connection is refused at once.
    WriteRegString(CommonPath("HubUri"), "postgresql://talvik_site_1@127.0.0.1:1/hub", true);
    WriteRegInteger(CommonPath("HubSite"), 1, true);
    WriteRegString(CommonPath("HubPassFile"), passfile, true);
    s.form.AppIdle();
    ASSERT_TRUE(waitEvents([&] { return s.form.HubLabel->text() == " Хаб: нет связи"; }));
    EXPECT_FALSE(s.form.HubLabel->isHidden());
    EXPECT_EQ(s.form.HubLabel->palette().color(QPalette::Window), QColor(Qt::red));
    EXPECT_EQ(s.form.HubLabel->parentWidget(), s.form.Panels[3]->parentWidget());
}

TEST(StationUi, AnsweringNoToTheQuestionLeavesPollingOff)
{
    StationUi s;
    s.demoDevices(2);
    s.answers = {MsgResult::No};
    s.form.ChangeDataUpdate(true);
    s.settle();
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].caption, "Подготовка к режиму опроса устройств");
    EXPECT_EQ(s.messages[0].text, "Не удается установить связь с устройством №2 (Вход 2).\r\n\r\n"
                                  "При продолжении работы программы данные с этого устройства\r\n"
                                  "обработаны не будут.\r\nПродолжить запуск режима опроса устройств?");
    EXPECT_FALSE(s.station.PollingOn());
    EXPECT_FALSE(s.form.AutoReadTB->isChecked());
    EXPECT_EQ(s.form.Panels[0]->text(), " Опрос приборов выключен");

    // Yes goes on without it.
    s.messages.clear();
    s.answers = {MsgResult::Yes};
    s.form.ChangeDataUpdate(true);
    s.settle();
    EXPECT_EQ(s.messages.size(), 1u);
    EXPECT_TRUE(s.station.PollingOn());
}

TEST(StationUi, RecordsDeletedWhilePollingComeBackWithTheNextUpload)
{
    StationUi s;
    s.demoDevices();
    s.form.ChangeDataUpdate(true);
    s.settle();
    const auto before = s.counters();
    ASSERT_FALSE(before.empty());
    s.answers = {MsgResult::Yes};
    s.form.ClearCountersInDBMM->trigger();
    ASSERT_TRUE(waitEvents([&] { return s.messages.size() == 2; }));
    EXPECT_TRUE(s.counters().empty());
    EXPECT_EQ(s.messages[1].text, "Вся информация о проходах удалена из базы данных.");
    EXPECT_TRUE(s.station.PollingOn());
    s.station.DBUpdateTimer.setInterval(50);
    s.station.DBUpdateTimer.start();
    EXPECT_TRUE(waitEvents([&] { return s.counters() == before; }));
    EXPECT_TRUE(waitEvents([&] { return s.station.DBUpdateTimer.isActive(); }));  // on again after the upload
    // No keeps the records.
    s.answers = {MsgResult::No};
    s.form.ClearCountersInDBMMClick();
    EXPECT_FALSE(s.counters().empty());
}

TEST(StationUi, ClearingDeviceCountersGoesOnPastAFailingDevice)
{
    StationUi s;
    s.demoDevices();
    s.form.ChangeDataUpdate(true);
    s.settle();
    s.line().withDevice(2, [](SimDevice& d) { d.fault = devsim::Fault::Silent; });
    s.messages.clear();
    // The failure box stays open until the test answers it: nothing goes on meanwhile.
    MessageDone failureRead;
    const AsyncMessageHandler previous = SetAsyncMessageHandler(
        [&](const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons, MessageDone done) {
            const MsgResult answer = ShowMessage(text, caption, icon, buttons);  // recorded as every box is
            if (caption == "Сброс общих счетчиков") failureRead = [done, answer](MsgResult) { done(answer); };
            else if (done) done(answer);
        });
    s.form.ClearCountersMMClick();
    ASSERT_TRUE(waitEvents([&] { return bool(failureRead); }));
    EXPECT_FALSE(waitEvents([&] { return s.messages.size() > 1 || s.station.Phase() != StationPhase::Clearing; }, 500));
    std::exchange(failureRead, {})(MsgResult::Ok);
    ASSERT_TRUE(waitEvents([&] { return s.messages.size() == 2 && !s.station.Busy(); }));  // then the preparation question for device 2
    SetAsyncMessageHandler(previous);
    EXPECT_EQ(s.messages[0].caption, "Сброс общих счетчиков");
    EXPECT_TRUE(s.messages[0].text.startsWith("Не удается сбросить считчик в устройстве №2 (Вход 2).\r\n"));
    s.line().withDevice(1, [](SimDevice& d) { EXPECT_EQ(d.clears, 1); });
    s.line().withDevice(3, [](SimDevice& d) { EXPECT_EQ(d.clears, 1); });
    s.line().withDevice(2, [](SimDevice& d) { EXPECT_EQ(d.clears, 0); });
}

// The menus from the keyboard with a Latin layout: Alt with the key that
// bears a menu's letter (Ф is on A) or with its Latin letter opens it, F10
// and a bare Alt reach the menu bar, and polling is switched on from the
// Actions menu's item, which shows the tool button's state.
TEST(StationUi, MenusAndPollingFromTheKeyboard)
{
    StationUi s;
    s.demoDevices();
    s.form.show();
    s.form.activateWindow();
    QApplication::setActiveWindow(&s.form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s.form));
    s.form.AppIdle();
    s.settle();
    auto openMenu = [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); };
    auto closeMenus = [&] {
        while (QMenu* m = openMenu()) QTest::keyClick(m, Qt::Key_Escape);
        QApplication::setActiveWindow(&s.form);
    };
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString menu;
    };
    // By the key that bears the underlined letter: A bears Ф, L Д, Y Н, C С.
    const Case cases[] = {
        {Qt::Key_A, Qt::AltModifier, "&Файл"},      {Qt::Key_L, Qt::AltModifier, "&Действия"},
        {Qt::Key_Y, Qt::AltModifier, "&Настройка"}, {Qt::Key_C, Qt::AltModifier, "&Справка"},
        {Qt::Key_F10, Qt::NoModifier, "&Файл"},
    };
    for (const Case& c : cases) {
        QTest::keyClick(&s.form, c.key, c.modifiers);
        EXPECT_TRUE(waitEvents([&] { return openMenu() && openMenu()->title() == c.menu; }, 2000)) << c.menu.toStdString();
        closeMenus();
    }
    // F bears А and D bears В, no menu's letter: neither opens a menu by its Latin letter.
    for (Qt::Key key : {Qt::Key_F, Qt::Key_D}) {
        QTest::keyClick(&s.form, key, Qt::AltModifier);
        EXPECT_FALSE(openMenu()) << openMenu()->title().toStdString();
        closeMenus();
    }
    QTest::keyPress(&s.form, Qt::Key_Alt, Qt::AltModifier);
    QTest::keyRelease(&s.form, Qt::Key_Alt, Qt::NoModifier);
    EXPECT_TRUE(waitEvents([&] { return openMenu() || s.form.menuBar()->activeAction(); }, 2000));
    closeMenus();

    ASSERT_FALSE(s.station.PollingOn());
    QTest::keyClick(&s.form, Qt::Key_L, Qt::AltModifier);
    ASSERT_TRUE(waitEvents([&] { return openMenu() != nullptr; }, 2000));
    EXPECT_EQ(openMenu()->actions().first(), s.form.PollingMM);
    EXPECT_EQ(openMenu()->activeAction(), s.form.PollingMM);  // the first item is active at once
    QTest::keyClick(openMenu(), Qt::Key_Return);
    ASSERT_TRUE(waitEvents([&] { return s.station.PollingOn() && !s.station.Busy(); }));
    EXPECT_TRUE(s.form.PollingMM->isChecked());
    EXPECT_TRUE(s.form.AutoReadTB->isChecked());
}

// The status ball stands in the middle of its cell.
TEST(StationUi, TheStatusBallIsCentredInItsCell)
{
    StationUi s;
    s.demoDevices();
    s.form.show();
    s.form.ChangeDataUpdate(true);
    s.settle();
    ASSERT_TRUE(waitEvents([&] { return s.station.Table().rows().size() == 3u && s.station.Table().rows()[0].status == 1; }));
    s.form.DBGrid->viewport()->repaint();
    const QRect cell = s.form.DBGrid->visualRect(s.form.DBGrid->model()->index(0, MainTable::Status));
    const QImage image = s.form.DBGrid->viewport()->grab().toImage();
    QRect ball;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.saturation() > 80) ball |= QRect(x, y, 1, 1);  // the ball's colour, not the grid's greys
        }
    ASSERT_FALSE(ball.isNull());
    EXPECT_LE(std::abs(ball.center().x() - cell.center().x()), 2) << ball.x() << ' ' << cell.x() << ' ' << cell.width();
    EXPECT_LE(std::abs(ball.center().y() - cell.center().y()), 2);
}

TEST(StationUi, ClosingAsksAndThenStopsUploadsAndDisconnects)
{
    StationUi s;
    s.demoDevices();
    s.form.ChangeDataUpdate(true);
    s.settle();
    s.form.show();
    s.answers = {MsgResult::No};
    s.form.ExitMMClick();
    EXPECT_TRUE(s.form.isVisible());
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_FALSE(s.station.ReadThread().Suspended());
    EXPECT_EQ(s.messages.back().text, "Завершить выполнение программы?");

    bool deleted = false;
    s.station.DeleteRecords([&] { deleted = true; });
    ASSERT_TRUE(waitEvents([&] { return deleted; }));
    s.answers = {MsgResult::Yes};
    s.form.ExitMMClick();
    ASSERT_TRUE(waitEvents([&] { return !s.form.isVisible(); }));
    EXPECT_TRUE(s.station.ReadThread().Suspended());
    EXPECT_FALSE(s.station.DBConnected());
    EXPECT_EQ(s.station.DeviceCount(), 0);  // the devices freed
    EXPECT_FALSE(s.counters().empty());  // the last upload
}

TEST(StationUi, SettingsCommandStopsAndRestartsPolling)
{
    StationUi s;
    s.demoDevices();
    s.form.ChangeDataUpdate(true);
    s.settle();
    bool pollingDuringDialog = true;
    s.whenShown<TConfigForm>([&](TConfigForm& d) {
        pollingDuringDialog = !s.station.ReadThread().Suspended();
        EXPECT_TRUE(d.PageControl->widget(1)->isEnabled());
        EXPECT_EQ(d.Devices->rowCount(), 3);
        d.RefreshIntervalEdit->Clear();
        d.RefreshIntervalEditExit();
        EXPECT_EQ(d.RefreshIntervalEdit->value(), 10);
        d.RefreshIntervalEdit->setValue(25);
        d.LocalRB->setChecked(true);
        EXPECT_FALSE(d.HostEdit->isEnabled());
        d.HostEdit->setText("dbserver");
        d.PEdit->setText("");
        d.OkButton->click();
    });
    s.form.ProgConfigMMClick();
    s.settle();
    EXPECT_FALSE(pollingDuringDialog);
    EXPECT_TRUE(s.station.PollingOn());
    EXPECT_FALSE(s.station.ReadThread().Suspended());
    EXPECT_EQ(s.station.RefreshTimer.interval(), 25000);
    EXPECT_EQ(ReadRegString(RegRoot() + "\\Common\\HostName", ""), "dbserver");  // saved though disabled
    EXPECT_EQ(ReadDatabasePassword(RegRoot() + "\\Common\\DBP"), "");
}

TEST(StationUi, ASettingThatCannotBeStoredKeepsTheDialogOpen)
{
    StationUi s;
    s.form.AppIdle();
    s.settle();
    WriteRegString(RegRoot() + "\\Common\\HostName", "db1", true);
    bool refused = false;
    s.whenShown<TConfigForm>([&](TConfigForm& d) {
        d.PEdit->setText("Йошкар-Ола");  // scrambles to a zero byte
        d.HostEdit->setText("db2");
        QTest::mouseClick(d.OkButton, Qt::LeftButton);
        refused = d.isVisible();
        ASSERT_EQ(s.messages.size(), 1u);
        EXPECT_EQ(s.messages[0].text, "Такой пароль не может быть сохранен. Измените пароль.");
        d.PEdit->setText("secret");
        d.HostEdit->setText("東京");
        QTest::mouseClick(d.OkButton, Qt::LeftButton);
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(s.messages.size(), 2u);
        d.CancelButton->click();
    });
    s.form.ProgConfigMMClick();
    s.settle();
    EXPECT_TRUE(refused);
    EXPECT_EQ(ReadRegString(RegRoot() + "\\Common\\HostName", ""), "db1");  // nothing was stored
    EXPECT_EQ(ReadRegString(RegRoot() + "\\Common\\DBP", ""), s.db.password());  // as the fixture stored it
}

// Number fields left empty stay empty when the focus leaves them by Tab or
// by a click, and when Enter is pressed in them: a new device without a number
// gets the message, not number 1 on COM1; an emptied refresh interval becomes 10.
TEST(StationUi, EmptyNumberFieldsStayEmptyThroughRealFocusChanges)
{
    StationUi s;
    s.form.AppIdle();
    s.settle();
    auto focusOn = [](QWidget* w) {
        w->window()->activateWindow();
        QApplication::setActiveWindow(w->window());
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(5, w->height() / 2));
        return waitEvents([w] { return w->hasFocus(); }, 2000);
    };
    int refreshInterval = 0;
    s.whenShown<TConfigForm>([&](TConfigForm& d) {
        s.whenShown<TDeviceEditForm>([&](TDeviceEditForm& e) {
            EXPECT_TRUE(focusOn(e.NetNumEdit));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // on to the port
            EXPECT_TRUE(e.PortEdit->hasFocus() || !e.NetNumEdit->hasFocus());
            EXPECT_TRUE(focusOn(e.PortEdit));
            QTest::mouseClick(e.NameEdit, Qt::LeftButton);  // a click elsewhere
            EXPECT_EQ(e.NetNumEdit->text(), "");
            EXPECT_EQ(e.PortEdit->text(), "");
            s.messages.clear();
            EXPECT_TRUE(focusOn(e.NetNumEdit));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // the default button: OK
            s.waitFree(e);
            EXPECT_EQ(e.NetNumEdit->text(), "");
            ASSERT_EQ(s.messages.size(), 1u);
            EXPECT_EQ(s.messages[0].text, "Не указан номер прибора.");
            e.CancelButton->click();
        });
        d.AddButton->click();
        EXPECT_TRUE(waitEvents([&] { return s.messages.size() == 1 && !s.form.DeviceEditForm().isVisible() && !d.Busy(); }, 20000));
        d.PageControl->setCurrentIndex(0);
        EXPECT_TRUE(focusOn(d.RefreshIntervalEdit));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(d.RefreshIntervalEdit->text(), "10");
        refreshInterval = d.RefreshIntervalEdit->value();
        d.CancelButton->click();
    });
    s.form.ProgConfigMMClick();
    s.settle();
    EXPECT_EQ(refreshInterval, 10);
    EXPECT_EQ(s.line().frames().size(), 0u);
}

// The site's opening hours from the settings dialog's own dialog: read and
// stored on the station's worker, a bad date refused with the dialog kept
// open, and what was stored shown again the next time.
TEST(StationUi, OpeningHoursEditedFromTheSettings)
{
    StationUi s;
    s.form.AppIdle();
    s.settle();
    auto openHours = [&](std::function<void(THoursForm&)> fn) {
        s.whenShown<TConfigForm>([&, fn](TConfigForm& d) {
            s.whenShown<THoursForm>([&, fn](THoursForm& h) {
                fn(h);
                s.waitFree(d);
                d.CancelButton->click();
            });
            d.PageControl->setCurrentIndex(1);
            QTest::mouseClick(d.HoursButton, Qt::LeftButton);
        });
        s.form.ProgConfigMMClick();
        s.settle();
    };
    openHours([&](THoursForm& h) {
        for (QCheckBox* box : h.OpenBoxes) EXPECT_FALSE(box->isChecked());  // none kept yet
        QTest::mouseClick(h.OpenBoxes[4], Qt::LeftButton, {}, QPoint(6, h.OpenBoxes[4]->height() / 2));
        h.OpenEdits[4]->setTime(QTime(10, 0));
        h.CloseEdits[4]->setTime(QTime(2, 0));  // past midnight
        QTest::mouseClick(h.AddExceptionButton, Qt::LeftButton);
        QTest::mouseClick(h.AddExceptionButton, Qt::LeftButton);
        const QStringList rows[] = {{"31.12.2026", "", "", "Новый год"}, {"32.12.2026", "10:00", "16:00", ""}};
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 4; ++c) h.ExceptionsTable->item(r, c)->setText(rows[r][c]);
        QTest::mouseClick(h.OkButton, Qt::LeftButton);
        EXPECT_TRUE(h.isVisible());
        ASSERT_FALSE(s.messages.empty());
        EXPECT_EQ(s.messages.back().text, "Неверная дата особого дня: \"32.12.2026\".");
        h.ExceptionsTable->item(1, 0)->setText("30.12.2026");
        QTest::mouseClick(h.OkButton, Qt::LeftButton);
        EXPECT_FALSE(h.isVisible());
    });
    openHours([&](THoursForm& h) {
        for (int d = 0; d < 7; ++d) EXPECT_EQ(h.OpenBoxes[size_t(d)]->isChecked(), d == 4);
        EXPECT_EQ(h.OpenEdits[4]->time(), QTime(10, 0));
        EXPECT_EQ(h.CloseEdits[4]->time(), QTime(2, 0));
        ASSERT_EQ(h.ExceptionsTable->rowCount(), 2);
        EXPECT_EQ(h.ExceptionsTable->item(0, 0)->text(), "30.12.2026");
        EXPECT_EQ(h.ExceptionsTable->item(0, 2)->text(), "16:00");
        EXPECT_EQ(h.ExceptionsTable->item(1, 3)->text(), "Новый год");
        EXPECT_EQ(h.ExceptionsTable->item(1, 1)->text(), "");
        h.CancelButton->click();
    });
}

// The opening-hours dialog on a 1024 by 768 screen (run at 1 and 1.5):
// within the screen's area with its frame, its buttons on it, nothing of it
// cut or covered.
TEST(StationUi, TheHoursDialogFitsTheScreen)
{
    StationUi s;
    s.form.show();
    THoursForm hours(&s.form);
    OpeningHours week;
    for (auto& day : week.week) day = DayHours{QTime(9, 0), QTime(21, 0)};
    week.exceptions[QDate(2026, 12, 31)] = HoursException{std::nullopt, QStringLiteral("Новый год")};
    hours.Show(week);
    hours.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&hours));
    const QRect area = hours.screen()->availableGeometry();
    EXPECT_LE(hours.height() * hours.devicePixelRatio(), 768 - 30) << hours.height();
    EXPECT_GE(hours.height(), hours.minimumSizeHint().height());
    for (QWidget* button : {hours.OkButton, hours.CancelButton})
        EXPECT_TRUE(area.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size()))) << button->objectName().toStdString();
    EXPECT_TRUE(LaidOut(hours));
    SaveForReview(hours, "station-hours");
}

TEST(StationUi, DeviceDialogResultsAndTheDeviceLimit)
{
    StationUi s;
    s.form.AppIdle();
    s.settle();
    auto& config = s.form.ConfigForm();
    auto& edit = s.form.DeviceEditForm();
    struct Attempt {
        QString net, port;
        QString message;
        QWidget* focus;
    };
    // Open the dialog to add, try the answers in turn, then cancel.
    const std::vector<Attempt> attempts = {
        {"", "", "Не указан номер прибора.", edit.NetNumEdit},
        {"5", "", "Не указан номер последовательного порта.", edit.PortEdit},
    };
    s.whenShown<TConfigForm>([&](TConfigForm& d) {
        s.whenShown<TDeviceEditForm>([&](TDeviceEditForm& e) {
            EXPECT_TRUE(e.NameEdit->text().isEmpty());
            EXPECT_FALSE(e.NetNumEdit->HasValue());
            EXPECT_TRUE(e.ActiveCheckBox->isChecked());
            for (const Attempt& a : attempts) {
                s.messages.clear();
                e.NetNumEdit->SetText(a.net);
                e.PortEdit->SetText(a.port);
                e.OkButtonClick();
                s.waitFree(e);
                ASSERT_EQ(s.messages.size(), 1u);
                EXPECT_EQ(s.messages[0].text, a.message);
                EXPECT_TRUE(e.isVisible());
            }
            e.NameEdit->setText("Вход «Юг»");
            e.NetNumEdit->setValue(5);
            e.PortEdit->setValue(3);
            e.OkButtonClick();
        });
        auto added = [&] {
            EXPECT_TRUE(waitEvents([&] { return !edit.isVisible() && !d.Busy(); }, 20000));
        };
        d.AddButtonClick();
        added();
        EXPECT_EQ(d.Devices->rowCount(), 1);
        EXPECT_EQ(d.DBGridEh1->columnWidth(0), 190);  // the entrance name is not cut
        EXPECT_EQ(d.Devices->index(0, 1).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
        // The same number again is refused.
        s.whenShown<TDeviceEditForm>([&](TDeviceEditForm& e) {
            s.messages.clear();
            e.NetNumEdit->setValue(5);
            e.PortEdit->setValue(3);
            e.OkButtonClick();
            s.waitFree(e);
            EXPECT_EQ(s.messages.at(0).text, "Прибор с указанным номером уже существует.");
            e.CancelButton->click();
        });
        d.AddButtonClick();
        added();
        // Changing keeps the DEVICE_ID and may keep the number.
        d.DBGridEh1->selectRow(0);
        s.whenShown<TDeviceEditForm>([&](TDeviceEditForm& e) {
            EXPECT_EQ(e.NameEdit->text(), "Вход «Юг»");
            EXPECT_EQ(e.NetNumEdit->value(), 5);
            e.ActiveCheckBox->setChecked(false);
            e.OkButtonClick();
        });
        d.EditButtonClick();
        added();
        d.CancelButton->click();
    });
    s.form.ProgConfigMMClick();
    s.settle();
    int count = 0;
    bool active = true;
    ASSERT_TRUE(s.station.Hold([&](TDM& dm) {
        count = dm.Devices.DeviceCount;
        active = dm.Devices.at(1)->Active;
    }));
    s.settle();
    ASSERT_EQ(count, 1);
    EXPECT_FALSE(active);

    // 254 devices: the dialog opens; 255: the limit message.
    QString rows;
    for (int n = 1; n <= 255; ++n)
        if (n != 4 && n != 5) rows += QString("INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Д%1', %1, 1);\n").arg(n);
    s.sql(rows);
    bool opened = false;
    s.whenShown<TConfigForm>([&](TConfigForm& d) {
        EXPECT_EQ(&d, &config);
        s.whenShown<TDeviceEditForm>([&](TDeviceEditForm& e) {
            opened = true;
            e.CancelButton->click();
        });
        s.waitFree(d);
        d.AddButtonClick();
        EXPECT_TRUE(waitEvents([&] { return opened && !edit.isVisible(); }, 20000));
        s.sql("INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Д4', 4, 1);");
        s.messages.clear();
        d.AddButtonClick();
        s.waitFree(d);
        ASSERT_EQ(s.messages.size(), 1u);
        EXPECT_EQ(s.messages[0].text, "Программа может поддерживать только до 255 устройств.");
        EXPECT_EQ(s.messages[0].caption, "Добавление устройства");
        d.CancelButton->click();
    });
    s.form.ProgConfigMMClick();
    s.settle();
}

TEST(StationUi, AdministratorPassword)
{
    StationUi s;
    EXPECT_TRUE(CheckAdminPassword());  // none set: no prompt
    auto& change = s.form.ChangePwdForm();
    // Password fields mask with "*", as the programs always have.
    EXPECT_EQ(QChar(change.NewPwdEdit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                            change.NewPwdEdit)),
              QChar(u'*'));
    auto setPassword = [&](const QString& current, const QString& fresh, const QString& confirm) {
        s.whenShown<TChangePwdForm>([=](TChangePwdForm& d) {
            if (d.PasswordEdit->isEnabled()) d.PasswordEdit->setText(current);
            d.NewPwdEdit->setText(fresh);
            d.NewPwdControlEdit->setText(confirm);
            d.OkButtonClick();
            if (d.isVisible()) d.CancelButton->click();
        });
        s.messages.clear();
        s.form.ChangePassMMClick();
    };
    auto check = [&](const QString& typed, bool cancel = false) {
        s.whenShown<TPasswordForm>([=](TPasswordForm& p) {
            EXPECT_EQ(p.windowTitle(), "Аутентификация пользователя");
            p.PasswordEdit->setText(typed);
            (cancel ? p.CancelButton : p.OkButton)->click();
        });
        s.messages.clear();
        return CheckAdminPassword();
    };

    setPassword("", "Секрет", "Секрет2");
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text, "Допущена ошибка при вводе подтверждения\r\nнового пароля администратора.");
    setPassword("", "Секрет", "Секрет");
    EXPECT_TRUE(s.messages.empty());
    EXPECT_NE(ReadRegString(RegRoot() + "\\Common\\AP", ""), "Секрет");  // stored scrambled

    EXPECT_TRUE(check("Секрет"));
    EXPECT_FALSE(check("секрет"));
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text, "Неверный пароль администратора!");
    EXPECT_FALSE(check("Секрет", true));
    EXPECT_TRUE(s.messages.empty());

    // A refused check leaves polling and the status bar alone.
    s.form.UpdateStatusBar(StatusPanel::Activity, " Опрос приборов выключен", PanelColour::ButtonFace);
    s.whenShown<TPasswordForm>([](TPasswordForm& p) { p.CancelButton->click(); });
    s.form.ProgConfigMMClick();
    s.settle();
    EXPECT_EQ(s.form.Panels[0]->text(), " Опрос приборов выключен");

    setPassword("неверно", "Новый", "Новый");
    EXPECT_EQ(s.messages.at(0).text, "Неверный пароль администратора!");
    setPassword("Секрет", "Новый", "Новый");
    EXPECT_TRUE(check("Новый"));
    setPassword("Новый", "", "");  // removed
    EXPECT_TRUE(CheckAdminPassword());
    s.whenShown<TChangePwdForm>([](TChangePwdForm& d) {
        EXPECT_FALSE(d.PasswordEdit->isEnabled());
        d.CancelButton->click();
    });
    change.exec();
}

TEST(StationUi, OneCopyPerUserAndACrashedCopyBlocksNothing)
{
    StationUi s;
    const QString name = QString("TalvikTest%1").arg(::getpid());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {  // the first copy: takes the lock and runs until it is killed
        const bool other = CheckSingleInstance(name, false);
        [[maybe_unused]] auto n = ::write(ready[1], other ? "n" : "y", 1);
        ::pause();
        _exit(0);
    }
    char started = 0;
    ASSERT_EQ(::read(ready[0], &started, 1), 1);
    ASSERT_EQ(started, 'y');
    EXPECT_TRUE(CheckSingleInstance(name, true));
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text, "Недопустим запуск второй копии приложения!");
    EXPECT_EQ(s.messages[0].caption, "Сообщение");
    ::kill(first, SIGKILL);  // a crash
    ::waitpid(first, nullptr, 0);
    EXPECT_FALSE(CheckSingleInstance(name, true));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(StationUi, NoOtherUsersFileInASharedFolderStopsTheStation)
{
    StationUi s;
    const QString name = QString("TalvikShared%1").arg(::getpid());
    QTemporaryDir cache;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    // Another user's lock in the shared temporary folder, held by a running program.
    const QString shared = QString("%1/%2-%3.lock").arg(QDir::tempPath(), name).arg(::getuid());
    const int fd = ::open(QFile::encodeName(shared).constData(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    [[maybe_unused]] const int owned = ::fchown(fd, 65534, 65534);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::pause();
        _exit(0);
    }
    EXPECT_FALSE(CheckSingleInstance(name, true));
    EXPECT_TRUE(s.messages.empty());
    EXPECT_TRUE(QFile::exists(cache.path() + QString("/talvik/%1-%2.lock").arg(name).arg(::getuid())));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(fd);
    QFile::remove(shared);
    qunsetenv("XDG_CACHE_HOME");
    if (!runtime.isEmpty()) qputenv("XDG_RUNTIME_DIR", runtime);
}

// The settings dialog's devices grid keeps its whole frame as drawn, the
// right and bottom lines like the left and top ones (at one and a half times
// the size they fell outside the grid's pixels). Run again at scale 1.5.
TEST(StationUi, TheDevicesGridKeepsItsWholeFrame)
{
    StationUi s;
    s.demoDevices();
    s.form.show();
    s.form.AppIdle();
    s.settle();
    s.whenShown<TConfigForm>([&](TConfigForm& d) {
        d.PageControl->setCurrentIndex(1);
        const QImage picture = d.grab().toImage();
        const qreal ratio = picture.devicePixelRatio();
        const QRect grid(d.DBGridEh1->mapTo(&d, QPoint(0, 0)), d.DBGridEh1->size());
        // Device pixels: the first inside the grid's left and top edges, the last inside its right and bottom ones.
        const int left = int(std::ceil(grid.left() * ratio)), top = int(std::ceil(grid.top() * ratio));
        const int right = int(std::floor((grid.left() + grid.width()) * ratio)) - 1;
        const int bottom = int(std::floor((grid.top() + grid.height()) * ratio)) - 1;
        const QColor frame = picture.pixelColor(left, (top + bottom) / 2);
        EXPECT_NE(frame, picture.pixelColor(left + int(ratio * 4), (top + bottom) / 2));  // a line, not the cells
        const auto lineAt = [&](int x0, int y0, int dx, int dy) {  // within the grid's last logical pixels
            for (int step = 0; step <= int(2 * ratio); ++step)
                if (picture.pixelColor(x0 - step * dx, y0 - step * dy) == frame) return true;
            return false;
        };
        EXPECT_TRUE(lineAt(right, (top + bottom) / 2, 1, 0)) << "right";
        EXPECT_TRUE(lineAt((left + right) / 2, bottom, 0, 1)) << "bottom";
        if (const QString folder = qEnvironmentVariable("TALVIK_SCREENSHOTS"); !folder.isEmpty())
            picture.save(folder + "/station-settings-devices-x" + QString::number(ratio) + ".png");
        d.CancelButton->click();
    });
    s.form.ProgConfigMMClick();
    s.settle();
}

// The status bar with every panel shown, on a 1024 by 768 screen (run at
// scale 1 and 1.5): the first panel, the one the operator must read, keeps
// its text whole whatever the others say; the hub and occupancy panels give
// way, cut with "…" and whole in their tool tips; nothing runs out of the
// bar or lies under another panel.
TEST(StationUi, TheStatusBarKeepsTheFirstPanelWhole)
{
    StationUi s;
    s.form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s.form));
    // Smaller than 1024 by 768 at either scale: the window fits the screen.
    EXPECT_LE(s.form.minimumSizeHint().width() * s.form.devicePixelRatio(), 1024);
    OccupancyFigure full;
    full.available = true;
    full.inside = 12345;
    full.capacity = 20000;
    full.state = OccupancyState::Near;
    full.since = QDateTime(kToday, QTime(0, 0));
    emit s.station.occupancyChanged(full);
    emit s.station.hubChanged(" Хаб: передано 17:45", true, PanelColour::ButtonFace);
    emit s.station.ignoredDevicesChanged(12);
    const struct {
        int width;  // of the window; 0: as it opens
        const char* first;
    } cases[] = {{0, " Опрос приборов включен"}, {0, " Опрос приборов выключен"},
                 {0, " Идет сброс счетчиков"},   {1024, " Опрос приборов включен"}};
    for (const auto& c : cases) {
        s.form.UpdateStatusBar(StatusPanel::Activity, QString::fromUtf8(c.first), PanelColour::ButtonFace);
        s.form.UpdateStatusBar(StatusPanel::Database, " Нет подключения к БД", PanelColour::Red);
        if (c.width) s.form.resize(int(c.width / s.form.devicePixelRatio()), s.form.height());
        ASSERT_TRUE(waitEvents([&] { return s.form.OccupancyLabel->isVisible() && s.form.HubLabel->isVisible(); }));
        waitEvents([&] { return !s.form.statusBar()->layout()->geometry().isEmpty(); });
        s.form.statusBar()->layout()->activate();
        SCOPED_TRACE(c.first);
        EXPECT_TRUE(ShowsWhole(*s.form.Panels[0]));
        EXPECT_TRUE(ShowsWhole(*s.form.Panels[2]));
        EXPECT_TRUE(LaidOut(*s.form.statusBar()));
        EXPECT_TRUE(LaidOut(*s.form.centralWidget()));
        for (ElidedPanel* added : {s.form.HubLabel, s.form.OccupancyLabel})
            if (added->Elided()) {
                EXPECT_TRUE(added->toolTip().startsWith(added->text().trimmed())) << added->toolTip().toStdString();
            }
        EXPECT_TRUE(s.form.OccupancyLabel->toolTip().contains("С 10.12.2026 00:00"));
    }
    // The panels added last gave way only when the bar was short of room.
    const bool cut = s.form.HubLabel->Elided() || s.form.OccupancyLabel->Elided();
    EXPECT_TRUE(!cut || s.form.statusBar()->sizeHint().width() > s.form.statusBar()->width());
    if (s.form.devicePixelRatio() == 1) {
        EXPECT_FALSE(cut);  // the whole width of the screen is room enough
    }
    SaveForReview(s.form, "station-status-bar");
}

// The station's windows as an operator opens them while polling runs: the
// main window, the settings dialog's two pages, the device dialog for the
// row chosen, and the about box each come up, show the device they were
// opened for, and have nothing cut or covered. With TALVIK_SCREENSHOTS set
// to a folder their pictures are left there for a person to look at
// (scripts/review-screens.sh).
TEST(StationUi, ScreenshotsForReview)
{
    StationUi s;
    s.demoDevices();
    s.form.show();
    s.form.AppIdle();
    s.settle();
    s.form.ChangeDataUpdate(true);
    s.settle();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s.form));
    ASSERT_TRUE(s.station.PollingOn());
    ASSERT_EQ(s.station.Table().rows().size(), 3u);
    EXPECT_TRUE(LaidOut(*s.form.centralWidget()));
    SaveForReview(s.form, "station-main");
    bool settingsShown = false, deviceShown = false, aboutShown = false;
    s.whenShown<TConfigForm>([&](TConfigForm& d) {
        settingsShown = true;
        EXPECT_TRUE(LaidOut(d));
        EXPECT_TRUE(LaidOut(*d.PageControl->widget(0)));
        SaveForReview(d, "station-settings-general");
        d.PageControl->setCurrentIndex(1);
        EXPECT_TRUE(LaidOut(*d.PageControl->widget(1)));
        EXPECT_EQ(d.DBGridEh1->model()->rowCount(), 3);
        SaveForReview(d, "station-settings-devices");
        d.DBGridEh1->selectRow(1);
        s.whenShown<TDeviceEditForm>([&](TDeviceEditForm& e) {
            deviceShown = true;
            EXPECT_EQ(e.NameEdit->text(), "Вход 2");  // the row chosen, not the first
            EXPECT_EQ(e.NetNumEdit->text(), "2");
            EXPECT_TRUE(LaidOut(e));
            SaveForReview(e, "station-device");
            e.CancelButton->click();
        });
        s.waitFree(d);
        d.EditButtonClick();
        EXPECT_TRUE(waitEvents([&] { return deviceShown && !s.form.DeviceEditForm().isVisible(); }, 20000));
        d.CancelButton->click();
    });
    s.form.ProgConfigMMClick();
    s.settle();
    EXPECT_TRUE(settingsShown);
    EXPECT_TRUE(deviceShown);
    EXPECT_TRUE(s.station.PollingOn());  // the dialog cancelled, polling goes on
    s.whenShown<QDialog>([&](QDialog& about) {
        aboutShown = true;
        EXPECT_TRUE(LaidOut(about));
        for (QLabel* label : about.findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;  // the picture
            EXPECT_TRUE(ShowsWhole(*label));
        }
        SaveForReview(about, "station-about");
        about.accept();
    });
    s.form.AboutMMClick();
    EXPECT_TRUE(aboutShown);
}

// Qt's own texts read Russian like the rest: the context menu of a text
// field, opened by a real context-menu event, and the file dialogs' type
// column, which Debian's translations leave in English. Captions are the
// windows' own.
TEST(StationUi, QtTextsAreRussianAndCaptionsHaveNothingAppended)
{
    const QAbstractFileIconProvider icons;
    EXPECT_EQ(icons.type(QFileInfo(QDir::tempPath())), "Папка");
    StationUi s;
    QLineEdit field;
    field.setText("вход");
    field.show();
    QStringList items;
    QTimer::singleShot(100, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : menu->actions())
                if (!a->isSeparator()) items << a->text().section(u'\t', 0, 0);  // without the shortcut
            menu->close();
        }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), field.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&field, &event);
    ASSERT_TRUE(waitEvents([&] { return !items.isEmpty(); }, 2000));
    for (const QString& item : items) {
        EXPECT_FALSE(item.contains(QRegularExpression("[A-Za-z]{3}"))) << item.toStdString();
        EXPECT_TRUE(item.contains(QRegularExpression("[А-Яа-я]"))) << item.toStdString();
    }
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QGuiApplication::applicationName());
    EXPECT_EQ(s.form.windowTitle(), "Талвик. Статистика посещений.");
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");  // xcb for review pictures
    talvik::TalvikApplication app(argc, argv, QStringLiteral("Талвик. Статистика посещений."));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The people inside: a panel of its own at the right of the status bar,
// coloured by how full the building is, and the administrator's figure
// set from the menu through the password prompt and a small dialog.
TEST(StationUi, OccupancyPanelAndTheAdministratorsFigure)
{
    StationUi s;
    s.demoDevices();
    WriteRegInteger(CommonPath("Capacity"), 26, true);
    ASSERT_TRUE(WriteScrambledPassword(RegRoot() + "\\Common\\AP", "Admin7"));
    s.form.show();
    s.form.activateWindow();
    QApplication::setActiveWindow(&s.form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s.form));
    EXPECT_TRUE(s.form.OccupancyLabel->isHidden());  // nothing counted yet
    s.form.AppIdle();
    s.settle();
    QTest::mouseClick(s.form.AutoReadTB, Qt::LeftButton);
    ASSERT_TRUE(waitEvents([&] { return s.station.PollingOn() && !s.station.Busy(); }));
    s.station.RefreshTimer.setInterval(50);
    s.station.RefreshTimer.start();
    ASSERT_TRUE(waitEvents([&] { return s.form.OccupancyLabel->isVisible(); }));
    const int shown = s.station.Occupancy().inside;
    EXPECT_EQ(s.form.OccupancyLabel->text(), QString(" В здании: %1 из 26").arg(shown));
    // The panels that were there keep their places, their widths and their texts whole.
    const int widths[] = {150, 130, 130, 50};
    for (int i = 0; i < 4; ++i) EXPECT_GE(s.form.Panels[i]->width(), widths[i]);
    EXPECT_EQ(s.form.Panels[0]->text(), " Опрос приборов включен");
    EXPECT_TRUE(ShowsWhole(*s.form.Panels[0]));
    EXPECT_GT(s.form.OccupancyLabel->x(), s.form.Panels[3]->x());

    // Alt+Д, the last item, Enter; the password; the figure typed over the one shown.
    s.whenShown<TPasswordForm>([](TPasswordForm& p) {
        QTest::keyClicks(p.PasswordEdit, "Admin7");
        QTest::keyClick(p.PasswordEdit, Qt::Key_Return);
    });
    QTest::keyClick(&s.form, Qt::Key_L, Qt::AltModifier);
    auto openMenu = [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); };
    ASSERT_TRUE(waitEvents([&] { return openMenu() != nullptr; }, 2000));
    QTest::keyClick(openMenu(), Qt::Key_Up);
    ASSERT_EQ(openMenu()->activeAction(), s.form.OccupancyMM);
    QTest::keyClick(openMenu(), Qt::Key_Return);
    ASSERT_TRUE(waitEvents([&] { return s.form.OccupancyForm().isVisible(); }));
    auto& dialog = s.form.OccupancyForm();
    EXPECT_EQ(dialog.InsideEdit->value(), s.station.Occupancy().inside);
    QTest::keyClick(dialog.InsideEdit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(dialog.InsideEdit, "25");
    QTest::keyClick(dialog.InsideEdit, Qt::Key_Return);
    ASSERT_TRUE(waitEvents([&] { return s.form.OccupancyLabel->text() == " В здании: 25 из 26"; }));
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(s.form.OccupancyLabel->palette().color(QPalette::Window), QColor(Qt::yellow));  // near: 90 % and more
    EXPECT_TRUE(s.station.Occupancy().corrected.isValid());
    EXPECT_TRUE(s.messages.empty());

    // One more comes in: full.
    s.line().withDevice(2, [&](SimDevice& d) { d.addPasses(s.clock.now(), 1, 0); });
    ASSERT_TRUE(waitEvents([&] { return s.form.OccupancyLabel->text() == " В здании: 26 из 26"; }));
    EXPECT_EQ(s.form.OccupancyLabel->palette().color(QPalette::Window), QColor(Qt::red));

    // A wrong password changes nothing.
    s.whenShown<TPasswordForm>([](TPasswordForm& p) {
        QTest::keyClicks(p.PasswordEdit, "admin7");
        QTest::keyClick(p.PasswordEdit, Qt::Key_Return);
    });
    s.form.OccupancyMM->trigger();
    EXPECT_FALSE(s.form.OccupancyForm().isVisible());
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text, "Неверный пароль администратора!");
}
