/*
 * Builds the station's main window over a StationController and keeps it in step with the
 * controller's signals. The constructor lays out the menus and a picture-only tool bar whose
 * buttons fire the menu actions. It also puts a grid over the controller's live table, using a
 * proxy that draws the status column as balls, and adds a bottom panel with the total and a status
 * bar of coloured panels. bindStation routes each controller signal to a show method, so the
 * window displays the controller's state rather than keeping its own. Commands check the
 * connection and busy state, and the admin password for destructive work, then hand the work to
 * the controller with a callback. Closing is staged: closeEvent refuses at first, FormClose
 * rejects open dialogs and the report window, shutDownStation stops the controller, and only that
 * callback lets the close through.
 */
#include "station/windows/TalvikForm.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/MenuKeys.h"
#include "platform/Messages.h"
#include "settings/FormPlacement.h"
#include "settings/QuickReg.h"
#include "station/windows/AdminPassword.h"
#include "station/windows/DeviceForms.h"
#include "station/windows/ElidedPanel.h"
#include "station/windows/InfoWindows.h"
#include "station/windows/AlertsForm.h"
#include "station/windows/LinkJournalForm.h"
#include "station/windows/OccupancyForm.h"
#include "station/windows/Pictures.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace talvik {

namespace {

// Also the main window's title, so windowTitle() captions the close question and any shutdown
// error box.
const QString kCaption = QStringLiteral("Талвик. Статистика посещений.");

// The live table as the grid shows it: four columns, balls for the status.
class GridModel : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    // Made once: the table asks for a ball at every repaint, and a new
    // pixmap each time only piles up in Qt's pixmap cache.
    const QPixmap Balls[2] = {pictures::StatusBall(false), pictures::StatusBall(true)};
    // Titles come from kTitles by section with no bound check, so the array needs an entry for
    // every column of the source table, hidden ones included. Vertical headers get nothing; the
    // grid hides that header anyway.
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        static const char* const kTitles[] = {"Наименование входа", "№ прибора", "Статус", "Входов", ""};
        if (orientation != Qt::Horizontal) return {};
        if (role == Qt::DisplayRole) return QString::fromUtf8(kTitles[section]);
        if (role == Qt::TextAlignmentRole) return Qt::AlignCenter;
        return {};
    }
    // The status value is read once as display data. A value of exactly 1 gives the linked ball;
    // any other non-null value (0, 2, -1) gives the unlinked ball; a null value gives no ball. The
    // number itself is blanked so it is not drawn beside the picture.
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (index.column() == MainTable::Status) {
            const QVariant v = QIdentityProxyModel::data(index, Qt::DisplayRole);
            if (role == Qt::DecorationRole && !v.isNull()) return Balls[v.toInt() == 1 ? 1 : 0];
            if (role == Qt::DisplayRole) return {};
            if (role == Qt::TextAlignmentRole) return Qt::AlignCenter;
        }
        // Numbers stand to the right, as in any table of figures.
        if (role == Qt::TextAlignmentRole && (index.column() == MainTable::NetNum || index.column() == MainTable::InCounter))
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        // Every other column and role passes through from the live table unchanged.
        return QIdentityProxyModel::data(index, role);
    }
};

// The status ball in the middle of its cell: the item delegate's own
// layout puts a decoration at the left whatever the alignment.
class CentredBall : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The style draws only the background, selection and focus, because the decoration flag and
    // icon are cleared first. The ball is then drawn centred by hand. For a 50 x 18 cell at the
    // origin and a 12 x 12 ball, the cell's centre is (24, 8) and the ball's own centre is (5, 5),
    // so the ball lands at (19, 3).
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        const QPixmap ball = qvariant_cast<QPixmap>(index.data(Qt::DecorationRole));
        cell.features &= ~QStyleOptionViewItem::HasDecoration;
        cell.icon = QIcon();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &cell, painter, cell.widget);
        // A null decoration leaves the cell drawn empty.
        if (ball.isNull()) return;
        // The size is taken in device-independent pixels so a high-density ball is centred by its
        // logical size.
        const QSize size = ball.deviceIndependentSize().toSize();
        painter->drawPixmap(QRect(QPoint(), size).translated(option.rect.center() - QRect(QPoint(), size).center()), ball);
    }
};

