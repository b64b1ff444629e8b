/*
 * Turns a Windows port name into the place it is opened on this machine. comPortNumber extracts
 * the number, and portTarget looks it up in ports.conf or falls back to a ttyS device.
 * parseRfc2217Target splits a network target into host and port.
 */
#include "platform/PortMap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace talvik {

QString portMapPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QLatin1String("/.config");
    return base + QLatin1String("/Ostrel/ports.conf");
}

std::optional<int> comPortNumber(const QString& name)
{
    QString n = name;
    const bool devicePath = n.startsWith(QLatin1String("\\\\.\\"));
    if (devicePath) n.remove(0, 4);
    if (!n.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)) return std::nullopt;
    bool ok = false;
    const int number = n.mid(3).toInt(&ok);
    // toInt would accept a leading plus sign, so it is refused here: "com3" gives 3, while "COM0"
    // and "COM+5" give nothing.
    if (!ok || number < 1 || n.mid(3).startsWith(u'+')) return std::nullopt;
    // As on Windows, only COM1 to COM9 open without the device-path prefix.
    if (!devicePath && number > 9) return std::nullopt;
    return number;
}

QString portTarget(int comNumber, QString* problem)
{
    QFile file(portMapPath());
    // A dangling symbolic link counts as present, so a broken link also maps no port instead of
    // falling back.
    if (file.exists() || QFileInfo(file).isSymLink()) {
        // Guessing /dev/ttyS<n-1> here would poll whatever real port that is.
        if (!file.open(QIODevice::ReadOnly) || QFileInfo(file).isDir()) {
            if (problem) *problem = QStringLiteral("%1 cannot be read: %2").arg(file.fileName(), file.errorString());
            return {};
        }
        const QString wanted = QStringLiteral("COM%1").arg(comNumber);
        while (!file.atEnd()) {
            QString line = QString::fromUtf8(file.readLine());
            const qsizetype hash = line.indexOf(u'#');
            if (hash >= 0) line.truncate(hash);
            const qsizetype eq = line.indexOf(u'=');
            if (eq < 0) continue;
            // Text after # is dropped, and the key before the first = is trimmed and compared
            // without case; the first matching line wins.
            if (line.left(eq).trimmed().compare(wanted, Qt::CaseInsensitive) == 0) return line.mid(eq + 1).trimmed();
        }
        if (file.error() != QFileDevice::NoError) {
            if (problem) *problem = QStringLiteral("%1 cannot be read: %2").arg(file.fileName(), file.errorString());
            return {};
        }
    }
    // COM1 becomes /dev/ttyS0.
    return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
}

std::optional<NetworkTarget> parseRfc2217Target(const QString& target)
{
    if (!target.startsWith(QLatin1String("rfc2217://"), Qt::CaseInsensitive)) return std::nullopt;
    const QUrl url(target);
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0) return std::nullopt;
    return NetworkTarget{url.host(), quint16(url.port())};
}

}  // namespace talvik
