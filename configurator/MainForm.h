#pragma once
// The configurator's one window: writes a device's clock, indicator mode,
// pass sound and pass direction, and (a service command, shown with
// Ctrl+Shift+D) dumps the device memory into a file.
#include "device/Talvik.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QSpinBox;

namespace talvik {

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    QFrame* Panel2;
    QLabel* Label1;
    QSpinBox* PortSpinEdit;
    QLabel* Label2;
    QSpinBox* NetNumSpinEdit;
    QLabel* Label3;
    QComboBox* IndComboBox;
    QCheckBox* SoundCB;
    QCheckBox* DirectionCB;
    QCheckBox* TimeCB;
    QFrame* Panel1;
    QPushButton* DumpButton;
    QPushButton* WriteButton;

    TTalvik& Device() { return *device_; }

public slots:
    void FormCreate();
    void WriteButtonClick();
    void DumpButtonClick();
    void ShowServiceCommands();  // makes DumpButton visible and enabled

private:
    void error();
    std::unique_ptr<TTalvik> device_;
};

}  // namespace talvik
