/*
 * Main window of the viewer, built on the shared reports form. It adds a site box, a device box, a
 * by-sites check box and a status label. Choosing a site either offers only all devices (for the
 * chain entry or a hub) or connects a fresh TDM on a worker, whose connection siteConnected then
 * hands to dm_. Reports are built on dm_ for one site, on a worker for a hub, or on one worker per
 * station site, and the answers come back through returns_. work_ records whether a connection or
 * a chain build is pending. Window geometry and the check box persist under the MainForm key.
 */
#include "viewer/ViewerForm.h"

#include "platform/Application.h"
#include "platform/Messages.h"
#include "settings/FormPlacement.h"
#include "settings/QuickReg.h"
#include "viewer/ObjectForms.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace talvik::viewer {

// Text of the first site-box entry when chainEntry() holds, and the base of chainTitle_.
const QString TViewerForm::AllSites = QStringLiteral("Все объекты");

namespace {
// mainForm("Width") is RegRoot() + "\MainForm\Width".
QString mainForm(const char* name) { return RegRoot() + QLatin1String("\\MainForm\\") + QLatin1String(name); }
}  // namespace

// The base form gets dm's Database and ReportTrans, so single-site reports read on the connection
// that siteConnected hands over.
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
    BottomPanel->setFixedHeight(BottomPanel->minimumHeight() + 48);
    // The panel and every control below the new row move down 48 pixels. This leaves room for the
    // site row at y 28 and for ChainLabel, which ends at y 70.
    SlidePanel->resize(SlidePanel->width(), SlidePanel->height() + 48);
    for (QWidget* w : {static_cast<QWidget*>(ParamsGroup), static_cast<QWidget*>(ViewGroup),
                       static_cast<QWidget*>(ExecButton), static_cast<QWidget*>(SaveButton),
                       static_cast<QWidget*>(ClearButton), static_cast<QWidget*>(YearAgoButton),
                       static_cast<QWidget*>(WeekAgoButton)})
        w->move(w->x(), w->y() + 48);
    Label1 = new QLabel(QStringLiteral("Объект"), SlidePanel);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(6, 30, 50, 20);
    ObjectCB = new QComboBox(SlidePanel);
    ObjectCB->setObjectName(QStringLiteral("ObjectCB"));
    ObjectCB->setGeometry(56, 28, 140, 22);
    BySitesCheckBox = new QCheckBox(QStringLiteral("По объектам"), SlidePanel);
    BySitesCheckBox->setObjectName(QStringLiteral("BySitesCheckBox"));
    BySitesCheckBox->setGeometry(202, 29, 94, 20);
    BySitesCheckBox->setToolTip(QStringLiteral("Построение по всем объектам: каждый объект отдельно и итог"));
    // Unchecked by default. Its state is saved in done.
    BySitesCheckBox->setChecked(ReadRegBool(mainForm("BySites"), false));
    Label2 = new QLabel(QStringLiteral("Счетчик"), SlidePanel);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(300, 30, 56, 20);
    DeviceCB = new QComboBox(SlidePanel);
    DeviceCB->setObjectName(QStringLiteral("DeviceCB"));
    DeviceCB->setGeometry(356, 28, 258, 22);
    // This fires on every index change, including the ones made by clear() and addItem() in
    // FillSites.
    connect(ObjectCB, &QComboBox::currentIndexChanged, this, &TViewerForm::ObjectCBChange);
    ChainLabel = new QLabel(SlidePanel);
    ChainLabel->setObjectName(QStringLiteral("ChainLabel"));
    ChainLabel->setGeometry(56, 52, 558, 18);
    ChainLabel->hide();

    // The default size is 634 by 460. The default position centres the window: on a
    // 1024-pixel-wide screen, the left edge is (1024 - 634) / 2 = 195.
    resize(ReadRegInteger(mainForm("Width"), 634), ReadRegInteger(mainForm("Height"), 460));
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 1024, 768);
    move(ReadRegInteger(mainForm("Left"), (screen.width() - width()) / 2),
         ReadRegInteger(mainForm("Top"), (screen.height() - height()) / 2));
    KeepOnScreen(*this);
    // Runs last because it reaches DeviceCB, ChainLabel and ChangePermission.
    FillSites();
}

