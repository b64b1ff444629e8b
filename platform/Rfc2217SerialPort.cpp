/*
 * Drives a serial port that sits on a remote server, over TCP using Telnet with the COM-PORT
 * option. open() connects and negotiates the option. Port settings then go out as subnegotiation
 * commands, and setState and clearDtr wait until the per-command reply count in replies_ changes.
 * Every byte received passes through consume(), a Telnet decoding state machine that answers
 * option requests, counts replies and stores plain data in a fixed ring. read() pops bytes from
 * that ring and pumps the socket when it is empty, while write() doubles any 255 byte so data
 * cannot be taken for a command.
 */
#include "platform/Rfc2217SerialPort.h"

#include "platform/PortIo.h"

#include <QByteArray>

#include <cerrno>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvik {
namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44;
constexpr uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
                  PURGE_DATA = 12;
constexpr uint8_t CONTROL_DTR_OFF = 9, PURGE_BOTH = 3;
// The server's reply to a command carries the command number plus this offset.
constexpr uint8_t SERVER_OFFSET = 100;
constexpr int kReplyWaitMs = 1000;
// When the ring is full, further incoming data bytes are dropped.
constexpr size_t kRxCapacity = 8192;

int connectWithin(const QString& host, quint16 port, int timeoutMs)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &list);
        rc != 0) {
        SetPortErrorText(QString::fromLocal8Bit(::gai_strerror(rc)));
        return -1;
    }
    int fd = -1;
    // Each resolved address is tried in turn until one connects. Only the last failure's text is
    // left behind.
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        // The socket is non-blocking, so connect can be bounded by poll.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (errno != EINPROGRESS) {
                err = errno;
            } else if (::poll(&p, 1, timeoutMs) <= 0) {
                err = ETIMEDOUT;
            } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                err = errno;
            }
            if (err != 0) {
                SetPortErrorText(SystemErrorText(err));
                ::close(fd);
                fd = -1;
            }
        }
    }
    ::freeaddrinfo(list);
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

}  // namespace

Rfc2217SerialPort::Rfc2217SerialPort(int fd) : fd_(fd), rx_(kRxCapacity) {}

Rfc2217SerialPort::~Rfc2217SerialPort()
{
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Rfc2217SerialPort> Rfc2217SerialPort::open(const QString& host, quint16 port)
{
    const int fd = connectWithin(host, port, 2000);
    if (fd < 0) return nullptr;
    // The destructor closes the descriptor on every path, including when negotiation fails.
    std::unique_ptr<Rfc2217SerialPort> p(new Rfc2217SerialPort(fd));
    // A busy server accepts and hangs up, or never agrees to the option.
    if (!p->negotiate()) {
        SetPortErrorText(QStringLiteral("the server did not agree to the COM-PORT option (port busy?)"));
        return nullptr;
    }
    return p;
}

std::unique_ptr<Rfc2217SerialPort> Rfc2217SerialPort::detachedForTest()
{
    std::unique_ptr<Rfc2217SerialPort> p(new Rfc2217SerialPort(-1));
    p->closed_ = true;  // no server: reads deliver what consume() queued, then nothing
    return p;
}

bool Rfc2217SerialPort::negotiate()
{
    const uint8_t hello[] = {IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_SGA,
                             IAC, DO,   OPT_SGA,    IAC, WILL, OPT_COM_PORT};
    // These flags are set before sending, so the server's matching replies are not answered again,
    // which would otherwise loop.
    sentWill_[OPT_BINARY] = sentDo_[OPT_BINARY] = sentWill_[OPT_SGA] = sentDo_[OPT_SGA] = true;
    sentWill_[OPT_COM_PORT] = true;
    if (!sendRaw(hello, sizeof hello)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    // The wait ends on DO or DONT for COM-PORT, when the connection closes, or after two seconds.
    while (!comPortAccepted_ && !comPortRefused_ && !closed_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pump(int(left.count()));
    }
    return comPortAccepted_;
}

bool Rfc2217SerialPort::sendRaw(const uint8_t* data, size_t size)
{
    if (closed_ || fd_ < 0) return false;
    QString why;
    // A partial write counts as failure, and the reason is recorded.
    if (writeWithin(fd_, data, size, 2000, &why, true) == size) return true;
    noteFault(why);
    return false;
}

bool Rfc2217SerialPort::sendCommand(uint8_t command, const uint8_t* value, size_t size)
{
    // The value is at most four bytes, and even if each one is doubled the frame takes 4 + 8 + 2 =
    // 14 bytes.
    uint8_t frame[32];
    size_t n = 0;
    frame[n++] = IAC;
    frame[n++] = SB;
    frame[n++] = OPT_COM_PORT;
    frame[n++] = command;
    for (size_t i = 0; i < size; ++i) {
        frame[n++] = value[i];
        if (value[i] == IAC) frame[n++] = IAC;
    }
    frame[n++] = IAC;
    frame[n++] = SE;
    return sendRaw(frame, n);
}

bool Rfc2217SerialPort::awaitReply(uint8_t command, unsigned previousCount, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The caller reads the count before sending, so a reply that arrives during the send is still
    // seen.
    while (replies_[command] == previousCount) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (closed_) return false;
        if (left.count() <= 0) {
            noteFault(QStringLiteral("the server did not confirm a port setting within %1 ms").arg(timeoutMs));
            return false;
        }
        pump(int(left.count()));
    }
    return true;
}

bool Rfc2217SerialPort::pump(int timeoutMs)
{
    if (closed_ || fd_ < 0 || !waitReadable(fd_, timeoutMs)) return false;
    uint8_t buf[512];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // EAGAIN and EINTR return false without closing, while end of stream or any other error closes
    // the port for good.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        noteFault(n == 0 ? QStringLiteral("the server closed the connection") : SystemErrorText(errno));
        closed_ = true;
        return false;
    }
    if (n > 0) consume(buf, size_t(n));
    return n > 0;
}

