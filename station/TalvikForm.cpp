/*
 * The counting station's main window, doing its device and database work directly on the GUI
 * thread. It builds the menus, the tool bar, a grid over the data module's live table model and
 * four coloured status panels, and serves the data module as its window: status panels, total,
 * cursor and event processing. AppIdle calls StartPrepare, which connects to the database, loads
 * the devices, caches each active device's archive behind a progress bar and sends the counters.
 * It then resumes the read thread and starts the refresh and upload timers. The commands that
 * clear counters or open the settings stop polling around their work and turn it back on
 * afterwards if it was on. Long loops call processEvents so the window keeps repainting while the
 * thread is blocked.
 */
#include "station/TalvikForm.h"

#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "settings/FormPlacement.h"
#include "settings/QuickReg.h"
#include "station/AdminPassword.h"
#include "station/DeviceForms.h"
#include "station/InfoWindows.h"
#include "station/Pictures.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <thread>

namespace talvik {

namespace {

const QString kCaption = QStringLiteral("Талвик. Статистика посещений.");

// Blocks the calling thread, here the GUI thread, so no events are handled and nothing repaints
// until it returns.
void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The live table as the grid shows it: four columns, balls for the status.
class GridModel : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    // Only horizontal headers get a title, centred, picked by section index. The vertical header
    // is hidden by the constructor.
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        static const char* const kTitles[] = {"Наименование входа", "№ прибора", "Статус", "Входов", ""};
        if (orientation != Qt::Horizontal) return {};
        if (role == Qt::DisplayRole) return QString::fromUtf8(kTitles[section]);
        if (role == Qt::TextAlignmentRole) return Qt::AlignCenter;
        return {};
    }
    // In the status column the raw value is turned into a picture: a value of 1 picks one ball and
    // any other non-null value the other. A null value shows nothing, and the number itself is
    // never drawn. All other columns pass through unchanged.
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (index.column() == MainTable::Status) {
            const QVariant v = QIdentityProxyModel::data(index, Qt::DisplayRole);
            if (role == Qt::DecorationRole && !v.isNull()) return pictures::StatusBall(v.toInt() == 1);
            if (role == Qt::DisplayRole) return {};
            if (role == Qt::TextAlignmentRole) return Qt::AlignCenter;
        }
        return QIdentityProxyModel::data(index, role);
    }
};

// Switches a timer off while its handler runs, and on again afterwards, also after an error.
class TimerPause {
public:
    // Stopping the timer for the whole handler keeps a long handler, or one that processes events,
    // from getting another timeout of the same timer in the middle. The destructor restarts it, so
    // the next interval counts from the handler's end.
    explicit TimerPause(QTimer& t) : timer_(t) { timer_.stop(); }
    ~TimerPause() { timer_.start(); }
    TimerPause(const TimerPause&) = delete;
    TimerPause& operator=(const TimerPause&) = delete;

private:
    QTimer& timer_;
};

// Looks up the button the tool bar made for the action and names it. It is returned so that
// ButtonsPermission can enable it separately from its menu item.
QToolButton* toolButton(QToolBar* bar, QAction* action, const char* name)
{
    bar->addAction(action);
    auto* b = qobject_cast<QToolButton*>(bar->widgetForAction(action));
    b->setObjectName(QLatin1String(name));
    return b;
}

}  // namespace

