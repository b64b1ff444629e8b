/*
 * Holds two dialogs for keeping the list of sites. TObjectListForm reloads the list into its
 * SiteTableModel each time it is shown. Its Add and Edit buttons run the shared TObjectEditForm
 * modally and put its EnteredSite into the model; only Save writes the list through SaveObjects,
 * and Cancel drops the edits. The edit form enables either the host and path fields of a station
 * database or the URI field of a hub. Both dialogs restore their position from registry keys under
 * their names when built, and save it in done whatever the result.
 */
#include "viewer/ObjectForms.h"

#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "settings/FormPlacement.h"
#include "settings/QuickReg.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

namespace talvik::viewer {

// With no stored position, the dialog is centred on the primary screen, or on 1024×768 when there
// is none; a 320-wide dialog on a 1920-wide screen gets left 800. Both constructors call this
// after setFixedSize, so the centring uses the final size. KeepOnScreen then handles a stored
// position that falls outside the screens.
void RestoreDialogPosition(QWidget& dialog, const QString& key)
{
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 1024, 768);
    const int left = ReadRegInteger(RegRoot() + u'\\' + key + QLatin1String("\\Left"), (screen.width() - dialog.width()) / 2);
    const int top = ReadRegInteger(RegRoot() + u'\\' + key + QLatin1String("\\Top"), (screen.height() - dialog.height()) / 2);
    dialog.move(left, top);
    KeepOnScreen(dialog);
}

void SaveDialogPosition(const QWidget& dialog, const QString& key)
{
    WriteRegInteger(RegRoot() + u'\\' + key + QLatin1String("\\Left"), dialog.x(), true);
    WriteRegInteger(RegRoot() + u'\\' + key + QLatin1String("\\Top"), dialog.y(), true);
}

namespace {
// An empty user name is SYSDBA, as it was before the field existed.
QString siteUser(const TObjectEditForm& form)
{
    // A user name made only of spaces also counts as empty.
    const QString user = form.UserEdit->text().trimmed();
    return user.isEmpty() ? QStringLiteral("SYSDBA") : user;
}

// Gives the button an object name as well as its text.
QPushButton* button(QWidget* parent, const char* name, const QString& text)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}
}  // namespace

TObjectEditForm::TObjectEditForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ObjectEditForm"));
    setWindowTitle(QStringLiteral("Свойства объекта"));
    // The listed hints give a title, a system menu, a minimize button and a close button, but no
    // maximize button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    UseClassicDialogFont(*this);
    auto* layout = new QVBoxLayout(this);
    auto field = [&](const char* name, const QString& caption) {
        layout->addWidget(new QLabel(caption, this));
        auto* e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        // Every field built here takes up to 255 characters; the hub URI field raises its own
        // limit to 1000.
        e->setMaxLength(255);
        layout->addWidget(e);
        return e;
    };
    layout->addWidget(new QLabel(QStringLiteral("Тип объекта"), this));
    KindCB = new QComboBox(this);
    KindCB->setObjectName(QStringLiteral("KindCB"));
    KindCB->addItems({QStringLiteral("База данных объекта"), QStringLiteral("Сервер сводных данных сети")});
    layout->addWidget(KindCB);
    DescriptionEdit = field("DescriptionEdit", QStringLiteral("Описание объекта"));
    DBPathEdit = field("DBPathEdit", QStringLiteral("Путь к файлу БД на сервере"));
    HostNameEdit = field("HostNameEdit", QStringLiteral("Имя сервера"));
    UserEdit = field("UserEdit", QStringLiteral("Пользователь БД"));
    PasswordEdit = field("PasswordEdit", QStringLiteral("Пароль доступа к БД"));
    PasswordEdit->setEchoMode(QLineEdit::Password);
    layout->addWidget(new QLabel(QStringLiteral("Время ожидания сервера, с"), this));
    TimeoutEdit = new QSpinBox(this);
    TimeoutEdit->setObjectName(QStringLiteral("TimeoutEdit"));
    // Timeouts run from 1 to 120 seconds, with 5 as the default. A stored value outside that range
    // is clamped by the spin box when ShowSite sets it.
    TimeoutEdit->setRange(1, 120);
    TimeoutEdit->setValue(5);
    layout->addWidget(TimeoutEdit);
    HubUriEdit = field("HubUriEdit", QStringLiteral("Адрес сервера сводных данных (без пароля)"));
    HubUriEdit->setMaxLength(1000);
    HubUriEdit->setPlaceholderText(QStringLiteral("postgresql://сервер:5432/база"));
    OKButton = button(this, "OKButton", QStringLiteral("Сохранить"));
    CancelButton = button(this, "CancelButton", QStringLiteral("Отмена"));
    OKButton->setDefault(true);
    // currentIndexChanged also fires on changes made from code, so the enabled fields follow
    // ShowSite. activated fires only on the user's choice, so a stored hub site's user is not
    // cleared when it is loaded.
    connect(KindCB, &QComboBox::currentIndexChanged, this, &TObjectEditForm::KindCBChange);
    // A hub has no SYSDBA: its user is an analyst login.
    connect(KindCB, &QComboBox::activated, this, [this](int index) {
        if (index == 1 && UserEdit->text() == QLatin1String("SYSDBA")) UserEdit->clear();
    });
    connect(OKButton, &QPushButton::clicked, this, &TObjectEditForm::OKButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    layout->addLayout(RightAlignedRow({OKButton, CancelButton}));
    // The width is fixed at 320 and the height is taken from the layout. Sizing comes before
    // RestoreDialogPosition, which centres using it.
    setFixedSize(320, sizeHint().height());
    RestoreDialogPosition(*this, QStringLiteral("ObjectEditForm"));
}

void TObjectEditForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // FormActivate runs on every show. This is what clears the fields for a new object even after
    // an edit.
    FormActivate();
}

void TObjectEditForm::FormActivate()
{
    // A default-constructed Site empties the fields and sets the kind, timeout and enabled fields
    // to its defaults.
    if (NewObject) ShowSite({});
    DescriptionEdit->setFocus();
}

void TObjectEditForm::ShowSite(const Site& site)
{
    KindCB->setCurrentIndex(site.Kind == SiteKind::Hub ? 1 : 0);
    DescriptionEdit->setText(site.Description);
    HostNameEdit->setText(site.Host);
    DBPathEdit->setText(site.DBPath);
    PasswordEdit->setText(site.Pass);
    UserEdit->setText(site.User);
    TimeoutEdit->setValue(site.ConnectTimeout);
    HubUriEdit->setText(site.HubUri);
    // This is called directly, because setCurrentIndex emits no change when the index stays the
    // same.
    KindCBChange();
}

Site TObjectEditForm::EnteredSite() const
{
    // A hub keeps no host or path. Its user is only trimmed, with no SYSDBA default, and
    // OKButtonClick refuses it when empty.
    if (KindCB->currentIndex() == 1)
        return {CutDescription(DescriptionEdit->text()), {}, {}, PasswordEdit->text(), UserEdit->text().trimmed(),
                TimeoutEdit->value(), SiteKind::Hub, HubUriEdit->text().trimmed()};
    // A station's user falls back to SYSDBA. The members not listed here, the kind and the hub
    // URI, keep the values Site gives them by default.
    return {CutDescription(DescriptionEdit->text()), HostNameEdit->text(), DBPathEdit->text(), PasswordEdit->text(),
            siteUser(*this), TimeoutEdit->value()};
}

void TObjectEditForm::KindCBChange()
{
    const bool hub = KindCB->currentIndex() == 1;
    HostNameEdit->setEnabled(!hub);
    DBPathEdit->setEnabled(!hub);
    HubUriEdit->setEnabled(hub);
}

void TObjectEditForm::OKButtonClick()
{
    if (KindCB->currentIndex() == 1) {
        // The URI's problem is reported first, then a missing user. On either one the dialog stays
        // open and nothing is accepted.
        QString problem = HubUriProblem(HubUriEdit->text());
        if (problem.isEmpty() && UserEdit->text().trimmed().isEmpty())
            problem = QStringLiteral("Не указан пользователь сервера сводных данных.");
        if (!problem.isEmpty()) {
            ShowMessage(problem, QStringLiteral("Свойства объекта"), MsgIcon::Warning);
            return;
        }
    }
    accept();
}

void TObjectEditForm::done(int result)
{
    // done runs on accept, reject and closing alike, so the position is saved in every case.
    SaveDialogPosition(*this, QStringLiteral("ObjectEditForm"));
    QDialog::done(result);
}

