/*
 * Builds the settings dialog and the device dialog, and sends every action on the data module
 * through the runner the settings dialog is given. The runner takes a job, which runs with the TDM
 * off the window's thread, and a continuation, which runs back on the window's thread with the
 * error text. TConfigForm tracks its work in work_ (Idle, Busy, Closing) and keeps a requested
 * close in closeAsked_. A close that arrives while a job runs or a child dialog is open cancels
 * the job and waits until the last continuation calls closeIfAsked. closeIfAsked then closes
 * DeviceDS on the worker before the dialog really ends. DeviceTableModel reads DeviceDS rows
 * directly, so it is emptied before each job and refilled by showDevices afterwards.
 */
#include "station/windows/DeviceForms.h"

#include "platform/Application.h"
#include "platform/Cp1251.h"
#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"
#include "station/windows/HoursForm.h"
#include "station/windows/NumberEdit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <memory>

namespace talvik {

namespace {

// Turns on bold in the label's own font and returns the same pointer, so it can wrap a Named(new
// QLabel…) expression in one statement.
QLabel* bold(QLabel* l)
{
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// The DeviceDS field names in grid column order. data() indexes this array by column, so
// columnCount's 4 and headerData's titles must keep the same order.
const char* const kColumns[] = {"NAME", "NET_NUM", "PORT_NUM", "DEV_ACTIVE"};

// The check box in the middle of its cell: the item delegate's own layout
// puts it at the left whatever the alignment.
class CentredCheck : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Paints the cell without its check indicator, then paints the indicator by itself, centred on
    // the cell's rectangle. The checked state comes from the model's CheckStateRole through
    // initStyleOption.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        // A delegate used without a widget in the option falls back to the application style.
        QStyle* style = cell.widget ? cell.widget->style() : QApplication::style();
        QStyleOptionViewItem check = cell;
        check.rect = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &cell, cell.widget);
        check.rect.moveCenter(option.rect.center());
        // Any On/Off flag already in the state is cleared first, so the indicator shows exactly
        // the model's check state and never both flags.
        check.state = (cell.state & ~(QStyle::State_On | QStyle::State_Off))
                      | (cell.checkState == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
        // Without dropping this feature, drawControl would paint a second box at the cell's left
        // edge.
        cell.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, cell.widget);
        style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &check, painter, cell.widget);
    }
};

}  // namespace

// ---- device grid ----

int DeviceTableModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: child indexes have no rows. There are also no rows while no data module is
    // lent (dm_ null) or while DeviceDS is not open; otherwise the count is DeviceDS's
    // RecordCount.
    return parent.isValid() || !dm_ || !dm_->DeviceDS.Active() ? 0 : dm_->DeviceDS.RecordCount();
}

int DeviceTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const
{
    // When dm_ is null, rowCount is 0, so every index stops here and dm_ is never dereferenced.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const fb::Field f = dm_->DeviceDS.FieldByName(index.row(), QLatin1String(kColumns[index.column()]));
    // DEV_ACTIVE is shown only as a check state, where any nonzero value is checked. It has no
    // DisplayRole text, so only the box appears.
    if (index.column() == 3) {
        if (role == Qt::CheckStateRole) return f.AsInteger() ? Qt::Checked : Qt::Unchecked;
        if (role == Qt::TextAlignmentRole) return Qt::AlignCenter;
        return {};
    }
    // NAME is shown as text; the net and port numbers are shown as integers.
    if (role == Qt::DisplayRole) return index.column() == 0 ? QVariant(f.AsString()) : QVariant(f.AsInteger());
    // Numbers stand to the right, as in the main window's table.
    if (role == Qt::TextAlignmentRole && index.column() > 0) return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const kTitles[] = {"Наименование входа", "№ прибора", "№ порта", "Используется"};
    // Only the four horizontal sections have titles; the grid hides its vertical header.
    if (orientation != Qt::Horizontal || section < 0 || section > 3) return {};
    if (role == Qt::DisplayRole) return QString::fromUtf8(kTitles[section]);
    if (role == Qt::TextAlignmentRole) return Qt::AlignCenter;
    return {};
}

// The reset around the pointer swap makes attached views drop their rows and indexes. Passing
// nullptr leaves the grid empty until the next Reload with a data module.
void DeviceTableModel::Reload(TDM* dm)
{
    beginResetModel();
    dm_ = dm;
    endResetModel();
}

// ---- device dialog ----