// Steps run in order. The widgets come first, then the timers' connections and the dialogs. The
// size and saved placement follow, and then FormCreate, which makes the read thread.
// ButtonsPermission runs last because it touches widgets built above.
TTalvikForm::TTalvikForm(TDM& dm, QWidget* parent) : QMainWindow(parent), dm_(dm)
{
    setObjectName(QStringLiteral("TalvikForm"));
    setWindowTitle(kCaption);
    UseClassicDialogFont(*this);

    // Menu.
    auto* file = menuBar()->addMenu(QStringLiteral("&Файл"));
    ExitMM = Named(file->addAction(QStringLiteral("Выход"), this, &TTalvikForm::ExitMMClick), "ExitMM");
    ActionsMenu = menuBar()->addMenu(QStringLiteral("&Действия"));
    ActionsMenu->setObjectName(QStringLiteral("ActionsMM"));
    ClearCountersMM = Named(ActionsMenu->addAction(QStringLiteral("Сброс общих счетчиков устройств"), this,
                                                   &TTalvikForm::ClearCountersMMClick),
                            "ClearCountersMM");
    ClearCountersInDBMM = Named(ActionsMenu->addAction(QStringLiteral("Удаление информации о проходах из БД"), this,
                                                       &TTalvikForm::ClearCountersInDBMMClick),
                                "ClearCountersInDBMM");
    auto* settings = menuBar()->addMenu(QStringLiteral("&Настройка"));
    ProgConfigMM = Named(settings->addAction(QStringLiteral("Настройка программы"), this, &TTalvikForm::ProgConfigMMClick),
                         "ProgConfigMM");
    ChangePassMM = Named(settings->addAction(QStringLiteral("Смена пароля администратора"), this,
                                             &TTalvikForm::ChangePassMMClick),
                         "ChangePassMM");
    ReportsMM = Named(menuBar()->addAction(QStringLiteral("&Отчеты"), this, &TTalvikForm::ReportsMMClick), "ReportsMM");
    auto* help = menuBar()->addMenu(QStringLiteral("&Справка"));
    ContMM = Named(help->addAction(QStringLiteral("Помощь"), this, &TTalvikForm::ContMMClick), "ContMM");
    help->addSeparator();
    AboutMM = Named(help->addAction(QStringLiteral("О программе"), this, &TTalvikForm::AboutMMClick), "AboutMM");

    // Tool bar: pictures only; each button runs its menu item's command.
    ToolBar = addToolBar(QStringLiteral("ToolBar"));
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setMovable(false);
    ToolBar->setIconSize(QSize(24, 24));
    auto* autoRead = new QAction(pictures::PollingButton(), QStringLiteral("Опрос приборов"), this);
    // The check state follows PollingOn through setAutoReadDown. A click flips it before
    // AutoReadTBClick runs, and ChangeDataUpdate sets it back when turning polling on fails.
    autoRead->setCheckable(true);
    connect(autoRead, &QAction::triggered, this, &TTalvikForm::AutoReadTBClick);
    AutoReadTB = toolButton(ToolBar, autoRead, "AutoReadTB");
    auto* clear = new QAction(pictures::ClearRecordsButton(), ClearCountersInDBMM->text(), this);
    // The picture buttons have their own actions that only trigger the menu actions. Disabling a
    // menu item therefore does not disable its button, and ButtonsPermission sets both.
    connect(clear, &QAction::triggered, ClearCountersInDBMM, &QAction::trigger);
    ClearCountersTB = toolButton(ToolBar, clear, "ClearCountersTB");
    auto* config = new QAction(pictures::SettingsButton(), ProgConfigMM->text(), this);
    connect(config, &QAction::triggered, ProgConfigMM, &QAction::trigger);
    ConfigTB = toolButton(ToolBar, config, "ConfigTB");
    auto* report = new QAction(pictures::ReportsButton(), QStringLiteral("Отчеты"), this);
    connect(report, &QAction::triggered, ReportsMM, &QAction::trigger);
    ReportTB = toolButton(ToolBar, report, "ReportTB");
    auto* helpAction = new QAction(pictures::HelpButton(), ContMM->text(), this);
    connect(helpAction, &QAction::triggered, ContMM, &QAction::trigger);
    HelpTB = toolButton(ToolBar, helpAction, "HelpTB");

    // The grid over the live table.
    auto* central = new QWidget(this);
    DBGrid = new QTableView(central);
    DBGrid->setObjectName(QStringLiteral("DBGrid"));
    auto* grid = new GridModel(this);
    // The grid shows the data module's live table model through GridModel, which changes only how
    // cells look, not the rows.
    grid->setSourceModel(&dm_.MainTableModel);
    DBGrid->setModel(grid);
    // With the out counter hidden, the grid shows the remaining four columns. The Name column
    // stretches to take the width the fixed columns leave.
    DBGrid->setColumnHidden(MainTable::OutCounter, true);
    DBGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGrid->verticalHeader()->hide();
    DBGrid->verticalHeader()->setDefaultSectionSize(18);
    QFont titles = font();
    titles.setBold(true);
    DBGrid->horizontalHeader()->setFont(titles);
    DBGrid->setColumnWidth(MainTable::NetNum, 77);
    DBGrid->setColumnWidth(MainTable::Status, 50);
    DBGrid->setColumnWidth(MainTable::InCounter, 97);
    DBGrid->horizontalHeader()->setSectionResizeMode(MainTable::Name, QHeaderView::Stretch);

    // LabelPanel is placed in BottomPanel by hand, not by a layout. The event filter installed
    // below recentres it through FormResize whenever BottomPanel is resized.
    BottomPanel = new QWidget(central);
    BottomPanel->setObjectName(QStringLiteral("BottomPanel"));
    BottomPanel->setFixedHeight(30);
    LabelPanel = new QWidget(BottomPanel);
    LabelPanel->setObjectName(QStringLiteral("LabelPanel"));
    auto* caption = new QLabel(QStringLiteral("Всего проходов:"), LabelPanel);
    caption->setObjectName(QStringLiteral("TotalCaption"));
    InSumLabel = new QLabel(LabelPanel);
    InSumLabel->setObjectName(QStringLiteral("InSumLabel"));
    QFont boldFont = caption->font();
    boldFont.setBold(true);
    boldFont.setPixelSize(13);
    caption->setFont(boldFont);
    InSumLabel->setFont(boldFont);
    caption->setStyleSheet(QStringLiteral("color: black"));
    InSumLabel->setStyleSheet(QStringLiteral("color: green"));
    InSumLabel->setMinimumWidth(90);
    auto* lp = new QHBoxLayout(LabelPanel);
    lp->setContentsMargins(0, 4, 0, 4);
    lp->addWidget(caption);
    lp->addWidget(InSumLabel);
    // Its size has to match its contents before FormResize can compute the centred position.
    LabelPanel->resize(LabelPanel->sizeHint());
    BottomPanel->installEventFilter(this);

    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(DBGrid);
    layout->addWidget(BottomPanel);
    setCentralWidget(central);

    // Status bar: four coloured panels and a progress bar over the second.
    const int widths[] = {150, 130, 130, 50};
    // Panel 0 shows the polling state, panel 2 the database connection, and panel 3 the number of
    // devices left out. Panel 1 carries the progress bar.
    for (int i = 0; i < 4; ++i) {
        Panels[i] = new QLabel(this);
        Panels[i]->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        Panels[i]->setFixedWidth(widths[i]);
        Panels[i]->setAutoFillBackground(true);
        Panels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        statusBar()->addWidget(Panels[i]);
    }
    statusBar()->setSizeGripEnabled(true);
    // The bar is a child of panel 1, drawn inside its frame, and stays hidden except during the
    // caching in StartPrepare.
    ProgressBar = new QProgressBar(Panels[1]);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setGeometry(5, 4, 120, 10);
    ProgressBar->setTextVisible(false);
    ProgressBar->hide();

    // Neither timer starts here; StartPrepare starts both. The refresh interval comes from the
    // settings in FormCreate.
    DBUpdateTimer.setInterval(60000);
    connect(&RefreshTimer, &QTimer::timeout, this, &TTalvikForm::RefreshTimerTimer);
    connect(&DBUpdateTimer, &QTimer::timeout, this, &TTalvikForm::DBUpdateTimerTimer);

    deviceEditForm_ = std::make_unique<TDeviceEditForm>(dm_, this);
    configForm_ = std::make_unique<TConfigForm>(dm_, *deviceEditForm_, this);
    changePwdForm_ = std::make_unique<TChangePwdForm>(this);

    // Keeps a 586 by 337 area for the grid by adding the heights of the bars, then centres the
    // window on the primary screen. A saved placement restored next overrides both.
    resize(586, 337 + menuBar()->sizeHint().height() + ToolBar->sizeHint().height() + statusBar()->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    RestoreFormPlacement(*this, kFormStorageKey + QLatin1String("\\MainForm"));
    FormCreate();
    ButtonsPermission();
}

TTalvikForm::~TTalvikForm() = default;

void TTalvikForm::FormCreate()
{
    // The read thread works on the data module's device list. It is only resumed by StartPrepare.
    readThread_ = std::make_unique<TReadThread>(dm_.Devices);
    // The setting is in seconds with a default of 10; for example, 10 gives a 10000 ms interval.
    RefreshTimer.setInterval(ReadRegInteger(CommonPath("RefreshInterval"), 10) * 1000);
}

// ---- the data module's window ----

void TTalvikForm::UpdateStatusBar(int panel, const QString& text, PanelColour colour)
{
    // Red paints the panel red. Any other colour gives it the window's button colour, and
    // autoFillBackground makes the Window role show.
    QPalette p = Panels[panel]->palette();
    p.setColor(QPalette::Window, colour == PanelColour::Red ? QColor(Qt::red) : palette().color(QPalette::Button));
    Panels[panel]->setPalette(p);
    Panels[panel]->setText(text);
}

QString TTalvikForm::StatusPanelText(int panel) const { return Panels[panel]->text(); }
// The total's width changes with its text, so the panel is resized and centred again.
void TTalvikForm::SetTotal(const QString& text)
{
    InSumLabel->setText(text);
    LabelPanel->resize(LabelPanel->sizeHint());
    FormResize();
}

// Undoes the whole override-cursor stack before setting the new cursor, so repeated calls never
// pile up. Default leaves no override at all; for example, Hourglass twice and then Default gives
// the normal cursor.
void TTalvikForm::SetCursor(StationCursor cursor)
{
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    if (cursor == StationCursor::Hourglass) QApplication::setOverrideCursor(Qt::WaitCursor);
    if (cursor == StationCursor::DatabaseWait) QApplication::setOverrideCursor(Qt::BusyCursor);
}

void TTalvikForm::ProcessEvents() { QApplication::processEvents(); }

// ---- polling ----

void TTalvikForm::AppIdle()
{
    // AutoRead defaults to false, which makes NoPolling true: polling starts at launch only when
    // the settings turn it on.
    StartPrepare(!ReadRegBool(CommonPath("AutoRead"), false));
}

void TTalvikForm::setAutoReadDown(bool down) { AutoReadTB->defaultAction()->setChecked(down); }

void TTalvikForm::stopPolling()
{
    DBUpdateTimer.stop();
    RefreshTimer.stop();
    readThread_->Stop();
}

// Returns false when the database cannot be reached or the operator refuses to go on after a
// device failed. It returns true once the devices are loaded, including with NoPolling or no
// devices; in those cases it neither starts polling nor sets PollingOn.
bool TTalvikForm::StartPrepare(bool NoPolling)
{
    UpdateStatusBar(0, QStringLiteral(" Подключение к БД"), PanelColour::ButtonFace);
    SetCursor(StationCursor::DatabaseWait);
    if (!dm_.IsDBConnected()) {
        // With no connection, panel 2 turns red and the database commands are disabled; polling is
        // left as it was.
        if (!dm_.DBConnect(true)) {
            SetCursor(StationCursor::Default);
            UpdateStatusBar(2, QStringLiteral(" Нет подключения к БД"), PanelColour::Red);
            UpdateStatusBar(0, QString(), PanelColour::ButtonFace);
            ButtonsPermission();
            return false;
        }
        SetCursor(StationCursor::Default);
        UpdateStatusBar(2, QString(), PanelColour::ButtonFace);
        UpdateStatusBar(0, QString(), PanelColour::ButtonFace);
        ButtonsPermission();
    }
    // Loads the devices from the database and sets IgnoredDevices, which the next steps show on
    // panel 3.
    dm_.TalviksInit();
    // Rows of DEVICES beyond the 32 the station holds are named, not polled.
    UpdateStatusBar(3, dm_.IgnoredDevices > 0 ? QStringLiteral(" +%1").arg(dm_.IgnoredDevices) : QString(),
                    dm_.IgnoredDevices > 0 ? PanelColour::Red : PanelColour::ButtonFace);
    Panels[3]->setToolTip(dm_.IgnoredDevices > 0
                              ? QStringLiteral("В таблице приборов на %1 записей больше, чем 32; они не опрашиваются.")
                                    .arg(dm_.IgnoredDevices)
                              : QString());
    if (NoPolling) {
        UpdateStatusBar(0, QStringLiteral(" Опрос приборов выключен"), PanelColour::ButtonFace);
        SetCursor(StationCursor::Default);
        return true;
    }
    // Devices are reached by number from 1 to DeviceCount. Inactive ones are skipped but still
    // move the progress bar.
    const int count = dm_.Devices.DeviceCount;
    if (count == 0) return true;
    ProgressBar->setRange(0, count);
    ProgressBar->setValue(0);
    SetCursor(StationCursor::Hourglass);
    ProgressBar->show();
    UpdateStatusBar(0, QStringLiteral(" Кэширование данных"), PanelColour::ButtonFace);
    for (int i = 1; i <= count; ++i) {
        TTalvik& device = *dm_.Devices.at(i);
        if (!device.Active) {
            ProgressBar->setValue(i);
            continue;
        }
        SetCursor(StationCursor::Hourglass);
        // Lets the bar and panels repaint before each device's blocking archive update.
        QApplication::processEvents();
        if (device.UpdateArchive()) {
            ProgressBar->setValue(i);
            // A device that answered gets the indicator mode from the IndMode setting, 0 by
            // default.
            device.SetIndicatorMode(ReadRegInteger(CommonPath("IndMode"), 0));
            continue;
        }
        SetCursor(StationCursor::Default);
        // The device's error text is added only for ResultUnsupported; other failures leave that
        // line empty. Yes skips just this device, while No abandons the whole preparation.
        const QString text = QStringLiteral("Не удается установить связь с устройством №%1 (%2).\r\n%3\r\n"
                                            "При продолжении работы программы данные с этого устройства\r\n"
                                            "обработаны не будут.\r\nПродолжить запуск режима опроса устройств?")
                                 .arg(device.NetNumber)
                                 .arg(device.DeviceName, device.ErrorCode == ResultUnsupported ? device.ErrorText() : QString());
        if (ShowMessage(text, QStringLiteral("Подготовка к режиму опроса устройств"), MsgIcon::Question, MsgButtons::YesNo)
            == MsgResult::Yes) {
            ProgressBar->setValue(i);
            continue;
        }
        // Stops the timers and the read thread, clears PollingOn and releases the button, leaving
        // polling fully off.
        SetCursor(StationCursor::Default);
        UpdateStatusBar(0, QString(), PanelColour::ButtonFace);
        ProgressBar->hide();
        stopPolling();
        PollingOn = false;
        UpdateStatusBar(0, QStringLiteral(" Опрос приборов выключен"), PanelColour::ButtonFace);
        setAutoReadDown(false);
        return false;
    }
    // The counters are sent once before polling starts, and the full bar stays visible for
    // CachePauseMs.
    UpdateStatusBar(0, QStringLiteral(" Обновление БД"), PanelColour::ButtonFace);
    dm_.UpdateCountersInDB();
    ProgressBar->setValue(count);
    pause(CachePauseMs);
    ProgressBar->hide();
    SetCursor(StationCursor::Default);
    UpdateStatusBar(0, QString(), PanelColour::ButtonFace);
    // The read thread resumes before the timers start, so the first refresh and upload find
    // polling running.
    readThread_->Resume();
    RefreshTimer.start();
    DBUpdateTimer.start();
    PollingOn = true;
    UpdateStatusBar(0, QStringLiteral(" Опрос приборов включен"), PanelColour::ButtonFace);
    setAutoReadDown(true);
    dm_.MainGridUpdate();
    return true;
}

// On success StartPrepare has normally started the timers and set PollingOn already. The repeat
// below also covers its early true return with zero devices, where nothing had been started.
void TTalvikForm::ChangeDataUpdate(bool TurnOn)
{
    SetCursor(StationCursor::Hourglass);
    if (TurnOn) {
        if (!StartPrepare(false)) {
            setAutoReadDown(PollingOn);
            SetCursor(StationCursor::Default);
            return;
        }
        RefreshTimer.start();
        DBUpdateTimer.start();
        PollingOn = true;
        UpdateStatusBar(0, QStringLiteral(" Опрос приборов включен"), PanelColour::ButtonFace);
        setAutoReadDown(true);
    } else {
        // Polling stops before the upload, so the counts sent are the last ones read. Every row's
        // status is then reset to 0 in one model update.
        stopPolling();
        dm_.UpdateCountersInDB();
        PollingOn = false;
        UpdateStatusBar(0, QStringLiteral(" Опрос приборов выключен"), PanelColour::ButtonFace);
        setAutoReadDown(false);
        dm_.MainTableModel.update([&](std::vector<MainTable::Row>& rows) {
            for (MainTable::Row& row : rows) {
                QApplication::processEvents();
                row.status = 0;
            }
        });
    }
    SetCursor(StationCursor::Default);
}

// Toggles polling against the current state, not the button's check state.
void TTalvikForm::AutoReadTBClick() { ChangeDataUpdate(!PollingOn); }

void TTalvikForm::RefreshTimerTimer()
{
    TimerPause running(RefreshTimer);
    dm_.MainGridUpdate();
}

void TTalvikForm::DBUpdateTimerTimer()
{
    TimerPause running(DBUpdateTimer);
    dm_.UpdateCountersInDB();
}

// Every command that needs the database is disabled while it is not connected. Settings, help and
// exit stay enabled, so a connection can be set up from the settings.
void TTalvikForm::ButtonsPermission()
{
    const bool connected = dm_.IsDBConnected();
    ActionsMenu->setEnabled(connected);
    ClearCountersMM->setEnabled(connected);
    ClearCountersInDBMM->setEnabled(connected);
    ReportsMM->setEnabled(connected);
    AutoReadTB->setEnabled(connected);
    ClearCountersTB->setEnabled(connected);
    ReportTB->setEnabled(connected);
}

// ---- commands ----

void TTalvikForm::ClearCountersMMClick()
{
    // The counts still in the devices are sent before the admin password is asked, so clearing the
    // devices loses none of them.
    if (dm_.Devices.DeviceCount == 0) return;
    dm_.UpdateCountersInDB();
    if (!CheckAdminPassword()) return;
    repaint();
    // Polling is paused only if it was on and is restored the same way; otherwise the panel just
    // says polling is off.
    const bool wasOn = PollingOn;
    if (wasOn) ChangeDataUpdate(false);
    UpdateStatusBar(0, QStringLiteral(" Идет сброс счетчиков"), PanelColour::ButtonFace);
    SetCursor(StationCursor::Hourglass);
    for (int i = 1; i <= dm_.Devices.DeviceCount; ++i) {
        TTalvik& device = *dm_.Devices.at(i);
        // A device that fails to clear gets a message, and the loop goes on with the next device.
        // Inactive devices are not touched.
        if (!device.Active || device.ClearCounters()) continue;
        SetCursor(StationCursor::Default);
        ShowMessage(QStringLiteral("Не удается сбросить считчик в устройстве №%1 (%2).\r\n"
                                   "Проверьте исправность устройства и соединительных\r\n"
                                   "кабелей. При необходимости произведите сброс\r\nсчетчиков вручную.")
                        .arg(device.NetNumber)
                        .arg(device.DeviceName),
                    QStringLiteral("Сброс общих счетчиков"), MsgIcon::Information);
    }
    // Waits ClearPauseMs before polling restarts.
    pause(ClearPauseMs);
    if (wasOn) ChangeDataUpdate(true);
    else UpdateStatusBar(0, QStringLiteral(" Опрос приборов выключен"), PanelColour::ButtonFace);
    SetCursor(StationCursor::Default);
    dm_.MainGridUpdate();
}

// Asks for confirmation first and for the admin password second, and returns silently without a
// connection.
void TTalvikForm::ClearCountersInDBMMClick()
{
    if (!dm_.IsDBConnected()) return;
    const QString caption = QStringLiteral("Удаление информации из БД");
    if (ShowMessage(QStringLiteral("Вы уверены, что хотите удалить из базы данных\r\nинформацию о всех счетчиках проходов?"),
                    caption, MsgIcon::Question, MsgButtons::YesNo)
        != MsgResult::Yes)
        return;
    if (!CheckAdminPassword()) return;
    repaint();
    SetCursor(StationCursor::DatabaseWait);
    {
        // Puts the default cursor back on every way out of the block, also when an error leaves
        // it.
        struct Restore {
            TTalvikForm* f;
            ~Restore() { f->SetCursor(StationCursor::Default); }
        } restore{this};
        dm_.WorkQuery.SetSQL(QStringLiteral("DELETE FROM COUNTERS"));
        dm_.WorkQueryTrans.StartTransaction();
        try {
            dm_.WorkQuery.ExecSQL();
            dm_.WorkQueryTrans.Commit();
        } catch (const Error&) {
            // Rolls back only a transaction still active, then rethrows. The success message is
            // reached only when both the statement and the commit went through.
            if (dm_.WorkQueryTrans.Active()) dm_.WorkQueryTrans.Rollback();
            throw;
        }
    }
    ShowMessage(QStringLiteral("Вся информация о проходах удалена из базы данных."), caption, MsgIcon::Information);
}

void TTalvikForm::ExitMMClick() { close(); }

bool TTalvikForm::FormCloseQuery()
{
    return ShowMessage(QStringLiteral("Завершить выполнение программы?"), windowTitle(), MsgIcon::Question,
                       MsgButtons::YesNo)
           == MsgResult::Yes;
}

void TTalvikForm::FormClose()
{
    SetCursor(StationCursor::Hourglass);
    // The read thread is stopped first so it no longer touches the devices that are freed below.
    readThread_->Stop(true);
    DBUpdateTimer.stop();
    RefreshTimer.stop();
    // A failed upload is shown but does not stop the close.
    try {
        dm_.UpdateCountersInDB();
    } catch (const Error& e) {
        // The counts stay in the devices for eight days; the next start sends them.
        ShowMessage(e.text(), windowTitle(), MsgIcon::Error);
    }
    SetCursor(StationCursor::Hourglass);
    if (dm_.IsDBConnected()) dm_.Database.Close();
    // The devices are freed only after the database is closed, and the count is zeroed so no loop
    // reaches the empty slots.
    for (auto& device : dm_.Devices.Devices) device.reset();
    dm_.Devices.DeviceCount = 0;
    SaveFormPlacement(*this, kFormStorageKey + QLatin1String("\\MainForm"));
    SetCursor(StationCursor::Default);
}

void TTalvikForm::closeEvent(QCloseEvent* event)
{
    // After FormClose has run once, a further close is accepted without asking again or repeating
    // the shutdown.
    if (closed_) return event->accept();
    if (!FormCloseQuery()) return event->ignore();
    FormClose();
    closed_ = true;
    event->accept();
}

void TTalvikForm::FormResize()
{
    // Centres the label horizontally; for example, a 586 wide panel and a 200 wide label give x =
    // 193.
    LabelPanel->move((BottomPanel->width() - LabelPanel->width()) / 2, 0);
}

bool TTalvikForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == BottomPanel && event->type() == QEvent::Resize) FormResize();
    // Returns the base class's answer, so the resize is still handled normally.
    return QMainWindow::eventFilter(watched, event);
}

