#pragma once
// Notices when the computer's clock jumps: an NTP step, a manual change, or
// the change to or from daylight-saving time. Devices keep the local time
// the station set them to, so after a jump their slots no longer match the
// station's time until their clocks are set again.
#include <QDateTime>

#include <optional>

namespace talvik {

// Times are clock faces (local time as shown, held as UTC so that no zone
// moves them).
struct ClockJump {
    QDateTime from, to;      // what the clock would show without the jump, and shows
    qint64 seconds = 0;      // how far the local time moved beyond the time that passed
    bool daylightSaving = false;  // the offset from UTC changed (nothing else)
    // Local times that come twice (a jump back); empty otherwise.
    QDateTime repeatFrom, repeatTo;
};

class ClockWatch {
public:
    // Jumps smaller than this are an ordinary correction, not worth a reset.
    static constexpr qint64 kThresholdSeconds = 60;
    // now: the local time; steadyMs: a clock that never jumps. The first call
    // only takes note.
    std::optional<ClockJump> Check(const QDateTime& now, qint64 steadyMs);

private:
    QDateTime last_;
    qint64 lastSteadyMs_ = 0;
};

// The log line for a jump, and the reason the link history keeps (Russian).
QString ClockJumpLogText(const ClockJump& jump);
QString ClockJumpReason(const ClockJump& jump);

}  // namespace talvik