void TViewerForm::FillSites()
{
    // While this is false, the index changes made by clear() and addItem() only empty the device
    // list and never connect.
    ConnectOnSiteChange = false;
    ObjectCB->clear();
    ObjectCBChange();
    // The list is reloaded from settings, for example after the list dialog was accepted.
    ObjectDS = LoadObjects();
    // chainEntry() depends on ObjectDS, so it is checked after the load.
    if (chainEntry()) ObjectCB->addItem(AllSites);
    for (const Site& s : ObjectDS) ObjectCB->addItem(s.Description);
    // The first site, as before the chain entry existed.
    if (!ObjectDS.empty()) ObjectCB->setCurrentIndex(chainEntry() ? 1 : 0);
    ConnectOnSiteChange = true;
    // -1 makes the coming call treat the chosen site as new and clear the built reports.
    connectedSite_ = -1;
    // An explicit call is needed because adding the first item already selected index 0 while
    // connecting was off. setCurrentIndex(0) then emits nothing.
    ObjectCBChange();
    // The check box is shown only when there is a chain entry or a hub.
    BySitesCheckBox->setVisible(
        chainEntry() || std::any_of(ObjectDS.begin(), ObjectDS.end(), [](const Site& s) { return s.Kind == SiteKind::Hub; }));
}

void TViewerForm::ObjectCBChange()
{
    // While a connection is pending, a new choice is only recorded. siteConnected runs this method
    // again once the worker answers.
    if (work_ == SiteWork::Connecting || work_ == SiteWork::ConnectingThenChange) {
        work_ = SiteWork::ConnectingThenChange;
        return;
    }
    DeviceDS.reset();
    DeviceCB->blockSignals(true);
    DeviceCB->clear();
    DeviceCB->blockSignals(false);
    ChainLabel->hide();
    if (ConnectOnSiteChange && (AllSitesChosen() || HubChosen())) {
        // Every site is read when a report is built; the box offers all devices
        // only (a device's number names different devices at different sites).
        const int chosen = AllSitesChosen() ? -2 : siteIndex();
        if (connectedSite_ != chosen) ClearButtonClick();
        connectedSite_ = chosen;
        // Any connection dm_ still holds is closed on a worker.
        disconnectOffWindow();
        // Number 0 is the only entry, and DeviceFilter turns it into no filter.
        DeviceDS = std::vector<DeviceEntry>{{QStringLiteral("Все счетчики"), 0}};
        DeviceCB->blockSignals(true);
        DeviceCB->addItem(QStringLiteral("Все счетчики"));
        DeviceCB->blockSignals(false);
        DeviceCB->setCurrentIndex(0);
        ChangePermission();
        return;
    }
    const int site = siteIndex();
    // With no site stored there is nothing to connect to: no attempt, no error box.
    if (!ConnectOnSiteChange || site < 0 || site >= int(ObjectDS.size())) {
        ChangePermission();
        return;
    }
    // The built reports were read on the connection that is about to close.
    if (site != connectedSite_) ClearButtonClick();
    connectedSite_ = site;
    // The connection and the device list are made on a worker, on a data
    // module of its own: a server that is away keeps nothing waiting, not
    // even the window's end.
    const Site& s = ObjectDS[size_t(site)];
    disconnectOffWindow();
    work_ = SiteWork::Connecting;
    ChangePermission();
    ChainLabel->setText(QStringLiteral("Подключение к объекту \"%1\"...").arg(s.Description));
    ChainLabel->show();
    // The busy cursor is restored in siteConnected, or in done or the destructor if the window
    // goes first.
    QApplication::setOverrideCursor(Qt::BusyCursor);
    StartDetached(returns_.Task<SiteReach>(
        [s] {
            // The TDM is shared so that its connection can travel back to this thread inside
            // SiteReach.
            SiteReach reach{std::make_shared<TDM>(), {}, {}};
            reach.error = reach.probe->OpenSite(s);
            // Devices are read only after a successful connection.
            if (reach.error.isEmpty()) reach.probe->FillDevices(reach.devices);
            return reach;
        },
        [this](Outcome<SiteReach> outcome) { siteConnected(std::move(outcome)); }));
}

