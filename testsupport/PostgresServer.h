#pragma once
// A PostgreSQL server of the test's own (scripts/postgres-test-server.sh): a
// cluster in a temporary folder, a free port on the loopback address, a
// superuser password made up for it. It changes nothing of the machine's
// clusters and is gone when the test ends; a test may halt and run it again
// to play a hub that goes away.
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

class PrivatePostgresServer {
public:
    PrivatePostgresServer() : root_(script({"setup"}).trimmed())
    {
        QFile pw(root_ + "/superuser.password");
        if (pw.open(QIODevice::ReadOnly)) password_ = QString::fromUtf8(pw.readAll()).trimmed();
        QFile port(root_ + "/port");
        if (port.open(QIODevice::ReadOnly)) port_ = QString::fromUtf8(port.readAll()).trimmed();
        // A test killed before its cleanup leaves no server behind.
        script({"watch", root_, QString::number(QCoreApplication::applicationPid())});
        start();
    }
    ~PrivatePostgresServer() { script({"stop", root_}); }
    PrivatePostgresServer(const PrivatePostgresServer&) = delete;
    PrivatePostgresServer& operator=(const PrivatePostgresServer&) = delete;

    void start() { script({"run", root_}); }
    void stop() { script({"halt", root_}); }

    static QString superuser() { return QStringLiteral("talvik_test"); }
    const QString& password() const { return password_; }
    const QString& port() const { return port_; }
    const QString& root() const { return root_; }
    // A libpq passfile holding the superuser's password (mode 0600).
    QString passfile() const { return root_ + "/pgpass"; }
    // A URI without a password, over TCP, as a user of the test's choice.
    QString uri(const QString& user = superuser(), const QString& database = QStringLiteral("postgres")) const
    {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(user, port_, database);
    }

private:
    // The script in a child of plain fork and exec, not QProcess: a child
    // started by QProcess leaves ThreadSanitizer blind to the locks of the
    // thread that started it, and the pusher's tests run under it.
    static QString script(const QStringList& args)
    {
        std::vector<QByteArray> words{"bash", TALVIK_SOURCE_DIR "/scripts/postgres-test-server.sh"};
        for (const QString& a : args) words.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return {};
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execv("/bin/bash", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        QByteArray text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, qsizetype(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "postgres-test-server.sh " << args.join(' ').toStdString();
        return QString::fromUtf8(text);
    }

    QString root_;
    QString password_;
    QString port_;
};
