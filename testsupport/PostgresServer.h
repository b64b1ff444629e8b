#pragma once
// A PostgreSQL server of the test's own (scripts/postgres-test-server.sh): a
// cluster in a temporary folder, a free port on the loopback address, a
// superuser password made up for it. It changes nothing of the machine's
// clusters and is gone when the test ends; a test may halt and run it again
// to play a hub that goes away.
#include "testsupport/RunProgram.h"

#include <QCoreApplication>
#include <QFile>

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
    // Serves TLS from now on with a certificate of a test CA for 127.0.0.1
    // (restarts the server); caCertificate() checks it, otherCaCertificate() does not.
    void enableTls()
    {
        script({"tls", root_});
        stop();
        start();
    }
    QString caCertificate() const { return root_ + "/tls/ca.crt"; }
    QString otherCaCertificate() const { return root_ + "/tls/other-ca.crt"; }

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
    static QString script(const QStringList& args)
    {
        const ProgramRun run = RunProgram("bash", QStringList{TALVIK_SOURCE_DIR "/scripts/postgres-test-server.sh"} + args);
        EXPECT_EQ(run.status, 0) << "postgres-test-server.sh " << args.join(' ').toStdString();
        return QString::fromUtf8(run.output);
    }

    QString root_;
    QString password_;
    QString port_;
};