void TViewerForm::siteConnected(Outcome<SiteReach> outcome)
{
    QApplication::restoreOverrideCursor();
    // Records whether another site was chosen while this connection was being made.
    const bool changed = work_ == SiteWork::ConnectingThenChange;
    work_ = SiteWork::None;
    ChainLabel->hide();
    if (changed) {
        // Another site was chosen meanwhile: the connection made is closed off this thread.
        if (outcome.value) StartDetached([probe = std::move(outcome.value->probe)] {});
        // -1 makes the rerun treat the new choice as new, so the reports built meanwhile are
        // cleared.
        connectedSite_ = -1;
        ObjectCBChange();
        return;
    }
    if (!outcome.value) {
        // The site was reached but its devices could not be read to the end (a connection lost midway).
        ShowErrorText(outcome.error);
    } else if (!outcome.value->error.isEmpty()) {
        // dm_ stays without this site, and DeviceDS stays closed, so BeforeBuild refuses to build.
        ShowMessage(TDM::ConnectError(outcome.value->error), QStringLiteral("Ошибка"), MsgIcon::Error);
    } else {
        // dm_ takes over the probe's connection. The probe itself is released with outcome.
        dm_.TakeOver(*outcome.value->probe);
        // The list is nullopt when DEVICES could not be read, and then the box stays empty.
        DeviceDS = std::move(outcome.value->devices);
        DeviceCB->blockSignals(true);
        if (DeviceDS)
            for (const DeviceEntry& d : *DeviceDS) DeviceCB->addItem(d.Description);
        DeviceCB->blockSignals(false);
        DeviceCB->setCurrentIndex(0);  // the box's selection is the device the next Build reports on
    }
    ChangePermission();
    // Emitted for failures as well, but not when a newer choice superseded this connection.
    emit siteReady();
}

void TViewerForm::disconnectOffWindow()
{
    if (!dm_.Database.Connected()) return;
    // The connection moves to a TDM of its own, so a slow server does not block the window while
    // it closes.
    auto previous = std::make_shared<TDM>();
    previous->TakeOver(dm_);
    StartDetached([previous] { previous->DisconnectObject(); });
}

void TViewerForm::ChangePermission()
{
    TReportsForm::ChangePermission();
    const bool busy = Busy();
    ObjectCB->setEnabled(!busy && !ObjectDS.empty());
    // The device box needs an open, non-empty list.
    DeviceCB->setEnabled(!busy && DeviceDS && !DeviceDS->empty());
    // By-sites only applies to the chain entry or a hub.
    BySitesCheckBox->setEnabled(!busy && (AllSitesChosen() || HubChosen()));
}

bool TViewerForm::BeforeBuild()
{
    // The file name is built before the check, for example site, device and date joined by
    // underscores.
    proposedFileName_ = ObjectCB->currentText() + u'_' + DeviceCB->currentText() + u'_' + DateEdit->text();
    if (!DeviceDS || DeviceDS->empty() || DeviceCB->currentIndex() < 0) {
        ShowMessage(QStringLiteral("Не выбран счетчик по которому необходимо построить отчет."),
                    QStringLiteral("Построение отчета"), MsgIcon::Information);
        return false;
    }
    return true;
}

QString TViewerForm::Subject() const { return ObjectCB->currentText() + QStringLiteral(". ") + DeviceCB->currentText(); }

QVariant TViewerForm::DeviceFilter() const
{
    // Requires an open list and a valid index, as BeforeBuild checks. Num 12 filters on device 12,
    // and 0 gives a null QVariant.
    const int num = (*DeviceDS)[size_t(DeviceCB->currentIndex())].Num;
    return num == 0 ? QVariant() : QVariant(num);
}

// Hubs do not count: one hub and two stations still give the chain entry.
bool TViewerForm::chainEntry() const { return stationSites().size() >= 2; }

std::vector<Site> TViewerForm::stationSites() const
{
    std::vector<Site> sites;
    std::copy_if(ObjectDS.begin(), ObjectDS.end(), std::back_inserter(sites),
                 [](const Site& s) { return s.Kind == SiteKind::Firebird; });
    return sites;
}

bool TViewerForm::AllSitesChosen() const { return chainEntry() && ObjectCB->currentIndex() == 0; }

bool TViewerForm::HubChosen() const
{
    const int site = siteIndex();
    return site >= 0 && site < int(ObjectDS.size()) && ObjectDS[size_t(site)].Kind == SiteKind::Hub;
}

// With the chain entry, index 3 is site 2 and index 0 gives -1. Callers treat -1 as no site.
int TViewerForm::siteIndex() const
{
    const int index = ObjectCB->currentIndex();
    if (!chainEntry()) return index;
    return index - 1;  // the chain entry comes first
}

QString TViewerForm::SeriesTitle(const QString& label) const
{
    // chainTitle_ is set by chainDone or by the hub callback before FinishBuild.
    if (AllSitesChosen() || HubChosen()) return label + u' ' + chainTitle_;
    const int site = siteIndex();
    const QString siteName = site >= 0 && site < int(ObjectDS.size()) ? ObjectDS[size_t(site)].Description : QString();
    // Same precondition on DeviceDS as DeviceFilter.
    return label + u' ' + siteName + QStringLiteral(". ") + (*DeviceDS)[size_t(DeviceCB->currentIndex())].Description;
}

