// The configurator's window, driven offscreen against the simulated line.
#include "ReviewScreens.h"
#include "testsupport/WaitEvents.h"
#include "testsupport/SimFixture.h"
#include "testsupport/EventGaps.h"
#include "configurator/MainForm.h"
#include "platform/Dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace talvik;
using devsim::Kind;

namespace {

// One message box caught by the bench's handler; the buttons the box was asked for are not kept.
struct Box {
    QString text, caption;
    MsgIcon icon;
};

// Bench on the simulated line: a main form pointed at the line's port, with message boxes caught
// into boxes and answered Ok, so no command waits on a person.
struct ConfiguratorBench : SimFixture {
    ConfiguratorBench()
    {
        // The handler reaches boxes through this, so it must not outlive the bench; the handler it
        // replaces is kept in previous for the destructor to put back.
        previous = SetMessageHandler([this](const QString& text, const QString& caption, MsgIcon icon, MsgButtons) {
            boxes.push_back({text, caption, icon});
            return MsgResult::Ok;
        });
        // Without this the form would open the port it starts with rather than the simulator's.
        form.PortSpinEdit->setValue(comPort());
    }
    // This runs before the members are destroyed, so no handler is left pointing into a bench that
    // is gone.
    ~ConfiguratorBench() { SetMessageHandler(previous); }

    // Sets the network number and clicks Write as a user would, then waits for the box, so that
    // afterwards boxes and the line's log hold this one write alone.
    void write(int net)
    {
        form.NetNumSpinEdit->setValue(net);
        // Both are cleared before the click: a leftover box would end answered() at once, and old
        // frames would mix into frameHex().
        boxes.clear();
        line().clearLog();
        QTest::mouseClick(form.WriteButton, Qt::LeftButton);
        answered();
    }
    // Calls the slot directly, because the dump button stays hidden and disabled until
    // Ctrl+Shift+D, and a click on it would do nothing.
    void dump()
    {
        boxes.clear();
        form.DumpButtonClick();
        answered();
    }
    // Every command that reaches the device ends with one box.
    void answered() { EXPECT_TRUE(waitEvents([&] { return !boxes.empty(); }, 30000)); }

    TMainForm form;
    std::vector<Box> boxes;
    // The handler that was in place before the bench, put back by the destructor.
    MessageHandler previous;
};

}  // namespace

// Checks the window's drawn size, places, limits and defaults, then that the hidden key
// combination shows and enables the dump button.
TEST(Configurator, WindowAsDrawn)
{
    TMainForm form;
    EXPECT_EQ(form.windowTitle(), "Талвик 2. Конфигуратор");
    EXPECT_EQ(form.size(), QSize(245, 163));
    EXPECT_EQ(form.PortSpinEdit->geometry(), QRect(45, 8, 49, 22));
    EXPECT_EQ(form.NetNumSpinEdit->maximum(), 9999);
    EXPECT_EQ(form.PortSpinEdit->maximum(), 9);
    EXPECT_EQ(form.IndComboBox->currentIndex(), 0);
    EXPECT_EQ(form.IndComboBox->itemText(2), "отображает точки лучей");
    EXPECT_TRUE(form.TimeCB->isChecked());
    EXPECT_FALSE(form.SoundCB->isChecked());
    // isVisibleTo is asked against the form, because nothing is visible before show().
    EXPECT_FALSE(form.DumpButton->isVisibleTo(&form));
    EXPECT_FALSE(form.DumpButton->isEnabled());
    EXPECT_EQ(form.findChild<QPushButton*>("WriteButton")->geometry(), QRect(165, 6, 75, 25));
    form.show();
    // The key press goes to the active window, so the form is made active and the test waits until
    // it is before pressing Ctrl+Shift+D.
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QTest::keyClick(&form, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(form.DumpButton->isVisible());
    EXPECT_TRUE(form.DumpButton->isEnabled());
    // Saves a picture of the shown window under the name "configurator".
    SaveForReview(form, "configurator");
}

TEST(Configurator, WriteSendsClockIndicatorSoundAndDirection)
{
    ConfiguratorBench b;
    b.line().addDevice(123, Kind::TwoMinute);  // addressed as 0x12
    b.write(123);
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].text, "Запись успешно завершена");
    EXPECT_EQ(b.boxes[0].caption, "Талвик");
    EXPECT_EQ(b.boxes[0].icon, MsgIcon::Information);
    // frameHex() gives each logged frame as space-separated hex bytes, which the split below
    // relies on.
    const QStringList frames = b.frameHex();
    ASSERT_EQ(frames.size(), 5);
    // The clock frame carries the computer's time in BCD.
    const QStringList clock = frames[0].split(' ');
    ASSERT_EQ(clock.size(), 10);
    EXPECT_EQ(clock[1], "08");
    // Bytes 2 to 4 are read as seconds, minutes and hours and 6 to 8 as day, month and two-digit
    // year; toInt() on the hex text reads each BCD byte as its decimal digits, so the bytes "23"
    // and "59" give 23 and 59.
    const QDateTime sent(QDate(2000 + clock[8].toInt(), clock[7].toInt(), clock[6].toInt()),
                         QTime(clock[4].toInt(), clock[3].toInt(), clock[2].toInt()));
    // Two seconds of leeway covers the time between the frame being built and this check.
    EXPECT_LE(std::abs(sent.secsTo(QDateTime::currentDateTime())), 2);
    EXPECT_EQ(frames.mid(1), (QStringList{"03 09 01 01 F1", "03 0B 01 01 EF", "03 0A 01 00 F1", "03 0C 01 01 EE"}));
    int addresses = 0;
    // Each byte the host sent with mark set must be the device's address 0x12, and there must be
    // five, one for each frame.
    for (const auto& byte : b.line().received())
        if (byte.fromHost && byte.mark) {
            EXPECT_EQ(byte.value, 0x12);
            ++addresses;
        }
    EXPECT_EQ(addresses, 5);

    // Without the clock the write starts with the indicator; sound on, reverse direction.
    b.form.TimeCB->setChecked(false);
    b.form.SoundCB->setChecked(true);
    b.form.DirectionCB->setChecked(true);
    b.write(123);
    // With the clock off the log holds only the four frames that follow it, two of them changed by
    // the new ticks.
    EXPECT_EQ(b.frameHex(), (QStringList{"03 09 01 01 F1", "03 0B 01 01 EF", "03 0A 01 01 F0", "03 0C 01 00 EF"}));
    // The simulated device must also have stored the new settings, not just received the frames.
    b.line().withDevice(123, [](devsim::SimDevice& d) {
        EXPECT_TRUE(d.settings.passSound);
        EXPECT_FALSE(d.settings.normalDirection);
    });
}

