#pragma once
// The site list dialog and the site dialog of the viewer.
#include "viewer/SiteList.h"

#include <QDialog>

class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;

namespace talvik::viewer {

class TObjectEditForm : public QDialog {
    Q_OBJECT
public:
    void done(int result) override;  // also when closed by the title bar
    explicit TObjectEditForm(QWidget* parent = nullptr);
    QComboBox* KindCB;  // a station database, or a hub (a chain's central store)
    QLineEdit* DescriptionEdit;
    QLineEdit* DBPathEdit;
    QLineEdit* HostNameEdit;
    QLineEdit* UserEdit;
    QLineEdit* PasswordEdit;
    QSpinBox* TimeoutEdit;
    QLineEdit* HubUriEdit;  // the hub's libpq URI; the user and the password are the fields above
    QPushButton* OKButton;
    QPushButton* CancelButton;
    bool NewObject = false;

    void FormActivate();
    void KindCBChange();      // the fields of the chosen kind open, the others closed
    void OKButtonClick();     // a hub's URI with a password, or without a user, is refused with a box
    void ShowSite(const Site& site);
    Site EnteredSite() const;

protected:
    void showEvent(QShowEvent* event) override;
};

class TObjectListForm : public QDialog {
    Q_OBJECT
public:
    void done(int result) override;  // also when closed by the title bar
    TObjectListForm(TObjectEditForm& editForm, QWidget* parent = nullptr);
    QTableView* DBGrid;
    SiteTableModel* MemDS;
    QPushButton* AddButton;
    QPushButton* EditButton;
    QPushButton* DelButton;
    QPushButton* OKButton;
    QPushButton* CancelButton;

    void FormActivate();
    void AddButtonClick();
    void EditButtonClick();
    void DelButtonClick();
    void OKButtonClick();
    void DataSourceDataChange();
    int CurrentRow() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    TObjectEditForm& editForm_;
};

// Places a dialog at its stored position under the viewer's root (centred by default), and stores it.
void RestoreDialogPosition(QWidget& dialog, const QString& key);
void SaveDialogPosition(const QWidget& dialog, const QString& key);

}  // namespace talvik::viewer
