/*
 * Serves one emulated serial line over telnet with RFC 2217 com-port control, on loopback, to one
 * client at a time. A single line thread polls the listening socket, the client and a wake pipe.
 * It holds mutex_ while handling input, and the public setters take the same lock. Host bytes pass
 * through a telnet parser. When RFC 2217 sets mark parity, a byte is an address that selects a
 * device, and the following bytes build a request frame that the device executes. Echoes,
 * acknowledgements and answers wait in outgoing_ with due times and leave when due.
 */
#include "simulator/SimLine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace devsim {
namespace {

// Telnet command bytes, plus the RFC 2217 com-port option and its mark-parity value.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t COM_PORT = 44;
constexpr uint8_t PARITY_MARK = 4;
// 11 bits (start, 8 data, parity, stop) at 115200 baud.
constexpr auto kByteTime = std::chrono::nanoseconds(95486);

// Binary (0), suppress go-ahead (3) and com-port control are accepted; every other option is
// refused.
bool supportedOption(uint8_t opt) { return opt == 0 || opt == 3 || opt == COM_PORT; }

}  // namespace

SimLine::SimLine(quint16 port)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // With port 0 the system picks a free port, which getsockname reads back into addr for port_.
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0
        || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    port_ = ntohs(addr.sin_port);
    // The pipe exists only to wake ppoll. It is non-blocking so that the drain loop in run() ends.
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    // The thread starts last, once every descriptor it uses exists.
    thread_ = std::thread(&SimLine::run, this);
}

SimLine::~SimLine()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The byte in the pipe breaks the thread out of a ppoll that has no timeout.
    const char b = 0;
    [[maybe_unused]] auto n = ::write(wakeFd_[1], &b, 1);
    thread_.join();
    // Descriptors are closed only after join, so the thread never polls a closed one.
    if (clientFd_ >= 0) ::close(clientFd_);
    ::close(listenFd_);
    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
}

QString SimLine::url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(port_); }

SimDevice& SimLine::addDevice(int netNumber, Kind kind, uint64_t seed)
{
    std::lock_guard lock(mutex_);
    // The device clock starts at the line's host time, which is the injected clock when one is
    // set.
    const QDateTime now = clock_ ? clock_() : QDateTime::currentDateTime();
    devices_.push_back(std::make_unique<SimDevice>(netNumber, kind, now, seed));
    // Devices are held by pointer, so growing the vector does not move the device this refers to.
    return *devices_.back();
}

void SimLine::withDevice(int netNumber, const std::function<void(SimDevice&)>& fn)
{
    std::lock_guard lock(mutex_);
    // With duplicate net numbers, only the first device is reached.
    for (auto& d : devices_)
        if (d->netNumber() == netNumber) return fn(*d);
    throw std::runtime_error("no device " + std::to_string(netNumber) + " on this line");
}

void SimLine::withDevices(const std::function<void(std::vector<std::unique_ptr<SimDevice>>&)>& fn)
{
    std::lock_guard lock(mutex_);
    fn(devices_);
}

