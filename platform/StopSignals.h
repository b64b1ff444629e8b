#pragma once
// SIGTERM, SIGINT and SIGHUP as Qt signals, handled in the event loop: the
// system's handler only writes the signal's number into a socket pair.
#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace talvik {

class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);  // one per process
    ~StopSignals() override;

signals:
    void terminate();  // SIGTERM or SIGINT
    void hangup();     // SIGHUP

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace talvik
