#include "viewer/ViewerForm.h"

#include "platform/Messages.h"
#include "settings/QuickReg.h"
#include "viewer/ObjectForms.h"

#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>

namespace talvik::viewer {

namespace {
QString mainForm(const char* name) { return RegRoot() + QLatin1String("\\MainForm\\") + QLatin1String(name); }
}  // namespace

TViewerForm::TViewerForm(TDM& dm, TObjectListForm& listForm, QWidget* parent)
    : talvik::TReportsForm(dm.Database, dm.ReportTrans, parent, QString()), dm_(dm), listForm_(listForm)
{
    MainMenu = new QMenuBar(this);
    MainMenu->setObjectName(QStringLiteral("MainMenu"));
    auto* file = MainMenu->addMenu(QStringLiteral("Файл"));
    file->setObjectName(QStringLiteral("FileMM"));
    ConfigMM = file->addAction(QStringLiteral("Настройка"), this, &TViewerForm::ConfigMMClick);
    ConfigMM->setObjectName(QStringLiteral("ConfigMM"));
    file->addSeparator()->setObjectName(QStringLiteral("N1"));
    ExitMM = file->addAction(QStringLiteral("Выход"), this, &TViewerForm::ExitMMClick);
    ExitMM->setObjectName(QStringLiteral("ExitMM"));
    layout()->setMenuBar(MainMenu);

    // The bottom panel grows by a row for the site and the device.
    BottomPanel->setFixedHeight(178);
    SlidePanel->resize(618, 170);
    for (QWidget* w : {static_cast<QWidget*>(ParamsGroup), static_cast<QWidget*>(ViewGroup),
                       static_cast<QWidget*>(ExecButton), static_cast<QWidget*>(SaveButton),
                       static_cast<QWidget*>(ClearButton)})
        w->move(w->x(), w->y() + 48);
    Label1 = new QLabel(QStringLiteral("Объект"), SlidePanel);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(6, 30, 50, 20);
    ObjectCB = new QComboBox(SlidePanel);
    ObjectCB->setObjectName(QStringLiteral("ObjectCB"));
    ObjectCB->setGeometry(56, 28, 237, 22);
    Label2 = new QLabel(QStringLiteral("Счетчик"), SlidePanel);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(300, 30, 56, 20);
    DeviceCB = new QComboBox(SlidePanel);
    DeviceCB->setObjectName(QStringLiteral("DeviceCB"));
    DeviceCB->setGeometry(356, 28, 258, 22);
    connect(ObjectCB, &QComboBox::currentIndexChanged, this, &TViewerForm::ObjectCBChange);

    resize(ReadRegInteger(mainForm("Width"), 634), ReadRegInteger(mainForm("Height"), 460));
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 1024, 768);
    move(ReadRegInteger(mainForm("Left"), (screen.width() - width()) / 2),
         ReadRegInteger(mainForm("Top"), (screen.height() - height()) / 2));
    FillSites();
}

void TViewerForm::FillSites()
{
    ConnectOnSiteChange = false;
    ObjectCB->clear();
    ObjectCBChange();
    ObjectDS = LoadObjects();
    for (const Site& s : ObjectDS) ObjectCB->addItem(s.Description);
    if (!ObjectDS.empty()) ObjectCB->setCurrentIndex(0);
    ConnectOnSiteChange = true;
    connectedSite_ = -1;
    ObjectCBChange();
    ObjectCB->setEnabled(!ObjectDS.empty());
}

void TViewerForm::ObjectCBChange()
{
    DeviceDS.reset();
    DeviceCB->blockSignals(true);
    DeviceCB->clear();
    DeviceCB->blockSignals(false);
    DeviceCB->setEnabled(false);
    const int site = ObjectCB->currentIndex();
    // With no site stored there is nothing to connect to: no attempt, no error box.
    if (!ConnectOnSiteChange || site < 0 || site >= int(ObjectDS.size())) return;
    // The built reports were read on the connection that is about to close.
    if (site != connectedSite_) ClearButtonClick();
    connectedSite_ = site;
    const Site& s = ObjectDS[size_t(site)];
    if (!dm_.ConnectObject(s.Host, s.DBPath, s.Pass, s.User, s.ConnectTimeout)) return;
    if (!dm_.FillDevices(DeviceDS)) return;
    DeviceCB->blockSignals(true);
    if (DeviceDS)
        for (const DeviceEntry& d : *DeviceDS) DeviceCB->addItem(d.Description);
    DeviceCB->blockSignals(false);
    DeviceCB->setEnabled(DeviceDS && !DeviceDS->empty());
    DeviceCB->setCurrentIndex(0);  // the box's selection is the device the next Build reports on
}

bool TViewerForm::BeforeBuild()
{
    proposedFileName_ = ObjectCB->currentText() + u'_' + DeviceCB->currentText() + u'_' + DateEdit->text();
    if (!DeviceDS || DeviceDS->empty() || DeviceCB->currentIndex() < 0) {
        ShowMessage(QStringLiteral("Не выбран счетчик по которому необходимо построить отчет."),
                    QStringLiteral("Построение отчета"), MsgIcon::Information);
        return false;
    }
    return true;
}

QVariant TViewerForm::DeviceFilter() const
{
    const int num = (*DeviceDS)[size_t(DeviceCB->currentIndex())].Num;
    return num == 0 ? QVariant() : QVariant(num);
}

QString TViewerForm::SeriesTitle(const QString& label) const
{
    const int site = ObjectCB->currentIndex();
    const QString siteName = site >= 0 && site < int(ObjectDS.size()) ? ObjectDS[size_t(site)].Description : QString();
    return label + u' ' + siteName + QStringLiteral(". ") + (*DeviceDS)[size_t(DeviceCB->currentIndex())].Description;
}

void TViewerForm::ConfigMMClick()
{
    if (Built(1)) {
        ShowMessage(QStringLiteral("Перед настройкой программы необходимо закрыть\r\nпостроенные отчеты при помощи кнопки "
                                   "\"Очистить\"."),
                    QStringLiteral("Построение отчета"), MsgIcon::Information);
        return;
    }
    if (listForm_.exec() == QDialog::Accepted) FillSites();
}

void TViewerForm::ExitMMClick() { close(); }

void TViewerForm::done(int result)
{
    if (!(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) {
        WriteRegInteger(mainForm("Left"), x(), true);
        WriteRegInteger(mainForm("Top"), y(), true);
        WriteRegInteger(mainForm("Height"), height(), true);
        WriteRegInteger(mainForm("Width"), width(), true);
    }
    talvik::TReportsForm::done(result);
}

}  // namespace talvik::viewer