// Adding a plain action to a tool bar makes a QToolButton for it. The cast is not checked, so the
// action must not be a widget action. The object name lets scripts and tests find the button.
QToolButton* toolButton(QToolBar* bar, QAction* action, const char* name)
{
    bar->addAction(action);
    auto* b = qobject_cast<QToolButton*>(bar->widgetForAction(action));
    b->setObjectName(QLatin1String(name));
    return b;
}

}  // namespace

// Every control is built before bindStation and ButtonsPermission run at the end, since both touch
// the menus, buttons and panels.
TTalvikForm::TTalvikForm(StationController& station, QWidget* parent) : QMainWindow(parent), station_(station)
{
    setObjectName(QStringLiteral("TalvikForm"));
    setWindowTitle(kCaption);
    UseClassicDialogFont(*this);

    // Menu.
    auto* file = menuBar()->addMenu(QStringLiteral("&Файл"));
    ExitMM = Named(file->addAction(QStringLiteral("Выход"), this, &TTalvikForm::ExitMMClick), "ExitMM");
    ActionsMenu = menuBar()->addMenu(QStringLiteral("&Действия"));
    ActionsMenu->setObjectName(QStringLiteral("ActionsMM"));
    // Polling from the keyboard: the tool button's own action, so both show one state.
    PollingMM = Named(new QAction(pictures::PollingButton(), QStringLiteral("Опрос приборов"), this), "PollingMM");
    PollingMM->setCheckable(true);
    // triggered runs AutoReadTBClick, which toggles against the station's state, not the action's
    // freshly flipped check mark.
    connect(PollingMM, &QAction::triggered, this, &TTalvikForm::AutoReadTBClick);
    ActionsMenu->addAction(PollingMM);
    ActionsMenu->addSeparator();
    ClearCountersMM = Named(ActionsMenu->addAction(QStringLiteral("Сброс общих счетчиков устройств"), this,
                                                   &TTalvikForm::ClearCountersMMClick),
                            "ClearCountersMM");
    ClearCountersInDBMM = Named(ActionsMenu->addAction(QStringLiteral("Удаление информации о проходах из БД"), this,
                                                       &TTalvikForm::ClearCountersInDBMMClick),
                                "ClearCountersInDBMM");
    ActionsMenu->addSeparator();
    LinkJournalMM = Named(ActionsMenu->addAction(QStringLiteral("Журнал связи"), this, &TTalvikForm::LinkJournalMMClick),
                          "LinkJournalMM");
    OccupancyMM = Named(ActionsMenu->addAction(QStringLiteral("Число людей в здании..."), this,
                                               &TTalvikForm::OccupancyMMClick),
                        "OccupancyMM");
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
    ReachMenusFromTheKeyboard(*menuBar());

    // Tool bar: pictures only; each button runs its menu item's command.
    ToolBar = addToolBar(QStringLiteral("ToolBar"));
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setMovable(false);
    ToolBar->setIconSize(QSize(24, 24));
    AutoReadTB = toolButton(ToolBar, PollingMM, "AutoReadTB");
    // Each of these tool bar actions forwards its triggered to the menu action's trigger, so the
    // handler is connected in one place only.
    auto* clear = new QAction(pictures::ClearRecordsButton(), ClearCountersInDBMM->text(), this);
    connect(clear, &QAction::triggered, ClearCountersInDBMM, &QAction::trigger);
    ClearCountersTB = toolButton(ToolBar, clear, "ClearCountersTB");
    auto* config = new QAction(pictures::SettingsButton(), ProgConfigMM->text(), this);
    connect(config, &QAction::triggered, ProgConfigMM, &QAction::trigger);
    ConfigTB = toolButton(ToolBar, config, "ConfigTB");
    // The text is written out rather than copied from ReportsMM, whose text carries the menu bar's
    // mnemonic marker.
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
    // The proxy is parented to the form and reads the controller's own table model, so rows and
    // counts change as the controller updates them; the grid itself never edits.
    auto* grid = new GridModel(this);
    grid->setSourceModel(&station_.Table());
    DBGrid->setModel(grid);
    // This column stays in the model, so headerData still needs a title slot for it.
    DBGrid->setColumnHidden(MainTable::OutCounter, true);
    DBGrid->setItemDelegateForColumn(MainTable::Status, new CentredBall(DBGrid));
    DBGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGrid->verticalHeader()->hide();
    DBGrid->verticalHeader()->setDefaultSectionSize(18);
    QFont titles = font();
    titles.setBold(true);
    DBGrid->horizontalHeader()->setFont(titles);
    // Fixed widths for the number and status columns; the name column stretches over whatever
    // width is left.
    DBGrid->setColumnWidth(MainTable::NetNum, 77);
    DBGrid->setColumnWidth(MainTable::Status, 50);
    DBGrid->setColumnWidth(MainTable::InCounter, 97);
    DBGrid->horizontalHeader()->setSectionResizeMode(MainTable::Name, QHeaderView::Stretch);

    // LabelPanel sits inside BottomPanel without a layout. FormResize centres it by hand, and the
    // event filter below reruns that centring on every resize of BottomPanel.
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
    // Not in a layout, so it must be sized to its contents here; SetTotal repeats this whenever
    // the total's text changes.
    LabelPanel->resize(LabelPanel->sizeHint());
    BottomPanel->installEventFilter(this);

    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(DBGrid);
    layout->addWidget(BottomPanel);
    setCentralWidget(central);

    // Status bar: four coloured panels and a progress bar over the second.
    // Each panel is at least as wide as it always was and widens to the
    // longest text it has shown: the operator reads them whole. The panels
    // added since (hub, occupancy) take what room is left and cut their
    // text, whole in their tool tips.
    const int widths[] = {150, 130, 130, 50};
    // Panels are indexed by StatusPanel, in the same order as widths. A fixed horizontal policy
    // plus the growing minimum width set in paintPanel means a panel never shrinks.
    for (int i = 0; i < 4; ++i) {
        Panels[i] = new QLabel(this);
        Panels[i]->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        Panels[i]->setMinimumWidth(widths[i]);
        Panels[i]->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        Panels[i]->setAutoFillBackground(true);
        Panels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        statusBar()->addWidget(Panels[i]);
    }
    // HubLabel joins the normal area after the four panels. The occupancy panel and the alerts
    // mark are permanent widgets, at the right end.
    HubLabel = Named(new ElidedPanel(this), "HubLabel");
    HubLabel->setAutoFillBackground(true);
    HubLabel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    HubLabel->hide();
    statusBar()->addWidget(HubLabel);
    OccupancyLabel = Named(new ElidedPanel(this), "OccupancyLabel");
    OccupancyLabel->setAutoFillBackground(true);
    OccupancyLabel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    OccupancyLabel->hide();
    statusBar()->addPermanentWidget(OccupancyLabel);
    statusBar()->addPermanentWidget(new TAlertsMark(station_, this));
    statusBar()->setSizeGripEnabled(true);
    // The progress bar is a child of the second panel, not a status bar item. It is placed at (5,
    // 4) and is 120 wide, ending at 125 inside that panel's minimum of 130.
    ProgressBar = new QProgressBar(Panels[1]);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setGeometry(5, 4, 120, 10);
    ProgressBar->setTextVisible(false);
    ProgressBar->hide();

    // Made before configForm_, which keeps a reference to it. Its member is declared first, so it
    // is also destroyed after configForm_.
    deviceEditForm_ = std::make_unique<TDeviceEditForm>(this);
    configForm_ = std::make_unique<TConfigForm>(*deviceEditForm_, this);
    // The settings dialog runs its database jobs through the controller's InHold, and its cancel
    // through CancelInHold; the window only passes them on.
    configForm_->OffWindow = [this](std::function<void(TDM&)> job, std::function<void(const QString&)> then) {
        return station_.InHold(std::move(job), std::move(then));
    };
    configForm_->CancelOffWindow = [this] { station_.CancelInHold(); };
    changePwdForm_ = std::make_unique<TChangePwdForm>(this);
    occupancyForm_ = std::make_unique<TOccupancyForm>(this);
    // The occupancy dialog is opened without blocking, so its result arrives here. The spin box's
    // value goes to the station, and an empty problem text means success; anything else is shown
    // as a warning.
    connect(occupancyForm_.get(), &QDialog::accepted, this, [this] {
        station_.SetOccupancy(occupancyForm_->InsideEdit->value(), [](const QString& problem) {
            if (!problem.isEmpty())
                AskMessage(problem, QStringLiteral("Число людей в здании"), MsgIcon::Warning, MsgButtons::Ok);
        });
    });

    // The client area holds the tool bar, the table and the status bar; the
    // menu bar is outside it, as a Windows menu is.
    resize(586, 337 + menuBar()->sizeHint().height());
    // Centres on the primary screen when there is one. The stored placement is restored
    // afterwards, so a saved place is applied last.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    RestoreFormPlacement(*this, kFormStorageKey + QLatin1String("\\MainForm"));
    // The signals only report changes, so ButtonsPermission is run once here to match the
    // controller's current state.
    bindStation();
    ButtonsPermission();
}