void Rfc2217SerialPort::consume(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        switch (in_) {
        case In::Data:
            if (b == IAC) {
                in_ = In::Iac;
            } else if (rxCount_ < rx_.size()) {
                rx_[(rxHead_ + rxCount_++) % rx_.size()] = b;
            }
            break;
        case In::Iac:
            if (b == IAC) {
                // IAC IAC is a literal data byte 255.
                if (rxCount_ < rx_.size()) rx_[(rxHead_ + rxCount_++) % rx_.size()] = b;
                in_ = In::Data;
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                verb_ = b;
                in_ = In::Verb;
            } else if (b == SB) {
                subLen_ = 0;
                in_ = In::Sub;
            } else {
                // Any other command byte ends the command without effect.
                in_ = In::Data;  // NOP, GA and the like carry nothing for us
            }
            break;
        case In::Verb:
            onOption(verb_, b);
            in_ = In::Data;
            break;
        case In::Sub:
            if (b == IAC) in_ = In::SubIac;
            else if (subLen_ < sub_.size()) sub_[subLen_++] = b;
            break;
        case In::SubIac:
            if (b == SE) {
                onSubnegotiation();
                in_ = In::Data;
            } else {
                // Any byte after IAC other than SE is kept. For IAC IAC this stores a single 255.
                if (subLen_ < sub_.size()) sub_[subLen_++] = b;  // IAC IAC inside
                in_ = In::Sub;
            }
            break;
        }
    }
}

void Rfc2217SerialPort::onOption(uint8_t verb, uint8_t option)
{
    const bool supported = option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
    uint8_t answer[3] = {IAC, 0, option};
    if (verb == DO || verb == DONT) {
        // The server's answer about COM-PORT decides negotiate()'s result.
        if (option == OPT_COM_PORT) (verb == DO ? comPortAccepted_ : comPortRefused_) = true;
        // The server is answered only about what has not been offered yet. An unsupported option
        // is refused, and its flag stays false.
        if (verb == DO && !sentWill_[option]) {
            answer[1] = supported ? WILL : WONT;
            sentWill_[option] = supported;
            sendRaw(answer, 3);
        }
    } else if (verb == WILL && !sentDo_[option]) {
        answer[1] = supported ? DO : DONT;
        sentDo_[option] = supported;
        sendRaw(answer, 3);
    }
}

