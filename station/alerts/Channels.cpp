/*
 * Carries notices over two channels. Mail builds a message from the notice's subject and text and
 * returns SendMail's reason. The webhook writes an HTTP/1.1 POST by hand over one QSslSocket,
 * plain for http. Every step runs under one deadline, only the status line is read, and any 2xx
 * answer counts as delivered.
 */
#include "station/alerts/Channels.h"

#include "platform/Mail.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QSslSocket>
#include <QTcpSocket>

namespace talvik::alerts {

QString MailChannel::Deliver(const Notice& notice)
{
    MailMessage m;
    m.from = settings_.from;
    m.to = settings_.to;
    m.subject = NoticeSubject(notice);
    m.body = NoticeText(notice);
    return SendMail(m);
}

QByteArray WebhookSignature(const QByteArray& secret, const QByteArray& body)
{
    // The hex is lowercase: "sha256=" followed by 64 hex digits.
    return "sha256=" + QMessageAuthenticationCode::hash(body, secret, QCryptographicHash::Sha256).toHex();
}

QString WebhookChannel::Deliver(const Notice& notice)
{
    const QByteArray body = QJsonDocument(NoticeJson(notice)).toJson(QJsonDocument::Compact);
    const QByteArray event = NoticeKindName(notice.kind);
    // The uid and the event name; a reminder adds its notifiedAt in seconds, so each reminder gets
    // its own name while a retry of the same notice repeats it.
    QByteArray delivery = notice.alert.uid.toLatin1() + '-' + event;
    if (notice.kind == NoticeKind::Reminder) delivery += '-' + QByteArray::number(notice.alert.notifiedAt.toSecsSinceEpoch());
    const bool tls = url_.scheme() == QLatin1String("https");
    // A URL without a port uses 443 for https and 80 otherwise.
    const quint16 port = quint16(url_.port(tls ? 443 : 80));
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    // A URL with no path posts to "/".
    if (target.isEmpty()) target = "/";
    if (url_.hasQuery()) target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal is put in brackets for the Host header.
    if (host.contains(':')) host = '[' + host + ']';
    if (url_.port() > 0) host += ':' + QByteArray::number(port);
    QByteArray request = "POST " + target + " HTTP/1.1\r\nHost: " + host +
                         "\r\nUser-Agent: Talvik\r\nContent-Type: application/json\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\nX-Talvik-Event: " + event +
                         "\r\nX-Talvik-Delivery: " + delivery + "\r\nX-Talvik-Signature: " +
                         WebhookSignature(secret_, body) + "\r\nConnection: close\r\n\r\n" + body;

    // One deadline covers connecting, writing and reading, so TimeoutMs bounds the whole delivery.
    const QDeadlineTimer deadline(TimeoutMs);
    QSslSocket socket;
    if (tls) socket.connectToHostEncrypted(url_.host(), port);
    else socket.connectToHost(url_.host(), port);
    if (!(tls ? socket.waitForEncrypted(int(deadline.remainingTime())) : socket.waitForConnected(int(deadline.remainingTime()))))
        return QStringLiteral("%1: %2").arg(url_.host(), socket.errorString());
    socket.write(request);
    // Each wait gets at least 1 ms, so a deadline that has just run out still gets one last short
    // wait instead of 0.
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(int(std::max<qint64>(deadline.remainingTime(), 1))))
            return QStringLiteral("%1: %2").arg(url_.host(), socket.errorString());
    QByteArray answer;
    // Reads only until the first CRLF (the status line) or until more than 8192 bytes have come.
    while (!answer.contains("\r\n")) {
        if (deadline.hasExpired()) return QStringLiteral("%1: no answer in %2 ms").arg(url_.host()).arg(TimeoutMs);
        // A failed wait ends the delivery only when nothing readable is buffered either.
        if (!socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1))) && socket.bytesAvailable() == 0)
            return QStringLiteral("%1: no answer (%2)").arg(url_.host(), socket.errorString());
        answer += socket.readAll();
        if (answer.size() > 8192) break;
    }
    // "HTTP/1.1 204 No Content" splits into three parts and gives code 204; anything that does not
    // start with "HTTP/" gives 0.
    const QList<QByteArray> status = answer.left(answer.indexOf("\r\n")).split(' ');
    const int code = status.size() >= 2 && status[0].startsWith("HTTP/") ? status[1].toInt() : 0;
    // The rest of the answer is not read: the connection is dropped at once.
    socket.abort();
    if (code >= 200 && code < 300) return {};
    if (code == 0) return QStringLiteral("%1: not an HTTP answer").arg(url_.host());
    return QStringLiteral("%1 answered HTTP %2").arg(url_.host()).arg(code);
}

}  // namespace talvik::alerts
