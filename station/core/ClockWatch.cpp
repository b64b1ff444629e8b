/*
 * Detects clock jumps by comparing how far the local clock face moved between two checks with how
 * far a steady clock moved. It also words each jump, in English for the log and as a Russian
 * reason. Check keeps the previous reading in the object, so its first call only records it. The
 * two text functions take the jump that Check returns.
 */
#include "station/core/ClockWatch.h"

#include <QTimeZone>

#include <cstdlib>
#include <utility>

namespace talvik {

namespace {
// Local clock-face milliseconds: what the devices count in.
qint64 civilMs(const QDateTime& t) { return t.toMSecsSinceEpoch() + qint64(t.offsetFromUtc()) * 1000; }

// "1 h 30 min", or in Russian "1 ч 30 мин".
QString span(qint64 seconds, bool russian = false)
{
    const qint64 s = std::llabs(seconds);
    const QString h = russian ? QStringLiteral("ч") : QStringLiteral("h");
    const QString min = russian ? QStringLiteral("мин") : QStringLiteral("min");
    const QString sec = russian ? QStringLiteral("с") : QStringLiteral("s");
    // Over an hour the seconds are dropped: 5400 gives "1 h 30 min" and 3725 gives "1 h 2 min".
    // Under an hour, the next line gives minutes and seconds, so 90 gives "1 min 30 s".
    if (s >= 3600) return QStringLiteral("%1 %2 %3 %4").arg(s / 3600).arg(h).arg(s % 3600 / 60).arg(min);
    if (s >= 60) return QStringLiteral("%1 %2 %3 %4").arg(s / 60).arg(min).arg(s % 60).arg(sec);
    return QStringLiteral("%1 %2").arg(s).arg(sec);
}
}  // namespace

std::optional<ClockJump> ClockWatch::Check(const QDateTime& now, qint64 steadyMs)
{
    const QDateTime last = std::exchange(last_, now);
    const qint64 lastSteady = std::exchange(lastSteadyMs_, steadyMs);
    if (!last.isValid()) return std::nullopt;
    // The clock-face change minus the steady time that passed. A face that moved 3700000 ms while
    // 100000 ms passed gives 3600000, an hour forward. Because civilMs includes the UTC offset, a
    // daylight-saving change shows here too.
    const qint64 beyondMs = (civilMs(now) - civilMs(last)) - (steadyMs - lastSteady);
    if (std::llabs(beyondMs) < kThresholdSeconds * 1000) return std::nullopt;
    ClockJump jump;
    jump.from = QDateTime::fromMSecsSinceEpoch(civilMs(last) + (steadyMs - lastSteady), Qt::UTC);
    jump.to = QDateTime::fromMSecsSinceEpoch(civilMs(now), Qt::UTC);
    // Integer division truncates toward zero, so -3599999 ms gives -3599 s.
    jump.seconds = beyondMs / 1000;
    const qint64 utcBeyondMs = (now.toMSecsSinceEpoch() - last.toMSecsSinceEpoch()) - (steadyMs - lastSteady);
    // The same difference taken over UTC instants. If it stays under the threshold while the
    // offset changed, only the zone moved, so the jump counts as daylight saving.
    jump.daylightSaving = now.offsetFromUtc() != last.offsetFromUtc() && std::llabs(utcBeyondMs) < kThresholdSeconds * 1000;
    // On a jump back, the faces from the one now shown up to the expected one come twice; here to
    // is earlier than from.
    if (jump.seconds < 0) {
        jump.repeatFrom = jump.to;
        jump.repeatTo = jump.from;
    }
    return jump;
}

QString ClockJumpLogText(const ClockJump& jump)
{
    const QString face = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    QString text = QStringLiteral("the computer's clock jumped %1 by %2 (%3 -> %4%5): the devices' clocks are set again "
                                  "and their memories read anew")
                       .arg(jump.seconds < 0 ? QStringLiteral("back") : QStringLiteral("forward"), span(jump.seconds),
                            jump.from.toString(face), jump.to.toString(face),
                            jump.daylightSaving ? QStringLiteral(", daylight-saving time") : QString());
    if (jump.seconds < 0)
        text += QStringLiteral("; the local times %1 to %2 come twice, and the devices add the passes of the second "
                               "time to those of the first in the same slots")
                    .arg(jump.repeatFrom.toString(QStringLiteral("dd.MM HH:mm")),
                         jump.repeatTo.toString(QStringLiteral("dd.MM HH:mm")));
    else
        text += QStringLiteral("; the local times skipped have no passes");
    return text;
}

QString ClockJumpReason(const ClockJump& jump)
{
    const QString by = span(jump.seconds, true);
    if (jump.daylightSaving)
        return jump.seconds < 0 ? QStringLiteral("Переход на зимнее время: часы прибора переведены назад на %1, проходы "
                                                 "повторного часа (%2–%3) сложены с первыми")
                                      .arg(by, jump.repeatFrom.toString(QStringLiteral("HH:mm")),
                                           jump.repeatTo.toString(QStringLiteral("HH:mm")))
                                : QStringLiteral("Переход на летнее время: часы прибора переведены вперёд на %1").arg(by);
    return QStringLiteral("Часы компьютера переведены %1 на %2: часы прибора установлены заново")
        .arg(jump.seconds < 0 ? QStringLiteral("назад") : QStringLiteral("вперёд"), by);
}

}  // namespace talvik