TViewerForm::~TViewerForm()
{
    // Callbacks of workers that are still running must not reach a destroyed form.
    returns_.Withdraw();
    // Only a pending connection set the cursor. Chain builds set none.
    if (work_ == SiteWork::Connecting || work_ == SiteWork::ConnectingThenChange) QApplication::restoreOverrideCursor();
}

void TViewerForm::StartBuild(int slot, ReportKind kind, const ReportInputs& inputs)
{
    // Each site keeps its own opening hours, so a chain's total has none. An open-hours-only
    // report is therefore refused for a hub or the chain entry.
    if (ChosenHoursView() == HoursView::OpenOnly && (HubChosen() || AllSitesChosen())) {
        // Each site keeps its own opening hours: a chain's total has none.
        ShowMessage(QStringLiteral("Отчет \"Только часы работы\" строится для одного объекта."), QStringLiteral("Построение отчета"),
                    MsgIcon::Information);
        return;
    }
    if (HubChosen()) {
        // The check box is read here, on this thread: the worker only gets the flag's value.
        const Site& hub = ObjectDS[size_t(siteIndex())];
        work_ = SiteWork::Chain;
        showChainLabel(QStringLiteral("Чтение данных сети с сервера \"%1\"...").arg(hub.Description));
        StartDetached(returns_.Task<HubReport>(
            [hub, kind, inputs, bySite = BySitesCheckBox->isChecked()] { return RunHubReport(hub, kind, inputs, bySite); },
            [this, slot, kind, inputs, name = hub.Description](Outcome<HubReport> outcome) {
                // The hub's name comes first in the title, then AllSites.
                chainTitle_ = name + QStringLiteral(". ") + AllSites;
                hubDone(slot, kind, inputs, std::move(outcome));
            }));
        return;
    }
    // A single station site builds on dm_ through the base form.
    if (!AllSitesChosen()) return TReportsForm::StartBuild(slot, kind, inputs);
    work_ = SiteWork::Chain;
    const std::vector<Site> sites = stationSites();
    const size_t count = sites.size();
    showChainProgress(sites, std::vector<bool>(count, false));
    // Each site on a worker; the answers come back to this thread one by one.
    auto reports = std::make_shared<std::vector<SiteReport>>(count);
    // Which sites have answered: the label names the ones still waited for.
    auto answered = std::make_shared<std::vector<bool>>(count, false);
    for (size_t i = 0; i < count; ++i) {
        const Site& site = sites[i];
        // Each callback fills slot i. A failed task becomes a failed SiteReport carrying the
        // task's error.
        StartDetached(returns_.Task<SiteReport>(
            [site, kind, inputs] { return RunSiteReport(site, kind, inputs); },
            [this, i, sites, reports, answered, slot, kind, inputs](Outcome<SiteReport> outcome) {
                (*reports)[i] = outcome.value ? std::move(*outcome.value) : SiteReport{sites[i].Description, false, outcome.error, {}, {}, {}};
                (*answered)[i] = true;
                showChainProgress(sites, *answered);
                // chainDone runs once, on the last answer, in whatever order they arrive. For
                // three sites answering 2, 0, 1, it runs after site 1.
                if (std::all_of(answered->begin(), answered->end(), [](bool a) { return a; }))
                    chainDone(slot, kind, inputs, *reports);
            }));
    }
}

void TViewerForm::showChainProgress(const std::vector<Site>& sites, const std::vector<bool>& answered)
{
    QStringList waited;
    for (size_t i = 0; i < answered.size() && i < sites.size(); ++i)
        if (!answered[i]) waited << sites[i].Description;
    // With three sites and one answer, this reads 1 of 3 and names the other two.
    showChainLabel(QStringLiteral("Объекты: %1 из %2").arg(answered.size() - size_t(waited.size())).arg(answered.size()) +
                   (waited.isEmpty() ? QString() : QStringLiteral("; ждем: ") + waited.join(QStringLiteral(", "))));
}

void TViewerForm::showChainLabel(const QString& text)
{
    // The text is elided to the label's width, and the full text goes to the tooltip.
    ChainLabel->setText(ChainLabel->fontMetrics().elidedText(text, Qt::ElideRight, ChainLabel->width()));
    ChainLabel->setToolTip(text);
    ChainLabel->show();
}

