#pragma once
// "Журнал связи": one device's link history, so that a day of zeros can be
// told apart from a day when the device did not answer.
#include <QDialog>

class QComboBox;
class QLabel;
class QTableWidget;

namespace talvik {

class StationController;

class TLinkJournalForm : public QDialog {
    Q_OBJECT
public:
    explicit TLinkJournalForm(StationController& station, QWidget* parent = nullptr);

    QComboBox* DeviceCB;
    QTableWidget* EventsGrid;
    QLabel* ProblemLabel;

signals:
    void shown();  // a device's history is on screen

private:
    void showDevice();
    StationController& station_;
};

}  // namespace talvik
