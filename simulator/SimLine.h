#pragma once
// One simulated serial line: an RFC 2217 server on a loopback TCP port with
// any number of simulated devices behind it. One client at a time; a second
// connection is closed at once, so a program sees a busy port. Everything
// the line receives is recorded for tests.
#include "simulator/SimDevice.h"

#include <QString>

#include <chrono>

#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace devsim {

struct LineByte {
    bool fromHost;  // false: sent by a device
    uint8_t value;
    bool mark;      // the host sent it with mark parity (address byte)
};

struct HostFrame {
    int netNumber;     // the device that was addressed
    QByteArray bytes;  // length byte to checksum
    bool checksumOk;
};

class SimLine {
public:
    explicit SimLine(quint16 port = 0);  // 0: any free port
    ~SimLine();
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    quint16 port() const { return port_; }
    QString url() const;  // rfc2217://127.0.0.1:PORT

    // Device access; fn runs under the line's lock.
    SimDevice& addDevice(int netNumber, Kind kind, uint64_t seed = 1);
    void withDevice(int netNumber, const std::function<void(SimDevice&)>& fn);
    void withDevices(const std::function<void(std::vector<std::unique_ptr<SimDevice>>&)>& fn);

    // The host's clock as the devices see it (their own offsets on top).
    void setClock(std::function<QDateTime()> clock);
    QDateTime hostNow() const;
    // Line-rate pacing: 11 bits a byte at 115200 baud.
    void setPacing(bool on);

    // Hangs up on count new connections, after letting the next `after` through.
    void refuseConnections(int count, int after = 0);
    // A flaky network port: hangs up on this fraction of new connections,
    // chosen by a generator seeded with seed, so a run can be repeated.
    void dropConnections(double fraction, uint64_t seed = 1);
    // Ends the present connection from the server's side, at once.
    void hangUp();

    // Told on the line's thread, under the line's lock, after each chunk of
    // bytes from the host is taken in: a test waits on it for the host's next
    // step. Set before the host connects.
    void setHostWatcher(std::function<void()> watcher);

    // The traffic log, for inspection: every byte and frame since it was
    // turned on or cleared. Off by default, since a line served for months
    // would keep its whole traffic.
    void setLogging(bool on);
    std::vector<LineByte> received() const;
    std::vector<HostFrame> frames() const;
    int connections() const;
    void clearLog();

private:
    void run();
    void onClientBytes(const uint8_t* data, size_t size);
    void onDataByte(uint8_t b);
    void onSubnegotiation();
    void sendTelnet(const uint8_t* data, size_t size);
    void queueLineBytes(const QByteArray& bytes, int delayMs);
    void dropClient();
    SimDevice* deviceByAddress(uint8_t address);

    quint16 port_ = 0;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::thread thread_;
    bool stop_ = false;

    mutable std::mutex mutex_;
    std::function<void()> hostWatcher_;
    std::vector<std::unique_ptr<SimDevice>> devices_;
    std::function<QDateTime()> clock_;
    bool pacing_ = false;
    std::vector<LineByte> received_;
    std::vector<HostFrame> frames_;
    bool logging_ = false;
    int connections_ = 0;
    struct {
        int count = 0, after = 0;
    } refuse_;
    double dropFraction_ = 0;
    std::mt19937_64 dropRandom_;

    // Per-connection state (line thread only, under the lock).
    int clientFd_ = -1;
    enum class In { Data, Iac, Verb, Sub, SubIac } in_ = In::Data;
    uint8_t verb_ = 0;
    QByteArray sub_;
    bool optionSent_[256][2] = {};
    uint8_t parity_ = 1;  // RFC 2217 value; 4 = mark
    uint32_t baud_ = 115200;
    uint8_t dataSize_ = 8, stopSize_ = 1;
    SimDevice* selected_ = nullptr;
    bool spoiled_ = false;  // the fault of the selected device spoils this attempt
    QByteArray frame_;
    int rxSincePaced_ = 0;
    struct Pending {
        std::chrono::steady_clock::time_point due;
        QByteArray bytes;  // line data, not yet Telnet-escaped
    };
    std::vector<Pending> outgoing_;
};

}  // namespace devsim
