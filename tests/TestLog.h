#pragma once
// The log file of one test, in a temporary state folder; the log goes back
// to the error stream alone at the end.
#include "platform/Log.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

class TestLog {
public:
    TestLog() : old_(qgetenv("XDG_STATE_HOME")), hadOld_(qEnvironmentVariableIsSet("XDG_STATE_HOME"))
    {
        qputenv("XDG_STATE_HOME", dir_.path().toUtf8());
        talvik::OpenLog("test");
    }
    ~TestLog()
    {
        talvik::OpenLog({});
        if (hadOld_) qputenv("XDG_STATE_HOME", old_);
        else qunsetenv("XDG_STATE_HOME");
    }
    TestLog(const TestLog&) = delete;
    TestLog& operator=(const TestLog&) = delete;

    // The lines written so far that contain text.
    QStringList lines(const QString& text) const
    {
        QFile f(talvik::LogFilePath());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(u'\n').filter(text);
    }

private:
    QTemporaryDir dir_;
    QByteArray old_;
    bool hadOld_;
};
