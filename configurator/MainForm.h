#pragma once
// The configurator's one window: writes a device's clock, indicator mode,
// pass sound and pass direction, and (a service command, shown with
// Ctrl+Shift+D) dumps the device memory into a file. The device work runs
// on the tasks' thread; the window only starts it and shows how it ended.
#include "configurator/DeviceTasks.h"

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

    // A command's device work runs, or winds down after the window was closed.
    bool Busy() const { return state_ != State::Idle; }

public slots:
    void FormCreate();
    void WriteButtonClick();
    void DumpButtonClick();
    void ShowServiceCommands();  // makes DumpButton visible and enabled

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Closing: the window was closed during a task, and closes when it has stopped.
    enum class State { Idle, Writing, Dumping, Closing };
    void setState(State state);
    void taskFinished(const TaskOutcome& outcome);

    State state_ = State::Idle;
    std::unique_ptr<DeviceTasks> tasks_;
};

}  // namespace talvik
