#pragma once
// The settings dialog (connection, display, mode of operation, device list)
// and the device dialog that adds or changes one device.
#include "station/DataModule.h"

#include <QAbstractTableModel>
#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableView;

namespace talvik {

class NumberEdit;

// The rows of the data module's device data set, for the device grid.
class DeviceTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit DeviceTableModel(TDM& dm) : dm_(dm) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void Reload();

private:
    TDM& dm_;
};

class TDeviceEditForm : public QDialog {
    Q_OBJECT
public:
    TDeviceEditForm(TDM& dm, QWidget* parent = nullptr);
    QLabel* Label1;
    QLineEdit* NameEdit;
    QLabel* Label2;
    NumberEdit* PortEdit;
    QLabel* Label3;
    NumberEdit* NetNumEdit;
    QCheckBox* ActiveCheckBox;
    QPushButton* OkButton;
    QPushButton* CancelButton;

    int EditMode = 0;    // 0 add, 1 change the device of CurrentRow
    int CurrentRow = 0;  // the selected row of the device data set

    void FormActivate();
    void OkButtonClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    TDM& dm_;
};

class TConfigForm : public QDialog {
    Q_OBJECT
public:
    void done(int result) override;  // also when closed by the title bar
    TConfigForm(TDM& dm, TDeviceEditForm& deviceForm, QWidget* parent = nullptr);

    QTabWidget* PageControl;
    QRadioButton* LocalRB;
    QRadioButton* NetRB;
    QLabel* NetLabel;
    QLineEdit* HostEdit;
    QLabel* DBLabel;
    QLineEdit* DBEdit;
    QPushButton* BrowseButton;
    QLabel* Label1;
    QLineEdit* PEdit;
    QPushButton* DBConnectButton;
    QLabel* Label4;
    NumberEdit* RefreshIntervalEdit;
    QLabel* Label2;
    QLabel* Label3;
    QComboBox* IndModeCB;
    QCheckBox* AutoReadCheckBox;
    QTableView* DBGridEh1;
    QPushButton* AddButton;
    QPushButton* EditButton;
    QPushButton* DeleteButton;
    QPushButton* OkButton;
    QPushButton* CancelButton;
    DeviceTableModel* Devices;

    // Answers the file-open dialog of BrowseButton; tests replace it.
    std::function<QString(QWidget*)> OpenDialog;
    QString MainCaption = QStringLiteral("Талвик. Статистика посещений.");

    void FormCreate();
    void FormActivate();
    void RefreshConfig();
    void BrowseButtonClick();
    void LocalRBClick(bool local);
    void RefreshIntervalEditExit();
    void DBConnectButtonClick();
    void OkButtonClick();
    void FormClose();
    void AddButtonClick();
    void EditButtonClick();
    void DeleteButtonClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    int selectedRow() const;
    TDM& dm_;
    TDeviceEditForm& deviceForm_;
};

}  // namespace talvik
