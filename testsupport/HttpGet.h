#pragma once
// One GET of the station's HTTP API on a new connection, as a client
// program makes it: the whole answer, or what came before the server fell
// silent for five seconds (empty when nothing answered). Usable on any
// thread, without an event loop.
#include <QByteArray>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

// One answer read from socket: its head and as much body as its
// Content-Length says, or what came before the server fell silent for
// timeoutMs or closed.
inline QByteArray ReadHttpAnswer(QTcpSocket& socket, int timeoutMs = 5000)
{
    QByteArray answer;
    for (;;) {
        answer += socket.readAll();
        const qsizetype head = answer.indexOf("\r\n\r\n");
        const qsizetype length = answer.indexOf("Content-Length: ");
        if (head >= 0 && length >= 0 &&
            answer.size() >= head + 4 + answer.mid(length + 16, answer.indexOf("\r\n", length) - length - 16).toLongLong())
            return answer;
        if (!socket.waitForReadyRead(timeoutMs)) return answer + socket.readAll();
    }
}

// One request as it stands (its head ends with an empty line), on a new
// connection; silenceMs bounds the wait for the connection and each silence.
inline QByteArray HttpAsk(quint16 port, const QByteArray& request, int silenceMs = 5000)
{
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);  // loopback: no proxy lookup (a thread of Qt's own)
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(silenceMs)) return {};
    socket.write(request);
    return ReadHttpAnswer(socket, silenceMs);
}

inline QByteArray HttpGet(quint16 port, const QByteArray& path, const QByteArray& token = {}, int silenceMs = 5000)
{
    QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.isEmpty()) request += "Authorization: Bearer " + token + "\r\n";
    return HttpAsk(port, request + "\r\n", silenceMs);
}
