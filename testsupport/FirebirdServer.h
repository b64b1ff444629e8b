#pragma once
// A Firebird server of the test's own (scripts/firebird-test-server.sh): its
// configuration, security database and lock files in a temporary folder, a
// free port on the loopback address, a SYSDBA password made up for it. It
// changes nothing of the machine's Firebird and is gone when the test ends;
// a test may halt and run it again to play a server that goes away.
#include "testsupport/RunProgram.h"

#include <QFile>

#include <csignal>

#include <gtest/gtest.h>

class PrivateFirebirdServer {
public:
    PrivateFirebirdServer() : root_(script({"setup"}).trimmed())
    {
        QFile pw(root_ + "/sysdba.password");
        if (pw.open(QIODevice::ReadOnly)) password_ = QString::fromUtf8(pw.readAll()).trimmed();
        QFile port(root_ + "/port");
        if (port.open(QIODevice::ReadOnly)) port_ = QString::fromUtf8(port.readAll()).trimmed();
        start();
    }
    ~PrivateFirebirdServer() { script({"stop", root_}); }
    PrivateFirebirdServer(const PrivateFirebirdServer&) = delete;
    PrivateFirebirdServer& operator=(const PrivateFirebirdServer&) = delete;

    void start() { script({"run", root_}); }
    void stop() { script({"halt", root_}); }
    // The server hangs where it stands (SIGSTOP): it takes connections and
    // answers nothing until thawed (SIGCONT), as a hung server does.
    void freeze() { signal(SIGSTOP); }
    void thaw() { signal(SIGCONT); }

    // host/port as the client library takes it, for "host:path" names.
    QString host() const { return "127.0.0.1/" + port_; }
    QString databaseName(const QString& file) const { return host() + ":" + root_ + "/" + file; }
    const QString& password() const { return password_; }

private:
    void signal(int number) const
    {
        QFile pid(root_ + "/server.pid");
        ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
        ASSERT_EQ(::kill(pid_t(pid.readAll().trimmed().toLongLong()), number), 0);
    }
    static QString script(const QStringList& args)
    {
        const ProgramRun run = RunProgram("bash", QStringList{TALVIK_SOURCE_DIR "/scripts/firebird-test-server.sh"} + args);
        EXPECT_EQ(run.status, 0) << "firebird-test-server.sh " << args.join(' ').toStdString();
        return QString::fromUtf8(run.output);
    }

    QString root_;
    QString password_;
    QString port_;
};
