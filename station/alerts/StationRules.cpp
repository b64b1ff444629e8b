/*
 * Turns what the station knows (StationFacts) into the alert engine's Conditions, one for each
 * rule key, each marked active or not. WeekdayHistory caches, per date, each device's average
 * passes in every 10-minute slot on the same weekday of earlier weeks. Passes sums that average
 * over a time window, CachedPasses sums a device's cached counts, and OpenAt checks the opening
 * hours. StationConditions uses these helpers to judge each device's silence and a blocked sensor.
 * It also builds the station-wide rules for occupancy, uploads, disk space, the hub and the
 * clocks, each only when its setting is on.
 */
#include "station/alerts/StationRules.h"

#include "platform/DateTime.h"

#include <cmath>

namespace talvik::alerts {

namespace {
QString clock(const QDateTime& t) { return t.toString(QStringLiteral("dd.MM.yyyy HH:mm")); }
// One key for each rule and device, for example "<rule name>/7" for network number 7.
QString deviceKey(Rule rule, int net) { return QStringLiteral("%1/%2").arg(QLatin1String(RuleName(rule))).arg(net); }
}  // namespace

bool WeekdayHistory::Load(fb::Connection& database, const QDate& date)
{
    // Cached dates return at once without touching the database; a date not yet cached is read
    // only while the database is connected.
    if (days_.count(date)) return true;
    if (!database.Connected()) return false;
    fb::Transaction t(database);
    t.Params = fb::Transaction::ReadCommitted;
    fb::Query q(database, t);
    q.SetSQL(QStringLiteral("SELECT NET_NUM, REC_TIME, SUM(INCOUNTER) FROM COUNTERS "
                            "WHERE REC_DATE IN (:D1, :D2, :D3, :D4) GROUP BY NET_NUM, REC_TIME"));
    // Binds D1 to DkWeeks, each w weeks before the date; the SQL names four of them.
    for (int w = 1; w <= kWeeks; ++w) q.SetParam(QStringLiteral("D%1").arg(w), date.addDays(-7 * w));
    try {
        t.StartTransaction();
        q.Open();
        t.Commit();
    } catch (const Error&) {
        // On failure nothing is cached, so the next call for this date queries again.
        if (t.Active()) t.Rollback();
        return false;
    }
    std::map<int, Spans> devices;
    for (int r = 0; r < q.RecordCount(); ++r) {
        const QTime time = q.FieldAt(r, 1).value().toTime();
        Spans& spans = devices.try_emplace(int(q.FieldAt(r, 0).AsInteger()), Spans{}).first->second;
        // Slot = minutes since midnight / 10, clamped to 0..143; 14:37 gives 877 / 10 = 87. Each
        // row is divided by kWeeks, so a week with no rows still counts in the average.
        spans[size_t(std::clamp((time.hour() * 60 + time.minute()) / 10, 0, 143))] +=
            double(q.FieldAt(r, 2).AsInteger()) / kWeeks;
    }
    // A day that has gone is not needed again.
    std::erase_if(days_, [&](const auto& d) { return d.first < date.addDays(-1); });
    days_[date] = std::move(devices);
    return true;
}

// Returns none when any span's date is not cached, so an unknown usual count never reads as zero.
// A device with no rows on a cached day adds 0.
std::optional<double> WeekdayHistory::Passes(int netNum, const QDateTime& from, const QDateTime& to) const
{
    double sum = 0;
    for (QDateTime span(from.date(), QTime(from.time().hour(), from.time().minute() / 10 * 10), from.timeSpec());
         span < to; span = span.addSecs(600)) {
        const auto day = days_.find(span.date());
        if (day == days_.end()) return std::nullopt;
        const auto device = day->second.find(netNum);
        if (device == day->second.end()) continue;
        // The part of the span inside the window.
        const qint64 inside = std::min(span.addSecs(600), to).toSecsSinceEpoch() - std::max(span, from).toSecsSinceEpoch();
        sum += device->second[size_t((span.time().hour() * 60 + span.time().minute()) / 10)] * double(inside) / 600.0;
    }
    return sum;
}

bool OpenAt(const OpeningHours* hours, const QDateTime& t)
{
    // With no hours defined, every time is open; otherwise the time is rounded down to its
    // 10-minute slot.
    return !hours || !hours->Defined() || hours->IsOpen(t.date(), QTime(t.time().hour(), t.time().minute() / 10 * 10));
}

int CachedPasses(const TTalvik& device, const QDateTime& from, const QDateTime& to)
{
    int sum = 0;
    for (QDateTime piece = from; piece < to;) {
        const QDateTime dayEnd(piece.date().addDays(1), QTime(0, 0), piece.timeSpec());
        const QDateTime end = std::min(to, dayEnd);
        // The window is split at midnight, and a piece ending at midnight asks for one minute
        // less: 23:30 to midnight asks for 29 minutes. Seconds are dropped, and 90 minutes go as 1
        // hour 30 minutes.
        const int minutes = int(std::max<qint64>(piece.secsTo(end) / 60 - (end == dayEnd ? 1 : 0), 0));
        TCountRecord r;
        device.CountsForSpan(uint16_t(minutes / 60), uint16_t(minutes % 60), toTDateTime(piece), r);
        sum += int(r.InCount);
        piece = end;
    }
    return sum;
}

std::vector<Condition> StationConditions(const AlertSettings& s, const StationFacts& f, const AlertEngine& engine)
{
    std::vector<Condition> out;
    if (!s.on) return out;
    const bool open = OpenAt(f.hours, f.now);
    // The expected passes from since until now, rounded; none without history or when a day is not
    // cached.
    auto missed = [&](int net, const QDateTime& since) -> std::optional<int> {
        if (!f.history) return std::nullopt;
        const std::optional<double> p = f.history->Passes(net, since, f.now);
        return p ? std::optional<int>(int(std::lround(*p))) : std::nullopt;
    };
    if (f.devices && f.links)
        for (int i = 1; i <= f.devices->DeviceCount; ++i) {
            const TTalvik* d = f.devices->at(i);
            if (!d || !d->Active) continue;
            const LinkJournal::Current link = f.links->State(d->NetNumber);
            if (!link.known) {
                // Not polled yet in this run: what held when the station last ran holds until it is.
                for (const Rule rule : {Rule::DeviceSilent, Rule::SensorBlocked}) {
                    Condition c;
                    c.key = deviceKey(rule, d->NetNumber);
                    c.rule = rule;
                    // Only the key and the engine's current firing state go out, so an alert
                    // neither resolves nor fires anew while the device is unknown. Both rules are
                    // emitted even when their settings are off.
                    c.active = engine.IsFiring(c.key);
                    out.push_back(std::move(c));
                }
                continue;
            }
            const bool linked = link.last.state == LinkState::Linked;
            if (s.silentOn) {
                Condition c;
                c.key = deviceKey(Rule::DeviceSilent, d->NetNumber);
                c.rule = Rule::DeviceSilent;
                c.device = d->NetNumber;
                c.deviceName = d->DeviceName;
                c.active = !linked;
                // Silence is armed only during opening hours; holdSeconds is the configured
                // minutes in seconds.
                c.armed = open;
                c.holdSeconds = s.silentMinutes * 60;
                // A restart does not move the start of a trouble that held before it.
                const QDateTime firingSince = engine.FiringSince(c.key);
                c.since = firingSince.isValid() ? firingSince : link.last.time;
                if (c.active) {
                    // The usual passes since the start of the trouble are computed only while the
                    // condition is active.
                    c.missedPasses = missed(d->NetNumber, c.since);
                    c.title = QStringLiteral("Нет связи с прибором №%1 (%2)").arg(d->NetNumber).arg(d->DeviceName);
                    c.text = QStringLiteral("Прибор №%1 (%2) не отвечает: %3. Пока связи нет, его проходы не "
                                            "попадают в отчеты; прибор хранит их 8 дней и отдаст, когда связь вернется.")
                                 .arg(d->NetNumber)
                                 .arg(d->DeviceName, LinkStateText(link.last.state));
                }
                out.push_back(std::move(c));
            }
            if (s.blockedOn) {
                const QString key = deviceKey(Rule::SensorBlocked, d->NetNumber);
                const QDateTime from = f.now.addSecs(-qint64(s.blockedMinutes) * 60);
                Condition c;
                c.key = key;
                c.rule = Rule::SensorBlocked;
                c.device = d->NetNumber;
                c.deviceName = d->DeviceName;
                // The window starts blockedMinutes before now; for 60 minutes that is now minus
                // 3600 s.
                c.since = from;
                // Passes missing while the link was down are the silence's, not a sensor's: the window
                // must lie wholly after the link came back.
                const bool linkedThroughout = linked && (!link.linkedAgain.isValid() || link.linkedAgain <= from);
                // This needs zero cached passes in the whole window, no loading under way and a
                // link kept throughout. Otherwise active is not set here.
                if (linkedThroughout && !d->Loading && CachedPasses(*d, from, f.now) == 0) {
                    const std::optional<int> usual = missed(d->NetNumber, from);
                    // A firing alert stays active while the window stays empty, even outside
                    // hours. To fire anew, the station must be open now and at the window's start
                    // and the usual count must be known and reach blockedPasses: with 20 set, 35
                    // fires and 12 does not.
                    c.active = engine.IsFiring(key) || (open && OpenAt(f.hours, from) && usual && *usual >= s.blockedPasses);
                    if (c.active) {
                        c.missedPasses = usual;
                        c.title = QStringLiteral("Прибор №%1 (%2) не считает проходы").arg(d->NetNumber).arg(d->DeviceName);
                        c.text = QStringLiteral("Прибор №%1 (%2) на связи, но не насчитал ни одного прохода за %3, "
                                                "хотя в эти часы обычно проходит около %4 человек. Возможно, датчик "
                                                "закрыт (например, стойкой или витриной) или повернут.")
                                     .arg(d->NetNumber)
                                     .arg(d->DeviceName, DurationText(qint64(s.blockedMinutes) * 60))
                                     .arg(usual.value_or(0));
                    }
                }
                out.push_back(std::move(c));
            }
        }
    // Both occupancy conditions go out each round; at most one is active, since the occupancy has
    // a single state.
    if (s.occupancyOn && f.occupancy.available && f.occupancy.capacity > 0) {
        for (const auto& [rule, state, words] :
             {std::tuple{Rule::OccupancyNear, OccupancyState::Near, QStringLiteral("Здание почти заполнено")},
              std::tuple{Rule::OccupancyFull, OccupancyState::Full, QStringLiteral("Здание заполнено")}}) {
            Condition c;
            c.key = QLatin1String(RuleName(rule));
            c.rule = rule;
            c.active = f.occupancy.state == state;
            c.title = words;
            c.text = QStringLiteral("%1: внутри %2 человек при вместимости %3.")
                         .arg(words)
                         .arg(f.occupancy.inside)
                         .arg(f.occupancy.capacity);
            out.push_back(std::move(c));
        }
    }
    if (s.uploadOn) {
        Condition c;
        c.key = QLatin1String(RuleName(Rule::UploadFailing));
        c.rule = Rule::UploadFailing;
        c.active = f.uploadFailing;
        c.holdSeconds = s.uploadMinutes * 60;
        // Since is the first failure of the run, as NoteUpload and Refresh keep it.
        c.since = f.uploadFailingSince;
        c.title = QStringLiteral("Счетчики не записываются в базу данных");
        c.text = QStringLiteral("Счетчики не записываются в базу данных с %1: %2. Опрос продолжается, проходы хранятся "
                                "в приборах 8 дней.")
                     .arg(clock(f.uploadFailingSince), f.uploadError.trimmed().isEmpty() ? QStringLiteral("нет подключения")
                                                                                           : f.uploadError.trimmed());
        out.push_back(std::move(c));
    }
    // Without a measured figure (a remote database, or an invalid disk) no disk condition goes
    // out.
    if (s.diskOn && f.diskFreePercent) {
        Condition c;
        c.key = QLatin1String(RuleName(Rule::DiskLow));
        c.rule = Rule::DiskLow;
        c.active = *f.diskFreePercent < s.diskPercent;
        c.title = QStringLiteral("Мало места на диске базы данных");
        c.text = QStringLiteral("На диске базы данных (%1) свободно %2 %, меньше %3 %. Когда место кончится, счетчики "
                                "перестанут записываться в базу данных.")
                     .arg(f.diskPath)
                     .arg(*f.diskFreePercent, 0, 'f', 1)
                     .arg(s.diskPercent);
        out.push_back(std::move(c));
    }
    if (s.hubOn) {
        Condition c;
        c.key = QLatin1String(RuleName(Rule::HubFailing));
        c.rule = Rule::HubFailing;
        c.active = f.hubFailing;
        c.holdSeconds = s.hubMinutes * 60;
        c.since = f.hubFailingSince;
        c.title = QStringLiteral("Нет связи с хабом сети");
        c.text = QStringLiteral("Данные станции не передаются на хаб сети с %1: %2. Они ждут в базе данных станции и "
                                "уйдут, когда связь вернется.")
                     .arg(clock(f.hubFailingSince), f.hubError.trimmed());
        out.push_back(std::move(c));
    }
    if (s.clockOn) {
        Condition c;
        c.key = QLatin1String(RuleName(Rule::ClockOff));
        c.rule = Rule::ClockOff;
        QStringList off, whom;
        for (const auto& [skew, whose] : {std::pair{f.hubClockSkew, QStringLiteral("хаба сети")},
                                          std::pair{f.databaseClockSkew, QStringLiteral("сервера базы данных")}})
            if (skew && std::abs(*skew) > s.clockSeconds) {
                off << QStringLiteral("%1 часов %2 на %3").arg(*skew > 0 ? QStringLiteral("впереди") : QStringLiteral("позади"),
                                                             whose, DurationText(std::abs(*skew)));
                whom << whose;
            }
        c.active = !off.isEmpty();
        // The title and text are built even when nothing is off, with empty lists.
        c.title = QStringLiteral("Часы станции расходятся с часами %1").arg(whom.join(QStringLiteral(" и ")));
        c.text = QStringLiteral("Часы станции %1 (допустимо %2). Проходы записываются по часам приборов, которые "
                                "станция выставляет по своим: поправьте часы этого компьютера.")
                     .arg(off.join(QStringLiteral(", ")), DurationText(s.clockSeconds));
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace talvik::alerts
