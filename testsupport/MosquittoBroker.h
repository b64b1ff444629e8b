#pragma once
// Debian's mosquitto broker of the test's own: its configuration, password
// file (made with mosquitto_passwd) and, when asked, a TLS certificate of a
// test CA for 127.0.0.1 (made with openssl as the PostgreSQL test server's)
// in a temporary folder, on a free loopback port. The broker is this
// process's child, ended with it; a test may halt and run it again on the
// same port to play a broker that goes away. MqttListener subscribes to a
// topic filter with libmosquitto and keeps what arrives, waking the test's
// event loop with each message.
#include "testsupport/RunProgram.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <csignal>

#include <mosquitto.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

class PrivateMosquittoBroker {
public:
    static QString user() { return QStringLiteral("talvik"); }
    static QByteArray password() { return QByteArrayLiteral("broker-pw"); }

    explicit PrivateMosquittoBroker(bool tls = false) : tls_(tls)
    {
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port_ = probe.serverPort();
        }
        const QString passwd = dir_.path() + "/passwd";
        EXPECT_EQ(RunProgram("mosquitto_passwd", {"-b", "-c", passwd, user(), QString::fromLatin1(password())}).status, 0);
        QByteArray conf = "per_listener_settings false\nallow_anonymous false\npersistence false\n"
                          "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                          "connection_messages true\nlog_timestamp false\n";
        conf += "password_file " + QFile::encodeName(passwd) + "\n";
        if (::geteuid() == 0) conf += "user root\n";  // else it drops to a user that cannot read the folder
        conf += "listener " + QByteArray::number(port_) + " 127.0.0.1\n";
        if (tls_) {
            // As the PostgreSQL test server's: a test CA, the broker's certificate signed by it for
            // 127.0.0.1 and localhost, and a second CA that signed nothing here.
            const QByteArray script =
                "set -e; umask 077; t=\"$1\"; mkdir -p \"$t\"\n"
                "for ca in ca other-ca; do openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj \"/CN=Talvik test $ca\" "
                "-keyout \"$t/$ca.key\" -out \"$t/$ca.crt\" 2>/dev/null; done\n"
                "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout \"$t/server.key\" -out \"$t/server.csr\" 2>/dev/null\n"
                "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > \"$t/san.ext\"\n"
                "openssl x509 -req -in \"$t/server.csr\" -CA \"$t/ca.crt\" -CAkey \"$t/ca.key\" -CAcreateserial -days 2 "
                "-extfile \"$t/san.ext\" -out \"$t/server.crt\" 2>/dev/null\n"
                "chmod 644 \"$t/ca.crt\" \"$t/other-ca.crt\"\n";
            EXPECT_EQ(RunProgram("bash", {"-c", QString::fromUtf8(script), "bash", dir_.path() + "/tls"}).status, 0);
            conf += "cafile " + QFile::encodeName(caCertificate()) + "\ncertfile " + QFile::encodeName(dir_.path() + "/tls/server.crt") +
                    "\nkeyfile " + QFile::encodeName(dir_.path() + "/tls/server.key") + "\n";
        }
        QFile f(dir_.path() + "/mosquitto.conf");
        f.open(QIODevice::WriteOnly);
        f.write(conf);
        f.close();
        start();
    }
    ~PrivateMosquittoBroker() { stop(); }
    PrivateMosquittoBroker(const PrivateMosquittoBroker&) = delete;
    PrivateMosquittoBroker& operator=(const PrivateMosquittoBroker&) = delete;

    quint16 port() const { return port_; }
    QString folder() const { return dir_.path(); }
    QString caCertificate() const { return dir_.path() + "/tls/ca.crt"; }
    QString otherCaCertificate() const { return dir_.path() + "/tls/other-ca.crt"; }
    // What the broker has logged so far, in this run and the ones before.
    QByteArray log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // Runs the broker; returns once it listens.
    void start()
    {
        if (pid_ > 0) return;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const QByteArray conf = QFile::encodeName(dir_.path() + "/mosquitto.conf");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed before its cleanup leaves no broker behind
            if (::getppid() != parent) ::_exit(1);
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            ::execlp("mosquitto", "mosquitto", "-c", conf.constData(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        const int out = fds[0];
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            ended_ = false;
        }
        reader_ = std::thread([this, out] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) != 0;) {
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                std::lock_guard lock(mutex_);
                log_.append(buffer, qsizetype(n));
                if (log_.contains(" running")) running_ = true;
                changed_.notify_all();
                if (QCoreApplication* app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(app, [] {}, Qt::QueuedConnection);  // a test may wait on the log
            }
            ::close(out);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [this] { return running_ || ended_; }));
        ASSERT_TRUE(running_) << log_.toStdString();
        // Each run's "running" counts once.
        log_.replace(" running", " started");
    }

    // Ends the broker (its clients see the connection drop). Killed: it keeps
    // nothing, and a SIGTERM that comes before its main loop is lost.
    void stop()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
    }

private:
    bool tls_;
    QTemporaryDir dir_;
    quint16 port_ = 0;
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    QByteArray log_;
    bool running_ = false;
    bool ended_ = false;
};

// A subscriber with libmosquitto on a thread of the library's own.
class MqttListener {
public:
    struct Message {
        QByteArray topic, payload;
        bool retained = false;
    };
    // filter: "talvik/#"; caFile: TLS checked against it, none: plain.
    MqttListener(quint16 port, const QByteArray& filter, const QString& caFile = {}) : filter_(filter)
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(mosq_, PrivateMosquittoBroker::user().toUtf8().constData(),
                                  PrivateMosquittoBroker::password().constData());
        if (!caFile.isEmpty()) mosquitto_tls_set(mosq_, QFile::encodeName(caFile).constData(), nullptr, nullptr, nullptr, nullptr);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<MqttListener*>(self)->filter_.constData(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* l = static_cast<MqttListener*>(self);
            {
                std::lock_guard lock(l->mutex_);
                ++l->subscriptions_;
            }
            wake();
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* l = static_cast<MqttListener*>(self);
            {
                std::lock_guard lock(l->mutex_);
                l->messages_.push_back({QByteArray(m->topic),
                                        QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
            }
            wake();
        });
        EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", port, 30), MOSQ_ERR_SUCCESS);
        mosquitto_loop_start(mosq_);
    }
    ~MqttListener()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    MqttListener(const MqttListener&) = delete;
    MqttListener& operator=(const MqttListener&) = delete;

    // Subscriptions the broker confirmed: one more after each of its restarts.
    int subscriptions() const
    {
        std::lock_guard lock(mutex_);
        return subscriptions_;
    }
    std::vector<Message> messages(const QByteArray& topic = {}) const
    {
        std::lock_guard lock(mutex_);
        std::vector<Message> out;
        for (const Message& m : messages_)
            if (topic.isEmpty() || m.topic == topic) out.push_back(m);
        return out;
    }

private:
    static void wake()
    {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] {}, Qt::QueuedConnection);
    }

    QByteArray filter_;
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    int subscriptions_ = 0;
    std::vector<Message> messages_;
};