// Polling is paused while the settings dialog is open, since the dialog works on the same data
// module. The refresh interval is read again afterwards.
void TTalvikForm::ProgConfigMMClick()
{
    if (!CheckAdminPassword()) return;
    repaint();
    const bool wasOn = PollingOn;
    if (wasOn) ChangeDataUpdate(false);
    configForm_->exec();
    repaint();
    RefreshTimer.setInterval(ReadRegInteger(CommonPath("RefreshInterval"), 10) * 1000);
    // When connected, polling goes back on only if it was on before, with a new preparation that
    // reloads the devices. Without a connection panel 2 turns red and polling stays off.
    if (dm_.IsDBConnected()) {
        UpdateStatusBar(2, QString(), PanelColour::ButtonFace);
        if (wasOn) ChangeDataUpdate(true);
    } else {
        UpdateStatusBar(2, QStringLiteral(" Нет подключения к БД"), PanelColour::Red);
        ChangeDataUpdate(false);
    }
    ButtonsPermission();
}

void TTalvikForm::ChangePassMMClick() { changePwdForm_->exec(); }

void TTalvikForm::ReportsMMClick()
{
    // The counts are sent before the reports open so they include the latest readings. Nothing
    // opens when no ShowReports callback is set.
    if (!dm_.IsDBConnected()) return;
    dm_.UpdateCountersInDB();
    if (ShowReports) ShowReports();
}

// The help page is looked up in the program's folder.
void TTalvikForm::ContMMClick() { ShowHelp(this, ExeDir() + QLatin1String("Talvik.html")); }

void TTalvikForm::AboutMMClick()
{
    TAboutForm about(this);
    about.exec();
}

}  // namespace talvik