TTalvikForm::~TTalvikForm() = default;

void TTalvikForm::bindStation()
{
    StationController* st = &station_;
    connect(st, &StationController::statusChanged, this, &TTalvikForm::UpdateStatusBar);
    connect(st, &StationController::totalChanged, this, &TTalvikForm::SetTotal);
    connect(st, &StationController::cursorChanged, this, &TTalvikForm::SetCursor);
    connect(st, &StationController::pollingChanged, this, &TTalvikForm::setAutoReadDown);
    connect(st, &StationController::busyChanged, this, &TTalvikForm::ButtonsPermission);
    connect(st, &StationController::connectionChanged, this, &TTalvikForm::ButtonsPermission);
    connect(st, &StationController::ignoredDevicesChanged, this, &TTalvikForm::showIgnoredDevices);
    // The range is set before the value, because QProgressBar ignores a value outside its current
    // range.
    connect(st, &StationController::progressChanged, this, [this](bool visible, int value, int maximum) {
        ProgressBar->setRange(0, maximum);
        ProgressBar->setValue(value);
        ProgressBar->setVisible(visible);
    });
    // The answer goes back through AnswerQuestion: true only for Yes, false for No or a closed
    // box.
    connect(st, &StationController::question, this, [this](const QString& text, const QString& caption) {
        AskMessage(text, caption, MsgIcon::Question, MsgButtons::YesNo,
                   [this](MsgResult answer) { station_.AnswerQuestion(answer == MsgResult::Yes); });
    });
    connect(st, &StationController::message, this, [](const QString& text, const QString& caption, MsgIcon icon) {
        AskMessage(text, caption, icon, MsgButtons::Ok);
    });
    // The station is told when the box is dismissed, whatever the result.
    connect(st, &StationController::acknowledge, this, [this](const QString& text, const QString& caption, MsgIcon icon) {
        AskMessage(text, caption, icon, MsgButtons::Ok, [this](MsgResult) { station_.Acknowledged(); });
    });
    connect(st, &StationController::errorOccurred, this, &ShowErrorText);
    connect(st, &StationController::occupancyChanged, this, &TTalvikForm::showOccupancy);
    // Painted before being shown, so the panel never appears with stale text.
    connect(st, &StationController::hubChanged, this, [this](const QString& text, bool visible, PanelColour colour) {
        paintPanel(HubLabel, text, colour);
        HubLabel->setVisible(visible);
    });
}

