/*
 * Works out how many people are inside, plus the day's per-device and per-hour figures, from the
 * devices' cached 4-minute slots. SiteOccupancy::Refresh builds a slot series since the last reset
 * with siteSlots and feeds it to RunOccupancy, along with the administrator's correction when it
 * falls after that reset. Correct and a figure stored from outside (completed by
 * takeOutsideCorrection) both end in keepCorrection, which writes the settings and logs. The
 * logged* members keep the log to one line per change of state, reason, reset or clamp count.
 */
#include "station/core/Occupancy.h"

#include "platform/DateTime.h"
#include "platform/Log.h"
#include "settings/QuickReg.h"

#include <QStringList>

#include <algorithm>
#include <array>

namespace talvik {

namespace {

// Only devices whose KnownSlotMinutes equals this take part in the figure; their slot k of a day
// starts at minute 4k.
constexpr int kSlotMinutes = 4;  // in/out devices
// The stored correction text is "time value slotNet", or "time value" for a figure set outside the
// station.
const QString kStoredTime = QStringLiteral("yyyy-MM-ddTHH:mm:ss");

// Wall-clock minutes since the epoch day, as the devices keep their series.
qint64 wallMinutes(const QDateTime& t) { return epochDayOf(t.date()) * 1440 + t.time().msecsSinceStartOfDay() / 60000; }
// Both counts ignore the zone offset, so a day is always 1440 minutes. For example, epoch day 1 at
// 00:10 gives 1440 + 10 = 1450 minutes.
qint64 wallMs(const QDateTime& t) { return epochDayOf(t.date()) * kMsPerDay + t.time().msecsSinceStartOfDay(); }

// A wall-clock time in the same zone as like.
QDateTime at(const QDateTime& like, const QDate& date, const QTime& time)
{
    // Copying like keeps its time zone and spec; only the date and the time of day are replaced.
    QDateTime t = like;
    t.setDate(date);
    t.setTime(time);
    return t;
}
QDateTime atMinute(const QDateTime& like, qint64 minutes)
{
    // The inverse of wallMinutes: 1450 gives epoch day 1, hour 1450 % 1440 / 60 = 0, minute 10.
    return at(like, epochDate(minutes / 1440), QTime(int(minutes % 1440 / 60), int(minutes % 60)));
}

QString figureText(int inside, int capacity)
{
    // Shows "17 of 200" with a capacity, or just "17" without one.
    return capacity > 0 ? QStringLiteral("%1 of %2").arg(inside).arg(capacity) : QString::number(inside);
}

}  // namespace

const char* OccupancyStateName(OccupancyState state)
{
    switch (state) {
    case OccupancyState::None: return "none";
    case OccupancyState::Normal: return "normal";
    case OccupancyState::Near: return "near";
    case OccupancyState::Full: return "full";
    }
    // Reached only for a value outside the enum's named states.
    return "none";
}

OccupancyState StateOf(int inside, int capacity)
{
    // Without a capacity the figure can be neither near nor full.
    if (capacity <= 0) return OccupancyState::Normal;
    if (inside >= capacity) return OccupancyState::Full;
    // The products are 64-bit so a large capacity cannot overflow. With capacity 200, Near runs
    // from 180 (1800 >= 1800) and 179 stays Normal.
    if (qint64(inside) * 10 >= qint64(capacity) * 9) return OccupancyState::Near;
    return OccupancyState::Normal;
}

OccupancySettings ReadOccupancySettings(QString* problem)
{
    OccupancySettings s;
    QStringList problems;
    const QString reset = ReadRegString(CommonPath("OccupancyReset"), QStringLiteral("04:00")).trimmed();
    QTime time = QTime::fromString(reset, QStringLiteral("HH:mm"));
    // Also accepts a single-digit hour such as "4:00".
    if (!time.isValid()) time = QTime::fromString(reset, QStringLiteral("H:mm"));
    if (time.isValid()) s.resetTime = time;
    else problems << QStringLiteral("\\Common\\OccupancyReset \"%1\" is not a time HH:MM; 04:00 is used").arg(reset);
    const int capacity = ReadRegInteger(CommonPath("Capacity"), 0);
    if (capacity >= 0) s.capacity = capacity;
    else problems << QStringLiteral("\\Common\\Capacity %1 is below 0; no capacity is used").arg(capacity);
    const QString stored = ReadRegString(CommonPath("OccupancyCorrection"), QString()).trimmed();
    if (!stored.isEmpty()) {
        const QStringList parts = stored.split(u' ', Qt::SkipEmptyParts);
        bool valueOk = false, netOk = false;
        OccupancyCorrection c;
        // Three parts is a complete figure; two parts is one set outside, whose slot net the
        // station supplies later.
        if (parts.size() == 3 || parts.size() == 2) {
            c.time = QDateTime::fromString(parts[0], kStoredTime);
            c.value = parts[1].toInt(&valueOk);
            c.outside = parts.size() == 2;
            // An outside figure has no net to parse, so its net counts as read.
            netOk = c.outside;
            if (!c.outside) c.slotNet = parts[2].toInt(&netOk);
        }
        // A time that won't parse, a non-number, a wrong part count or a negative value all drop
        // the correction.
        if (c.time.isValid() && valueOk && netOk && c.value >= 0) s.correction = c;
        else problems << QStringLiteral("\\Common\\OccupancyCorrection \"%1\" cannot be read; it is not used").arg(stored);
    }
    // problem may be null. An empty string means everything was read.
    if (problem) *problem = problems.join(QStringLiteral("; "));
    return s;
}

bool WriteOccupancyCorrection(const OccupancyCorrection& c)
{
    // Always writes all three parts, so a figure stored here is never treated as outside on the
    // next read.
    return WriteRegString(CommonPath("OccupancyCorrection"),
                          QStringLiteral("%1 %2 %3").arg(c.time.toString(kStoredTime)).arg(c.value).arg(c.slotNet), true);
}

bool WriteOutsideOccupancyCorrection(const QDateTime& time, int value)
{
    return WriteRegString(CommonPath("OccupancyCorrection"), QStringLiteral("%1 %2").arg(time.toString(kStoredTime)).arg(value),
                          true);
}

QDateTime LastReset(const QDateTime& now, const QTime& resetTime)
{
    // The reset time itself counts as after the reset. With a 04:00 reset, 02:00 maps to yesterday
    // 04:00 and 04:00 maps to today 04:00.
    const QDate day = now.time() >= resetTime ? now.date() : now.date().addDays(-1);
    return at(now, day, resetTime);
}

OccupancyRun RunOccupancy(const std::vector<SiteSlot>& series, const std::optional<OccupancyCorrection>& correction)
{
    OccupancyRun run;
    bool corrected = false;
    const qint64 correctedMs = correction ? wallMs(correction->time) : 0;
    for (const SiteSlot& slot : series) {
        int delta = slot.in - slot.out;
        const qint64 startMs = wallMs(slot.start);
        // The correction takes effect in the first slot that ends after its time. From that point
        // the sum restarts at the typed value.
        if (correction && !corrected && correctedMs < startMs + kSlotMinutes * kMsPerMinute) {
            corrected = true;
            run.inside = correction->value;
            // Only what came into its slot after the figure was set.
            if (correctedMs >= startMs) delta -= correction->slotNet;
        }
        const int sum = run.inside + delta;
        // The clamp records how far the sum fell below zero; counting then continues from 0.
        if (sum < 0) run.clamps.push_back({slot.start, -sum});
        run.inside = std::max(sum, 0);
    }
    // A figure later than the last slot's end overrides the whole series.
    if (correction && !corrected) run.inside = correction->value;  // set after the last slot read
    return run;
}

void SiteOccupancy::Apply(const OccupancySettings& settings)
{
    if (settings.correction && settings.correction->outside) {
        // Keeps the figure in force before the first outside figure arrived, so
        // takeOutsideCorrection can log what it replaced. A second outside figure that arrives
        // before the first is taken leaves before_ as it is.
        if (!settings_.correction || !settings_.correction->outside) before_ = settings_.correction;
    }
    settings_ = settings;
}

void SiteOccupancy::keepCorrection(const OccupancyCorrection& c, int before) const
{
    // A failed write is only logged. The figure still applies until a restart.
    if (!WriteOccupancyCorrection(c))
        Log(LogLevel::Warning, QStringLiteral("occupancy: the administrator's figure cannot be kept in the settings; "
                                              "a restart forgets it"));
    Log(LogLevel::Info, QStringLiteral("occupancy set by the administrator at %1: %2 inside (it was %3)")
                            .arg(c.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                            .arg(c.value)
                            .arg(before));
}

void SiteOccupancy::takeOutsideCorrection(const StationDevices& devices, const QDateTime& since, const QDateTime& now)
{
    // Requires settings_.correction to hold an outside figure; Refresh calls this only in that
    // case.
    OccupancyCorrection& c = *settings_.correction;
    std::optional<OccupancyCorrection> before = before_;
    // A previous figure from before this reset no longer applies, so the count it replaces runs
    // from the reset.
    if (before && wallMs(before->time) < wallMs(since)) before.reset();
    const int was = RunOccupancy(siteSlots(devices, since, now), before).inside;
    // What the station has read of the figure's slot counts as before it: the
    // window's figure is taken the same way, at the moment it is typed.
    const std::vector<SiteSlot> slot = siteSlots(devices, c.time, c.time);
    // siteSlots from c.time to c.time always yields exactly the slot that holds c.time.
    c.slotNet = slot.empty() ? 0 : slot.front().in - slot.front().out;
    // Clearing outside in place stops the next refresh from taking the figure again.
    c.outside = false;
    before_.reset();
    keepCorrection(c, was);
}

std::vector<SiteSlot> SiteOccupancy::siteSlots(const StationDevices& devices, const QDateTime& from,
                                               const QDateTime& now) const
{
    // For example, from 04:02 to a now of 04:09, first = 04:00 and last = 04:09, giving (9 / 4) +
    // 1 = 3 slots: 04:00, 04:04 and 04:08.
    const qint64 first = wallMinutes(from) / kSlotMinutes * kSlotMinutes;  // a reset within a slot takes the whole slot
    const qint64 last = wallMinutes(now);
    if (last < first) return {};
    std::vector<SiteSlot> series(size_t((last - first) / kSlotMinutes + 1));
    for (size_t i = 0; i < series.size(); ++i) series[i].start = atMinute(now, first + qint64(i) * kSlotMinutes);
    for (int p = 1; p <= devices.DeviceCount; ++p) {
        const TTalvik* d = devices.at(p);
        if (!d || !d->Active || d->KnownSlotMinutes() != kSlotMinutes) continue;
        // The loop walks every calendar day in the span, so a reset yesterday also reads
        // yesterday's cache.
        for (QDate day = from.date(); day <= now.date(); day = day.addDays(1)) {
            const std::vector<TCountRecord> cached = d->DaySlots(day);
            for (size_t k = 0; k < cached.size(); ++k) {
                // Since 1440 is divisible by 4, each cached slot lands exactly on a series slot.
                const qint64 minute = epochDayOf(day) * 1440 + qint64(k) * kSlotMinutes;
                if (minute < first || minute > last) continue;
                SiteSlot& s = series[size_t((minute - first) / kSlotMinutes)];
                s.in += cached[k].InCount;
                s.out += cached[k].OutCount;
            }
        }
    }
    return series;
}

OccupancyFigure SiteOccupancy::Waiting(const QDateTime& now) const
{
    OccupancyFigure f;
    f.capacity = settings_.capacity;
    f.since = LastReset(now, settings_.resetTime);
    // available stays false and state None until a refresh runs.
    f.reason = QStringLiteral("Устройства еще не опрошены");
    return f;
}

SiteView SiteOccupancy::Refresh(const StationDevices& devices, const QDateTime& now)
{
    SiteView view;
    view.time = now;
    const QDate today = now.date();
    view.hours.resize(24);
    std::array<int, 24> todayHours{}, weekAgoHours{};
    bool weekAgoHeld = false;
    int active = 0, inOut = 0, unknown = 0;
    for (int p = 1; p <= devices.DeviceCount; ++p) {
        const TTalvik* d = devices.at(p);
        if (!d || !d->Active) continue;
        ++active;
        SiteView::Device device{d->NetNumber, {}, {}};
        const int minutes = d->KnownSlotMinutes();
        // A device whose slot length is not yet known is listed, but with no figures.
        if (minutes == 0) {
            ++unknown;
            view.devices.push_back(device);
            continue;
        }
        if (minutes == kSlotMinutes) ++inOut;
        int in = 0, out = 0;
        const std::vector<TCountRecord> todaySlots = d->DaySlots(today);
        for (size_t k = 0; k < todaySlots.size(); ++k) {
            in += todaySlots[k].InCount;
            out += todaySlots[k].OutCount;
            // Places each slot in its hour by start minute. For example, 4-minute slot 20 begins
            // at minute 80, which is hour 1.
            todayHours[k * size_t(minutes) / 60] += todaySlots[k].InCount;
        }
        const std::vector<TCountRecord> weekAgo = d->DaySlots(today.addDays(-7));
        weekAgoHeld = weekAgoHeld || !weekAgo.empty();
        for (size_t k = 0; k < weekAgo.size(); ++k) weekAgoHours[k * size_t(minutes) / 60] += weekAgo[k].InCount;
        device.in = in;
        view.totalIn += in;
        if (minutes == kSlotMinutes) {
            device.out = out;
            view.totalOut += out;
        }
        view.devices.push_back(device);
    }
    for (int h = 0; h < 24; ++h) {
        // Hours after the current one stay empty, not 0.
        if (h <= now.time().hour()) view.hours[size_t(h)].today = todayHours[size_t(h)];
        // Filled for all 24 hours once any device holds the day a week ago.
        if (weekAgoHeld) view.hours[size_t(h)].weekAgo = weekAgoHours[size_t(h)];
    }

    OccupancyFigure& f = view.occupancy;
    f.capacity = settings_.capacity;
    f.since = LastReset(now, settings_.resetTime);
    // The figure needs at least one in/out device. The reasons are checked in order: no active
    // device, devices not yet polled, then only in-only devices.
    if (inOut == 0) {
        f.reason = active == 0    ? QStringLiteral("Нет активных устройств")
                   : unknown > 0 ? QStringLiteral("Устройства еще не опрошены")
                                 : QStringLiteral("Нет устройств, считающих выход");
    } else {
        // An outside figure is taken only when its time lies between the last reset and now. One
        // set earlier or in the future stays pending.
        if (settings_.correction && settings_.correction->outside && wallMs(settings_.correction->time) >= wallMs(f.since) &&
            wallMs(settings_.correction->time) <= wallMs(now))
            takeOutsideCorrection(devices, f.since, now);
        std::optional<OccupancyCorrection> correction = settings_.correction;
        // Drops a figure from before the reset for this run only; it stays in the settings.
        if (correction && wallMs(correction->time) < wallMs(f.since)) correction.reset();  // before the reset
        const OccupancyRun run = RunOccupancy(siteSlots(devices, f.since, now), correction);
        f.available = true;
        f.inside = run.inside;
        f.state = StateOf(run.inside, settings_.capacity);
        f.clamped = int(run.clamps.size());
        if (correction) f.corrected = correction->time;
        // The clamps are logged as they come, one line a refresh; a new day starts afresh.
        if (loggedSince_ != f.since) {
            if (loggedSince_.isValid())
                Log(LogLevel::Info, QStringLiteral("occupancy: counted anew from the reset at %1, %2 inside")
                                        .arg(f.since.toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                                        .arg(f.inside));
            loggedClamps_ = 0;
        }
        loggedSince_ = f.since;
        // Logs only the clamps added since the last line, describing the most recent one.
        if (f.clamped > loggedClamps_) {
            const OccupancyRun::Clamp& last = run.clamps.back();
            Log(LogLevel::Warning, QStringLiteral("occupancy: %1 more slot(s) with more passes out than there were people "
                                                  "inside, counted from 0 (%2 since the reset; the last at %3, by %4)")
                                       .arg(f.clamped - loggedClamps_)
                                       .arg(f.clamped)
                                       .arg(last.slot.toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                                       .arg(last.below));
        }
        loggedClamps_ = f.clamped;
    }
    // The first unavailable refresh is also logged, because its reason differs from the empty one
    // stored initially.
    if (f.state != loggedState_ || f.reason != loggedReason_) {
        loggedState_ = f.state;
        loggedReason_ = f.reason;
        Log(LogLevel::Info, f.available ? QStringLiteral("occupancy: %1, %2 inside")
                                              .arg(QLatin1String(OccupancyStateName(f.state)), figureText(f.inside, f.capacity))
                                        : QStringLiteral("occupancy: none: %1").arg(f.reason));
    }
    return view;
}

bool SiteOccupancy::Correct(int value, const StationDevices& devices, const QDateTime& now, QString* problem)
{
    if (value < 0) {
        *problem = QStringLiteral("Число людей в здании не может быть меньше 0.");
        return false;
    }
    // Refreshing first takes any pending outside figure and yields the current count, which goes
    // into the log.
    const SiteView view = Refresh(devices, now);
    if (!view.occupancy.available) {
        *problem = view.occupancy.reason;
        return false;
    }
    OccupancyCorrection c{now, value, 0};
    const std::vector<SiteSlot> series = siteSlots(devices, now, now);
    // Net of what has already been read in the slot holding now; RunOccupancy subtracts it so only
    // later passes in that slot count.
    if (!series.empty()) c.slotNet = series.front().in - series.front().out;
    settings_.correction = c;
    keepCorrection(c, view.occupancy.inside);
    return true;
}

}  // namespace talvik
