#pragma once
// A network serial port (serial device servers, ser2net, the device
// simulator) through Telnet with the COM-PORT-OPTION of RFC 2217. Settings
// travel in band, so a parity change reaches the server before the bytes
// that need it; its reply is awaited.
#include "platform/SerialPort.h"

#include <array>
#include <vector>

namespace talvik {

class Rfc2217SerialPort final : public SerialPort {
public:
    static std::unique_ptr<Rfc2217SerialPort> open(const QString& host, quint16 port);
    ~Rfc2217SerialPort() override;

    bool setupQueues(uint32_t inSize, uint32_t outSize) override;
    PortState state() const override { return state_; }
    bool setState(const PortState& state) override;
    CommTimeouts timeouts() const override { return timeouts_; }
    bool setTimeouts(const CommTimeouts& timeouts) override;
    bool purge() override;
    bool clearDtr() override;
    size_t write(const uint8_t* data, size_t size) override;
    size_t read(uint8_t* data, size_t size) override;

    // Feeds raw bytes from the server through the Telnet decoder (also used
    // on every receive); exposed for the fuzzer.
    void consume(const uint8_t* data, size_t size);
    static std::unique_ptr<Rfc2217SerialPort> detachedForTest();

private:
    explicit Rfc2217SerialPort(int fd);
    bool negotiate();
    bool sendRaw(const uint8_t* data, size_t size);
    bool sendCommand(uint8_t command, const uint8_t* value, size_t size);
    bool awaitReply(uint8_t command, unsigned previousCount, int timeoutMs);
    bool pump(int timeoutMs);  // one receive, decoded; false on time-out or a closed connection
    void onOption(uint8_t verb, uint8_t option);
    void onSubnegotiation();
    bool popData(uint8_t* byte);

    int fd_;
    bool closed_ = false;
    PortState state_;
    bool stateSent_ = false;
    CommTimeouts timeouts_;

    // Received data waiting to be read: a ring, so reading allocates nothing.
    std::vector<uint8_t> rx_;
    size_t rxHead_ = 0, rxCount_ = 0;

    enum class In : uint8_t { Data, Iac, Verb, Sub, SubIac } in_ = In::Data;
    uint8_t verb_ = 0;
    std::array<uint8_t, 64> sub_{};
    size_t subLen_ = 0;
    std::array<bool, 256> sentWill_{}, sentDo_{};
    bool comPortAccepted_ = false, comPortRefused_ = false;
    std::array<unsigned, 16> replies_{};  // server replies seen, by client command
    bool purgePending_ = false;
};

}  // namespace talvik
