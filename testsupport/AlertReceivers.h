/*
 * Collects what alert channels send during a test. WebhookReceiver gathers each socket's bytes in
 * buffers until the head and the body its Content-Length names have arrived, then stores a
 * Request, answers with the current status and closes. SendmailStandIn writes a shell script in
 * its folder, points TALVIK_SENDMAIL at it, and reads back the numbered .eml files it leaves.
 */
#pragma once
// What the alert channels reach in a test: a webhook receiver of the test's
// own on a loopback port (each request whole, answered with status), and a
// sendmail stand-in (TALVIK_SENDMAIL while it lives) that keeps each
// message as a file.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <vector>

class WebhookReceiver : public QObject {
public:
    struct Request {
        QByteArray head, body;
        QByteArray header(const QByteArray& name) const
        {
            // Matches "name:" at the start of a head line, ignoring case; the first match wins,
            // trimmed() drops the trailing '\r', and an absent header gives an empty array.
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith(name.toLower() + ':')) return line.mid(name.size() + 1).trimmed();
            return {};
        }
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    };
    explicit WebhookReceiver(quint16 port = 0)
    {
        server.listen(QHostAddress::LocalHost, port);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // Bytes may arrive over several readyRead calls, so they pile up per socket
                    // until a whole request is there.
                    QByteArray& buffer = buffers[s];
                    buffer += s->readAll();
                    const qsizetype end = buffer.indexOf("\r\n\r\n");
                    if (end < 0) return;
                    Request r{buffer.left(end), buffer.mid(end + 4)};
                    // With no Content-Length, toInt() gives 0 and the head alone completes the
                    // request; with Content-Length 10 and 6 body bytes so far, it waits.
                    if (r.body.size() < r.header("Content-Length").toInt()) return;
                    requests.push_back(r);
                    // The status is read at answer time, so a test can change it between requests.
                    s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    s->disconnectFromHost();
                    buffers.remove(s);
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    int count(const char* event) const
    {
        return int(std::count_if(requests.begin(), requests.end(),
                                 [&](const Request& r) { return r.header("X-Talvik-Event") == event; }));
    }
    QTcpServer server;
    QHash<QTcpSocket*, QByteArray> buffers;
    std::vector<Request> requests;
    int status = 200;
};

class SendmailStandIn {
public:
    // folder: where the stand-in and its messages (folder/mail/N.eml) go.
    explicit SendmailStandIn(const QString& folder) : folder_(folder)
    {
        QDir(folder_).mkpath("mail");
        QFile sendmail(program());
        sendmail.open(QIODevice::WriteOnly);
        // n is the count of entries in mail, so a third message becomes 2.eml; writing to .tmp
        // first keeps mails() from counting a message still being written.
        sendmail.write("#!/bin/sh\ndir=$(dirname \"$0\")\nn=$(ls \"$dir/mail\" | wc -l)\ncat > \"$dir/mail/$n.tmp\"\n"
                       "mv \"$dir/mail/$n.tmp\" \"$dir/mail/$n.eml\"\n");
        sendmail.close();
        sendmail.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("TALVIK_SENDMAIL", program().toUtf8());
    }
    ~SendmailStandIn() { qunsetenv("TALVIK_SENDMAIL"); }
    SendmailStandIn(const SendmailStandIn&) = delete;
    SendmailStandIn& operator=(const SendmailStandIn&) = delete;

    QString program() const { return folder_ + "/sendmail"; }
    int mails() const { return int(QDir(folder_ + "/mail").entryList({"*.eml"}).size()); }
    QString mail(int n) const
    {
        QFile f(folder_ + QString("/mail/%1.eml").arg(n));
        // A missing message fails to open, and mail() then returns an empty string.
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

private:
    QString folder_;
};
