/*
 * Serves the station's HTTP API. A path table gives each path a handler, the class of caller it
 * admits and its method. Admit decides from the request head alone whether the bearer may go on,
 * and Respond checks the method and then calls the handler through a member pointer. Most handlers
 * shape one ApiSnapshot from api_, plus the link journal, into JSON or Prometheus-style text.
 * counts checks its query string at once and defers the database read to query, which keeps its
 * own connection in database_ across requests until WorkerEnds closes it.
 */
#include "station/api/Endpoints.h"

#include "platform/DateTime.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "station/core/StationDevices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <tuple>

namespace talvik {

// One way counts can group rows. span is SQL text spliced into the SELECT as its second column,
// table is the table read, and minutes picks how query turns that column into a minute of the day.
struct CountStep {
    const char* name;
    int minutes;
    int maxDays;       // the longest range one request may ask for
    const char* span;  // the span's start within its day, as the query's second column
    const char* table;
};

namespace {

// Invalid times become JSON null. The time is pinned to the offset it already has, so the ISO text
// carries that offset, e.g. 2026-12-01T10:00:00+02:00 for the same instant.
QJsonValue timeValue(const QDateTime& time)
{
    if (!time.isValid()) return QJsonValue::Null;
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

// An absent figure becomes null rather than 0, so a client can tell "no figure" from "no passes".
QJsonValue optionalValue(const std::optional<int>& value) { return value ? QJsonValue(*value) : QJsonValue::Null; }

// The station's local time without an offset: what the display and dashboard show.
QJsonValue localTimeValue(const QDateTime& time)
{
    // An invalid time becomes null, as in timeValue.
    if (!time.isValid()) return QJsonValue::Null;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Shared by the occupancy and dashboard endpoints so both give the same shape. When the figure is
// not available, inside is null, state is forced to None's name and only then is reason filled. An
// unknown open is null.
QJsonObject occupancyObject(const OccupancyFigure& f, const std::optional<bool>& open)
{
    return {{QStringLiteral("available"), f.available},
            {QStringLiteral("open"), open ? QJsonValue(*open) : QJsonValue::Null},
            {QStringLiteral("inside"), f.available ? QJsonValue(f.inside) : QJsonValue::Null},
            {QStringLiteral("capacity"), f.capacity},
            {QStringLiteral("state"), QLatin1String(OccupancyStateName(f.available ? f.state : OccupancyState::None))},
            {QStringLiteral("since"), localTimeValue(f.since)},
            {QStringLiteral("clamped"), f.clamped},
            {QStringLiteral("corrected"), localTimeValue(f.corrected)},
            {QStringLiteral("reason"), f.available ? QJsonValue::Null : QJsonValue(f.reason)}};
}

// Escapes a metric label value: backslash, quote and newline. The backslash goes first so the
// backslashes added for quotes are not doubled again; a"b becomes a\"b.
QString labelValue(QString text)
{
    return text.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\"")).replace(u'\n', QLatin1String("\\n"));
}

// "2026-12-01" or "2026-12-01T10:00[:00]", the station's local time.
QDateTime parseTime(const QString& text)
{
    // A bare date of exactly 10 characters means the start of that day, minute 0 for wallInstant;
    // a bad date gives an invalid time.
    if (text.size() == 10) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        return date.isValid() ? wallInstant(date, 0) : QDateTime();
    }
    // A wall time, read as a face: one in the spring gap is the first time
    // after it, one in the repeated hour the first of the two. A time that
    // names its offset is refused.
    const QDateTime face = QDateTime::fromString(text + u'Z', Qt::ISODate);
    // The Z appended above makes text that already names an offset fail to parse, so it falls out
    // here as an invalid time.
    if (!face.isValid()) return {};
    // The milliseconds are split into whole minutes for wallInstant and the rest added back:
    // 10:30:45 gives minute 630 plus 45000 ms.
    const int ms = face.time().msecsSinceStartOfDay();
    return wallInstant(face.date(), ms / 60000).addMSecs(ms % 60000);
}

// 10min groups by REC_TIME itself, hour by the hour extracted from it, and day reads DAY_TOTALS
// with a constant 0 column. maxDays bounds the rows one request can pull: 31, 366 and 3660 days.
constexpr CountStep kSteps[] = {{"10min", 10, 31, "REC_TIME", "COUNTERS"},
                                {"hour", 60, 366, "EXTRACT(HOUR FROM REC_TIME)", "COUNTERS"},
                                {"day", 1440, 3660, "0", "DAY_TOTALS"}};

}  // namespace

