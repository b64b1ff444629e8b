#pragma once
// The alerts that hold: a mark in the main window's status bar (hidden
// while none holds; its tooltip lists them, a click opens the list) and
// "Тревоги", their list in a window of its own.
#include "station/alerts/Alert.h"

#include <QDialog>
#include <QLabel>

class QTableWidget;

namespace talvik {

class StationController;

class TAlertsForm : public QDialog {
    Q_OBJECT
public:
    explicit TAlertsForm(StationController& station, QWidget* parent = nullptr);
    QTableWidget* AlertsGrid;

private:
    void showAlerts(const std::vector<alerts::Alert>& firing);
};

class TAlertsMark : public QLabel {
    Q_OBJECT
public:
    explicit TAlertsMark(StationController& station, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void showAlerts(const std::vector<alerts::Alert>& firing);
    StationController& station_;
};

}  // namespace talvik