TDeviceEditForm::TDeviceEditForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DeviceEditForm"));
    setWindowTitle(QStringLiteral("Параметры устройства"));
    // A title bar without system buttons, so the dialog is closed only through OK or Отмена, both
    // of which go through done.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    UseClassicDialogFont(*this);
    Label1 = bold(Named(new QLabel(QStringLiteral("Наименование входа"), this), "Label1"));
    NameEdit = Named(new QLineEdit(this), "NameEdit");
    NameEdit->setMaxLength(100);
    Label2 = bold(Named(new QLabel(QStringLiteral("СОМ"), this), "Label2"));
    PortEdit = Named(new NumberEdit(this), "PortEdit");
    // The port edit accepts 1–99 and the device number edit accepts 1 to kMaxDevices. The stored
    // procedure still checks both and answers with refusal codes handled in stored.
    PortEdit->setRange(1, 99);
    Label3 = bold(Named(new QLabel(QStringLiteral("Номер прибора"), this), "Label3"));
    NetNumEdit = Named(new NumberEdit(this), "NetNumEdit");
    NetNumEdit->setRange(1, StationDevices::kMaxDevices);
    ActiveCheckBox = Named(new QCheckBox(QStringLiteral("Взаимодействие с  программой"), this), "ActiveCheckBox");
    QFont f = ActiveCheckBox->font();
    f.setBold(true);
    ActiveCheckBox->setFont(f);
    OkButton = Named(new QPushButton(QStringLiteral("OK"), this), "OkButton");
    OkButton->setDefault(true);
    CancelButton = Named(new QPushButton(QStringLiteral("Отмена"), this), "CancelButton");
    // Отмена goes to reject and so to the overridden done, which cancels a store under way instead
    // of closing.
    connect(OkButton, &QPushButton::clicked, this, Guarded(this, &TDeviceEditForm::OkButtonClick));
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    auto* grid = new QGridLayout;
    grid->addWidget(Label1, 0, 0, 1, 4);
    grid->addWidget(NameEdit, 1, 0, 1, 4);
    grid->addWidget(Label2, 2, 0);
    grid->addWidget(PortEdit, 2, 1);
    grid->addWidget(Label3, 2, 2);
    grid->addWidget(NetNumEdit, 2, 3);
    grid->addWidget(ActiveCheckBox, 3, 0, 1, 4);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(RightAlignedRow({OkButton, CancelButton}));
    // The width is fixed at 320; the height is whatever the layout asks for.
    setFixedSize(320, sizeHint().height());
}

void TDeviceEditForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // FormActivate runs on every showing, after the base handler, so each open() refills the
    // fields for the current EditMode and CurrentRow.
    RunGuarded([this] { FormActivate(); });
}

void TDeviceEditForm::FormActivate()
{
    // Add mode starts blank with the device marked active. Change mode loads row CurrentRow of
    // DeviceDS on the window's thread, the row the settings dialog passed from its grid selection.
    if (EditMode == 0) {
        NameEdit->clear();
        PortEdit->Clear();
        NetNumEdit->Clear();
        ActiveCheckBox->setChecked(true);
    } else {
        const fb::Query& ds = DataModule->DeviceDS;
        NameEdit->setText(ds.FieldByName(CurrentRow, QStringLiteral("NAME")).AsString());
        PortEdit->setValue(int(ds.FieldByName(CurrentRow, QStringLiteral("PORT_NUM")).AsInteger()));
        NetNumEdit->setValue(int(ds.FieldByName(CurrentRow, QStringLiteral("NET_NUM")).AsInteger()));
        ActiveCheckBox->setChecked(ds.FieldByName(CurrentRow, QStringLiteral("DEV_ACTIVE")).AsInteger() != 0);
    }
    NameEdit->setFocus();
}

void TDeviceEditForm::OkButtonClick()
{
    // A second OK while a store is under way is ignored.
    if (Busy()) return;
    // Every value is read from the widgets here, on the window's thread, and captured by value.
    // The job on the worker touches no widget. deviceId is null in add mode.
    const QVariant deviceId =
        EditMode == 1 ? DataModule->DeviceDS.FieldByName(CurrentRow, QStringLiteral("DEVICE_ID")).value() : QVariant();
    const int mode = EditMode;
    const QString name = NameEdit->text();
    const QVariant net = NetNumEdit->HasValue() ? QVariant(NetNumEdit->value()) : QVariant();
    const QVariant port = PortEdit->HasValue() ? QVariant(PortEdit->value()) : QVariant();
    const int active = ActiveCheckBox->isChecked() ? 1 : 0;
    // Shared between the job, which writes R_RESULT into it, and the continuation, which reads it.
    // It stays -1 if the job fails before that, and then the error text is handled first.
    auto result = std::make_shared<qint64>(-1);
    work_ = Work::Storing;
    OkButton->setEnabled(false);  // Отмена cancels the storing
    const bool started = OffWindow(
        [=](TDM& dm) {
            fb::StoredProc& sp = dm.WorkSP;
            sp.SetProcName(QStringLiteral("SPC_UPDATE_DEVICES"));
            sp.SetParam(QStringLiteral("I_MODE"), mode);
            sp.SetParam(QStringLiteral("I_NAME"), name);
            sp.SetParam(QStringLiteral("I_NET_NUM"), net);
            sp.SetParam(QStringLiteral("I_PORT_NUM"), port);
            sp.SetParam(QStringLiteral("I_DEV_ACTIVE"), active);
            sp.SetParam(QStringLiteral("I_DEVICE_ID"), deviceId);
            sp.ExecProc();
            *result = sp.ParamByName(QStringLiteral("R_RESULT")).AsInteger();
        },
        [this, result](const QString& error) { stored(*result, error); });
    // When the runner refuses, stored still runs at once. The form goes back to Idle, OK is
    // enabled again, and the message is shown.
    if (!started) stored(-1, QStringLiteral("Станция не ждет настройки."));
}