// Each item of the indicator list writes its own leading frames; two more follow them, with the
// clock off.
TEST(Configurator, EveryIndicatorItemSendsItsSequence)
{
    ConfiguratorBench b;
    b.line().addDevice(7, Kind::FourMinute);
    b.form.TimeCB->setChecked(false);
    // Items 0 and 1 send two leading frames, items 2 and 3 three.
    const QStringList expected[4] = {
        {"03 09 01 01 F1", "03 0B 01 01 EF"},
        {"03 09 01 01 F1", "03 0B 01 00 F0"},
        {"03 09 01 00 F2", "03 19 01 01 E1", "03 0B 01 00 F0"},  // beam points
        {"03 09 01 00 F2", "03 19 01 00 E2", "03 0B 01 00 F0"},  // off
    };
    for (int item = 0; item < 4; ++item) {
        b.form.IndComboBox->setCurrentIndex(item);
        b.write(7);
        EXPECT_EQ(b.frameHex().mid(0, expected[item].size()), expected[item]) << item;
        // The leading frames plus the two that follow: for item 2 that is 3 + 2 = 5 frames.
        EXPECT_EQ(b.frameHex().size(), expected[item].size() + 2) << item;
    }
}

TEST(Configurator, FailuresShowTheDeviceErrorText)
{
    ConfiguratorBench b;
    b.line().addDevice(7, Kind::TwoMinute);
    QElapsedTimer t;
    t.start();
    // No device answers at 8, so the write ends in an interface error.
    b.write(8);  // nobody answers to 8
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].text, "Ошибка интерфейса.");
    EXPECT_EQ(b.boxes[0].icon, MsgIcon::Error);
    // The error must not come sooner than 5 × 153 = 765 ms after the click, so the form does not
    // fail at once.
    EXPECT_GE(t.elapsed(), 5 * 153);
    EXPECT_TRUE(b.frameHex().isEmpty());

    // A port held by another program is busy; an unmapped port is missing.
    auto holder = std::make_unique<TTalvik>(DeviceProfile::Configurator);
    holder->PortNumber = b.comPort();
    ASSERT_TRUE(holder->OpenLink());
    b.write(7);
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].text, "Ошибка инициализации порта.");
    // Released, so later writes can open the port again.
    holder->CloseLink();
    // Port 8 now names a device path that does not exist; opening it fails with the same words as
    // a busy port.
    b.mapPort(8, "/nonexistent/ttyUSB0");
    b.form.PortSpinEdit->setValue(8);
    b.write(7);
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].text, "Ошибка инициализации порта.");
    // Port 9 is opened as COM9.
    b.mapPort(9, b.line().url());
    // 9 is the spin box's maximum; mapped to the line, it carries a whole write.
    b.form.PortSpinEdit->setValue(9);
    b.write(7);
    EXPECT_EQ(b.boxes[0].text, "Запись успешно завершена");
}

