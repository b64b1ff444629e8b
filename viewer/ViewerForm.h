#pragma once
// The viewer's main window: the report window with the choice of a site and
// of a device (or all devices) of that site.
#include "reports/ReportsForm.h"
#include "viewer/ChainReport.h"
#include "viewer/SiteList.h"
#include "viewer/ViewerDataModule.h"

#include <QThreadPool>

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
    ~TViewerForm() override;  // waits for the sites still being read

    QMenuBar* MainMenu;
    QAction* ConfigMM;
    QAction* ExitMM;
    QLabel* Label1;
    QComboBox* ObjectCB;
    QCheckBox* BySitesCheckBox;  // "По объектам": a build over all sites shows each site beside the total
    QLabel* Label2;
    QComboBox* DeviceCB;
    QLabel* ChainLabel;  // how far a build over all sites has come, or the site being connected
    std::vector<Site> ObjectDS;
    DeviceList DeviceDS;
    bool ConnectOnSiteChange = false;

    void FillSites();
    void ObjectCBChange();
    void ConfigMMClick();
    void ExitMMClick();
    const QString& ProposedFileName() const { return proposedFileName_; }
    static const QString AllSites;  // "Все объекты": the first entry when the list holds two sites or more
    bool AllSitesChosen() const;
    bool Busy() const { return chainPending_ || connecting_; }  // a chain build or a site's connection under way

signals:
    void chainBuilt();  // a build over all sites has shown its result
    void siteReady();   // the chosen site's connection was made (its devices shown) or refused (told in a box)

protected:
    bool BeforeBuild() override;
    QVariant DeviceFilter() const override;
    QString SeriesTitle(const QString& label) const override;
    bool RunSlotQuery(fb::Query& slotData, int kind, const ReportInputs& inputs) override;

private:
    TDM& dm_;
    TObjectListForm& listForm_;
    int connectedSite_ = -1;
    int siteIndex() const;  // the chosen site in ObjectDS, -1 for none or all
    void chainDone(int slot, int kind, const ReportInputs& inputs, const std::vector<SiteReport>& reports);
    void showChainProgress(const std::vector<bool>& answered);  // "Объекты: k из n; ждем: …"
    void siteConnected(const QString& error, DeviceList devices);
    void setBusy(bool busy);  // the controls that start reading or change the site
    bool connecting_ = false;
    bool siteChangedMeanwhile_ = false;
    QThreadPool pool_;
    bool chainPending_ = false;
    QString chainTitle_;  // "Все объекты (2 из 3)" for the series of the finished build
};

}  // namespace talvik::viewer
