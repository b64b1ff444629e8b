/*
 * Builds a MIME message as bytes and hands it to a sendmail program on its standard input.
 * ComposeMail writes the headers, with the subject encoded by EncodedWords and the date by
 * mailDate. The body is either a single base64 text part or a multipart body holding the text and
 * the attachment, each wrapped by base64Lines. SendMail finds the program, writes the composed
 * bytes and waits for it to exit, turning each failure into a reason.
 */
#include "platform/Mail.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cstdlib>

namespace talvik {

bool IsMailAddress(const QString& address)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*$"));
    // At most 254 characters; the pattern allows a local part of letters, digits and the listed
    // signs, then dot-separated labels that start and end with a letter or digit, so "a@b-" and
    // "a@b..c" fail.
    return address.size() <= 254 && pattern.match(address).hasMatch();
}

QString ContentTypeOf(const QString& extension)
{
    // Matches exact lowercase extensions; any other, including "PDF", is sent as plain text.
    if (extension == QLatin1String("pdf")) return QStringLiteral("application/pdf");
    if (extension == QLatin1String("xlsx")) return QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    if (extension == QLatin1String("csv")) return QStringLiteral("text/csv; charset=UTF-8");
    return QStringLiteral("text/plain; charset=UTF-8");
}

QByteArray EncodedWords(const QString& text)
{
    // Each word at most 75 characters: 45 bytes of UTF-8 make 60 of base64;
    // a character's bytes stay in one word.
    QList<QByteArray> words;
    QByteArray chunk;
    for (const char32_t c : text.toUcs4()) {
        const QByteArray bytes = QString::fromUcs4(&c, 1).toUtf8();
        // A new word starts before the bytes would pass 45: with two-byte Cyrillic letters, 22
        // fill 44 bytes and the 23rd opens the next word. With the 10-character prefix and
        // 2-character suffix, a word is at most 72 characters.
        if (chunk.size() + bytes.size() > 45) {
            words << chunk;
            chunk.clear();
        }
        chunk += bytes;
    }
    // An empty text still yields one empty word.
    if (!chunk.isEmpty() || words.isEmpty()) words << chunk;
    QByteArray out;
    for (const QByteArray& w : words) {
        if (!out.isEmpty()) out += "\n ";
        out += "=?UTF-8?B?" + w.toBase64() + "?=";
    }
    return out;
}

namespace {

QByteArray base64Lines(const QByteArray& bytes)
{
    const QByteArray b = bytes.toBase64();
    QByteArray out;
    // Lines of at most 76 base64 characters, each ending in a newline.
    for (qsizetype i = 0; i < b.size(); i += 76) out += b.mid(i, 76) + '\n';
    return out;
}

// RFC 5322's date: English names, the zone as an offset.
QByteArray mailDate(const QDateTime& t)
{
    // The offset is in minutes: 10800 seconds gives 180, written "+0300"; -16200 gives "-0430".
    const int offset = t.offsetFromUtc() / 60;
    return (QLocale::c().toString(t, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss ")) + (offset < 0 ? u'-' : u'+') +
            QStringLiteral("%1%2").arg(std::abs(offset) / 60, 2, 10, QChar(u'0')).arg(std::abs(offset) % 60, 2, 10, QChar(u'0')))
        .toLatin1();
}

}  // namespace

QByteArray ComposeMail(const MailMessage& m)
{
    const QByteArray boundary = "talvik-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    QByteArray out;
    if (!m.from.isEmpty()) out += "From: " + m.from.toLatin1() + '\n';
    out += "To: " + m.to.join(QStringLiteral(", ")).toLatin1() + '\n';
    out += "Subject: " + EncodedWords(m.subject) + '\n';
    out += "Date: " + mailDate(QDateTime::currentDateTime()) + '\n';
    out += "MIME-Version: 1.0\n";
    if (m.fileName.isEmpty()) {
        out += "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: base64\n\n";
        return out + base64Lines(m.body.toUtf8());
    }
    // Each boundary line starts with "--talvik-", and base64 lines contain no hyphen, so no part's
    // content can end a part early.
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n";
    out += "--" + boundary + '\n';
    out += "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: base64\n\n";
    out += base64Lines(m.body.toUtf8());
    out += "--" + boundary + '\n';
    out += "Content-Type: " + m.contentType.toLatin1() + "; name=\"" + m.fileName.toLatin1() + "\"\n";
    out += "Content-Disposition: attachment; filename=\"" + m.fileName.toLatin1() + "\"\n";
    out += "Content-Transfer-Encoding: base64\n\n";
    out += base64Lines(m.attachment);
    out += "--" + boundary + "--\n";
    return out;
}

QString SendMail(const MailMessage& message)
{
    QString program = qEnvironmentVariable("TALVIK_SENDMAIL");
    if (program.isEmpty()) program = QStandardPaths::findExecutable(QStringLiteral("sendmail"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(QStringLiteral("sendmail"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/lib")});
    if (program.isEmpty()) return QStringLiteral("no sendmail: install a mail system or set TALVIK_SENDMAIL");
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -t takes the recipients from the To header, and -i keeps a line holding only a dot from
    // ending the input.
    p.start(program, {QStringLiteral("-t"), QStringLiteral("-i")});
    if (!p.waitForStarted(10000)) return QStringLiteral("%1 not started: %2").arg(program, p.errorString());
    p.write(ComposeMail(message));
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return QStringLiteral("%1 did not finish in 2 minutes").arg(program);
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("%1 failed with status %2").arg(program).arg(p.exitCode());
    return {};
}

}  // namespace talvik
