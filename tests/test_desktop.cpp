// The station as a person sees it on a desktop: the real program on a
// private X server (Xvfb) with a window manager (openbox), the screen read
// back through the X server. With TALVIK_SCREENSHOTS set to a folder, the
// screens are also saved there for a person to review.
#include "testsupport/DbFixture.h"
#include "testsupport/TempConfig.h"
#include "settings/QuickReg.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

QString display;  // ":N" of the private X server

QImage screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

void save(const QImage& image, const char* name)
{
    const QString folder = qEnvironmentVariable("TALVIK_SCREENSHOTS");
    if (!folder.isEmpty()) image.save(folder + "/" + name);
}

// The X property of the active window, through xprop.
QString activeWindowProperty(const char* property)
{
    QProcess xprop;
    xprop.start("xprop", {"-display", display, "-root", "_NET_ACTIVE_WINDOW"});
    xprop.waitForFinished(5000);
    const QString id = QString::fromUtf8(xprop.readAll()).section('#', 1).trimmed();
    if (id.isEmpty() || id == "0x0") return {};
    xprop.start("xprop", {"-display", display, "-id", id, property});
    xprop.waitForFinished(5000);
    const QString line = QString::fromUtf8(xprop.readAll()).trimmed();
    return line.section(" = ", 1).remove(QChar('"'));
}

struct Station {
    Station() : db(DbMode::Embedded)
    {
        talvik::SetProgramPaths(TALVIK2_PROGRAM);
        talvik::WriteRegString(talvik::RegRoot() + "\\Common\\GDBPath", db.name(), true);
        talvik::WriteRegString(talvik::RegRoot() + "\\Common\\DBP", db.password(), true);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("XDG_STATE_HOME", runtime.path());
        env.insert("LANG", "ru_RU.UTF-8");
        program.setProcessEnvironment(env);
        program.start(TALVIK2_PROGRAM, {});
        program.waitForStarted();
    }
    ~Station()
    {
        program.kill();
        program.waitForFinished();
    }
    TempConfig config;
    DbFixture db;
    QTemporaryDir runtime;
    QProcess program;
};

}  // namespace

// The splash is painted for its two seconds; then the main window comes
// with its caption exactly as written, nothing appended by the platform.
TEST(Desktop, SplashIsPaintedAndTheCaptionIsExact)
{
    Station station;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const QImage splash = screen();
    save(splash, "desktop-splash.png");
    // The splash's sky, 480 by 336 in the middle of the screen: teal, not black.
    const QPoint centre = splash.rect().center();
    int sky = 0, total = 0;
    for (int y = centre.y() - 150; y < centre.y() + 150; y += 10)
        for (int x = centre.x() - 220; x < centre.x() - 120; x += 10) {
            const QColor c = splash.pixelColor(x, y);
            sky += c.red() < 40 && c.green() > 30 && c.blue() > 50;
            ++total;
        }
    EXPECT_GT(sky, total * 3 / 4) << sky << " of " << total;

    QString caption;
    for (int i = 0; i < 100 && caption.isEmpty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        caption = activeWindowProperty("_NET_WM_NAME");
    }
    EXPECT_EQ(caption, "Талвик. Статистика посещений.");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    save(screen(), "desktop-station.png");
}

int main(int argc, char** argv)
{
    // A private X server and window manager for the whole run.
    QProcess xvfb;
    xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    if (!xvfb.waitForStarted() || !xvfb.waitForReadyRead(10000)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    display = ":" + QString::fromUtf8(xvfb.readLine()).trimmed();
    qputenv("DISPLAY", display.toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QProcess wm;
    wm.start("openbox", {});
    int code = 1;
    {
        QGuiApplication app(argc, argv);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the window manager takes the screen
        ::testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    wm.kill();
    wm.waitForFinished();
    xvfb.terminate();
    if (!xvfb.waitForFinished(5000)) xvfb.kill();
    return code;
}
