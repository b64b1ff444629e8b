#pragma once
// A TCP relay on the loopback address that holds every chunk for a fixed
// time in each direction: a server as seen over a long-distance link. It
// runs on a thread of its own, so the measured program's threads wait for
// it as they would for a network. It can also break the link once the
// server has sent a given number of bytes: a connection lost midway.
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace talvik::bench {

class DelayedLink {
public:
    // cutAfter: the bytes from the server (over all connections) after
    // which both sides of the connection are closed at once; -1 for never.
    DelayedLink(quint16 targetPort, int delayMs, qint64 cutAfter = -1)
        : target_(targetPort), delay_(delayMs), cutAfter_(cutAfter)
    {
        home_.moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(&home_, [this] { open(); }, Qt::BlockingQueuedConnection);
    }
    ~DelayedLink()
    {
        QMetaObject::invokeMethod(&home_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    DelayedLink(const DelayedLink&) = delete;
    DelayedLink& operator=(const DelayedLink&) = delete;

    quint16 port() const { return port_; }
    void setDelay(int delayMs) { delay_ = delayMs; }  // for what is relayed from now on
    qint64 fromServer() const { return fromServer_; }  // bytes the server has sent so far

private:
    void open()
    {
        server_ = new QTcpServer;
        server_->listen(QHostAddress::LocalHost);
        port_ = server_->serverPort();
        QObject::connect(server_, &QTcpServer::newConnection, server_, [this] {
            while (QTcpSocket* near = server_->nextPendingConnection()) {
                auto* far = new QTcpSocket(near);
                far->connectToHost(QHostAddress::LocalHost, target_);  // writes wait in its buffer until connected
                pass(near, far, false);
                pass(far, near, true);
            }
        });
    }
    void pass(QTcpSocket* from, QTcpSocket* to, bool fromServer)
    {
        QObject::connect(from, &QTcpSocket::readyRead, to, [this, from, to, fromServer] {
            const int delay = delay_;
            const QByteArray data = from->readAll();
            if (fromServer) {
                fromServer_ += data.size();
                if (cutAfter_ >= 0 && fromServer_ > cutAfter_) {
                    from->abort();
                    to->abort();
                    return;
                }
            }
            QTimer::singleShot(delay, Qt::PreciseTimer, to, [to, data] { to->write(data); });
        });
        QObject::connect(from, &QTcpSocket::disconnected, to, [this, to] {
            QTimer::singleShot(delay_.load(), Qt::PreciseTimer, to, [to] { to->disconnectFromHost(); });
        });
    }

    quint16 target_;
    std::atomic<int> delay_;
    qint64 cutAfter_;
    std::atomic<qint64> fromServer_{0};
    QThread thread_;
    QObject home_;
    QTcpServer* server_ = nullptr;  // made and deleted on the thread, with every relayed connection
    quint16 port_ = 0;
};

}  // namespace talvik::bench
