#pragma once
// A TCP relay on the loopback address that holds every chunk for a fixed
// time in each direction: a server as seen over a long-distance link. It
// runs on a thread of its own, so the measured program's threads wait for
// it as they would for a network.
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace talvik::bench {

class DelayedLink {
public:
    DelayedLink(quint16 targetPort, int delayMs) : target_(targetPort), delay_(delayMs)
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
                pass(near, far);
                pass(far, near);
            }
        });
    }
    void pass(QTcpSocket* from, QTcpSocket* to) const
    {
        const int delay = delay_;
        QObject::connect(from, &QTcpSocket::readyRead, to, [from, to, delay] {
            QTimer::singleShot(delay, Qt::PreciseTimer, to, [to, data = from->readAll()] { to->write(data); });
        });
        QObject::connect(from, &QTcpSocket::disconnected, to, [to, delay] {
            QTimer::singleShot(delay, Qt::PreciseTimer, to, [to] { to->disconnectFromHost(); });
        });
    }

    quint16 target_;
    int delay_;
    QThread thread_;
    QObject home_;
    QTcpServer* server_ = nullptr;  // made and deleted on the thread, with every relayed connection
    quint16 port_ = 0;
};

}  // namespace talvik::bench
