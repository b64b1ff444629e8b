#pragma once
// The viewer's main window: the report window with the choice of a site and
// of a device (or all devices) of that site, of all station databases of the
// list together, or of a hub (a whole chain, all devices).
#include "reports/ReportsForm.h"
#include "viewer/ChainReport.h"
#include "viewer/HubReport.h"
#include "viewer/SiteList.h"
#include "viewer/ViewerDataModule.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMenuBar;
class QAction;

namespace talvik::viewer {

class TObjectListForm;

class TViewerForm : public talvik::TReportsForm {
    Q_OBJECT
public:
    void done(int result) override;  // also when closed by the title bar
    TViewerForm(TDM& dm, TObjectListForm& listForm, QWidget* parent = nullptr);
    ~TViewerForm() override;  // waits for no site: what is still being read is dropped when it comes

    QMenuBar* MainMenu;
    QAction* ConfigMM;
    QAction* ExitMM;
    QLabel* Label1;
    QComboBox* ObjectCB;
    QCheckBox* BySitesCheckBox;  // "По объектам": a build over all sites shows each site beside the total
    QLabel* Label2;
    QComboBox* DeviceCB;
    // How far a build over all sites has come, the site being connected, or
    // the hub's sites whose data ends before the report's end.
    QLabel* ChainLabel;
    std::vector<Site> ObjectDS;
    DeviceList DeviceDS;
    bool ConnectOnSiteChange = false;

    void FillSites();
    void ObjectCBChange();
    void ConfigMMClick();
    void ExitMMClick();
    const QString& ProposedFileName() const { return proposedFileName_; }
    // "Все объекты": the first entry when the list holds two station databases or more.
    static const QString AllSites;
    bool AllSitesChosen() const;
    bool HubChosen() const;
    // A build, a chain build or a site's connection under way.
    bool Busy() const override { return TReportsForm::Busy() || work_ != SiteWork::None; }
    void ChangePermission() override;  // also the site and device boxes

signals:
    void chainBuilt();  // a build over all sites has shown its result
    void siteReady();   // the chosen site's connection was made (its devices shown) or refused (told in a box)

protected:
    bool BeforeBuild() override;
    QVariant DeviceFilter() const override;
    QString SeriesTitle(const QString& label) const override;
    QString Subject() const override;
    void StartBuild(int slot, ReportKind kind, const ReportInputs& inputs) override;

private:
    // What the window waits for from the sites: nothing, the chosen site's
    // connection (also when another site was chosen meanwhile: that one is
    // then connected instead), or every site's report of a chain build.
    enum class SiteWork { None, Connecting, ConnectingThenChange, Chain };
    SiteWork work_ = SiteWork::None;
    // The chosen site reached on a worker, on a data module of the worker's own.
    struct SiteReach {
        std::shared_ptr<TDM> probe;
        QString error;  // the server's reason when it cannot be reached
        DeviceList devices;
    };
    TDM& dm_;
    TObjectListForm& listForm_;
    int connectedSite_ = -1;
    int siteIndex() const;  // the chosen site in ObjectDS, -1 for none or all
    bool chainEntry() const;  // the list offers "Все объекты"
    std::vector<Site> stationSites() const;  // the station databases of the list, the sites of "Все объекты"
    void hubDone(int slot, ReportKind kind, const ReportInputs& inputs, Outcome<HubReport> outcome);
    void chainDone(int slot, ReportKind kind, const ReportInputs& inputs, const std::vector<SiteReport>& reports);
    void showChainProgress(const std::vector<Site>& sites, const std::vector<bool>& answered);  // "Объекты: k из n; ждем: …"
    void showChainLabel(const QString& text);
    void siteConnected(Outcome<SiteReach> outcome);
    // Closes the site's connection on a thread of its own: a server that
    // has gone away keeps the window waiting for nothing.
    void disconnectOffWindow();
    QString chainTitle_;  // "Все объекты (2 из 3)" or "Сеть. Все объекты" for the series of the finished build
};

}  // namespace talvik::viewer
