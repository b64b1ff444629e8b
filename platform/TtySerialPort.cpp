#include "platform/TtySerialPort.h"

#include "platform/PortIo.h"

#include <QFile>

#include <cerrno>

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace talvik {

std::unique_ptr<TtySerialPort> TtySerialPort::open(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetPortErrorText(SystemErrorText(errno));
        return nullptr;
    }
    if (!::isatty(fd)) {
        SetPortErrorText(QStringLiteral("not a terminal device"));
        ::close(fd);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        SetPortErrorText(errno == EWOULDBLOCK ? QStringLiteral("the port is busy (another program holds it)")
                                              : SystemErrorText(errno));
        ::close(fd);
        return nullptr;
    }
    ::ioctl(fd, TIOCEXCL);
    // USB adapters hold answers back (16 ms on FTDI) unless asked for low
    // latency; drivers that refuse are used as they are.
    serial_struct serial {};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
    return std::unique_ptr<TtySerialPort>(new TtySerialPort(fd));
}

TtySerialPort::~TtySerialPort() { ::close(fd_); }

bool TtySerialPort::setupQueues(uint32_t, uint32_t)
{
    return true;  // the kernel's queues have a fixed size
}

bool TtySerialPort::setState(const PortState& state)
{
    termios2 tio {};
    if (::ioctl(fd_, TCGETS2, &tio) != 0) {
        noteFault(SystemErrorText(errno));
        return false;
    }
    tio.c_iflag = IGNBRK;  // received parity is not tested; no software flow control
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CREAD | CLOCAL | BOTHER;
    switch (state.byteSize) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
    }
    switch (state.parity) {
    case Parity::None: break;
    case Parity::Odd: tio.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: tio.c_cflag |= PARENB; break;
    case Parity::Mark: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case Parity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
    }
    if (state.stopBits != 0) tio.c_cflag |= CSTOPB;
    tio.c_ispeed = tio.c_ospeed = state.baudRate;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // TCSETSW2 lets the bytes already written leave with the old parity.
    if (::ioctl(fd_, TCSETSW2, &tio) != 0) {
        noteFault(SystemErrorText(errno));
        return false;
    }
    // Drivers without mark/space parity drop CMSPAR silently.
    if ((tio.c_cflag & CMSPAR) != 0 && ::ioctl(fd_, TCGETS2, &tio) == 0 && (tio.c_cflag & CMSPAR) == 0) {
        noteFault(QStringLiteral("parity not supported by this adapter (no mark/space parity)"));
        return false;
    }
    // RTS stays raised: Linux cannot tie RTS to the receive queue without
    // also holding output back on CTS, which the port state leaves off.
    const int rts = TIOCM_RTS;
    ::ioctl(fd_, TIOCMBIS, &rts);
    state_ = state;
    return true;
}

bool TtySerialPort::setTimeouts(const CommTimeouts& timeouts)
{
    timeouts_ = timeouts;
    return true;
}

bool TtySerialPort::purge()
{
    if (::ioctl(fd_, TCFLSH, TCIOFLUSH) == 0) return true;
    noteFault(SystemErrorText(errno));
    return false;
}

bool TtySerialPort::clearDtr()
{
    const int dtr = TIOCM_DTR;
    return ::ioctl(fd_, TIOCMBIC, &dtr) == 0;
}

size_t TtySerialPort::write(const uint8_t* data, size_t size)
{
    QString why;
    const size_t done = writeWithin(fd_, data, size, writeBudgetMs(timeouts_, size), &why);
    if (done < size) noteFault(why);
    return done;
}

size_t TtySerialPort::read(uint8_t* data, size_t size)
{
    return readWithTimeouts(timeouts_, data, size, [this](uint8_t* byte, int waitMs) {
        if (!waitReadable(fd_, waitMs)) return false;
        const ssize_t n = ::read(fd_, byte, 1);
        if (n == 1) return true;
        // Readable yet nothing to read: the line was hung up (an adapter
        // pulled out, the other side of a pseudo-terminal closed).
        if (n == 0) noteFault(QStringLiteral("the port was hung up"));
        else if (errno != EAGAIN && errno != EINTR) noteFault(SystemErrorText(errno));
        return false;
    });
}

}  // namespace talvik
