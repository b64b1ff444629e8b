#pragma once
// The administrator's figure of the people in the building: a small dialog
// that starts from the figure shown and gives the one typed.
#include <QDialog>

class QLabel;
class QPushButton;
class QSpinBox;

namespace talvik {

class TOccupancyForm : public QDialog {
    Q_OBJECT
public:
    explicit TOccupancyForm(QWidget* parent = nullptr);
    QLabel* Label1;
    QSpinBox* InsideEdit;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};

}  // namespace talvik