// The station's endpoints. Every one is read-only: GET, and HEAD with it.
const Endpoints::Endpoint Endpoints::kTable[] = {
    {"/api/v1/devices", false, "GET", Caller::Token, &Endpoints::devices},
    {"/api/v1/counts", false, "GET", Caller::Token, &Endpoints::counts},
    {"/api/v1/health", false, "GET", Caller::Token, &Endpoints::health},
    {"/api/v1/occupancy", false, "GET", Caller::Display, &Endpoints::occupancy},
    {"/api/v1/dashboard", false, "GET", Caller::Token, &Endpoints::dashboard},
    {"/api/v1/alerts", false, "GET", Caller::Token, &Endpoints::alerts},
    {"/metrics", false, "GET", Caller::Token, &Endpoints::metrics},
    {"/", false, "GET", Caller::Anyone, &Endpoints::file},
    {"/display", false, "GET", Caller::Anyone, &Endpoints::file},
    {"/web/", true, "GET", Caller::Anyone, &Endpoints::file},
};
// What no row names tells a stranger nothing either.
const Endpoints::Endpoint Endpoints::kNowhere = {"", false, "GET", Caller::Token, &Endpoints::notFound};

// Display callers pass with either token; Token callers need the full one. The trailing false
// covers a value outside the three enumerators.
bool MayCall(web::Bearer bearer, Caller caller)
{
    switch (caller) {
    case Caller::Anyone: return true;
    case Caller::Display: return bearer != web::Bearer::None;
    case Caller::Token: return bearer == web::Bearer::Full;
    }
    return false;
}

// The first matching row wins. Rows with below set match by prefix, so /web/app.js finds /web/;
// others need the exact path. Unmatched paths get kNowhere, whose Token caller class means only a
// full-token caller ever sees its 404.
const Endpoints::Endpoint& Endpoints::For(const QString& path)
{
    for (const Endpoint& e : kTable)
        if (e.below ? path.startsWith(QLatin1String(e.path)) : path == QLatin1String(e.path)) return e;
    return kNowhere;
}

Endpoints::Endpoints(const StationApi& api, const LinkJournal& links, const ApiSettings& settings)
    : api_(api), links_(links), settings_(settings)
{
}

// A station without a full-token hash answers only when the Host header names loopback. After
// that, none means the request may go on; a request with no bearer gets 401 with a Bearer
// challenge, and one whose bearer lacks the rights gets 403.
std::optional<http::Answer> Endpoints::Admit(const http::Request& head)
{
    if (settings_.tokenHash.isEmpty() && !web::LoopbackHost(head.Header("Host")))
        return http::ErrorAnswer(http::Forbidden, QStringLiteral("without a token the API answers requests for localhost, "
                                                                 "127.0.0.1 or [::1] only"));
    const web::Bearer bearer = web::BearerOf(head.Header("Authorization"), settings_.tokenHash, settings_.displayTokenHash);
    if (MayCall(bearer, For(head.Path()).caller)) return std::nullopt;
    if (bearer == web::Bearer::None) return http::Answer{http::Unauthorized, {{"WWW-Authenticate", "Bearer"}}, {}};
    return http::Answer{http::Forbidden, {}, {}};
}

// HEAD is accepted wherever the row's method is GET. Any other mismatch gets 405 with an Allow
// header naming what the row accepts.
http::Reply Endpoints::Respond(const http::Request& request)
{
    const Endpoint& e = For(request.Path());
    const QByteArray method = request.Method();
    const bool get = qstrcmp(e.method, "GET") == 0;
    if (method != e.method && !(get && method == "HEAD"))
        return http::Answer{http::MethodNotAllowed, {{"Allow", get ? QByteArray("GET, HEAD") : QByteArray(e.method)}}, {}};
    return (this->*e.handler)(request);
}

// Closes the connection query keeps between requests.
void Endpoints::WorkerEnds() { database_.Close(); }