void TViewerForm::chainDone(int slot, ReportKind kind, const ReportInputs& inputs, const std::vector<SiteReport>& reports)
{
    work_ = SiteWork::None;
    ChainLabel->hide();
    QStringList away;
    for (const SiteReport& r : reports)
        if (!r.ok) away << r.site + QStringLiteral(": ") + (r.shown.isEmpty() ? r.error : r.shown).section(u'\n', 0, 0).trimmed();
    const qsizetype holds = qsizetype(reports.size()) - away.size();
    // A total is built only if at least one site answered. With 4 sites and 1 away, the title gets
    // "(3 из 4)".
    if (holds > 0) {
        chainTitle_ = QStringLiteral("%1 (%2 из %3)").arg(AllSites).arg(holds).arg(reports.size());
        ChainTable table = ChainTotal(reports, BySitesCheckBox->isChecked());
        FinishBuild(slot, kind, inputs, {table.fieldNames, std::move(table.rows), {}});
    }
    ChangePermission();
    if (!away.isEmpty())
        ShowMessage(QStringLiteral("Нет связи с объектами: ") + away.join(QStringLiteral("; ")) +
                        (holds > 0 ? QStringLiteral("\r\nИтог построен по %1 из %2 объектов.").arg(holds).arg(reports.size())
                                   : QStringLiteral("\r\nОтчет не построен.")),
                    QStringLiteral("Построение отчета"), MsgIcon::Warning);
    // Emitted even when no total was built.
    emit chainBuilt();
}

void TViewerForm::hubDone(int slot, ReportKind kind, const ReportInputs& inputs, Outcome<HubReport> outcome)
{
    work_ = SiteWork::None;
    ChainLabel->hide();
    QStringList behind;
    // Only a hub that was reached and read finishes a build.
    if (outcome.value && outcome.value->connectError.isEmpty()) {
        HubReport& r = *outcome.value;
        // A site whose data ends early makes a partial total: it is named, in the label and in a box.
        behind = r.behind;
        if (!behind.isEmpty()) {
            // Appended to the title that the callback set.
            chainTitle_ += QStringLiteral(" (неполные данные)");
            showChainLabel(QStringLiteral("Неполные данные: ") + behind.join(QStringLiteral("; ")));
        }
        FinishBuild(slot, kind, inputs, {r.fieldNames, std::move(r.rows), {}});
    }
    ChangePermission();
    if (!outcome.value)
        ShowErrorText(outcome.error);  // reached, but the report failed
    else if (!outcome.value->connectError.isEmpty())
        ShowMessage(TDM::ConnectError(outcome.value->connectError), QStringLiteral("Ошибка"), MsgIcon::Error);
    else if (!behind.isEmpty())
        ShowMessage(QStringLiteral("Данные объектов сети неполные:\r\n") + behind.join(QStringLiteral("\r\n")) +
                        QStringLiteral("\r\nИтог за период неполный."),
                    QStringLiteral("Построение отчета"), MsgIcon::Warning);
    emit chainBuilt();
}

void TViewerForm::ConfigMMClick()
{
    if (Busy()) return;  // the sites being read come from the list
    if (Built(1)) {
        ShowMessage(QStringLiteral("Перед настройкой программы необходимо закрыть\r\nпостроенные отчеты при помощи кнопки "
                                   "\"Очистить\"."),
                    QStringLiteral("Построение отчета"), MsgIcon::Information);
        return;
    }
    // The sites are reloaded only when the dialog is accepted.
    if (listForm_.exec() == QDialog::Accepted) FillSites();
}

void TViewerForm::ExitMMClick() { close(); }

void TViewerForm::done(int result)
{
    if (work_ != SiteWork::None) {
        // The window goes now: what the sites still send is for nobody.
        returns_.Withdraw();
        // Only a pending connection had set the cursor.
        if (work_ != SiteWork::Chain) QApplication::restoreOverrideCursor();
        work_ = SiteWork::None;
    }
    // Geometry is saved only in the normal state, so a maximized or minimized size never becomes
    // the stored one.
    if (!(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) {
        WriteRegInteger(mainForm("Left"), x(), true);
        WriteRegInteger(mainForm("Top"), y(), true);
        WriteRegInteger(mainForm("Height"), height(), true);
        WriteRegInteger(mainForm("Width"), width(), true);
    }
    WriteRegBool(mainForm("BySites"), BySitesCheckBox->isChecked(), true);
    // The base form closes last, after the settings are written.
    talvik::TReportsForm::done(result);
}

}  // namespace talvik::viewer