void TDeviceEditForm::stored(qint64 result, const QString& error)
{
    work_ = Work::Idle;
    OkButton->setEnabled(true);
    // Code 0 with no error means the device was stored. accept goes through done, which now finds
    // the form idle, clears any pending close and ends the dialog as Accepted.
    if (error.isEmpty() && result == 0) return accept();  // stored before a cancellation reached it
    // A close asked while storing wins over any error or refusal. It ends the dialog with its own
    // remembered result, and exchange clears the request.
    if (const std::optional<int> asked = std::exchange(closeAsked_, std::nullopt)) return done(*asked);
    if (!error.isEmpty()) return ShowErrorText(error);
    struct Refusal {
        const char* text;
        NumberEdit* focus;
    };
    // Refusal codes 1–6 map to entries 0–5, each with the edit to focus. For example, result 2
    // picks the "already exists" message and focuses NetNumEdit.
    const Refusal refusals[] = {
        {"Не указан номер прибора.", NetNumEdit},
        {"Прибор с указанным номером уже существует.", NetNumEdit},
        {"Недопустимое значение номера прибора", NetNumEdit},
        {"Не указан номер последовательного порта.", PortEdit},
        {"Недопустимое значение номера последовательного порта.", PortEdit},
        {"На этом порту уже есть прибор с тем же адресом на линии (номера от 100 передаются первыми двумя цифрами).",
         NetNumEdit},
    };
    const QString caption = QStringLiteral("Талвик. Статистика посещений.");
    // Any code outside 1–6 (other than 0, handled above) gets the generic message that shows the
    // number.
    if (result >= 1 && result <= int(std::size(refusals))) {
        ShowMessage(QString::fromUtf8(refusals[result - 1].text), caption, MsgIcon::Information);
        refusals[result - 1].focus->setFocus();
    } else {
        ShowMessage(QStringLiteral("База данных не приняла прибор (код ответа %1).").arg(result), caption,
                    MsgIcon::Information);
    }
}

void TDeviceEditForm::done(int result)
{
    if (Busy()) {
        // While storing, only the first close request calls the canceller; exchange returns the
        // earlier request, if any. A later request only replaces the remembered result, and stored
        // carries it out once the job ends.
        if (!std::exchange(closeAsked_, result) && CancelOffWindow) CancelOffWindow();
        return;
    }
    // When idle, any stale request is dropped and the dialog closes at once.
    closeAsked_.reset();
    QDialog::done(result);
}

// ---- settings dialog ----