// ---- what the station shows ----

void TTalvikForm::UpdateStatusBar(StatusPanel panel, const QString& text, PanelColour colour)
{
    // The enum value is the array index, so StatusPanel must stay within 0 to 3.
    paintPanel(Panels[int(panel)], text, colour);
}

// Red gives a red background; any other colour gives the form's button colour. Elided panels take
// their text through SetText and keep their width. Plain labels only grow: with a minimum of 130
// and text needing 160, the minimum becomes 160 and stays there when a shorter text follows.
void TTalvikForm::paintPanel(QLabel* label, const QString& text, PanelColour colour)
{
    QPalette p = label->palette();
    p.setColor(QPalette::Window, colour == PanelColour::Red ? QColor(Qt::red) : palette().color(QPalette::Button));
    label->setPalette(p);
    if (auto* elided = dynamic_cast<ElidedPanel*>(label)) return elided->SetText(text);
    label->setText(text);
    label->setMinimumWidth(std::max(label->minimumWidth(), label->sizeHint().width()));
}

// The panel is refitted to the new text, then recentred in the bottom panel.
void TTalvikForm::SetTotal(const QString& text)
{
    InSumLabel->setText(text);
    LabelPanel->resize(LabelPanel->sizeHint());
    FormResize();
}

// Qt stacks override cursors, so every one is popped before at most one is pushed; any other
// cursor value leaves the normal pointer.
void TTalvikForm::SetCursor(StationCursor cursor)
{
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    if (cursor == StationCursor::Hourglass) QApplication::setOverrideCursor(Qt::WaitCursor);
    if (cursor == StationCursor::DatabaseWait) QApplication::setOverrideCursor(Qt::BusyCursor);
}

