#pragma once
// Mail through the machine's own mail system: a MIME message (a text, and
// a file attached in base64 when there is one), its subject in RFC 2047
// words, handed to `sendmail -t` (TALVIK_SENDMAIL, else sendmail on PATH or
// in /usr/sbin) on its standard input; no shell between. Used by the
// scheduled reports and the station's alerts.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace talvik {

struct MailMessage {
    QString from;  // empty: sendmail's own sender
    QStringList to;
    QString subject;
    QString body;
    QString fileName;  // ASCII; empty: no attachment
    QString contentType;
    QByteArray attachment;
};

// A bare address of ASCII letters, digits and the usual signs: nothing a
// header line could be broken or extended by.
bool IsMailAddress(const QString& address);
QString ContentTypeOf(const QString& extension);
QByteArray EncodedWords(const QString& text);  // RFC 2047 B words, folded
QByteArray ComposeMail(const MailMessage& message);
// An empty text when sendmail took the message, else why not.
QString SendMail(const MailMessage& message);

}  // namespace talvik
