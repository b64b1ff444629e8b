/*
 * Opens a serial port by its COM name, through either a network RFC 2217 port or a local tty,
 * depending on the target the port map gives. It also keeps a per-thread text that explains the
 * last failure. openSerialPort clears that text first. On each failure it sets the text again,
 * putting the target in front of the reason the chosen open left there.
 */
#include "platform/SerialPort.h"

#include "platform/PortMap.h"
#include "platform/Rfc2217SerialPort.h"
#include "platform/TtySerialPort.h"

#include <cerrno>
#include <cstring>

namespace talvik {

namespace {
// thread_local, so each thread reads only the reason for its own last failure.
thread_local QString portError;
}

QString PortErrorText() { return portError; }
void SetPortErrorText(const QString& text) { portError = text; }

QString SystemErrorText(int error)
{
    QString text = QString::fromLocal8Bit(std::strerror(error));
    if (error == EACCES || error == EPERM) text += QStringLiteral(" (is the user in the dialout group?)");
    return text;
}

std::unique_ptr<SerialPort> openSerialPort(const QString& name)
{
    // Cleared first, so a reason left by an earlier call does not outlive it.
    SetPortErrorText({});
    const auto number = comPortNumber(name);
    if (!number) {
        SetPortErrorText(QStringLiteral("%1 is not a port name").arg(name));
        return nullptr;
    }
    QString problem;
    const QString target = portTarget(*number, &problem);
    if (target.isEmpty()) {
        SetPortErrorText(problem);
        return nullptr;
    }
    if (target.startsWith(QLatin1String("rfc2217://"), Qt::CaseInsensitive)) {
        const auto net = parseRfc2217Target(target);
        if (!net) {
            SetPortErrorText(QStringLiteral("%1: bad network port address in ports.conf").arg(target));
            return nullptr;
        }
        auto port = Rfc2217SerialPort::open(net->host, net->port);
        // The reason that open() set is read before it is replaced, e.g. "/dev/ttyUSB0: the port
        // is busy (another program holds it)".
        if (!port) SetPortErrorText(target + QStringLiteral(": ") + PortErrorText());
        return port;
    }
    auto port = TtySerialPort::open(target);
    if (!port) SetPortErrorText(target + QStringLiteral(": ") + PortErrorText());
    return port;
}

}  // namespace talvik
