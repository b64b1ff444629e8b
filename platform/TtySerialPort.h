#pragma once
// A local serial port through termios. Mark and space parity are
// PARENB|PARODD|CMSPAR and PARENB|CMSPAR. Exclusive: a second open of the
// same device, from this or another process, fails (flock, which binds root too).
#include "platform/SerialPort.h"

namespace talvik {

class TtySerialPort final : public SerialPort {
public:
    static std::unique_ptr<TtySerialPort> open(const QString& path);
    ~TtySerialPort() override;

    bool setupQueues(uint32_t inSize, uint32_t outSize) override;
    PortState state() const override { return state_; }
    bool setState(const PortState& state) override;
    CommTimeouts timeouts() const override { return timeouts_; }
    bool setTimeouts(const CommTimeouts& timeouts) override;
    bool purge() override;
    bool clearDtr() override;
    size_t write(const uint8_t* data, size_t size) override;
    size_t read(uint8_t* data, size_t size) override;

private:
    explicit TtySerialPort(int fd) : fd_(fd) {}
    int fd_;
    PortState state_;
    CommTimeouts timeouts_;
};

}  // namespace talvik