TConfigForm::TConfigForm(TDeviceEditForm& deviceForm, QWidget* parent) : QDialog(parent), deviceForm_(deviceForm)
{
    setObjectName(QStringLiteral("ConfigForm"));
    setWindowTitle(QStringLiteral("Настройка программы"));
    // These flags include a close button. Closing from the title bar reaches the overridden done
    // like Отмена does.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    UseClassicDialogFont(*this);
    PageControl = Named(new QTabWidget(this), "PageControl");

    // "Общие"
    auto* general = Named(new QWidget, "GeneralSheet");
    auto* connection = Named(new QGroupBox(QStringLiteral(" Подключение к базе данных "), general), "ConnectionGroup");
    LocalRB = Named(new QRadioButton(QStringLiteral("Локальное подключение"), connection), "LocalRB");
    NetRB = Named(new QRadioButton(QStringLiteral("Сетевое подключение"), connection), "NetRB");
    // Local connection is the default, so the host label and edit start disabled; FormActivate
    // later sets both from the registry.
    LocalRB->setChecked(true);
    NetLabel = Named(new QLabel(QStringLiteral("Имя хоста"), connection), "NetLabel");
    HostEdit = Named(new QLineEdit(QStringLiteral("localhost"), connection), "HostEdit");
    NetLabel->setEnabled(false);
    HostEdit->setEnabled(false);
    DBLabel = Named(new QLabel(QStringLiteral("Полный путь к файлу базы данных "), connection), "DBLabel");
    DBEdit = Named(new QLineEdit(connection), "DBEdit");
    BrowseButton = Named(new QPushButton(QStringLiteral("Просмотр"), connection), "BrowseButton");
    Label1 = Named(new QLabel(QStringLiteral("Пароль доступа к серверу"), connection), "Label1");
    PEdit = Named(new QLineEdit(connection), "PEdit");
    PEdit->setEchoMode(QLineEdit::Password);
    DBConnectButton = Named(new QPushButton(QStringLiteral("Подключиться"), connection), "DBConnectButton");
    auto* cg = new QGridLayout(connection);
    cg->addWidget(LocalRB, 0, 0);
    cg->addWidget(NetRB, 0, 1);
    cg->addWidget(NetLabel, 1, 0);
    cg->addWidget(HostEdit, 1, 1, 1, 2);
    cg->addWidget(DBLabel, 2, 0, 1, 3);
    cg->addWidget(DBEdit, 3, 0, 1, 2);
    cg->addWidget(BrowseButton, 3, 2);
    cg->addWidget(Label1, 4, 0);
    cg->addWidget(PEdit, 4, 1);
    cg->addWidget(DBConnectButton, 4, 2);

    auto* display = Named(new QGroupBox(QStringLiteral(" Отображение "), general), "DisplayGroup");
    Label4 = Named(new QLabel(QStringLiteral("Обновлять отображаемые данные каждые"), display), "Label4");
    RefreshIntervalEdit = Named(new NumberEdit(display), "RefreshIntervalEdit");
    // The refresh interval is 1–3600 seconds, with 10 as the fallback also used by
    // RefreshIntervalEditExit and FormActivate.
    RefreshIntervalEdit->setRange(1, 3600);
    RefreshIntervalEdit->setValue(10);
    Label2 = Named(new QLabel(QStringLiteral("секунд"), display), "Label2");
    auto* dl = new QHBoxLayout(display);
    dl->addWidget(Label4);
    dl->addWidget(RefreshIntervalEdit);
    dl->addWidget(Label2);
    dl->addStretch();

    auto* mode = Named(new QGroupBox(QStringLiteral(" Режим работы "), general), "ModeGroup");
    Label3 = Named(new QLabel(QStringLiteral("Индикатор прибора"), mode), "Label3");
    IndModeCB = Named(new QComboBox(mode), "IndModeCB");
    // The item order is the stored IndMode value: 0 daily counter, 1 cumulative counter, 2 off.
    // OkButtonClick writes this index and FormActivate restores it.
    IndModeCB->addItems({QStringLiteral("отображает суточный счетчик"), QStringLiteral("отображает накопительный счетчик"),
                         QStringLiteral("выключен")});
    AutoReadCheckBox = Named(new QCheckBox(QStringLiteral("Запускать опрос устройств при запуске программы"), mode),
                             "AutoReadCheckBox");
    auto* ml = new QGridLayout(mode);
    ml->addWidget(Label3, 0, 0);
    ml->addWidget(IndModeCB, 0, 1);
    ml->addWidget(AutoReadCheckBox, 1, 0, 1, 2);

    auto* gl = new QVBoxLayout(general);
    gl->addWidget(connection);
    gl->addWidget(display);
    gl->addWidget(mode);
    gl->addStretch();
    PageControl->addTab(general, QStringLiteral("Общие"));

    // "Устройства"
    auto* devices = Named(new QWidget, "DevicesSheet");
    // The model belongs to the dialog and stays empty until showDevices lends it the data module.
    Devices = new DeviceTableModel(this);
    DBGridEh1 = Named(new QTableView(devices), "DBGridEh1");
    DBGridEh1->setModel(Devices);
    DBGridEh1->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGridEh1->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGridEh1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGridEh1->verticalHeader()->hide();
    DBGridEh1->verticalHeader()->setDefaultSectionSize(18);
    QFont titles = font();
    titles.setBold(true);
    DBGridEh1->horizontalHeader()->setFont(titles);
    // The widths the entrance names were written for; the port's column takes the rest.
    DBGridEh1->setColumnWidth(0, 190);
    DBGridEh1->setColumnWidth(1, 75);
    DBGridEh1->setColumnWidth(3, 92);
    // The port column takes the width left over after the three fixed columns.
    DBGridEh1->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    // The delegate belongs to the grid and draws only the DEV_ACTIVE column.
    DBGridEh1->setItemDelegateForColumn(3, new CentredCheck(DBGridEh1));
    KeepFrameOnWholePixels(*DBGridEh1);
    AddButton = Named(new QPushButton(QStringLiteral("Добавить"), devices), "AddButton");
    EditButton = Named(new QPushButton(QStringLiteral("Изменить"), devices), "EditButton");
    DeleteButton = Named(new QPushButton(QStringLiteral("Удалить"), devices), "DeleteButton");
    HoursButton = Named(new QPushButton(QStringLiteral("Часы работы"), devices), "HoursButton");
    auto* db = new QHBoxLayout;
    db->addWidget(AddButton);
    db->addWidget(EditButton);
    db->addWidget(DeleteButton);
    db->addWidget(HoursButton);
    db->addStretch();
    auto* devl = new QVBoxLayout(devices);
    devl->addWidget(DBGridEh1);
    devl->addLayout(db);
    PageControl->addTab(devices, QStringLiteral("Устройства"));

    OkButton = Named(new QPushButton(QStringLiteral("OK"), this), "OkButton");
    OkButton->setDefault(true);
    CancelButton = Named(new QPushButton(QStringLiteral("Отмена"), this), "CancelButton");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PageControl);
    layout->addLayout(RightAlignedRow({OkButton, CancelButton}));
    setFixedSize(470, 420);

    // The default picker accepts only an existing .gdb file. It returns an empty string on cancel
    // or when nothing is selected, and BrowseButtonClick then keeps the current path.
    OpenDialog = [](QWidget* owner) {
        QFileDialog d(owner, QString(), QString(), QStringLiteral("Файл базы данных (*.gdb)"));
        d.setDefaultSuffix(QStringLiteral("gdb"));
        d.setFileMode(QFileDialog::ExistingFile);
        FitFileDialogColumns(d);
        return d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty() ? d.selectedFiles().first() : QString();
    };
    // Switching between two exclusive radio buttons toggles both; acting only on the one turned on
    // makes LocalRBClick run once per switch.
    connect(LocalRB, &QRadioButton::toggled, this, [this](bool on) {
        if (on) LocalRBClick(true);
    });
    connect(NetRB, &QRadioButton::toggled, this, [this](bool on) {
        if (on) LocalRBClick(false);
    });
    connect(BrowseButton, &QPushButton::clicked, this, &TConfigForm::BrowseButtonClick);
    connect(RefreshIntervalEdit, &QSpinBox::editingFinished, this, &TConfigForm::RefreshIntervalEditExit);
    connect(DBConnectButton, &QPushButton::clicked, this, Guarded(this, &TConfigForm::DBConnectButtonClick));
    connect(OkButton, &QPushButton::clicked, this, Guarded(this, &TConfigForm::OkButtonClick));
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(AddButton, &QPushButton::clicked, this, Guarded(this, &TConfigForm::AddButtonClick));
    connect(EditButton, &QPushButton::clicked, this, Guarded(this, &TConfigForm::EditButtonClick));
    connect(DeleteButton, &QPushButton::clicked, this, Guarded(this, &TConfigForm::DeleteButtonClick));
    // The device dialog is opened with open(), which returns at once, so its outcome arrives here
    // through finished.
    connect(&deviceForm_, &QDialog::finished, this, &TConfigForm::deviceFormEnded);
    // Created once, as a child of this dialog; its outcome likewise arrives through finished.
    HoursForm = new THoursForm(this);
    connect(HoursButton, &QPushButton::clicked, this, Guarded(this, &TConfigForm::HoursButtonClick));
    connect(HoursForm, &QDialog::finished, this, &TConfigForm::hoursFormEnded);
    // Fills the password and database path once at construction; FormActivate reads them again on
    // every showing.
    FormCreate();
}

