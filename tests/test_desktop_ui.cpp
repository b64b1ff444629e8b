// Boxes and dialogs as a person sees them on a 1024 by 768 desktop: a private
// X server (Xvfb) with a window manager (openbox). The run is registered as it
// is and again with QT_SCALE_FACTOR=1.5. With TALVIK_SCREENSHOTS set to a
// folder, the screens are saved there for a person to review.
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "settings/FormPlacement.h"
#include "testsupport/TempConfig.h"
#include "testsupport/WaitEvents.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWindow>

#include <gtest/gtest.h>

#include <optional>

using namespace talvik;

namespace {

// The screen as the X server has it, saved as "<name>-<scale>.png".
void saveScreen(const QString& name)
{
    const QString folder = qEnvironmentVariable("TALVIK_SCREENSHOTS");
    if (folder.isEmpty()) return;
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
    QGuiApplication::primaryScreen()->grabWindow(0).save(folder + "/" + name + "-x" + scale + ".png");
}

// The modal window once the window manager has mapped it and it has the focus.
template <class T>
T* shownModal()
{
    T* found = nullptr;
    const bool shown = waitEvents([&] {
        found = qobject_cast<T*>(QApplication::activeModalWidget());
        return found && found->isVisible() && found->windowHandle()->isExposed() && QApplication::focusWidget() &&
               QApplication::focusWidget()->window() == found;
    });
    return shown ? found : nullptr;
}

::testing::AssertionResult onScreen(const QWidget& window)
{
    const QRect frame = window.frameGeometry();
    if (window.screen()->availableGeometry().contains(frame)) return ::testing::AssertionSuccess();
    const QRect area = window.screen()->availableGeometry();
    return ::testing::AssertionFailure() << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                         << frame.height() << " is not within the screen's " << area.width() << "x"
                                         << area.height();
}

// The programs' main window stand-in, one for the whole run: openbox gives
// the focus to the first window of a program, not always to a later one.
QWidget& owner()
{
    static QWidget* window = [] {
        auto* w = new QWidget;
        w->setWindowTitle(QStringLiteral("Талвик. Статистика посещений."));
        w->resize(634, 460);
        w->show();
        // Managed by the window manager once it has a frame; a window it took
        // over at its start may be left unfocused until asked again.
        EXPECT_TRUE(waitEvents([w] { return w->frameGeometry() != w->geometry(); }));
        for (int ask = 0; ask < 5 && !w->isActiveWindow(); ++ask) {
            w->activateWindow();
            static_cast<void>(QTest::qWaitForWindowActive(w, 2000));
        }
        EXPECT_TRUE(w->isActiveWindow());
        return w;
    }();
    return *window;
}

// Whether the window manager has taken the screen: it names itself on the
// root window. Windows mapped before it would be placed and focused by no one.
bool windowManagerReady()
{
    // xprop tells the root window's properties, then each change, a line at a time.
    const QByteArray named = "_NET_SUPPORTING_WM_CHECK(WINDOW): window id";
    QProcess xprop;
    xprop.start("stdbuf", {"-oL", "xprop", "-root", "-spy"});
    const QDeadlineTimer deadline(10000);
    QByteArray said;
    while (!said.contains(named) && xprop.waitForReadyRead(int(deadline.remainingTime()))) said += xprop.readAll();
    xprop.kill();
    xprop.waitForFinished();
    return said.contains(named);
}

}  // namespace