// The one data endpoint a display token may call, see kTable.
http::Reply Endpoints::occupancy(const http::Request&)
{
    const ApiSnapshot s = api_.Snapshot();
    return http::JsonAnswer(occupancyObject(s.site.occupancy, s.site.open));
}

http::Reply Endpoints::alerts(const http::Request&)
{
    return http::JsonAnswer({{QStringLiteral("alerts"), api_.Snapshot().alerts}});
}

// Unknown files fall through to the same 404 as unknown paths; only entries marked as pages get
// the Content-Security-Policy header.
http::Reply Endpoints::file(const http::Request& request)
{
    const web::File* file = files_.Find(request.Path());
    if (!file) return notFound(request);
    // Revalidated on each load, so that a station updated serves its new pages.
    http::Answer answer{http::Ok, {{"Content-Type", file->type}, {"Cache-Control", "no-cache"}}, file->body};
    if (file->page) answer.headers.emplace_back("Content-Security-Policy", web::kPagePolicy);
    return answer;
}

http::Reply Endpoints::notFound(const http::Request&)
{
    return http::ErrorAnswer(http::NotFound, QStringLiteral("no such resource"));
}

// Lists every device in the snapshot, inactive ones too. The link fields stay null until the
// journal knows the device, and today's counts come from the snapshot's own device entry.
http::Reply Endpoints::devices(const http::Request&)
{
    const ApiSnapshot s = api_.Snapshot();
    QJsonArray list;
    for (const ApiSnapshot::Device& d : s.devices) {
        const LinkJournal::Current link = links_.State(d.number);
        list.append(QJsonObject{
            {QStringLiteral("number"), d.number},
            {QStringLiteral("name"), d.name},
            {QStringLiteral("port"), d.port},
            {QStringLiteral("active"), d.active},
            {QStringLiteral("link"), link.known ? QString::fromLatin1(LinkStateName(link.last.state)) : QStringLiteral("unknown")},
            {QStringLiteral("link_code"), link.known ? QJsonValue(link.last.resultCode) : QJsonValue::Null},
            {QStringLiteral("link_reason"), link.known ? QJsonValue(link.last.reason) : QJsonValue::Null},
            {QStringLiteral("link_since"), link.known ? timeValue(link.last.time) : QJsonValue::Null},
            {QStringLiteral("last_answer"), timeValue(link.lastAnswer)},
            {QStringLiteral("today_in"), optionalValue(d.inToday)},
            {QStringLiteral("today_out"), optionalValue(d.outToday)},
        });
    }
    return http::JsonAnswer({{QStringLiteral("devices"), list}});
}

// Lists only active devices and takes their counts from the site view by number; a device missing
// there keeps a default-constructed entry. Before the site's first refresh (its time is invalid),
// the totals are null and all 24 hours get empty entries.
http::Reply Endpoints::dashboard(const http::Request&)
{
    const ApiSnapshot s = api_.Snapshot();
    const bool refreshed = s.site.time.isValid();
    QJsonArray devices;
    for (const ApiSnapshot::Device& d : s.devices) {
        if (!d.active) continue;
        SiteView::Device counts;
        for (const SiteView::Device& c : s.site.devices)
            if (c.number == d.number) counts = c;
        const LinkJournal::Current link = links_.State(d.number);
        devices.append(QJsonObject{
            {QStringLiteral("number"), d.number},
            {QStringLiteral("name"), d.name},
            {QStringLiteral("link"), link.known ? QString::fromLatin1(LinkStateName(link.last.state)) : QStringLiteral("unknown")},
            {QStringLiteral("today_in"), optionalValue(counts.in)},
            {QStringLiteral("today_out"), optionalValue(counts.out)},
        });
    }
    QJsonArray hours;
    for (int h = 0; h < 24; ++h) {
        // hours always has 24 entries; h runs 0 to 23.
        const SiteView::Hour hour = refreshed ? s.site.hours.at(size_t(h)) : SiteView::Hour{};
        hours.append(QJsonObject{{QStringLiteral("hour"), h},
                                 {QStringLiteral("today"), optionalValue(hour.today)},
                                 {QStringLiteral("week_ago"), optionalValue(hour.weekAgo)}});
    }
    return http::JsonAnswer(
        {{QStringLiteral("time"), localTimeValue(s.site.time)},
         {QStringLiteral("occupancy"), occupancyObject(s.site.occupancy, s.site.open)},
         {QStringLiteral("devices"), devices},
         {QStringLiteral("total"),
          QJsonObject{{QStringLiteral("in"), refreshed ? QJsonValue(s.site.totalIn) : QJsonValue::Null},
                      {QStringLiteral("out"), refreshed ? QJsonValue(s.site.totalOut) : QJsonValue::Null}}},
         {QStringLiteral("hours"), hours},
         {QStringLiteral("alerts"), s.alerts}});
}