int TConfigForm::Edit(TDM& dm)
{
    // The data module, runner and canceller are lent to the device dialog only while exec runs.
    dm_ = &dm;
    deviceForm_.DataModule = &dm;
    deviceForm_.OffWindow = OffWindow;
    deviceForm_.CancelOffWindow = CancelOffWindow;
    // exec's nested event loop is where every continuation of this dialog's jobs is delivered.
    const int result = exec();
    // The grid is emptied before dm_ is cleared, so nothing reads DeviceDS once the data module is
    // handed back.
    Devices->Reload(nullptr);
    deviceForm_.OffWindow = nullptr;
    deviceForm_.CancelOffWindow = nullptr;
    deviceForm_.DataModule = nullptr;
    dm_ = nullptr;
    return result;
}

// Valid only between the start and end of Edit, while dm_ is set.
TDM& TConfigForm::dm() const { return *dm_; }

void TConfigForm::FormCreate()
{
    PEdit->setText(ReadDatabasePassword(CommonPath("DBP")));
    DBEdit->setText(ReadRegString(CommonPath("GDBPath"), DefaultDatabasePath()));
}

void TConfigForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    RunGuarded([this] { FormActivate(); });
}

void TConfigForm::FormActivate()
{
    // setChecked emits no toggled signal when the state does not change, so LocalRBClick is called
    // explicitly to set the host controls.
    PEdit->setText(ReadDatabasePassword(CommonPath("DBP")));
    DBEdit->setText(ReadRegString(CommonPath("GDBPath"), DefaultDatabasePath()));
    RefreshIntervalEdit->setValue(ReadRegInteger(CommonPath("RefreshInterval"), 10));
    AutoReadCheckBox->setChecked(ReadRegBool(CommonPath("AutoRead"), false));
    const bool local = ReadRegBool(CommonPath("LocalConnect"), true);
    LocalRB->setChecked(local);
    NetRB->setChecked(!local);
    LocalRBClick(local);
    HostEdit->setText(ReadRegString(CommonPath("HostName"), QStringLiteral("localhost")));
    IndModeCB->setCurrentIndex(ReadRegInteger(CommonPath("IndMode"), 0));
    // Each showing ends by reading the device list on the worker.
    RefreshConfig();
}

