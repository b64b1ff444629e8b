#pragma once
// An application object for a test whose code needs an event loop (a
// thread's queued calls, a server's sockets) in a program without one.
#include <QCoreApplication>

class TestEventLoop {
public:
    TestEventLoop() : app_(argc_, argv_) {}

private:
    int argc_ = 1;
    char name_[5] = "test";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_;
};