// An empty hub state is shown as off and a negative backlog as null. last_upload_ok is null until
// an upload has happened, so it is never read from an unset flag.
http::Reply Endpoints::health(const http::Request&)
{
    const ApiSnapshot s = api_.Snapshot();
    QJsonArray lines;
    for (const ApiSnapshot::Line& l : s.lines)
        lines.append(QJsonObject{{QStringLiteral("line"), l.name},
                                 {QStringLiteral("round_seconds"), l.roundSeconds ? QJsonValue(*l.roundSeconds) : QJsonValue::Null}});
    return http::JsonAnswer({{QStringLiteral("polling"), s.polling},
             {QStringLiteral("lines"), lines},
             {QStringLiteral("database_connected"), s.databaseConnected},
             {QStringLiteral("database_clock_skew_seconds"),
              s.databaseClockSkewSeconds ? QJsonValue(*s.databaseClockSkewSeconds) : QJsonValue::Null},
             {QStringLiteral("last_upload"), timeValue(s.lastUpload)},
             {QStringLiteral("last_upload_ok"), s.lastUpload.isValid() ? QJsonValue(s.lastUploadOk) : QJsonValue::Null},
             {QStringLiteral("last_upload_error"), s.lastUploadError.isEmpty() ? QJsonValue::Null : QJsonValue(s.lastUploadError)},
             {QStringLiteral("upload_errors"), qint64(s.uploadErrors)},
             {QStringLiteral("link_events_dropped"), qint64(links_.Dropped())},
             {QStringLiteral("hub"),
              QJsonObject{{QStringLiteral("state"), s.hub.state.isEmpty() ? QStringLiteral("off") : s.hub.state},
                          {QStringLiteral("up"), s.hub.up},
                          {QStringLiteral("backlog_rows"), s.hub.backlog >= 0 ? QJsonValue(s.hub.backlog) : QJsonValue::Null},
                          {QStringLiteral("oldest_unpushed"), timeValue(s.hub.oldestUnpushed)},
                          {QStringLiteral("last_push"), timeValue(s.hub.lastPush)},
                          {QStringLiteral("error"), s.hub.error.isEmpty() ? QJsonValue::Null : QJsonValue(s.hub.error)},
                          {QStringLiteral("clock_skew_seconds"),
                           s.hub.clockSkewSeconds ? QJsonValue(*s.hub.clockSkewSeconds) : QJsonValue::Null},
                          {QStringLiteral("clock_off"), s.hub.clockOff},
                          {QStringLiteral("held_rows"), s.hub.held}}}});
}