void TConfigForm::RefreshConfig()
{
    // An error is shown, but showDevices still runs either way, because offWindow emptied the grid
    // and only showDevices refills it.
    offWindow([](TDM& dm) { dm.RefreshDevices(); }, [this](const QString& error) {
        if (!error.isEmpty()) ShowErrorText(error);
        showDevices();
    });
}

void TConfigForm::showDevices()
{
    Devices->Reload(dm_);
    // Selecting the first row gives Изменить and Удалить a target without a click.
    if (Devices->rowCount() > 0) DBGridEh1->selectRow(0);
    // The second tab (Устройства) is usable only while the database is connected.
    PageControl->widget(1)->setEnabled(dm().IsDBConnected());
}

void TConfigForm::offWindow(std::function<void(TDM&)> job, std::function<void(const QString&)> then)
{
    // The device rows are rebuilt on the worker: the grid shows none meanwhile.
    Devices->Reload(nullptr);
    // Busy is set before the job starts, so every Busy() guard refuses new actions until ended.
    work_ = Work::Busy;
    setWaiting(true);
    auto ended = [this, then = std::move(then)](const QString& error) {
        work_ = Work::Idle;
        setWaiting(false);
        // A close asked during the job replaces the continuation. closeIfAsked then closes, and
        // the grid stays empty.
        if (closeAsked_) return closeIfAsked();
        then(error);
    };
    // With no runner, or a runner that refuses, ended runs at once with a message. Each path
    // therefore clears Busy and undoes setWaiting.
    if (!OffWindow || !OffWindow(std::move(job), ended)) ended(QStringLiteral("Станция не ждет настройки."));
}

void TConfigForm::setWaiting(bool waiting)
{
    // Отмена stays: it cancels the work.
    for (QWidget* w : {static_cast<QWidget*>(PageControl), static_cast<QWidget*>(OkButton)}) w->setEnabled(!waiting);
    // The override cursor is a stack, so every setWaiting(true) is paired with exactly one
    // setWaiting(false), in ended or in closeIfAsked's finish.
    if (waiting) QApplication::setOverrideCursor(Qt::BusyCursor);
    else QApplication::restoreOverrideCursor();
}

void TConfigForm::BrowseButtonClick()
{
    const QString file = OpenDialog(this);
    if (!file.isEmpty()) DBEdit->setText(file);
}

void TConfigForm::LocalRBClick(bool local)
{
    NetLabel->setEnabled(!local);
    HostEdit->setEnabled(!local);
}

void TConfigForm::RefreshIntervalEditExit()
{
    // An empty field falls back to 10, so a value is always present when OK writes it.
    if (!RefreshIntervalEdit->HasValue()) RefreshIntervalEdit->setValue(10);
}

