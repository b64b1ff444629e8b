#pragma once
// A Firebird server of the test's own: its configuration, security database
// and lock files in a temporary folder, a free port on the loopback
// address, a SYSDBA password made up for it. It changes nothing of the
// machine's Firebird and stops when the test ends; a test may stop and
// start it again to play a server that goes away.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

class PrivateFirebirdServer {
public:
    static constexpr const char* kServer = "/usr/sbin/firebird";
    static constexpr const char* kLibrary = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
    static constexpr const char* kSecurity = "/var/lib/firebird/3.0/system/security3.fdb";

    static bool available() { return QFile::exists(kServer) && QFile::exists(kSecurity); }

    PrivateFirebirdServer() : password_(QUuid::createUuid().toString(QUuid::Id128).left(16))
    {
        QFile::setPermissions(root_.path(), QFile::Permissions(0x7777));
        const QString r = root_.path();
        for (const char* entry : {"plugins", "UDF", "firebird.msg", "plugins.conf"})
            QFile::link(QString("%1/%2").arg(kLibrary, entry), r + "/" + entry);
        // The character sets: the engine finds them only in a module that
        // really lies under its root, not behind a link.
        QDir(r).mkpath("intl");
        QFile::copy(QString("%1/intl/libfbintl.so").arg(kLibrary), r + "/intl/libfbintl.so");
        QFile::copy(QString("%1/intl/fbintl.conf").arg(kLibrary), r + "/intl/fbintl.conf");
        QDir(r).mkpath("lock");
        QDir(r).mkpath("tmp");
        QFile::copy(kSecurity, r + "/security3.fdb");
        QFile::setPermissions(r + "/security3.fdb", QFile::ReadOwner | QFile::WriteOwner);
        {
            QTcpServer probe;  // a port nobody uses now
            probe.listen(QHostAddress::LocalHost, 0);
            port_ = probe.serverPort();
        }
        writeFile("firebird.conf", QString("RemoteServicePort = %1\nRemoteBindAddress = 127.0.0.1\nServerMode = Super\n"
                                           "SecurityDatabase = %2/security3.fdb\n")
                                       .arg(port_)
                                       .arg(r));
        writeFile("databases.conf", QString("security.db = %1/security3.fdb\n").arg(r));
        QProcess isql;
        isql.setProcessEnvironment(environment());
        isql.start("isql-fb", {"-q", "-user", "SYSDBA", r + "/security3.fdb"});
        isql.write(QString("CREATE OR ALTER USER SYSDBA PASSWORD '%1' USING PLUGIN Srp; COMMIT;\n").arg(password_).toUtf8());
        isql.closeWriteChannel();
        isql.waitForFinished(30000);
        EXPECT_EQ(isql.exitCode(), 0) << isql.readAllStandardError().toStdString();
        start();
    }
    ~PrivateFirebirdServer() { stop(); }
    PrivateFirebirdServer(const PrivateFirebirdServer&) = delete;
    PrivateFirebirdServer& operator=(const PrivateFirebirdServer&) = delete;

    void start()
    {
        server_.setProcessEnvironment(environment());
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start(kServer, {});
        for (int i = 0; i < 200; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port_);
            if (s.waitForConnected(100)) return;
            QThread::msleep(50);
        }
        ADD_FAILURE() << "the private Firebird server did not start";
    }

    void stop()
    {
        if (server_.state() == QProcess::NotRunning) return;
        server_.terminate();
        if (!server_.waitForFinished(10000)) {
            server_.kill();
            server_.waitForFinished(5000);
        }
    }

    // host/port as the client library takes it, for "host:path" names.
    QString host() const { return QString("127.0.0.1/%1").arg(port_); }
    QString databaseName(const QString& file) const { return host() + ":" + root_.path() + "/" + file; }
    const QString& password() const { return password_; }
    quint16 port() const { return port_; }

private:
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("FIREBIRD", root_.path());
        env.insert("FIREBIRD_LOCK", root_.path() + "/lock");
        env.insert("FIREBIRD_TMP", root_.path() + "/tmp");
        return env;
    }
    void writeFile(const QString& name, const QString& text)
    {
        QFile f(root_.path() + "/" + name);
        f.open(QIODevice::WriteOnly);
        f.write(text.toUtf8());
    }

    QTemporaryDir root_;
    QString password_;
    quint16 port_ = 0;
    QProcess server_;
};
