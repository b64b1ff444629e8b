/*
 * Deadline arithmetic for the serial back ends. Each function fixes one steady-clock deadline at
 * entry and passes what remains of it to poll or to the caller's byte source, so an interrupted or
 * partial wait does not restart the full time.
 */
#include "platform/PortIo.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvik {
namespace {
using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    // Rounded up, so 0.3 ms still left waits 1 ms rather than polling without a wait; a passed
    // deadline gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}
}  // namespace

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int r = ::poll(&p, 1, msLeft(deadline));
        // A hang-up or error counts as readable so the caller's read reports it; a timeout, or any
        // error other than EINTR, gives false.
        if (r > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (r == 0 || errno != EINTR) return false;
    }
}

int writeBudgetMs(const CommTimeouts& t, size_t size)
{
    // Multiplier 2, constant 100 and 50 bytes give 200 ms; a zero sum gives 10 s, and any sum is
    // capped at ten minutes.
    const uint64_t total = uint64_t(t.WriteTotalTimeoutMultiplier) * size + t.WriteTotalTimeoutConstant;
    return total == 0 ? 10000 : int(std::min<uint64_t>(total, 600000));
}

size_t writeWithin(int fd, const uint8_t* data, size_t size, int budgetMs, QString* why, bool socket)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = socket ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::write(fd, data + done, size - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            *why = SystemErrorText(errno);
            break;
        }
        // When nothing was written or the call would block, it waits for room with what is left of
        // the single deadline for the whole buffer.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) {
            *why = QStringLiteral("the port took no more bytes within %1 ms").arg(budgetMs);
            break;
        }
    }
    return done;
}

size_t readWithTimeouts(const CommTimeouts& t, uint8_t* data, size_t size,
                        const std::function<bool(uint8_t*, int)>& nextByte)
{
    const uint64_t total = uint64_t(t.ReadTotalTimeoutMultiplier) * size + t.ReadTotalTimeoutConstant;
    const auto deadline = Clock::now() + std::chrono::milliseconds(total == 0 ? 3600000 : total);
    size_t got = 0;
    while (got < size) {
        int wait = msLeft(deadline);
        // The interval limit applies only between bytes, never before the first, and never
        // stretches past the overall deadline; a zero total waits up to an hour.
        if (got > 0 && t.ReadIntervalTimeout != 0) wait = std::min(wait, int(t.ReadIntervalTimeout));
        if (!nextByte(data + got, wait)) break;
        ++got;
    }
    return got;
}

}  // namespace talvik