void TConfigForm::DBConnectButtonClick()
{
    if (Busy()) return;
    // These four connection settings are written to the registry before connecting, and they stay
    // written even if the dialog is later cancelled.
    WriteScrambledPassword(CommonPath("DBP"), PEdit->text());
    WriteRegBool(CommonPath("LocalConnect"), LocalRB->isChecked(), true);
    WriteRegString(CommonPath("HostName"), HostEdit->text(), true);
    WriteRegString(CommonPath("GDBPath"), DBEdit->text(), true);
    // Stays false if the job fails before DBConnect returns. In that case the continuation shows
    // the error instead of the success message.
    auto ok = std::make_shared<bool>(false);
    offWindow(
        [ok](TDM& dm) {
            *ok = dm.DBConnect(true);
            dm.RefreshDevices();
        },
        [this, ok](const QString& error) { ConnectEnded(*ok, error); });
}

void TConfigForm::ConnectEnded(bool ok, const QString& error)
{
    if (!error.isEmpty()) ShowErrorText(error);
    else if (ok) ShowMessage(QStringLiteral("Подключение к БД прошло успешно."), MainCaption, MsgIcon::Information);
    showDevices();
}

void TConfigForm::OkButtonClick()
{
    // Fills an empty interval before anything is validated or written.
    RefreshIntervalEditExit();
    // A password that cannot be stored so that it reads back is refused before anything is written.
    if (const QString problem = PasswordStorageProblem(PEdit->text()); !problem.isEmpty()) {
        ShowMessage(problem, MainCaption, MsgIcon::Warning);
        PEdit->setFocus();
        return;
    }
    // The database path and then the host must fit CP1251. The first field that does not fit gets
    // the focus, and nothing has been written yet.
    for (QLineEdit* edit : {DBEdit, HostEdit})
        if (!fitsCp1251(edit->text())) {
            ShowMessage(QStringLiteral("Поле содержит символы, которые не могут быть сохранены."), MainCaption,
                        MsgIcon::Warning);
            edit->setFocus();
            return;
        }
    WriteScrambledPassword(CommonPath("DBP"), PEdit->text());
    WriteRegString(CommonPath("GDBPath"), DBEdit->text(), true);
    WriteRegInteger(CommonPath("RefreshInterval"), RefreshIntervalEdit->value(), true);
    WriteRegBool(CommonPath("AutoRead"), AutoReadCheckBox->isChecked(), true);
    WriteRegBool(CommonPath("LocalConnect"), LocalRB->isChecked(), true);
    WriteRegString(CommonPath("HostName"), HostEdit->text(), true);
    WriteRegInteger(CommonPath("IndMode"), IndModeCB->currentIndex(), true);
    accept();
}

void TConfigForm::done(int result)
{
    // Once the final close has started, further requests are ignored and the first remembered
    // result is used.
    if (work_ == Work::Closing) return;
    // first is true only when no close was pending; exchange records the latest result either way.
    const bool first = !std::exchange(closeAsked_, result);
    // Nothing half-done is kept: the dialogs opened from here end unconfirmed,
    // and work under way is cancelled.
    if (deviceForm_.isVisible()) deviceForm_.reject();
    if (HoursForm->isVisible()) HoursForm->reject();
    // Cancels only on the first request and only while a job runs; a pending request has already
    // cancelled.
    if (first && work_ == Work::Busy && CancelOffWindow) CancelOffWindow();
    // Rejecting a device dialog that is storing leaves it visible, so this returns. The close then
    // resumes from deviceFormEnded, hoursFormEnded or offWindow's ended.
    closeIfAsked();
}

void TConfigForm::closeIfAsked()
{
    // Closes only when a close is pending, no work runs, and neither child dialog is open.
    if (!closeAsked_ || work_ != Work::Idle || deviceForm_.isVisible() || HoursForm->isVisible()) return;
    // Closing makes done ignore new requests. The grid is emptied before DeviceDS is closed on the
    // worker.
    work_ = Work::Closing;
    setWaiting(true);
    Devices->Reload(nullptr);
    auto finish = [this](const QString& error) {
        work_ = Work::Idle;
        setWaiting(false);
        if (!error.isEmpty()) ShowErrorText(error);
        // Ends the dialog with the remembered result and clears the request.
        QDialog::done(*std::exchange(closeAsked_, std::nullopt));
    };
    // Without a lent data module or a runner, or if the runner refuses, finish runs at once with
    // no error and the dialog still closes.
    const bool started = dm_ && OffWindow && OffWindow(
                                                [](TDM& dm) {
                                                    dm.DeviceDS.Close();
                                                    // A connection given up (a cancelled call) has none.
                                                    if (dm.DeviceTrans.Active()) dm.DeviceTrans.Commit();
                                                },
                                                finish);
    if (!started) finish({});
}