TEST(Configurator, DumpSavesTheWholeMemory)
{
    ConfiguratorBench b;
    b.line().addDevice(42, Kind::TwoMinute);
    QByteArray memory;
    b.line().withDevice(42, [&](devsim::SimDevice& d) {
        // Each byte gets i × 13 + 7 cut to 8 bits, so a block saved at the wrong offset would
        // differ: byte 20 holds 267 − 256 = 11.
        for (size_t i = 0; i < d.memory.size(); ++i) d.memory[i] = uint8_t(i * 13 + 7);
        memory = QByteArray(reinterpret_cast<const char*>(d.memory.data()), int(d.memory.size()));
    });
    b.form.NetNumSpinEdit->setValue(42);
    QTemporaryDir dir;
    QString answer;
    // Replaces the save dialog: it checks the filter and the overwrite question, and an empty
    // answer is taken as cancel.
    const auto previous = SetSaveFileHandler([&](const SaveDialogOptions& o) -> std::optional<SaveChoice> {
        EXPECT_EQ(o.filter, "Бинарный файл дампа (*.dump)");
        EXPECT_TRUE(o.confirmOverwrite);
        if (answer.isEmpty()) return std::nullopt;
        return SaveChoice{answer, 1};
    });
    // Typed name and file expected: surrounding spaces go, and ".dump" is added unless the name
    // already ends in it in lower case, so "data.DUMP" becomes "data.DUMP.dump".
    const std::pair<QString, QString> names[] = {
        {" data ", "data.dump"}, {"data.DUMP", "data.DUMP.dump"}, {"data.dump", "data.dump"}};
    for (const auto& [typed, saved] : names) {
        answer = dir.path() + "/" + typed;
        // For the spaced name the spaces surround the whole path, not only the file's name.
        if (typed.startsWith(' ')) answer = " " + dir.path() + "/" + typed.trimmed() + " ";
        b.dump();
        ASSERT_EQ(b.boxes.size(), 1u);
        EXPECT_EQ(b.boxes[0].text, "Дамп памяти прибора сохранен");
        // Each name's file must hold the device's whole memory.
        QFile f(dir.path() + "/" + saved);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << saved.toStdString();
        EXPECT_EQ(f.readAll(), memory);
    }

    // Cancelled: nothing happens.
    answer.clear();
    b.boxes.clear();
    b.line().clearLog();
    // The slot is called directly, because dump() would wait 30 seconds for a box that a cancel
    // never shows.
    b.form.DumpButtonClick();
    EXPECT_TRUE(b.boxes.empty());
    EXPECT_TRUE(b.frameHex().isEmpty());

    // A file that cannot be made: an error box and no traffic.
    answer = dir.path() + "/no/such/folder/x";
    b.dump();
    ASSERT_EQ(b.boxes.size(), 1u);
    // Only the start of the text is compared, as the box goes on after it.
    EXPECT_TRUE(b.boxes[0].text.startsWith("Не удается создать файл")) << b.boxes[0].text.toStdString();
    EXPECT_TRUE(b.frameHex().isEmpty());

    // A device that falls silent mid-way leaves whole 32-byte blocks.
    b.line().withDevice(42, [](devsim::SimDevice& d) {
        // The device falls silent after faultDelay; with 10 here the test expects 10 whole blocks
        // in the file.
        d.fault = devsim::Fault::Silent;
        d.faultDelay = 10;
    });
    answer = dir.path() + "/partial";
    b.dump();
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].text, "Ошибка интерфейса.");
    // ".dump" is added to "partial"; 10 × 32 = 320 bytes, with no part of a block.
    EXPECT_EQ(QFileInfo(dir.path() + "/partial.dump").size(), 10 * 32);
    SetSaveFileHandler(previous);
}

