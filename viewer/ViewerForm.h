#pragma once
// The viewer's main window: the report window with the choice of a site and
// of a device (or all devices) of that site.
#include "reports/ReportsForm.h"
#include "viewer/SiteList.h"
#include "viewer/ViewerDataModule.h"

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

    QMenuBar* MainMenu;
    QAction* ConfigMM;
    QAction* ExitMM;
    QLabel* Label1;
    QComboBox* ObjectCB;
    QLabel* Label2;
    QComboBox* DeviceCB;
    std::vector<Site> ObjectDS;
    DeviceList DeviceDS;
    bool ConnectOnSiteChange = false;

    void FillSites();
    void ObjectCBChange();
    void ConfigMMClick();
    void ExitMMClick();
    const QString& ProposedFileName() const { return proposedFileName_; }

protected:
    bool BeforeBuild() override;
    QVariant DeviceFilter() const override;
    QString SeriesTitle(const QString& label) const override;

private:
    TDM& dm_;
    TObjectListForm& listForm_;
    int connectedSite_ = -1;
};

}  // namespace talvik::viewer
