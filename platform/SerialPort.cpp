#include "platform/SerialPort.h"

#include "platform/PortMap.h"
#include "platform/Rfc2217SerialPort.h"
#include "platform/TtySerialPort.h"

namespace talvik {

std::unique_ptr<SerialPort> openSerialPort(const QString& name)
{
    const auto number = comPortNumber(name);
    if (!number) return nullptr;
    const QString target = portTarget(*number);
    if (target.startsWith(QLatin1String("rfc2217://"), Qt::CaseInsensitive)) {
        const auto net = parseRfc2217Target(target);
        if (!net) return nullptr;
        return Rfc2217SerialPort::open(net->host, net->port);
    }
    return TtySerialPort::open(target);
}

}  // namespace talvik