void SimLine::setClock(std::function<QDateTime()> clock)
{
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

// Reads clock_ without locking. In this file it is called only from onDataByte, which runs under
// the line thread's lock.
QDateTime SimLine::hostNow() const { return clock_ ? clock_() : QDateTime::currentDateTime(); }

void SimLine::setPacing(bool on)
{
    std::lock_guard lock(mutex_);
    pacing_ = on;
}

std::vector<LineByte> SimLine::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<HostFrame> SimLine::frames() const
{
    std::lock_guard lock(mutex_);
    return frames_;
}

void SimLine::refuseConnections(int count, int after)
{
    std::lock_guard lock(mutex_);
    // run() accepts `after` connections, then refuses the next `count`. E.g. {2, 1} accepts one,
    // refuses two, then accepts again.
    refuse_ = {count, after};
}

void SimLine::dropConnections(double fraction, uint64_t seed)
{
    std::lock_guard lock(mutex_);
    dropFraction_ = fraction;
    // Seeding makes the pattern of dropped connections repeatable.
    dropRandom_.seed(seed);
}

int SimLine::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

void SimLine::setLogging(bool on)
{
    std::lock_guard lock(mutex_);
    logging_ = on;
}

void SimLine::clearLog()
{
    std::lock_guard lock(mutex_);
    received_.clear();
    frames_.clear();
}

SimDevice* SimLine::deviceByAddress(uint8_t address)
{
    // Called with the lock held; the first device whose address byte matches wins.
    for (auto& d : devices_)
        if (d->addressByte() == address) return d.get();
    return nullptr;
}

void SimLine::hangUp()
{
    std::lock_guard lock(mutex_);
    // The line thread sees the end and closes the descriptor itself.
    if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
}

void SimLine::dropClient()
{
    ::close(clientFd_);
    clientFd_ = -1;
    outgoing_.clear();
    selected_ = nullptr;
    frame_.clear();
}

void SimLine::run()
{
    using Clock = std::chrono::steady_clock;
    // A paced byte is due within microseconds: no timer slack on top.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        // Paced bytes are due a byte time (95 µs) apart: the wait is exact to
        // the microsecond, not rounded up to whole milliseconds.
        timespec timeout{};
        bool waitForever = true;
        int client = -1;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            client = clientFd_;
            // The wait ends when the earliest queued bytes are due. queueLineBytes keeps outgoing_
            // in due order, so these are at the front.
            if (!outgoing_.empty()) {
                const auto wait = std::max(Clock::duration::zero(), outgoing_.front().due - Clock::now());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
                timeout = {time_t(ns / 1000000000), long(ns % 1000000000)};
                waitForever = false;
            }
        }
        // client is -1 when nobody is connected, and poll ignores a negative descriptor.
        pollfd fds[3] = {{listenFd_, POLLIN, 0}, {client, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        ::ppoll(fds, 3, waitForever ? nullptr : &timeout, nullptr);

        // The lock is dropped only during ppoll, so other threads change line state only between
        // passes.
        std::lock_guard lock(mutex_);
        if (stop_) return;
        if (fds[2].revents) {
            char drain[16];
            while (::read(wakeFd_[0], drain, sizeof drain) > 0) {}
        }
        uint8_t buf[1024];
        // A zero-length read means the peer closed, and also follows the shutdown from hangUp().
        if (clientFd_ >= 0 && clientFd_ == client && fds[1].revents) {
            const ssize_t n = ::recv(clientFd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) onClientBytes(buf, size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) dropClient();
        }
        if (fds[0].revents) {
            const int incoming = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A client that reconnects at once has closed the old connection:
            // read what is left of it before deciding the line is busy.
            while (clientFd_ >= 0) {
                const ssize_t n = ::recv(clientFd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) onClientBytes(buf, size_t(n));
                else {
                    if (n == 0 || (errno != EAGAIN && errno != EINTR)) dropClient();
                    break;
                }
            }
            // A connection is turned away first for a busy line, then by refuseConnections, then
            // by the random drop. Busy and dropped connections do not count toward refuse_.after.
            if (incoming >= 0 && clientFd_ >= 0) {
                ::close(incoming);  // busy
            } else if (incoming >= 0 && refuse_.count > 0 && refuse_.after == 0) {
                --refuse_.count;
                ::close(incoming);  // a network port that drops new connections
            } else if (incoming >= 0 && dropFraction_ > 0
                       && std::uniform_real_distribution<double>(0, 1)(dropRandom_) < dropFraction_) {
                ::close(incoming);
            } else if (incoming >= 0) {
                if (refuse_.count > 0) --refuse_.after;
                clientFd_ = incoming;
                const int one = 1;
                ::setsockopt(clientFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ++connections_;
                // Each connection starts with a fresh telnet parser and negotiation record, and
                // with parity 1 (none), so bytes are data until the client asks for mark parity.
                in_ = In::Data;
                std::fill(&optionSent_[0][0], &optionSent_[0][0] + sizeof optionSent_, false);
                parity_ = 1;
            }
        }
        // Send what is due.
        const auto now = Clock::now();
        while (!outgoing_.empty() && outgoing_.front().due <= now) {
            const QByteArray bytes = outgoing_.front().bytes;
            outgoing_.erase(outgoing_.begin());
            // Data bytes equal to IAC are doubled on the way out, as telnet requires.
            QByteArray escaped;
            for (char c : bytes) {
                escaped.append(c);
                if (static_cast<uint8_t>(c) == IAC) escaped.append(c);
            }
            sendTelnet(reinterpret_cast<const uint8_t*>(escaped.constData()), size_t(escaped.size()));
        }
    }
}

void SimLine::sendTelnet(const uint8_t* data, size_t size)
{
    // Called with the lock held. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; on any
    // error other than EINTR, the rest of the data is not sent.
    if (clientFd_ < 0) return;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(clientFd_, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += size_t(n);
    }
}

void SimLine::setHostWatcher(std::function<void()> watcher)
{
    std::lock_guard lock(mutex_);
    hostWatcher_ = std::move(watcher);
}

void SimLine::onClientBytes(const uint8_t* data, size_t size)
{
    // Tell calls the host watcher once per chunk, after its bytes are handled, however the loop
    // ends. The call runs on the line thread with the lock held.
    struct Tell {
        const std::function<void()>& watcher;
        ~Tell()
        {
            if (watcher) watcher();
        }
    } tell{hostWatcher_};
    // The loop stops when handling a byte drops the client, as a hang-up fault does.
    for (size_t i = 0; i < size && clientFd_ >= 0; ++i) {
        const uint8_t b = data[i];
        switch (in_) {
        case In::Data:
            if (b == IAC) in_ = In::Iac;
            else onDataByte(b);
            break;
        case In::Iac:
            // IAC IAC is a literal 255 data byte.
            if (b == IAC) {
                onDataByte(b);
                in_ = In::Data;
            } else if (b >= WILL && b <= DONT) {
                verb_ = b;
                in_ = In::Verb;
            } else if (b == SB) {
                sub_.clear();
                in_ = In::Sub;
            } else {
                // Other two-byte telnet commands are ignored.
                in_ = In::Data;
            }
            break;
        case In::Verb: {
            in_ = In::Data;
            // Refusals need no reply. Each option gets at most one reply per direction per
            // connection, so the two sides cannot loop. E.g. IAC WILL 44 gets IAC DO 44, and IAC
            // DO 1 gets IAC WONT 1.
            if (verb_ == WONT || verb_ == DONT) break;
            const bool theyWill = verb_ == WILL;  // they offer: we answer DO/DONT
            bool& sent = optionSent_[b][theyWill ? 0 : 1];
            if (sent) break;
            sent = true;
            const uint8_t reply[3] = {IAC, uint8_t(theyWill ? (supportedOption(b) ? DO : DONT)
                                                            : (supportedOption(b) ? WILL : WONT)), b};
            sendTelnet(reply, 3);
            break;
        }
        case In::Sub:
            if (b == IAC) in_ = In::SubIac;
            else if (sub_.size() < 64) sub_.append(char(b));
            break;
        case In::SubIac:
            if (b == SE) {
                onSubnegotiation();
                in_ = In::Data;
            } else {
                // IAC IAC inside a subnegotiation gives one 255 byte; any other byte after IAC is
                // kept as it is.
                if (sub_.size() < 64) sub_.append(char(b));
                in_ = In::Sub;
            }
            break;
        }
    }
}

void SimLine::onSubnegotiation()
{
    // Only com-port subnegotiations that carry a command byte are handled; others get no reply.
    if (sub_.size() < 2 || static_cast<uint8_t>(sub_[0]) != COM_PORT) return;
    const uint8_t command = static_cast<uint8_t>(sub_[1]);
    QByteArray value = sub_.mid(2);
    const auto v0 = value.isEmpty() ? uint8_t(0) : static_cast<uint8_t>(value[0]);
    switch (command) {
    case 1:  // SET-BAUDRATE; 0 asks for the current rate
        if (value.size() == 4) {
            // The rate is a big-endian 32-bit value. The reply carries the current rate whether or
            // not it changed.
            const uint32_t rate = (uint32_t(uint8_t(value[0])) << 24) | (uint32_t(uint8_t(value[1])) << 16)
                                  | (uint32_t(uint8_t(value[2])) << 8) | uint8_t(value[3]);
            if (rate != 0) baud_ = rate;
        }
        {
        const char rate[4] = {char(baud_ >> 24), char(baud_ >> 16), char(baud_ >> 8), char(baud_)};
        value = QByteArray(rate, 4);
    }
        break;
    // For data size, parity and stop size, a zero value asks for the current setting.
    case 2:
        if (v0) dataSize_ = v0;
        value = QByteArray(1, char(dataSize_));
        break;
    // Parity is the address flag: 4 (mark) makes onDataByte treat the bytes that follow as
    // addresses.
    case 3:
        if (v0) parity_ = v0;
        value = QByteArray(1, char(parity_));
        break;
    case 4:
        if (v0) stopSize_ = v0;
        value = QByteArray(1, char(stopSize_));
        break;
    case 12:  // PURGE-DATA: what the line had not yet delivered is gone
        outgoing_.clear();
        break;
    default:
        break;
    }
    // Server replies use the client's command plus 100; for purge and unknown commands the
    // client's value is echoed. E.g. IAC SB 44 3 04 IAC SE sets mark parity and gets IAC SB 44 103
    // 04 IAC SE.
    const char head[4] = {char(IAC), char(SB), char(COM_PORT), char(command + 100)};
    QByteArray reply(head, 4);
    for (char c : value) {
        reply.append(c);
        if (static_cast<uint8_t>(c) == IAC) reply.append(c);
    }
    reply.append(char(IAC));
    reply.append(char(SE));
    sendTelnet(reinterpret_cast<const uint8_t*>(reply.constData()), size_t(reply.size()));
}

void SimLine::queueLineBytes(const QByteArray& bytes, int delayMs)
{
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    // With pacing, due is when the last byte would finish arriving at 115200 baud. E.g. one host
    // byte followed by a one-byte echo gives a due time of now plus two byte times, about 191 µs.
    if (pacing_) {
        // The host's bytes crossed the line first; these follow them and
        // whatever the device is still sending.
        due += kByteTime * rxSincePaced_;
        rxSincePaced_ = 0;
        if (!outgoing_.empty()) due = std::max(due, outgoing_.back().due);
        due += kByteTime * bytes.size();
    }
    // The queue stays in due order, so a delayed answer also holds back anything queued after it.
    if (!outgoing_.empty()) due = std::max(due, outgoing_.back().due);
    outgoing_.push_back({due, bytes});
    // Device-side bytes are logged with the opposite first flag to host bytes.
    if (logging_)
        for (char c : bytes) received_.push_back({false, static_cast<uint8_t>(c), false});
}

void SimLine::onDataByte(uint8_t b)
{
    const bool mark = parity_ == PARITY_MARK;
    if (logging_) received_.push_back({true, b, mark});
    ++rxSincePaced_;
    // With mark parity the byte is an address, and it ends any frame in progress.
    if (mark) {
        // An address byte: the addressed device listens, every other one stops.
        frame_.clear();
        selected_ = deviceByAddress(b);
        // One fault attempt is taken each time a device is addressed. An unknown address selects
        // nothing, so there is no echo and the bytes that follow are ignored.
        spoiled_ = selected_ && selected_->takeFault();
        if (!selected_) return;
        const Fault f = spoiled_ ? selected_->fault : Fault::None;
        if (f == Fault::Silent) {
            selected_ = nullptr;
            return;
        }
        if (f == Fault::HangUp) {
            dropClient();
            return;
        }
        // The echo of the address byte, inverted by a wrong-echo fault.
        queueLineBytes(QByteArray(1, char(f == Fault::WrongEcho ? b ^ 0xFF : b)), 0);
        return;
    }
    if (!selected_) return;
    frame_.append(char(b));
    // The first byte gives L, and the frame is L+2 bytes: the length, L bytes of command and
    // parameters, then the checksum. E.g. ident is 01 FF FF.
    const int total = static_cast<uint8_t>(frame_[0]) + 2;
    if (frame_.size() < total) return;

    SimDevice* device = selected_;
    // The frame ends the selection, so the next request needs a new address byte.
    selected_ = nullptr;
    unsigned sum = 0;
    for (int i = 0; i + 1 < total; ++i) sum += static_cast<uint8_t>(frame_[i]);
    const uint8_t checksum = static_cast<uint8_t>(frame_[total - 1]);
    const bool ok = uint8_t(~sum) == checksum;
    if (logging_) frames_.push_back({device->netNumber(), frame_, ok});
    QByteArray answer;
    // execute() runs before the fault is applied, so the command takes effect even when its
    // acknowledgement is spoiled.
    if (!ok || !device->execute(frame_, hostNow(), answer)) return;  // not taken: no acknowledgement
    // The acknowledgement is the request's checksum byte sent back.
    const Fault f = spoiled_ ? device->fault : Fault::None;
    if (f == Fault::WrongAck) {
        queueLineBytes(QByteArray(1, char(checksum ^ 0x5A)), 0);
        return;
    }
    if (f == Fault::BadChecksum && !answer.isEmpty()) answer.back() = char(answer.back() ^ 0xFF);
    if (f == Fault::ShortAnswer && !answer.isEmpty()) answer.chop(1);
    // A late fault delays the answer, or the acknowledgement when there is no answer. A command
    // with an answer is still acknowledged at once.
    const int delay = f == Fault::LateAnswer ? device->lateMs : 0;
    if (answer.isEmpty()) {
        queueLineBytes(QByteArray(1, char(checksum)), delay);
    } else {
        queueLineBytes(QByteArray(1, char(checksum)), 0);
        queueLineBytes(answer, delay);
    }
}

}  // namespace devsim
