#pragma once
// One interface for a serial port, whatever carries it: a local tty or a
// network serial port (RFC 2217). The device protocol sees only this.
// The shape follows the Windows communication calls the device link was
// designed on: queue sizes, a port state, time-outs, purge, DTR, and reads
// and writes bounded by the time-outs.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace talvik {

enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };

struct PortState {
    uint32_t baudRate = 9600;
    uint8_t byteSize = 8;
    Parity parity = Parity::None;
    uint8_t stopBits = 0;   // 0 = one stop bit
    uint32_t flags = 0x1;   // Windows DCB flag word; fBinary = 0x1
    uint16_t xonLim = 0;
    uint16_t xoffLim = 0;
    bool operator==(const PortState&) const = default;
};

struct CommTimeouts {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
};

class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual bool setupQueues(uint32_t inSize, uint32_t outSize) = 0;
    virtual PortState state() const = 0;
    // A parity change takes effect only after the bytes already written have left.
    virtual bool setState(const PortState& state) = 0;
    virtual CommTimeouts timeouts() const = 0;
    virtual bool setTimeouts(const CommTimeouts& timeouts) = 0;
    virtual bool purge() = 0;  // discard received and unsent bytes
    virtual bool clearDtr() = 0;
    virtual size_t write(const uint8_t* data, size_t size) = 0;
    // Waits at most ReadTotalTimeoutMultiplier * size + ReadTotalTimeoutConstant
    // in all, and ReadIntervalTimeout between two bytes; returns the bytes read.
    virtual size_t read(uint8_t* data, size_t size) = 0;

    // The system's reason why a state change, purge, write or read failed
    // (not a read that merely timed out): the first since the last call,
    // which empties it. Empty when none failed.
    QString takeFault() { return std::exchange(fault_, QString()); }

protected:
    void noteFault(const QString& reason)
    {
        if (fault_.isEmpty()) fault_ = reason;
    }

private:
    QString fault_;
};

// Opens "COMn" or "\\.\COMn" through the port map; null when the port is
// missing, busy or refuses the connection. The system's reason for the last
// failure on the calling thread is then in PortErrorText().
std::unique_ptr<SerialPort> openSerialPort(const QString& name);

QString PortErrorText();
void SetPortErrorText(const QString& text);
// errno as the system words it, with a hint where a technician needs one.
QString SystemErrorText(int error);

}  // namespace talvik