// A count of 3 shows " +3" on red with a tool tip naming the limit. Zero clears the text and tool
// tip and restores the normal colour.
void TTalvikForm::showIgnoredDevices(int count)
{
    // Rows of DEVICES beyond the devices the station holds are named, not polled.
    UpdateStatusBar(StatusPanel::Ignored, count > 0 ? QStringLiteral(" +%1").arg(count) : QString(),
                    count > 0 ? PanelColour::Red : PanelColour::ButtonFace);
    Panels[int(StatusPanel::Ignored)]->setToolTip(
        count > 0 ? QStringLiteral("В таблице приборов на %1 записей больше, чем %2; они не опрашиваются.")
                                .arg(count)
                                .arg(StationDevices::kMaxDevices)
                  : QString());
}

// The colours are indexed by f.state: the first two states are plain, the third yellow, the fourth
// red, so state must be 0 to 3. With inside 42 and capacity 100 the text reads 42 of 100; a
// capacity of 0 shows only 42.
void TTalvikForm::showOccupancy(const OccupancyFigure& f)
{
    // A site that counts no one leaving has no figure to show.
    OccupancyLabel->setVisible(f.available);
    if (!f.available) return;
    QPalette p = OccupancyLabel->palette();
    const QColor colours[] = {palette().color(QPalette::Button), palette().color(QPalette::Button), QColor(Qt::yellow),
                              QColor(Qt::red)};
    p.setColor(QPalette::Window, colours[int(f.state)]);
    OccupancyLabel->setPalette(p);
    OccupancyLabel->SetText(f.capacity > 0 ? QStringLiteral(" В здании: %1 из %2").arg(f.inside).arg(f.capacity)
                                           : QStringLiteral(" В здании: %1").arg(f.inside));
    QString tip = QStringLiteral("С %1").arg(f.since.toString(QStringLiteral("dd.MM.yyyy HH:mm")));
    if (f.corrected.isValid())
        tip += QStringLiteral("; задано администратором в %1").arg(f.corrected.toString(QStringLiteral("HH:mm")));
    if (f.clamped > 0) tip += QStringLiteral("; выходов было больше, чем входов: %1 раз").arg(f.clamped);
    OccupancyLabel->SetDetail(tip);
}

// ---- polling ----

void TTalvikForm::AppIdle() { station_.Start(!ReadRegBool(CommonPath("AutoRead"), false)); }

// setChecked changes the mark without emitting triggered, so this never re-enters AutoReadTBClick.
void TTalvikForm::setAutoReadDown(bool down) { AutoReadTB->defaultAction()->setChecked(down); }