// Builds Prometheus text exposition. family writes a metric's HELP and TYPE lines; perDevice
// writes one sample per device whose lambda gives a value and skips the rest. Hub, occupancy and
// last-upload families appear only when their data does.
http::Reply Endpoints::metrics(const http::Request&)
{
    const ApiSnapshot s = api_.Snapshot();
    QString out;
    auto family = [&out](const char* name, const char* type, const char* help) {
        // The arguments fill %1 name, %2 help and %3 type, in that order.
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n").arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    };
    auto perDevice = [&](const char* name, const std::function<std::optional<double>(const ApiSnapshot::Device&)>& value) {
        for (const ApiSnapshot::Device& d : s.devices)
            if (const auto v = value(d))
                out += QStringLiteral("%1{device=\"%2\",name=\"%3\"} %4\n")
                           .arg(QLatin1String(name))
                           .arg(d.number)
                           .arg(labelValue(d.name))
                           .arg(*v);
    };
    family("talvik_device_in_today", "gauge", "Passes in today, as the live table shows them.");
    perDevice("talvik_device_in_today", [](const auto& d) { return d.inToday ? std::optional<double>(*d.inToday) : std::nullopt; });
    family("talvik_device_out_today", "gauge", "Passes out today, as the live table shows them.");
    perDevice("talvik_device_out_today", [](const auto& d) { return d.outToday ? std::optional<double>(*d.outToday) : std::nullopt; });
    family("talvik_device_linked", "gauge", "1 when the device answered its last poll, 0 when not; absent before the first.");
    // No sample is written until the journal knows the device, so an unpolled device is absent
    // rather than 0.
    perDevice("talvik_device_linked", [this](const auto& d) -> std::optional<double> {
        const LinkJournal::Current link = links_.State(d.number);
        if (!link.known) return std::nullopt;
        return link.last.state == LinkState::Linked ? 1 : 0;
    });
    family("talvik_polling", "gauge", "1 while the station polls its devices.");
    out += QStringLiteral("talvik_polling %1\n").arg(s.polling ? 1 : 0);
    family("talvik_database_connected", "gauge", "1 while the station is connected to its database.");
    out += QStringLiteral("talvik_database_connected %1\n").arg(s.databaseConnected ? 1 : 0);
    family("talvik_poll_round_seconds", "gauge", "How long the last whole poll round took, pauses included.");
    out += QStringLiteral("talvik_poll_round_seconds %1\n").arg(s.pollRoundSeconds);
    family("talvik_line_round_seconds", "gauge", "How long the last whole round of a line took, pauses included.");
    for (const ApiSnapshot::Line& l : s.lines)
        if (l.roundSeconds)
            out += QStringLiteral("talvik_line_round_seconds{line=\"%1\"} %2\n").arg(labelValue(l.name)).arg(*l.roundSeconds);
    family("talvik_upload_seconds", "gauge", "How long the last upload to the database took.");
    out += QStringLiteral("talvik_upload_seconds %1\n").arg(s.uploadSeconds);
    family("talvik_upload_errors_total", "counter", "Uploads that failed since the station started.");
    out += QStringLiteral("talvik_upload_errors_total %1\n").arg(s.uploadErrors);
    family("talvik_link_events_dropped_total", "counter",
           "Link changes lost since the station started, because the database was away too long to keep them.");
    out += QStringLiteral("talvik_link_events_dropped_total %1\n").arg(links_.Dropped());
    // The hub families appear only when the hub is on; the backlog is left out while it is
    // negative.
    if (s.hub.on) {
        family("talvik_hub_up", "gauge", "1 while the last contact with the chain's hub went through.");
        out += QStringLiteral("talvik_hub_up %1\n").arg(s.hub.up ? 1 : 0);
        if (s.hub.backlog >= 0) {
            family("talvik_hub_backlog_rows", "gauge", "Changes in the station database the hub has not taken yet.");
            out += QStringLiteral("talvik_hub_backlog_rows %1\n").arg(s.hub.backlog);
        }
        if (s.hub.lastPush.isValid()) {
            family("talvik_hub_last_push_timestamp_seconds", "gauge", "When the hub last took the station's changes.");
            out += QStringLiteral("talvik_hub_last_push_timestamp_seconds %1\n").arg(s.hub.lastPush.toSecsSinceEpoch());
        }
    }
    // The state is written one-hot: one sample per state, 1 for the current state and 0 for the
    // other two.
    if (const OccupancyFigure& o = s.site.occupancy; o.available) {
        family("talvik_occupancy_inside", "gauge", "People in the building: passes in less passes out since the daily reset.");
        out += QStringLiteral("talvik_occupancy_inside %1\n").arg(o.inside);
        family("talvik_occupancy_capacity", "gauge", "People the building may hold; 0 when not set.");
        out += QStringLiteral("talvik_occupancy_capacity %1\n").arg(o.capacity);
        family("talvik_occupancy_state", "gauge", "1 for the occupancy's state: normal, near (from 90 %) or full.");
        for (const OccupancyState state : {OccupancyState::Normal, OccupancyState::Near, OccupancyState::Full})
            out += QStringLiteral("talvik_occupancy_state{state=\"%1\"} %2\n")
                       .arg(QLatin1String(OccupancyStateName(state)))
                       .arg(o.state == state ? 1 : 0);
        // A gauge: the figure starts from 0 at each daily reset, and a slot read late may take a clamp back.
        family("talvik_occupancy_clamped_slots_since_reset", "gauge",
               "Slots since the daily reset whose passes out would have taken the occupancy below 0.");
        out += QStringLiteral("talvik_occupancy_clamped_slots_since_reset %1\n").arg(o.clamped);
    }
    // Left out until an upload has ended, rather than written as epoch 0.
    if (s.lastUpload.isValid()) {
        family("talvik_last_upload_timestamp_seconds", "gauge", "When the last upload ended.");
        out += QStringLiteral("talvik_last_upload_timestamp_seconds %1\n").arg(s.lastUpload.toSecsSinceEpoch());
    }
    return http::Answer{http::Ok, {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}, out.toUtf8()};
}

// Checks everything before any database work. Unknown parameters, missing or unreadable times, an
// empty or reversed range, an unknown step, too long a range, or a device outside 1 to kMaxDevices
// each give 400. No database name gives 503. For example, from=2026-12-01&to=2026-12-05&step=10min
// spans 4 days, within 31.
http::Reply Endpoints::counts(const http::Request& request)
{
    const QUrlQuery query = request.Query();
    for (const auto& [key, value] : query.queryItems())
        if (key != QLatin1String("from") && key != QLatin1String("to") && key != QLatin1String("device") &&
            key != QLatin1String("step"))
            return http::ErrorAnswer(http::BadRequest, QStringLiteral("unknown parameter \"%1\"").arg(key));
    const QDateTime from = parseTime(query.queryItemValue(QStringLiteral("from")));
    const QDateTime to = parseTime(query.queryItemValue(QStringLiteral("to")));
    if (!from.isValid() || !to.isValid())
        return http::ErrorAnswer(http::BadRequest,
                     QStringLiteral("from and to are needed, as 2026-12-01 or 2026-12-01T10:00 (local time)"));
    // Equal times are refused too, so the range is never empty.
    if (to <= from) return http::ErrorAnswer(http::BadRequest, QStringLiteral("to must come after from"));
    // step defaults to hour when absent or empty.
    const QString stepName = query.queryItemValue(QStringLiteral("step")).isEmpty()
                                 ? QStringLiteral("hour")
                                 : query.queryItemValue(QStringLiteral("step"));
    const CountStep* step = nullptr;
    for (const CountStep& s : kSteps)
        if (stepName == QLatin1String(s.name)) step = &s;
    if (!step) return http::ErrorAnswer(http::BadRequest, QStringLiteral("step is 10min, hour or day"));
    // daysTo counts calendar-date changes, so 2026-12-01T23:00 to 2026-12-02T01:00 counts as 1
    // day.
    if (from.daysTo(to) > step->maxDays)
        return http::ErrorAnswer(http::BadRequest,
                     QStringLiteral("the range is too large: at most %1 days with step %2").arg(step->maxDays).arg(stepName));
    std::optional<int> device;
    if (query.hasQueryItem(QStringLiteral("device"))) {
        bool ok = false;
        const int n = query.queryItemValue(QStringLiteral("device")).toInt(&ok);
        if (!ok || n < 1 || n > StationDevices::kMaxDevices)
            return http::ErrorAnswer(http::BadRequest, QStringLiteral("device is a number from 1 to %1").arg(StationDevices::kMaxDevices));
        device = n;
    }

    if (api_.Snapshot().databaseName.isEmpty())
        return http::ErrorAnswer(http::Unavailable, QStringLiteral("no database"));
    // The checked values are copied into the closure, which runs later. this is captured, so the
    // Endpoints object must outlive the deferred work.
    return http::Deferred([this, c = CountsQuery{from, to, stepName, step, device}] { return this->query(c); });
}

// The SQL reads whole days from from's date through the date of the instant just before to, so a
// to at midnight leaves out that day. Each row's span start is then rebuilt, and rows outside
// [from, to) are dropped. For example, from 2026-12-01T10:00 to 2026-12-02 with step hour reads
// only 2026-12-01, and hours 0 to 9 are skipped.
http::Answer Endpoints::query(const CountsQuery& c)
{
    const ApiSnapshot s = api_.Snapshot();
    const CountStep* step = c.step;
    const std::optional<int>& device = c.device;
    const QDateTime& from = c.from;
    const QDateTime& to = c.to;
    try {
        // An attachment the server has dropped since the last request is made anew.
        if (database_.Connected() && !database_.Alive()) database_.Close();
        // The connection is also reopened when the snapshot's database name or parameters have
        // changed since it was opened.
        if (!database_.Connected() || database_.DatabaseName != s.databaseName || database_.Params != s.databaseParams) {
            if (database_.Connected()) database_.Close();
            database_.DatabaseName = s.databaseName;
            database_.Params = s.databaseParams;
            database_.Open();
        }
        fb::Transaction t(database_, fb::Transaction::ReadCommitted);
        fb::Query q(database_, t);
        // Only the kSteps constants are spliced into the text; the dates and the device go in as
        // parameters.
        q.SetSQL(QStringLiteral("SELECT REC_DATE, %1, SUM(INCOUNTER), SUM(OUTCOUNTER) FROM %2 "
                                "WHERE REC_DATE BETWEEN :F AND :L%3 GROUP BY 1, 2 ORDER BY 1, 2")
                     .arg(QLatin1String(step->span), QLatin1String(step->table),
                          device ? QStringLiteral(" AND NET_NUM = :N") : QString()));
        q.SetParam(QStringLiteral("F"), from.date());
        q.SetParam(QStringLiteral("L"), to.addMSecs(-1).date());
        if (device) q.SetParam(QStringLiteral("N"), *device);
        q.Open();
        // Spans are wall-clock ones: an hour shown twice is one row with
        // both, and passes a device put in a time the clock skipped go to
        // the first span after the gap, which has that start too.
        std::vector<std::tuple<QDateTime, qint64, qint64>> spans;
        for (int i = 0; i < q.RecordCount(); ++i) {
            const QDate date = q.FieldAt(i, 0).value().toDate();
            // 10min takes REC_TIME's minute of the day, so 14:20 gives 860. hour multiplies the
            // extracted hour by 60, so 14 gives 840. day uses 0.
            const int minute = step->minutes == 10   ? q.FieldAt(i, 1).value().toTime().msecsSinceStartOfDay() / 60000
                               : step->minutes == 60 ? int(q.FieldAt(i, 1).AsInteger()) * 60
                                                     : 0;
            const QDateTime start = wallInstant(date, minute);
            if (start < from || start >= to) continue;
            // The ORDER BY puts rows whose starts coincide next to each other, so comparing with
            // the last span is enough to merge them.
            if (!spans.empty() && std::get<0>(spans.back()) == start) {
                std::get<1>(spans.back()) += q.FieldAt(i, 2).AsInteger();
                std::get<2>(spans.back()) += q.FieldAt(i, 3).AsInteger();
            } else {
                spans.emplace_back(start, q.FieldAt(i, 2).AsInteger(), q.FieldAt(i, 3).AsInteger());
            }
        }
        // The read is committed before the JSON is built, so the transaction is not held open
        // while it is.
        t.Commit();
        QJsonArray rows;
        for (const auto& [start, in, out] : spans)
            rows.append(QJsonObject{{QStringLiteral("start"), timeValue(start)}, {QStringLiteral("in"), in}, {QStringLiteral("out"), out}});
        return http::JsonAnswer({{QStringLiteral("from"), timeValue(from)},
                 {QStringLiteral("to"), timeValue(to)},
                 {QStringLiteral("step"), c.stepName},
                 {QStringLiteral("device"), device ? QJsonValue(*device) : QJsonValue::Null},
                 {QStringLiteral("rows"), rows}});
    } catch (const Error& e) {
        // A connection found dead is closed so the next request reopens it. The error text goes
        // only to the log; the client gets a plain 503.
        if (database_.Connected() && !database_.Alive()) database_.Close();
        Log(LogLevel::Warning, QStringLiteral("HTTP API: counts: %1").arg(e.text()));
        return http::ErrorAnswer(http::Unavailable, QStringLiteral("the database cannot answer now"));
    }
}

}  // namespace talvik
