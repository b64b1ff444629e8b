#pragma once
// Where COM port n lives on this machine: the lines "COMn=TARGET" of
// $XDG_CONFIG_HOME/Ostrel/ports.conf, TARGET a device path or
// rfc2217://HOST:PORT; a port without a line, or without the file, is
// /dev/ttyS<n-1>. A file that is there but cannot be read maps no port.
#include <QString>

#include <optional>

namespace talvik {

QString portMapPath();
// The port number of "\\.\COMn", or of "COMn" for n up to 9 (case-insensitive), or nothing.
std::optional<int> comPortNumber(const QString& name);
// Empty, with the reason in problem, when ports.conf cannot be read.
QString portTarget(int comNumber, QString* problem = nullptr);

struct NetworkTarget {
    QString host;
    quint16 port = 0;
};
std::optional<NetworkTarget> parseRfc2217Target(const QString& target);

}  // namespace talvik