void TTalvikForm::ChangeDataUpdate(bool TurnOn)
{
    // After the request, the real state is read back, since the station may refuse the change.
    station_.SetPolling(TurnOn);  // refused while a preparation or clearing runs
    // The button shows the state polling is in; the station says when it changes.
    setAutoReadDown(station_.PollingOn());
}

// Qt has already flipped the check mark on click; the station's state decides the new request
// instead.
void TTalvikForm::AutoReadTBClick() { ChangeDataUpdate(!station_.PollingOn()); }

// Every listed command needs the database. Clearing the device counters and polling also need the
// station idle. The clear and report tool buttons follow the connection only, and the settings and
// help buttons are left enabled.
void TTalvikForm::ButtonsPermission()
{
    const bool connected = station_.DBConnected();
    const bool idle = !station_.Busy();
    ActionsMenu->setEnabled(connected);
    ClearCountersMM->setEnabled(connected && idle);
    ClearCountersInDBMM->setEnabled(connected);
    ReportsMM->setEnabled(connected);
    PollingMM->setEnabled(connected && idle);
    ClearCountersTB->setEnabled(connected);
    ReportTB->setEnabled(connected);
}

// ---- commands ----

void TTalvikForm::ClearCountersMMClick()
{
    // Does nothing with no devices or while the station is busy. The password check and the
    // clearing run only inside the callback given to Upload.
    if (station_.DeviceCount() == 0 || station_.Busy()) return;
    station_.Upload([this] {
        if (!CheckAdminPassword()) return;
        // repaint draws at once, so the area the password box covered is redrawn before the
        // clearing starts.
        repaint();
        station_.ClearDeviceCounters();
    });
}

// The order is confirmation, then password, then deletion; the done message comes from
// DeleteRecords' callback.
void TTalvikForm::ClearCountersInDBMMClick()
{
    if (!station_.DBConnected()) return;
    const QString caption = QStringLiteral("Удаление информации из БД");
    if (ShowMessage(QStringLiteral("Вы уверены, что хотите удалить из базы данных\r\nинформацию о всех счетчиках проходов?"),
                    caption, MsgIcon::Question, MsgButtons::YesNo)
        != MsgResult::Yes)
        return;
    if (!CheckAdminPassword()) return;
    repaint();
    station_.DeleteRecords([caption] {
        AskMessage(QStringLiteral("Вся информация о проходах удалена из базы данных."), caption, MsgIcon::Information,
                   MsgButtons::Ok);
    });
}

void TTalvikForm::ExitMMClick() { close(); }

bool TTalvikForm::FormCloseQuery()
{
    // true only when the operator answers Yes.
    return ShowMessage(QStringLiteral("Завершить выполнение программы?"), windowTitle(), MsgIcon::Question,
                       MsgButtons::YesNo)
           == MsgResult::Yes;
}

void TTalvikForm::FormClose()
{
    // A second call, for example a stop signal after the operator's close, returns at once.
    if (std::exchange(closing_, true)) return;
    SaveFormPlacement(*this, kFormStorageKey + QLatin1String("\\MainForm"));
    // A stop asked for (SIGTERM) ends every dialog as its Отмена does,
    // keeping nothing half-done: boxes, prompts and the other dialogs first,
    // then the settings dialog, which ends its device and hours dialogs and
    // cancels their database work; the station's shutdown follows the
    // settings dialog's end.
    QList<QPointer<QDialog>> open;
    // The dialogs are gathered into guarded pointers first, because rejecting one can delete
    // another; a deleted one reads as null and is skipped. The settings, device and report dialogs
    // are left out and handled in order below.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w);
            dialog && dialog->isVisible() && dialog != configForm_.get() && dialog != deviceEditForm_.get() && dialog != Reports)
            open << dialog;
    for (const QPointer<QDialog>& dialog : open)
        if (dialog && dialog->isVisible()) dialog->reject();
    if (configForm_->isVisible()) configForm_->reject();
    // The report window reads on its own connection, which the station
    // closes as it stops: it goes first, once its build has ended.
    if (Reports && Reports->isVisible()) {
        // The single-shot connection runs shutDownStation once, when the report window has
        // finished, and not again if it is opened later.
        connect(Reports, &QDialog::finished, this, &TTalvikForm::shutDownStation, Qt::SingleShotConnection);
        Reports->reject();
        return;
    }
    shutDownStation();
}

