// The station as a person sees it on a desktop: the real program on a
// private X server (Xvfb) with a window manager (openbox), the screen read
// back through the X server, keys typed in the Russian keyboard group. With TALVIK_SCREENSHOTS set to a folder, the
// screens are also saved there for a person to review.
#include "testsupport/DbFixture.h"
#include "testsupport/PrivateDesktop.h"
#include "testsupport/TempConfig.h"
#include "settings/QuickReg.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <utility>

namespace {

PrivateDesktop desktop;
QString display;  // ":N" of the private X server

QImage screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

void save(const QImage& image, const char* name)
{
    const QString folder = qEnvironmentVariable("TALVIK_SCREENSHOTS");
    if (!folder.isEmpty()) image.save(folder + "/" + name);
}

QString windowProperty(const QString& id, const char* property)
{
    QProcess xprop;
    xprop.start("xprop", {"-display", display, "-id", id, property});
    xprop.waitForFinished(5000);
    const QString line = QString::fromUtf8(xprop.readAll()).trimmed();
    return line.section(" = ", 1).remove(QChar('"'));
}

// The active window followed through xprop's spy on the root window, which
// tells each change as a line.
struct ActiveWindowWatch {
    ActiveWindowWatch() { spy.start("stdbuf", {"-oL", "xprop", "-display", display, "-root", "-spy", "_NET_ACTIVE_WINDOW"}); }
    ~ActiveWindowWatch()
    {
        spy.kill();
        spy.waitForFinished();
    }
    // The first active window from now on that pred accepts; empty at the deadline.
    template <class Pred>
    QString waitFor(Pred pred, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (spy.canReadLine()) {
                const QString id = QString::fromUtf8(spy.readLine()).section('#', 1).trimmed();
                if (!id.isEmpty() && id != "0x0" && pred(id)) return id;
            }
            if (deadline.hasExpired() || !spy.waitForReadyRead(int(deadline.remainingTime()))) return {};
        }
    }
    QProcess spy;
};

// The screen grabbed again until it shows what is asked (each grab is a
// round trip to the X server), or the deadline.
template <class Pred>
QImage screenWhen(Pred shows, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    QImage image = screen();
    while (!shows(image) && !deadline.hasExpired()) image = screen();
    return image;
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
    // The splash's sky, 480 by 336 in the middle of the screen: teal, not black.
    int sky = 0, total = 0;
    auto teal = [&](const QImage& image) {
        const QPoint centre = image.rect().center();
        sky = total = 0;
        for (int y = centre.y() - 150; y < centre.y() + 150; y += 10)
            for (int x = centre.x() - 220; x < centre.x() - 120; x += 10) {
                const QColor c = image.pixelColor(x, y);
                sky += c.red() < 40 && c.green() > 30 && c.blue() > 50;
                ++total;
            }
        return sky > total * 3 / 4;
    };
    ActiveWindowWatch active;
    Station station;
    const QImage splash = screenWhen(teal);
    save(splash, "desktop-splash.png");
    EXPECT_TRUE(teal(splash)) << sky << " of " << total;

    const QString main = active.waitFor(
        [](const QString& id) { return !windowProperty(id, "_NET_WM_NAME").isEmpty(); }, 20000);
    ASSERT_FALSE(main.isEmpty());
    EXPECT_EQ(windowProperty(main, "_NET_WM_NAME"), "Талвик. Статистика посещений.");
    // The window painted: two grabs alike, the splash gone.
    QImage last;
    save(screenWhen([&](const QImage& image) { return !teal(image) && image == std::exchange(last, image); }),
         "desktop-station.png");
}

// The operator's way out by the keyboard, in the Russian group: Alt+Ф opens
// «Файл» with «Выход» active, Enter asks whether to end, Enter answers Yes.
TEST(Desktop, AltEfEnterEndsTheStationFromTheKeyboard)
{
    ActiveWindowWatch active;
    Station station;
    const QString main = active.waitFor(
        [](const QString& id) { return windowProperty(id, "_NET_WM_NAME") == "Талвик. Статистика посещений."; }, 30000);
    ASSERT_FALSE(main.isEmpty());
    ASSERT_TRUE(PrivateDesktop::press({"alt+38", "Return"}));
    const QString question = active.waitFor([&](const QString& id) { return id != main; }, 20000);
    ASSERT_FALSE(question.isEmpty());
    EXPECT_EQ(windowProperty(question, "_NET_WM_NAME"), "Талвик. Статистика посещений.");
    save(screen(), "desktop-exit-question.png");
    ASSERT_TRUE(PrivateDesktop::press({"Return"}));
    ASSERT_TRUE(station.program.waitForFinished(30000));
    EXPECT_EQ(station.program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(station.program.exitCode(), 0);
}

// SIGTERM while the splash stands (a logout just after the log-in) ends the
// program at once, before the station starts: it is not lost.
TEST(Desktop, ATermDuringTheSplashEndsTheProgram)
{
    Station station;
    station.program.setReadChannel(QProcess::StandardError);  // where the log goes
    QByteArray said;
    while (!said.contains("counting station starting") && station.program.waitForReadyRead(30000))
        said += station.program.readAllStandardError() + station.program.readAllStandardOutput();
    ASSERT_TRUE(said.contains("counting station starting")) << said.toStdString();
    ASSERT_EQ(::kill(pid_t(station.program.processId()), SIGTERM), 0);
    ASSERT_TRUE(station.program.waitForFinished(30000)) << "the unit's stop time passed";
    said += station.program.readAllStandardError() + station.program.readAllStandardOutput();
    EXPECT_EQ(station.program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(station.program.exitCode(), 0);
    EXPECT_TRUE(said.contains("stopped during the splash")) << said.toStdString();
    EXPECT_FALSE(said.contains("phase ")) << said.toStdString();
}

int main(int argc, char** argv)
{
    // A private X server, window manager and keyboard for the whole run.
    if (!desktop.start()) {
        std::fprintf(stderr, "no X server with openbox and the Russian keyboard group could be started\n");
        return 1;
    }
    display = desktop.display;
    qputenv("QT_QPA_PLATFORM", "xcb");
    int code = 1;
    {
        QGuiApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    desktop.stop();
    return code;
}
