#pragma once
// The site list dialog and the site dialog of the viewer.
#include "viewer/SiteList.h"

#include <QDialog>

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
    QLineEdit* DescriptionEdit;
    QLineEdit* DBPathEdit;
    QLineEdit* HostNameEdit;
    QLineEdit* UserEdit;
    QLineEdit* PasswordEdit;
    QSpinBox* TimeoutEdit;
    QPushButton* OKButton;
    QPushButton* CancelButton;
    bool NewObject = false;

    void FormActivate();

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