void TTalvikForm::shutDownStation()
{
    // An empty upload error means the stop went cleanly. Otherwise the error is shown, and the
    // window closes only once the box is dismissed.
    station_.Shutdown([this](const QString& uploadError) {
        auto finish = [this] {
            // Set before close() so closeEvent accepts this second close.
            closed_ = true;
            close();
        };
        if (uploadError.isEmpty()) return finish();
        AskMessage(uploadError, windowTitle(), MsgIcon::Error, MsgButtons::Ok, [finish](MsgResult) { finish(); });
    });
}

void TTalvikForm::closeEvent(QCloseEvent* event)
{
    // Only a close that follows the station's shutdown is accepted.
    if (closed_) return event->accept();
    // The window goes once the station has stopped, uploaded and disconnected.
    event->ignore();
    // While closing, further close requests are ignored. A stop signal calls FormClose directly
    // and skips this question.
    if (closing_ || !FormCloseQuery()) return;
    FormClose();
}

void TTalvikForm::FormResize()
{
    // Centres by hand: with a bottom panel 586 wide and a label panel 220 wide, x is (586 - 220) /
    // 2 = 183.
    LabelPanel->move((BottomPanel->width() - LabelPanel->width()) / 2, 0);
}

bool TTalvikForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == BottomPanel && event->type() == QEvent::Resize) FormResize();
    return QMainWindow::eventFilter(watched, event);
}

void TTalvikForm::ProgConfigMMClick()
{
    // Refused while busy or once closing has begun, so no settings work starts during shutdown.
    if (station_.Busy() || closing_) return;
    if (!CheckAdminPassword()) return;
    repaint();
    // The dialog edits through the TDM the controller hands to this callback, and the window is
    // repainted once it returns.
    station_.Hold([this](TDM& dm) {
        RunGuarded([&] { configForm_->Edit(dm); });
        repaint();
    });
}

void TTalvikForm::ChangePassMMClick() { changePwdForm_->exec(); }

void TTalvikForm::LinkJournalMMClick()
{
    // At most one journal exists: an open one is raised. It deletes itself on close, so the next
    // command makes a new one.
    auto* journal = findChild<TLinkJournalForm*>();
    if (!journal) {
        journal = new TLinkJournalForm(station_, this);
        journal->setAttribute(Qt::WA_DeleteOnClose);
    }
    journal->show();
    journal->raise();
    journal->activateWindow();
}

void TTalvikForm::OccupancyMMClick()
{
    const OccupancyFigure figure = station_.Occupancy();
    if (!figure.available) {
        // The box's caption is the occupancy dialog's title.
        AskMessage(figure.reason, OccupancyForm().windowTitle(), MsgIcon::Information, MsgButtons::Ok);
        return;
    }
    if (!CheckAdminPassword()) return;
    // The figure is read again after the password box, so the dialog starts from the current
    // count.
    occupancyForm_->InsideEdit->setValue(station_.Occupancy().inside);
    occupancyForm_->InsideEdit->selectAll();
    occupancyForm_->InsideEdit->setFocus();
    // open() returns at once; the result arrives through the accepted connection made in the
    // constructor.
    occupancyForm_->open();
}

void TTalvikForm::ReportsMMClick()
{
    if (!station_.DBConnected()) return;
    // The reports see the devices' latest counts, through a connection of their own.
    station_.PrepareReports([this](bool ready) {
        if (ready && Reports) Reports->open();
    });
}

// The help page is read from the shared data directory.
void TTalvikForm::ContMMClick() { ShowHelp(this, ShareDir() + QLatin1String("Talvik.html")); }

void TTalvikForm::AboutMMClick()
{
    // A modal box on the stack, gone when exec returns.
    TAboutForm about(this);
    about.exec();
}

}  // namespace talvik