int TConfigForm::selectedRow() const
{
    const QModelIndexList rows = DBGridEh1->selectionModel()->selectedRows();
    // The grid allows single selection only, so the first selected row is the row; -1 means
    // nothing is selected.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TConfigForm::AddButtonClick()
{
    if (Busy()) return;
    // The device count comes from the database on the worker. Adding is refused once it reaches
    // kMaxDevices, which is also the number edit's upper limit.
    auto count = std::make_shared<qint64>(0);
    offWindow(
        [count](TDM& dm) {
            dm.WorkSP.SetProcName(QStringLiteral("SPC_GET_DEVICE_COUNT"));
            dm.WorkSP.ExecProc();
            *count = dm.WorkSP.ParamByName(QStringLiteral("R_COUNT")).AsInteger();
        },
        [this, count](const QString& error) {
            // Refills the grid before anything else, because offWindow emptied it.
            showDevices();
            if (!error.isEmpty()) return ShowErrorText(error);
            if (*count >= StationDevices::kMaxDevices) {
                ShowMessage(QStringLiteral("Программа может поддерживать только до %1 устройств.").arg(StationDevices::kMaxDevices),
                            QStringLiteral("Добавление устройства"), MsgIcon::Information);
                return;
            }
            deviceForm_.EditMode = 0;
            // Returns at once; the result comes back through deviceFormEnded.
            deviceForm_.open();
        });
}

void TConfigForm::EditButtonClick()
{
    const int row = selectedRow();
    if (row < 0 || Busy()) return;
    // No worker job is needed here: the device dialog reads the selected row itself when it is
    // shown.
    deviceForm_.EditMode = 1;
    deviceForm_.CurrentRow = row;
    deviceForm_.open();
}

void TConfigForm::deviceFormEnded(int result)
{
    // A device dialog that ended because of a close lets the close continue instead of refreshing.
    if (closeAsked_) return closeIfAsked();
    // Only a confirmed add or change re-reads the device list.
    if (result == QDialog::Accepted) RefreshConfig();
}

void TConfigForm::HoursButtonClick()
{
    if (Busy()) return;
    // Filled by the job on the worker and read by the continuation, which hands the hours to
    // HoursForm before opening it.
    auto hours = std::make_shared<OpeningHours>();
    offWindow([hours](TDM& dm) { *hours = LoadOpeningHours(dm.Database); },
              [this, hours](const QString& error) {
                  showDevices();
                  if (!error.isEmpty()) return ShowErrorText(error);
                  HoursForm->Show(*hours);
                  HoursForm->open();
              });
}

void TConfigForm::hoursFormEnded(int result)
{
    if (closeAsked_) return closeIfAsked();
    if (result != QDialog::Accepted) return;
    QString problem;
    const auto hours = HoursForm->Chosen(problem);
    // If HoursForm gives no chosen hours, nothing is stored.
    if (!hours) return;
    // The chosen hours are copied into the job, so HoursForm may change afterwards without
    // affecting what is saved.
    offWindow([hours = *hours](TDM& dm) { SaveOpeningHours(dm.Database, hours); },
              [this](const QString& error) {
                  showDevices();
                  if (!error.isEmpty()) ShowErrorText(error);
              });
}

void TConfigForm::DeleteButtonClick()
{
    const int row = selectedRow();
    if (row < 0 || Busy()) return;
    // The device number is read from the selected row on the window's thread, both for the
    // question and as the key of the deletion.
    const qint64 net = dm().DeviceDS.FieldByName(row, QStringLiteral("NET_NUM")).AsInteger();
    if (ShowMessage(QStringLiteral("Удалить устройство с номером %1?").arg(net), MainCaption, MsgIcon::Question,
                    MsgButtons::YesNo)
        != MsgResult::Yes)
        return;
    auto result = std::make_shared<qint64>(0);
    offWindow(
        [net, result](TDM& dm) {
            dm.WorkSP.SetProcName(QStringLiteral("SPC_DELETE_DEVICE"));
            dm.WorkSP.SetParam(QStringLiteral("I_NET_NUM"), net);
            dm.WorkSP.ExecProc();
            *result = dm.WorkSP.ParamByName(QStringLiteral("R_RESULT")).AsInteger();
        },
        [this, result](const QString& error) {
            if (!error.isEmpty()) {
                ShowErrorText(error);
                return showDevices();
            }
            // Code 1 means the device has collected visit data and was not deleted, so only the
            // grid is redrawn.
            if (*result == 1) {
                ShowMessage(QStringLiteral("По выбранному прибору существуют данные о проходах\r\nпосетителей. Удаление "
                                           "прибора из системы возможно\r\nтолько при отсутствии в базе данных "
                                           "собранной им\r\nинформации."),
                            MainCaption, MsgIcon::Warning);
                return showDevices();
            }
            // Any other result re-reads the list from the database.
            RefreshConfig();
        });
}

}  // namespace talvik