TObjectListForm::TObjectListForm(TObjectEditForm& editForm, QWidget* parent) : QDialog(parent), editForm_(editForm)
{
    setObjectName(QStringLiteral("ObjectListForm"));
    setWindowTitle(QStringLiteral("Список объектов"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    UseClassicDialogFont(*this);
    // The model is created without a parent and then parented to the dialog, which thus owns it.
    MemDS = new SiteTableModel;
    MemDS->setParent(this);
    DBGrid = new QTableView(this);
    DBGrid->setObjectName(QStringLiteral("DBGrid"));
    DBGrid->setModel(MemDS);
    DBGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid->verticalHeader()->hide();
    DBGrid->verticalHeader()->setDefaultSectionSize(18);
    DBGrid->setColumnWidth(0, 386);
    DBGrid->setColumnWidth(1, 112);
    QFont titles = font();
    titles.setBold(true);
    DBGrid->horizontalHeader()->setFont(titles);
    AddButton = button(this, "AddButton", QStringLiteral("Добавить"));
    EditButton = button(this, "EditButton", QStringLiteral("Изменить"));
    DelButton = button(this, "DelButton", QStringLiteral("Удалить"));
    OKButton = button(this, "OKButton", QStringLiteral("Сохранить"));
    CancelButton = button(this, "CancelButton", QStringLiteral("Отмена"));
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {AddButton, EditButton, DelButton}) buttons->addWidget(b);
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(DBGrid);
    layout->addLayout(buttons);
    setFixedSize(540, 320);
    connect(AddButton, &QPushButton::clicked, this, &TObjectListForm::AddButtonClick);
    connect(EditButton, &QPushButton::clicked, this, &TObjectListForm::EditButtonClick);
    connect(DelButton, &QPushButton::clicked, this, &TObjectListForm::DelButtonClick);
    connect(OKButton, &QPushButton::clicked, this, &TObjectListForm::OKButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // The Edit and Delete buttons follow resets, insertions and removals. An edit does not change
    // the row count, so it needs no update here.
    connect(MemDS, &QAbstractItemModel::modelReset, this, &TObjectListForm::DataSourceDataChange);
    connect(MemDS, &QAbstractItemModel::rowsInserted, this, &TObjectListForm::DataSourceDataChange);
    connect(MemDS, &QAbstractItemModel::rowsRemoved, this, &TObjectListForm::DataSourceDataChange);
    RestoreDialogPosition(*this, QStringLiteral("ObjectListForm"));
    // This is called once at construction, while the model is still empty, so both buttons start
    // disabled.
    DataSourceDataChange();
}

void TObjectListForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FormActivate();
}

void TObjectListForm::FormActivate()
{
    // The list is reloaded from the stored objects on every show, so edits left by a Cancel are
    // discarded.
    MemDS->Reset(LoadObjects());
    if (MemDS->rowCount() > 0) DBGrid->selectRow(0);
}

// Returns -1 when nothing is selected. Selection is single, so the first selected row is the only
// one.
int TObjectListForm::CurrentRow() const
{
    const QModelIndexList rows = DBGrid->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TObjectListForm::DataSourceDataChange()
{
    const bool any = MemDS->rowCount() > 0;
    EditButton->setEnabled(any);
    DelButton->setEnabled(any);
}

void TObjectListForm::AddButtonClick()
{
    // Setting NewObject makes the edit form empty its fields when it is shown.
    editForm_.NewObject = true;
    if (editForm_.exec() != QDialog::Accepted) return;
    MemDS->Append(editForm_.EnteredSite());
    DBGrid->selectRow(MemDS->rowCount() - 1);
}

void TObjectListForm::EditButtonClick()
{
    const int row = CurrentRow();
    if (row < 0) return;
    editForm_.NewObject = false;
    // The site is loaded before exec. With NewObject false, FormActivate leaves these fields alone
    // when the form is shown.
    editForm_.ShowSite(MemDS->Sites[size_t(row)]);
    if (editForm_.exec() != QDialog::Accepted) return;
    MemDS->Replace(row, editForm_.EnteredSite());
}

void TObjectListForm::DelButtonClick()
{
    const int row = CurrentRow();
    if (row < 0) return;
    if (ShowMessage(QStringLiteral("Удалить запись об объекте \"%1\"?").arg(MemDS->Sites[size_t(row)].Description),
                    QStringLiteral("Удаление записи"), MsgIcon::Question, MsgButtons::YesNo)
        != MsgResult::Yes)
        return;
    MemDS->Remove(row);
    // After a deletion, the same index stays selected, or the last row when the deleted row was
    // last; deleting index 2 of three rows selects index 1.
    if (MemDS->rowCount() > 0) DBGrid->selectRow(std::min(row, MemDS->rowCount() - 1));
}

void TObjectListForm::OKButtonClick()
{
    // The list is written only here; everything done since the dialog was shown is saved at once.
    SaveObjects(MemDS->Sites);
    accept();
}

void TObjectListForm::done(int result)
{
    SaveDialogPosition(*this, QStringLiteral("ObjectListForm"));
    QDialog::done(result);
}

}  // namespace talvik::viewer