// The preparation question on a narrow screen: every line of its text is one
// line in the box, however long the device's name; Enter answers Yes, Escape
// No, as the box's default and escape buttons. A line longer than the screen
// is wrapped instead of running off it.
TEST(DesktopUi, ABoxBreaksItsLinesOnlyWhereItsTextDoes)
{
    InstallMessageBoxes();
    owner();
    const QString question = QStringLiteral(
        "Не удается установить связь с устройством №12 (Служебный вход с западной стороны).\r\n\r\n"
        "При продолжении работы программы данные с этого устройства\r\nобработаны не будут.\r\n"
        "Продолжить запуск режима опроса устройств?");
    const struct {
        int key;
        MsgResult answer;
    } cases[] = {{Qt::Key_Return, MsgResult::Yes}, {Qt::Key_Escape, MsgResult::No}};
    for (const auto& c : cases) {
        std::optional<MsgResult> answer;
        AskMessage(question, QStringLiteral("Подготовка к режиму опроса устройств"), MsgIcon::Question,
                   MsgButtons::YesNo, [&](MsgResult r) { answer = r; });
        QDialog* box = shownModal<QDialog>();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->windowTitle(), "Подготовка к режиму опроса устройств");
        QStringList buttons;
        for (const QPushButton* b : box->findChildren<QPushButton*>()) buttons << b->text();
        EXPECT_EQ(buttons, QStringList({"Да", "Нет"}));
        const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        ASSERT_TRUE(label);
        const QStringList lines = label->text().split('\n');
        ASSERT_EQ(lines.size(), 5);
        const QFontMetrics metrics(label->font());
        for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), label->contentsRect().width()) << line.toStdString();
        EXPECT_LT(label->contentsRect().height(), (lines.size() + 1) * metrics.lineSpacing());
        EXPECT_TRUE(onScreen(*box));
        saveScreen("question");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(c.key));
        ASSERT_TRUE(waitEvents([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.answer);
    }

    const QString longLine = QStringLiteral("Ошибка сервера базы данных: ").repeated(12);
    std::optional<MsgResult> answer;
    AskMessage(longLine, QStringLiteral("Талвик"), MsgIcon::Error, MsgButtons::Ok, [&](MsgResult r) { answer = r; });
    QDialog* box = shownModal<QDialog>();
    ASSERT_TRUE(box);
    EXPECT_TRUE(onScreen(*box));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(waitEvents([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, MsgResult::Ok);
}

// The save dialog, Qt's own: its size and date columns show their texts whole
// (the date was cut to "13.12.2…6 06:17") within its list, and a name typed
// into it is the answer.
TEST(DesktopUi, TheFileDialogsColumnsShowTheirTextsWhole)
{
    QWidget& parent = owner();
    QTemporaryDir dir;
    for (const char* name : {"Отчет за декабрь.xls", "Отчет за ноябрь.xls"}) {
        QFile file(dir.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(123456, 'x'));
        file.setFileTime(QDateTime(QDate(2026, 12, 28), QTime(23, 58)), QFileDevice::FileModificationTime);
    }
    // The dialog waits for its answer: it is looked at and answered from within.
    QTimer::singleShot(0, [&] {
        auto* dialog = shownModal<QFileDialog>();
        ASSERT_TRUE(dialog);
        auto* view = dialog->findChild<QTreeView*>("treeView");
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(view && name);
        const int margin = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
        const auto cut = [&] {
            QStringList texts;
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < view->model()->rowCount(root); ++row)
                for (int column : {1, 3}) {  // the size and the date
                    const QString text = view->model()->index(row, column, root).data().toString();
                    const int size = view->header()->sectionSize(column);
                    const int right = view->header()->sectionViewportPosition(column) + size;
                    if (view->fontMetrics().horizontalAdvance(text) + margin > size || right > view->viewport()->width())
                        texts << text;
                }
            return texts;
        };
        const bool whole = waitEvents([&] { return view->model()->rowCount(view->rootIndex()) == 2 && cut().isEmpty(); });
        saveScreen("save-dialog");
        EXPECT_TRUE(whole) << cut().join(", ").toStdString();
        EXPECT_TRUE(onScreen(*dialog));
        name->clear();
        QTest::keyClicks(name, "itogi");
        QTest::keyClick(name, Qt::Key_Return);
    });
    const auto choice = AskSaveFileName(&parent, {QStringLiteral("Сохранение отчета"),
                                                        QStringLiteral("Файл Excel (*.xls)"),
                                                        dir.filePath(QStringLiteral("Отчет")), true});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->fileName, dir.filePath("itogi"));
}

// A window saved near the bottom right corner of a larger screen comes back
// on this 1024 by 768 one wholly inside it: its frame counted once openbox
// has framed it, and its contents on whole device pixels at 1.5.
TEST(DesktopUi, ASavedPlacementComesBackWithinTheScreenFrameAndAll)
{
    owner();
    TempConfig config;
    const QString key = kFormStorageKey + "\\MainForm";
    QWidget saved;
    saved.setGeometry(900, 700, 600, 400);
    SaveFormPlacement(saved, key);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Статистика посещений"));
    ASSERT_TRUE(RestoreFormPlacement(window, key));
    window.show();
    const auto inside = [&] {
        return window.frameGeometry() != window.geometry() &&
               window.screen()->availableGeometry().contains(window.frameGeometry());
    };
    EXPECT_TRUE(waitEvents(inside));
    EXPECT_TRUE(onScreen(window));
    EXPECT_EQ(window.size(), QSize(600, 400));
    const qreal ratio = window.devicePixelRatio();
    const QRect frame = window.frameGeometry();
    EXPECT_LE((frame.x() + frame.width()) * ratio, 1024.0) << frame.x() << "+" << frame.width();
    EXPECT_LE((frame.y() + frame.height()) * ratio, 768.0) << frame.y() << "+" << frame.height();
    saveScreen("placement");
}

// A private X server and window manager for the whole run. Servers started
// side by side (ctest -j) now and then lose their display to another, and
// openbox then finds none: such a pair is stopped and started again.
struct Desktop {
    bool start()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
            if (!xvfb.waitForStarted() || !xvfb.waitForReadyRead(10000)) return false;
            qputenv("DISPLAY", ":" + xvfb.readLine().trimmed());
            wm.start("openbox", {"--sm-disable"});
            // Both still running once the screen is taken (not another run's server on the same number).
            if (wm.waitForStarted() && windowManagerReady() && !xvfb.waitForFinished(100) && !wm.waitForFinished(100))
                return true;
            stop();
        }
        return false;
    }
    void stop()
    {
        wm.kill();
        wm.waitForFinished();
        xvfb.terminate();
        if (!xvfb.waitForFinished(5000)) xvfb.kill();
    }
    QProcess xvfb, wm;
};

int main(int argc, char** argv)
{
    Desktop desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "no X server with openbox could be started\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("LANG", "ru_RU.UTF-8");  // dates and Qt's own texts as the operators have them
    QTemporaryDir config;  // Qt keeps its file dialogs' last state there
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    int code = 1;
    {
        TalvikApplication app(argc, argv, QStringLiteral("Талвик"));
        ::testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    desktop.stop();
    return code;
}
