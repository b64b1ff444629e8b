#pragma once
// Waiting and timing shared by the serial back ends.
#include "platform/SerialPort.h"

#include <functional>

namespace talvik {

bool waitReadable(int fd, int timeoutMs);
int writeBudgetMs(const CommTimeouts& t, size_t size);
// Writes until done or the budget is spent; a socket is written without
// SIGPIPE. Short: *why is the system's reason.
size_t writeWithin(int fd, const uint8_t* data, size_t size, int budgetMs, QString* why, bool socket = false);
// Windows read time-outs over a source of single bytes: nextByte(out, waitMs)
// delivers one byte within waitMs or returns false.
size_t readWithTimeouts(const CommTimeouts& t, uint8_t* data, size_t size,
                        const std::function<bool(uint8_t*, int)>& nextByte);

}  // namespace talvik