// Over a line paced at the device's rate the dump takes a second or two: the
// window keeps handling events and the user's input all the while, shows the
// hourglass, and takes no second command until the dump has ended.
TEST(Configurator, DumpOverAPacedLineLeavesTheWindowAnswering)
{
    ConfiguratorBench b;
    b.line().addDevice(42, Kind::TwoMinute);
    QByteArray memory;
    b.line().withDevice(42, [&](devsim::SimDevice& d) {
        // i × 7 + i / 256 cut to a byte gives each 256-byte stretch its own offset: byte 0 holds
        // 0, byte 256 holds 1793 − 1792 = 1.
        for (size_t i = 0; i < d.memory.size(); ++i) d.memory[i] = uint8_t(i * 7 + i / 256);
        memory = QByteArray(reinterpret_cast<const char*>(d.memory.data()), int(d.memory.size()));
    });
    // The line now answers at the device's rate, so the dump takes real time.
    b.line().setPacing(true);
    b.form.NetNumSpinEdit->setValue(42);
    QTemporaryDir dir;
    // Every save goes to "paced" in the temporary folder without a question.
    const auto previous = SetSaveFileHandler([&](const SaveDialogOptions&) -> std::optional<SaveChoice> {
        return SaveChoice{dir.path() + "/paced", 1};
    });
    b.form.show();
    QApplication::setActiveWindow(&b.form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&b.form));
    // The key combination enables the dump button, which the mouse click below needs.
    QTest::keyClick(&b.form, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    b.boxes.clear();
    b.line().clearLog();

    // Made just before the click; its longest gap is read once the dump has ended and compared
    // with the dump's time.
    const bench::EventGaps gaps;
    QElapsedTimer dumping;  // a dump made on the window's thread would hold it this long
    dumping.start();
    QTest::mouseClick(b.form.DumpButton, Qt::LeftButton);
    // 32 frames is well into the dump but short of its 256, so the checks below see it running.
    ASSERT_TRUE(waitEvents([&] { return b.line().frames().size() >= 32; }, 10000));
    EXPECT_TRUE(b.boxes.empty());
    ASSERT_TRUE(QApplication::overrideCursor());
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    // Both buttons are off, so no second command can be started.
    EXPECT_FALSE(b.form.WriteButton->isEnabled());
    EXPECT_FALSE(b.form.DumpButton->isEnabled());
    // The window still takes clicks and keys: the box ticks and the spin box steps from 42 to 43.
    QTest::mouseClick(b.form.SoundCB, Qt::LeftButton);
    EXPECT_TRUE(b.form.SoundCB->isChecked());
    QTest::keyClick(b.form.NetNumSpinEdit, Qt::Key_Up);
    EXPECT_EQ(b.form.NetNumSpinEdit->value(), 43);
    // Fewer than 256 frames shows the input was handled while the dump still ran.
    EXPECT_LT(b.line().frames().size(), 256u);  // the input came while the dump ran

    b.answered();
    const qint64 dumped = dumping.elapsed();
    // For a dump of 2000 ms, for example, no gap in event handling may reach 500 ms.
    EXPECT_LT(gaps.longestMs(), double(dumped) / 4) << dumped << " ms for the dump";
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].text, "Дамп памяти прибора сохранен");
    EXPECT_FALSE(QApplication::overrideCursor());
    EXPECT_TRUE(b.form.WriteButton->isEnabled());
    EXPECT_TRUE(b.form.DumpButton->isEnabled());
    // 256 exchanges of 32 bytes give the 8192 bytes of memory compared below.
    EXPECT_EQ(b.line().frames().size(), 256u);
    QFile f(dir.path() + "/paced.dump");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), memory);
    // Closed, so its size can be read afresh below through QFileInfo(f).
    f.close();

    // Closed mid-way: the dump stops after its current exchange, then the
    // window closes, with no box; the file keeps the blocks read.
    b.form.NetNumSpinEdit->setValue(42);
    b.boxes.clear();
    b.line().clearLog();
    QTest::mouseClick(b.form.DumpButton, Qt::LeftButton);
    ASSERT_TRUE(waitEvents([&] { return b.line().frames().size() >= 32; }, 10000));
    // close() during the dump does not close the window at once: it stays shown while the current
    // exchange ends, but the hourglass is already gone.
    b.form.close();
    EXPECT_TRUE(b.form.isVisible());
    EXPECT_FALSE(QApplication::overrideCursor());
    ASSERT_TRUE(waitEvents([&] { return !b.form.isVisible(); }, 10000));
    EXPECT_FALSE(b.form.Busy());
    EXPECT_TRUE(b.boxes.empty());
    const qint64 size = QFileInfo(f).size();
    // Stopped early: less than 8192 bytes, and exactly one 32-byte block for each logged frame.
    EXPECT_LT(size, 8192);
    EXPECT_EQ(size, 32 * qint64(b.line().frames().size()));
    SetSaveFileHandler(previous);
}

int main(int argc, char** argv)
{
    // The offscreen platform lets the tests run without a display; it is set before QApplication
    // reads QT_QPA_PLATFORM, and a value already given, such as xcb, is left alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");  // xcb for review pictures
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
