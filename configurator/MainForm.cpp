/*
 * Builds the configurator window at fixed pixel positions and drives one device command at a time
 * through a DeviceTasks object. state_ records which command runs. setState enables the buttons
 * only when Idle, the click handlers refuse to start unless Idle, and taskFinished returns to Idle
 * and reports the outcome. Closing the window during a command cancels it and puts the close off
 * until taskFinished.
 */
#include "configurator/MainForm.h"

#include "platform/Dialogs.h"
#include "platform/Messages.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSpinBox>

namespace talvik {

namespace {
const QString kCaption = QStringLiteral("Талвик");
// Indicator mode written by each item of IndComboBox.
constexpr int kItemModes[] = {0, 1, 3, 2};

// Without a width the widget takes its content's size and is only moved, e.g. Label1 at (16,12);
// with one it gets that exact rectangle, e.g. PortSpinEdit at 49 by 22.
template <class T>
T* place(QWidget* parent, const char* name, int left, int top, int width = -1, int height = -1)
{
    auto* w = new T(parent);
    w->setObjectName(QLatin1String(name));
    if (width < 0) {
        w->adjustSize();
        w->move(left, top);
    } else {
        w->setGeometry(left, top, width, height);
    }
    return w;
}
}  // namespace

TMainForm::TMainForm(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Талвик 2. Конфигуратор"));
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    UseClassicDialogFont(*this);
    setFixedSize(245, 163);

    Panel2 = place<QFrame>(this, "Panel2", 0, 0, 245, 126);
    Panel2->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Label1 = place<QLabel>(Panel2, "Label1", 16, 12);
    Label1->setText(QStringLiteral("COM"));
    // Sized again after setText, because place sized the label while it had no text yet.
    Label1->adjustSize();
    PortSpinEdit = place<QSpinBox>(Panel2, "PortSpinEdit", 45, 8, 49, 22);
    PortSpinEdit->setRange(1, 9);
    PortSpinEdit->setValue(1);
    Label2 = place<QLabel>(Panel2, "Label2", 96, 12);
    Label2->setText(QStringLiteral("Номер прибора"));
    Label2->adjustSize();
    NetNumSpinEdit = place<QSpinBox>(Panel2, "NetNumSpinEdit", 180, 8, 49, 22);
    NetNumSpinEdit->setRange(1, 9999);
    NetNumSpinEdit->setValue(1);
    Label3 = place<QLabel>(Panel2, "Label3", 16, 32);
    Label3->setText(QStringLiteral("Индикатор прибора отображает"));
    Label3->adjustSize();
    IndComboBox = place<QComboBox>(Panel2, "IndComboBox", 16, 48, 214, 21);
    IndComboBox->addItems({QStringLiteral("отображает суточный счетчик"), QStringLiteral("отображает накопительный счетчик"),
                           QStringLiteral("отображает точки лучей"), QStringLiteral("выключен")});
    SoundCB = place<QCheckBox>(Panel2, "SoundCB", 16, 72);
    SoundCB->setText(QStringLiteral("Звук при проходе"));
    SoundCB->adjustSize();
    DirectionCB = place<QCheckBox>(Panel2, "DirectionCB", 16, 88);
    DirectionCB->setText(QStringLiteral("Обратное направление прохода"));
    DirectionCB->adjustSize();
    TimeCB = place<QCheckBox>(Panel2, "TimeCB", 16, 104);
    TimeCB->setText(QStringLiteral("Синхронизировать время при записи"));
    TimeCB->adjustSize();
    TimeCB->setChecked(true);
    Panel1 = place<QFrame>(this, "Panel1", 0, 126, 245, 37);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    DumpButton = place<QPushButton>(Panel1, "DumpButton", 5, 6, 75, 25);
    DumpButton->setText(QStringLiteral("Дамп"));
    // Hidden and disabled until ShowServiceCommands.
    DumpButton->setVisible(false);
    DumpButton->setEnabled(false);
    WriteButton = place<QPushButton>(Panel1, "WriteButton", 165, 6, 75, 25);
    WriteButton->setText(QStringLiteral("Записать"));
    WriteButton->setDefault(true);

    connect(WriteButton, &QPushButton::clicked, this, &TMainForm::WriteButtonClick);
    connect(DumpButton, &QPushButton::clicked, this, &TMainForm::DumpButtonClick);
    // The dump is a service command: no visible control until a technician asks for it.
    auto* service = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), this);
    connect(service, &QShortcut::activated, this, &TMainForm::ShowServiceCommands);

    // Centres the window in the primary screen's usable area; without a screen the window keeps
    // its default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