void Rfc2217SerialPort::onSubnegotiation()
{
    if (subLen_ < 2 || sub_[0] != OPT_COM_PORT || sub_[1] < SERVER_OFFSET) return;
    const uint8_t command = uint8_t(sub_[1] - SERVER_OFFSET);
    // Replies to command numbers of 16 or more are ignored, because replies_ holds 16 counters.
    if (command >= replies_.size()) return;
    ++replies_[command];
    if (command == PURGE_DATA && purgePending_) {
        // The purge reply comes before any data sent after the purge, so everything buffered up to
        // now is stale.
        rxHead_ = rxCount_ = 0;  // whatever came before the purge is gone
        purgePending_ = false;
    }
}

bool Rfc2217SerialPort::popData(uint8_t* byte)
{
    if (rxCount_ == 0) return false;
    *byte = rx_[rxHead_];
    rxHead_ = (rxHead_ + 1) % rx_.size();
    --rxCount_;
    return true;
}

bool Rfc2217SerialPort::setupQueues(uint32_t, uint32_t)
{
    return true;  // the server owns the queues
}

bool Rfc2217SerialPort::setState(const PortState& s)
{
    struct Change {
        bool needed;
        uint8_t command;
        uint8_t value[4];
        size_t size;
    } changes[] = {
        {!stateSent_ || s.baudRate != state_.baudRate, SET_BAUDRATE,
         {uint8_t(s.baudRate >> 24), uint8_t(s.baudRate >> 16), uint8_t(s.baudRate >> 8), uint8_t(s.baudRate)}, 4},
        {!stateSent_ || s.byteSize != state_.byteSize, SET_DATASIZE, {s.byteSize}, 1},
        {!stateSent_ || s.parity != state_.parity, SET_PARITY, {uint8_t(uint8_t(s.parity) + 1)}, 1},
        {!stateSent_ || s.stopBits != state_.stopBits, SET_STOPSIZE,
         {uint8_t(s.stopBits == 0 ? 1 : s.stopBits == 1 ? 3 : 2)}, 1},
    };
    bool ok = true;
    for (const Change& c : changes) {
        if (!c.needed) continue;
        const unsigned before = replies_[c.command];
        // sendCommand runs before "&& ok", so every needed change is tried even after an earlier
        // one failed.
        ok = sendCommand(c.command, c.value, c.size) && awaitReply(c.command, before, kReplyWaitMs) && ok;
    }
    // The new state is recorded even when a command failed.
    state_ = s;
    stateSent_ = true;
    return ok;
}

bool Rfc2217SerialPort::setTimeouts(const CommTimeouts& timeouts)
{
    timeouts_ = timeouts;
    return true;
}

bool Rfc2217SerialPort::purge()
{
    // No wait for the server's answer: it answers before it passes on any
    // byte that follows the purge, and whatever arrives before that answer
    // is dropped when the answer comes.
    const uint8_t what = PURGE_BOTH;
    // Local buffered data is cleared at once, and the pending flag makes the server's reply clear
    // it again.
    rxHead_ = rxCount_ = 0;
    purgePending_ = true;
    return sendCommand(PURGE_DATA, &what, 1);
}

bool Rfc2217SerialPort::clearDtr()
{
    const uint8_t what = CONTROL_DTR_OFF;
    const unsigned before = replies_[SET_CONTROL];
    return sendCommand(SET_CONTROL, &what, 1) && awaitReply(SET_CONTROL, before, kReplyWaitMs);
}

size_t Rfc2217SerialPort::write(const uint8_t* data, size_t size)
{
    // At most 300 input bytes go in each chunk, so even if all of them are doubled they fit in
    // 600.
    uint8_t buf[2 * 300];
    size_t done = 0;
    while (done < size) {
        size_t n = 0, used = 0;
        while (done + used < size && n + 2 <= sizeof buf) {
            const uint8_t b = data[done + used++];
            buf[n++] = b;
            if (b == IAC) buf[n++] = IAC;
        }
        // On a failed send, the bytes of that chunk are not counted, and the result is how many
        // bytes went out before it.
        if (!sendRaw(buf, n)) break;
        done += used;
    }
    return done;
}

size_t Rfc2217SerialPort::read(uint8_t* data, size_t size)
{
    // readWithTimeouts asks for one byte at a time with a wait in milliseconds. Each wait pumps
    // the socket until a byte is buffered, the deadline passes or the connection closes.
    return readWithTimeouts(timeouts_, data, size, [this](uint8_t* byte, int waitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!popData(byte)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_) return false;
            pump(int(left.count()));
        }
        return true;
    });
}

}  // namespace talvik
