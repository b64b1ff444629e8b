#pragma once
// Where COM port n lives on this machine: the lines "COMn=TARGET" of
// $XDG_CONFIG_HOME/Ostrel/ports.conf, TARGET a device path or
// rfc2217://HOST:PORT; a port without a line is /dev/ttyS<n-1>.
#include <QString>

#include <optional>

namespace talvik {

QString portMapPath();
// The port number of "\\.\COMn", or of "COMn" for n up to 9 (case-insensitive), or nothing.
std::optional<int> comPortNumber(const QString& name);
QString portTarget(int comNumber);

struct NetworkTarget {
    QString host;
    quint16 port = 0;
};
std::optional<NetworkTarget> parseRfc2217Target(const QString& target);

}  // namespace talvik