// Destroying tasks_ runs the DeviceTasks destructor, which cancels a running task and joins its
// thread.
TMainForm::~TMainForm() = default;

void TMainForm::FormCreate()
{
    IndComboBox->setCurrentIndex(0);
    tasks_ = std::make_unique<DeviceTasks>();
    // finished is emitted from deliver on this thread, so taskFinished touches the widgets from
    // the window's own thread.
    connect(tasks_.get(), &DeviceTasks::finished, this, &TMainForm::taskFinished);
}

void TMainForm::ShowServiceCommands()
{
    DumpButton->setVisible(true);
    // Enabled only when idle, so showing the button during a command cannot start a second one.
    DumpButton->setEnabled(state_ == State::Idle);
}

void TMainForm::setState(State state)
{
    state_ = state;
    WriteButton->setEnabled(state == State::Idle);
    // isVisibleTo keeps the dump button disabled while ShowServiceCommands has not shown it.
    DumpButton->setEnabled(state == State::Idle && DumpButton->isVisibleTo(this));
}

void TMainForm::WriteButtonClick()
{
    if (state_ != State::Idle) return;
    DeviceSettingsOrder order;
    order.port = PortSpinEdit->value();
    order.netNumber = NetNumSpinEdit->value();
    order.syncClock = TimeCB->isChecked();
    const int item = IndComboBox->currentIndex();
    // Item order differs from mode order: the third item writes 3 and the fourth writes 2; an
    // index of -1 (no item) leaves indicatorMode unset, so the indicator is not written.
    if (item >= 0 && item < 4) order.indicatorMode = kItemModes[item];
    order.passSound = SoundCB->isChecked();
    order.reverseDirection = DirectionCB->isChecked();
    // The state changes before the task starts, so a second click while it runs is refused.
    setState(State::Writing);
    tasks_->WriteSettings(order);
}

void TMainForm::DumpButtonClick()
{
    if (state_ != State::Idle) return;
    const int port = PortSpinEdit->value();
    const int netNumber = NetNumSpinEdit->value();
    const auto chosen = AskSaveFileName(this, {QString(), QStringLiteral("Бинарный файл дампа (*.dump)"), QString(), true});
    if (!chosen) return;
    QString name = chosen->fileName.trimmed();
    // The check is case-sensitive: "counts" becomes "counts.dump" and "a.DUMP" becomes
    // "a.DUMP.dump".
    if (!name.endsWith(QLatin1String(".dump"), Qt::CaseSensitive)) name += QLatin1String(".dump");
    repaint();
    // Each wait cursor set here is restored once: by taskFinished when the state is still Dumping,
    // or by closeEvent, which then moves the state to Closing.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    setState(State::Dumping);
    tasks_->DumpMemory(port, netNumber, name);
}

void TMainForm::taskFinished(const TaskOutcome& outcome)
{
    // Read before setState(Idle) because it decides the cursor, the close and the message.
    const State ended = state_;
    if (ended == State::Dumping) QApplication::restoreOverrideCursor();
    setState(State::Idle);
    if (ended == State::Closing) {
        // The state is Idle now, so this close passes closeEvent and the window closes without a
        // message.
        close();
        return;
    }
    switch (outcome.kind) {
    case TaskOutcome::Kind::Done:
        AskMessage(ended == State::Dumping ? QStringLiteral("Дамп памяти прибора сохранен")
                                           : QStringLiteral("Запись успешно завершена"),
                   kCaption, MsgIcon::Information, MsgButtons::Ok);
        break;
    case TaskOutcome::Kind::Failed: AskMessage(outcome.text, kCaption, MsgIcon::Error, MsgButtons::Ok); break;
    // A cancelled task shows nothing.
    case TaskOutcome::Kind::Cancelled: break;
    }
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    if (state_ == State::Idle) return QWidget::closeEvent(event);
    // The task stops at its next exchange; the window closes then.
    event->ignore();
    // A repeated close while the task winds down is ignored.
    if (state_ == State::Closing) return;
    if (state_ == State::Dumping) QApplication::restoreOverrideCursor();
    setState(State::Closing);
    // The task stops at its next exchange; its finished signal reaches taskFinished, which closes
    // the window.
    tasks_->Cancel();
}

}  // namespace talvik
