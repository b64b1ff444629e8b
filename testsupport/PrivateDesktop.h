#pragma once
// A private X server (Xvfb) with a window manager (openbox), set up as the
// operators' desktops are: a us,ru keyboard with the Russian group active.
// Keys are pressed there through xdotool, by their key codes, so the
// keyboard group decides which letter they give, as on a real keyboard.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

struct PrivateDesktop {
    // Servers started side by side (ctest -j) now and then lose their display
    // to another, and openbox then finds none: such a pair is stopped and
    // started again. DISPLAY names the server once it is up.
    bool start()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
            if (!xvfb.waitForStarted() || !xvfb.waitForReadyRead(10000)) return false;
            display = ":" + QString::fromUtf8(xvfb.readLine().trimmed());
            qputenv("DISPLAY", display.toUtf8());
            wm.start("openbox", {"--sm-disable"});
            // Both still running once the screen is taken (not another run's server on the same number).
            if (wm.waitForStarted() && windowManagerReady() && !xvfb.waitForFinished(100) && !wm.waitForFinished(100))
                return keyboardGroup("ru");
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

    // Locks the keyboard group, "ru" or "us", of the us,ru layout.
    static bool keyboardGroup(const char* group)
    {
        QProcess set;
        set.setProcessChannelMode(QProcess::ForwardedChannels);
        set.start("/usr/bin/python3", {KEYBOARD_GROUP, group});
        return set.waitForFinished(20000) && set.exitStatus() == QProcess::NormalExit && set.exitCode() == 0;
    }

    // Presses keys as xdotool names them ("alt+38", "Return"); a number is a
    // key code: 38 is the key A, which bears Ф in the Russian group.
    static bool press(const QStringList& keys)
    {
        QProcess xdotool;
        xdotool.start("xdotool", QStringList{"key", "--delay", "20"} + keys);
        return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
    }

    QString display;
    QProcess xvfb, wm;

private:
    // Whether the window manager has taken the screen: it names itself on the
    // root window. Windows mapped before it would be placed and focused by no one.
    static bool windowManagerReady()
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
};
