// Boxes, dialogs and menus as a person sees and types them on a 1024 by 768
// desktop: a private X server (Xvfb) with a window manager (openbox) and a
// us,ru keyboard with the Russian group active. The run is registered as it
// is and again with QT_SCALE_FACTOR=1.5. With TALVIK_SCREENSHOTS set to a
// folder, the screens are saved there for a person to review.
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/MenuKeys.h"
#include "settings/FormPlacement.h"
#include "testsupport/PrivateDesktop.h"
#include "testsupport/TempConfig.h"
#include "testsupport/WaitEvents.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWindow>

#include <gtest/gtest.h>

#include <map>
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
        // The windows' one font, not the desktop's: "MS Sans Serif" or its stand-in.
        EXPECT_EQ(QFontInfo(label->font()).family(), "Liberation Sans");
        EXPECT_EQ(QFontInfo(label->font()).pixelSize(), 11);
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
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)  // 123456 bytes, in Russian units
            EXPECT_EQ(view->model()->index(row, 1, view->rootIndex()).data().toString(), "121 КБ");
        EXPECT_EQ(QFontInfo(view->font()).family(), QFontInfo(owner().font()).family());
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

// Alt with the key that bears a menu's underlined letter opens that menu,
// once, in the Russian group and in the US one, with its first item active
// so that Enter runs it. Keys that bear no menu's letter open nothing,
// though Qt would also try their Latin letter (Alt+А once opened «Файл»,
// Alt+В «Действия»): each is followed by Alt+Ф, and «Файл» must be the only
// menu that opened.
TEST(DesktopUi, AltWithALetterOpensItsMenuOnceInEitherGroup)
{
    QWidget& window = owner();
    auto* bar = new QMenuBar(&window);
    QMenu* file = bar->addMenu(QStringLiteral("&Файл"));
    QAction* exit = file->addAction(QStringLiteral("Выход"));
    file->addAction(QStringLiteral("Печать"));
    QMenu* actions = bar->addMenu(QStringLiteral("&Действия"));
    actions->addSeparator();
    QAction* polling = actions->addAction(QStringLiteral("Опрос приборов"));
    QMenu* settings = bar->addMenu(QStringLiteral("&Настройка"));
    settings->addAction(QStringLiteral("Настройка программы"));
    QMenu* help = bar->addMenu(QStringLiteral("&Справка"));
    help->addAction(QStringLiteral("О программе"));
    bar->show();
    ReachMenusFromTheKeyboard(*bar);
    for (const QWidget* w : {static_cast<QWidget*>(bar), static_cast<QWidget*>(file)})  // the windows' one font
        EXPECT_EQ(QFontInfo(w->font()).family(), "Liberation Sans");
    std::map<QMenu*, int> shown;
    for (QMenu* m : {file, actions, settings, help}) QObject::connect(m, &QMenu::aboutToShow, bar, [&shown, m] { ++shown[m]; });
    int exits = 0;
    QObject::connect(exit, &QAction::triggered, bar, [&exits] { ++exits; });

    // Key codes: 38 A (Ф), 46 L (Д), 29 Y (Н), 54 C (С), 41 F (А), 40 D (В), 56 B (И).
    const struct {
        const char* group;
        QStringList keys;
        QMenu* menu;
        QAction* first;
    } cases[] = {
        {"ru", {"alt+38"}, file, exit},         {"us", {"alt+38"}, file, exit},
        {"ru", {"alt+46"}, actions, polling},   {"us", {"alt+46"}, actions, polling},
        {"ru", {"alt+29"}, settings, nullptr},  {"us", {"alt+54"}, help, nullptr},
        {"ru", {"alt+41", "alt+38"}, file, exit}, {"ru", {"alt+40", "alt+38"}, file, exit},
        {"us", {"alt+56", "alt+38"}, file, exit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + c.keys.join(' ').toStdString());
        ASSERT_TRUE(PrivateDesktop::keyboardGroup(c.group));
        ASSERT_TRUE(waitEvents([&] { return window.isActiveWindow() && !QApplication::activePopupWidget(); }));
        shown.clear();
        ASSERT_TRUE(PrivateDesktop::press(c.keys));
        EXPECT_TRUE(waitEvents([&] { return QApplication::activePopupWidget() == c.menu && c.menu->activeAction(); }));
        EXPECT_EQ(shown, (std::map<QMenu*, int>{{c.menu, 1}}));
        if (c.first) {
            EXPECT_EQ(c.menu->activeAction(), c.first);
        }
        saveScreen(QStringLiteral("menu-%1").arg(c.group));
        ASSERT_TRUE(PrivateDesktop::press({"Escape", "Escape"}));
        ASSERT_TRUE(waitEvents([] { return !QApplication::activePopupWidget(); }));
    }

    // Alt+Ф in the Russian group, then Enter runs «Выход».
    ASSERT_TRUE(PrivateDesktop::keyboardGroup("ru"));
    ASSERT_TRUE(PrivateDesktop::press({"alt+38", "Return"}));
    EXPECT_TRUE(waitEvents([&] { return exits == 1 && !QApplication::activePopupWidget(); }));
    delete bar;
}

int main(int argc, char** argv)
{
    PrivateDesktop desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "no X server with openbox and the Russian keyboard group could be started\n");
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
