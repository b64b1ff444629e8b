#pragma once
// The settings dialog (connection, display, mode of operation, device list)
// and the device dialog that adds or changes one device. Both work with the
// station's data module, which they are lent while the station holds still
// (StationController::Hold): the settings dialog's Edit shows it modally
// on that data module, and the device dialog is opened from there. Every
// call on the data module runs on the station's worker; the dialogs wait.
#include "station/core/DataModule.h"

#include <QAbstractTableModel>
#include <QDialog>

#include <functional>
#include <optional>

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
class THoursForm;

// Runs a job on the data module on the station's worker
// (StationController::InHold), then its continuation on the window's thread
// with the job's failure (empty when none); false when nothing was started.
using OffWindowRunner = std::function<bool(std::function<void(TDM&)>, std::function<void(const QString&)>)>;
// Cancels the job under way (StationController::CancelInHold): its
// continuation follows at once with the cancellation as its failure.
using OffWindowCanceller = std::function<void()>;

// The rows of the data module's device data set, for the device grid;
// none while no data module is lent.
class DeviceTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void Reload(TDM* dm);

private:
    TDM* dm_ = nullptr;
};

class TDeviceEditForm : public QDialog {
    Q_OBJECT
public:
    explicit TDeviceEditForm(QWidget* parent = nullptr);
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
    // A close asked while storing (Отмена, SIGTERM) cancels the storing and
    // comes once it has ended, with nothing stored.
    void done(int result) override;
    bool Busy() const { return work_ != Work::Idle; }
    // The settings dialog's data module, its runner and canceller, while it runs.
    TDM* DataModule = nullptr;
    OffWindowRunner OffWindow;
    OffWindowCanceller CancelOffWindow;

protected:
    void showEvent(QShowEvent* event) override;

private:
    enum class Work { Idle, Storing };
    Work work_ = Work::Idle;
    std::optional<int> closeAsked_;
    void stored(qint64 result, const QString& error);
};

class TConfigForm : public QDialog {
    Q_OBJECT
public:
    // Also when closed by the title bar or a stop (SIGTERM): the device and
    // hours dialogs end as their Отмена does first.
    void done(int result) override;
    explicit TConfigForm(TDeviceEditForm& deviceForm, QWidget* parent = nullptr);
    // Shows the dialog modally on the data module the station lends it; the dialog's result.
    int Edit(TDM& dm);
    // Set by the main window.
    OffWindowRunner OffWindow;
    OffWindowCanceller CancelOffWindow;
    // Work on the data module is under way: the dialog's controls wait but
    // Отмена, and a close asked meanwhile (or while the device dialog is
    // open) cancels the work and comes once it has ended.
    bool Busy() const { return work_ != Work::Idle; }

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
    QPushButton* HoursButton;
    QPushButton* OkButton;
    QPushButton* CancelButton;
    DeviceTableModel* Devices;
    THoursForm* HoursForm;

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
    void ConnectEnded(bool ok, const QString& error);
    void OkButtonClick();
    void AddButtonClick();
    void EditButtonClick();
    void DeleteButtonClick();
    // Reads the site's opening hours, shows them in HoursForm, and stores them when it is confirmed.
    void HoursButtonClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    enum class Work { Idle, Busy, Closing };
    Work work_ = Work::Idle;
    std::optional<int> closeAsked_;
    // Runs job off the window's thread; then follows unless a close was
    // asked meanwhile, which is carried out instead.
    void offWindow(std::function<void(TDM&)> job, std::function<void(const QString&)> then);
    void closeIfAsked();
    void deviceFormEnded(int result);
    void hoursFormEnded(int result);
    void setWaiting(bool waiting);
    void showDevices();
    int selectedRow() const;
    TDM& dm() const;
    TDM* dm_ = nullptr;
    TDeviceEditForm& deviceForm_;
};

}  // namespace talvik
