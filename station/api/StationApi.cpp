#include "station/api/StationApi.h"

#include "station/api/WebPages.h"
#include "platform/DateTime.h"
#include "platform/Error.h"
#include "platform/Firebird.h"
#include "platform/Log.h"
#include "settings/QuickReg.h"
#include "station/core/StationDevices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>

namespace talvik {

namespace {

QJsonValue timeValue(const QDateTime& time)
{
    if (!time.isValid()) return QJsonValue::Null;
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

QJsonValue optionalValue(const std::optional<int>& value) { return value ? QJsonValue(*value) : QJsonValue::Null; }

// The station's local time without an offset: what the display and dashboard show.
QJsonValue localTimeValue(const QDateTime& time)
{
    if (!time.isValid()) return QJsonValue::Null;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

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

QString labelValue(QString text)
{
    return text.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\"")).replace(u'\n', QLatin1String("\\n"));
}

// "2026-12-01" or "2026-12-01T10:00[:00]", the station's local time.
QDateTime parseTime(const QString& text)
{
    if (text.size() == 10) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        return date.isValid() ? wallInstant(date, 0) : QDateTime();
    }
    // A wall time, read as a face: one in the spring gap is the first time
    // after it, one in the repeated hour the first of the two. A time that
    // names its offset is refused.
    const QDateTime face = QDateTime::fromString(text + u'Z', Qt::ISODate);
    if (!face.isValid()) return {};
    const int ms = face.time().msecsSinceStartOfDay();
    return wallInstant(face.date(), ms / 60000).addMSecs(ms % 60000);
}

struct Step {
    const char* name;
    int minutes;
    int maxDays;       // the longest range one request may ask for
    const char* span;  // the span's start within its day, as the query's second column
    const char* table;
};
constexpr Step kSteps[] = {{"10min", 10, 31, "REC_TIME", "COUNTERS"},
                           {"hour", 60, 366, "EXTRACT(HOUR FROM REC_TIME)", "COUNTERS"},
                           {"day", 1440, 3660, "0", "DAY_TOTALS"}};

}  // namespace

ApiSettings ReadApiSettings(QString* problem)
{
    ApiSettings s;
    const int port = ReadRegInteger(CommonPath("HttpPort"), 0);
    if (port < 0 || port > 65535) {
        *problem = QStringLiteral("\\Common\\HttpPort %1 is not a port number").arg(port);
        return {};
    }
    const QString bind = ReadRegString(CommonPath("HttpBind"), QStringLiteral("127.0.0.1"));
    if (!s.bind.setAddress(bind)) {
        *problem = QStringLiteral("\\Common\\HttpBind \"%1\" is not an address").arg(bind);
        return {};
    }
    // A token is kept as its hash only: "sha256:" and 64 hex digits.
    auto tokenHash = [problem](const char* name, QByteArray* hash) {
        const QString token = ReadRegString(CommonPath(name), QString()).trimmed();
        if (token.isEmpty()) return true;
        static const QRegularExpression form(QStringLiteral("^sha256:([0-9a-fA-F]{64})$"));
        const QRegularExpressionMatch m = form.match(token);
        if (!m.hasMatch()) {
            *problem = QStringLiteral("\\Common\\%1 must hold sha256: and the 64 hex digits of the token's SHA-256, "
                                      "not the token")
                           .arg(QLatin1String(name));
            return false;
        }
        *hash = QByteArray::fromHex(m.captured(1).toLatin1());
        return true;
    };
    if (!tokenHash("HttpToken", &s.tokenHash) || !tokenHash("HttpDisplayToken", &s.displayTokenHash)) return {};
    if (port != 0 && s.tokenHash.isEmpty() && !s.bind.isLoopback()) {
        *problem = QStringLiteral("\\Common\\HttpBind %1 is not a loopback address, and no \\Common\\HttpToken is set")
                       .arg(bind);
        return {};
    }
    struct Bounded {
        const char* name;
        int* value;
        int most;
    };
    for (const Bounded& b : {Bounded{"HttpMaxConnections", &s.maxConnections, 100000},
                             Bounded{"HttpMaxPerAddress", &s.maxPerAddress, 100000},
                             Bounded{"HttpIdleTimeout", &s.idleSeconds, 3600},
                             Bounded{"HttpHeaderTimeout", &s.headerSeconds, 3600}}) {
        const int value = ReadRegInteger(CommonPath(b.name), *b.value);
        if (value < 1 || value > b.most) {
            *problem = QStringLiteral("\\Common\\%1 %2 is not from 1 to %3").arg(QLatin1String(b.name)).arg(value).arg(b.most);
            return {};
        }
        *b.value = value;
    }
    s.port = quint16(port);
    return s;
}

namespace {

// What a request gets: its status, headers and body.
struct Answer {
    unsigned status = MHD_HTTP_OK;
    std::vector<std::pair<const char*, QByteArray>> headers;
    QByteArray body;
};

Answer jsonAnswer(const QJsonObject& body, unsigned status = MHD_HTTP_OK)
{
    return {status,
            {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
            QJsonDocument(body).toJson(QJsonDocument::Compact)};
}

Answer errorAnswer(unsigned status, const QString& text) { return jsonAnswer({{QStringLiteral("error"), text}}, status); }

// No endpoint takes a body; a few bytes that a client sends anyway are read and dropped.
constexpr qint64 kMaxBody = 1024;
// The request line and headers together, and the answer's headers, fit in this.
constexpr size_t kConnectionMemory = 16 * 1024;

// A counts request checked and waiting for its query.
struct CountsQuery {
    QDateTime from, to;
    QString stepName;
    const Step* step = nullptr;
    std::optional<int> device;
};

}  // namespace

int ApiConnectionCap(int wanted, long long softLimit)
{
    if (softLimit < 0) return wanted;
    return int(std::clamp<long long>(softLimit - kDescriptorReserve, 0, wanted));
}

class StationApi::Server {
public:
    Server(StationApi& api, const ApiSettings& settings) : api_(api), settings_(settings) {}
    ~Server()
    {
        // The queries end first (those not begun are answered 503 and resume),
        // as the server may not stop with a connection suspended.
        {
            std::lock_guard lock(jobsMutex_);
            closing_ = true;
        }
        jobsWake_.notify_all();
        if (worker_.joinable()) worker_.join();
        {
            // The answers of the queries go out before the connections close, for a while at most.
            std::unique_lock lock(jobsMutex_);
            sentWake_.wait_for(lock, std::chrono::seconds(2), [this] { return unsent_ == 0; });
        }
        if (daemon_) MHD_stop_daemon(daemon_);
        {
            std::lock_guard lock(watchMutex_);
            sweeping_ = false;
        }
        watchWake_.notify_all();
        if (sweeper_.joinable()) sweeper_.join();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool Listen(int connectionCap, QString* error)
    {
        sockaddr_storage address{};
        const bool v6 = settings_.bind.protocol() == QAbstractSocket::IPv6Protocol;
        if (v6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(settings_.port);
            const Q_IPV6ADDR bytes = settings_.bind.toIPv6Address();
            std::memcpy(&a6->sin6_addr, bytes.c, sizeof bytes.c);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(settings_.port);
            a4->sin_addr.s_addr = htonl(settings_.bind.toIPv4Address());
        }
        cap_ = connectionCap;
        sweeping_ = true;
        sweeper_ = std::thread([this] { sweep(); });
        worker_ = std::thread([this] { work(); });
        // epoll: no limit on descriptor numbers, and the listening socket
        // leaves the set while the connections are at their cap, so the
        // clients beyond it wait in the kernel's backlog.
        daemon_ = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (v6 ? MHD_USE_IPv6 : 0),
            settings_.port, nullptr, nullptr, &Server::onRequest, this,
            MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
            MHD_OPTION_CONNECTION_LIMIT, unsigned(connectionCap + 1),
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(settings_.maxPerAddress),
            MHD_OPTION_CONNECTION_TIMEOUT, unsigned(settings_.idleSeconds),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
            MHD_OPTION_UNESCAPE_CALLBACK, &Server::keepEscaped, nullptr,
            MHD_OPTION_NOTIFY_CONNECTION, &Server::onConnection, this,
            MHD_OPTION_NOTIFY_COMPLETED, &Server::onCompleted, this,
            MHD_OPTION_END);
        if (!daemon_) {
            *error = QStringLiteral("cannot listen on %1 port %2: %3")
                         .arg(settings_.bind.toString())
                         .arg(settings_.port)
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
        return true;
    }
    quint16 Port() const { return port_; }

private:
    // What the server keeps of a request between the calls for it.
    struct Request {
        std::optional<Answer> answer;  // decided before the body, or the query's
        MHD_Connection* connection = nullptr;
        CountsQuery counts;
        bool queried = false;  // its answer is the worker's
    };

    // The path and arguments reach the handler as the client sent them, so
    // that a %00 or a bad escape is judged by QUrl as a whole.
    static size_t keepEscaped(void*, MHD_Connection*, char* text) { return std::strlen(text); }

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char*, size_t* uploadSize, void** context)
    {
        auto& server = *static_cast<Server*>(cls);
        MHD_Result result = MHD_NO;
        if (const auto failure = FailureOf([&] { result = server.handle(connection, url, method, uploadSize, context); })) {
            internalError(*failure);
            return send(connection, errorAnswer(MHD_HTTP_INTERNAL_SERVER_ERROR, QStringLiteral("internal error")));
        }
        return result;
    }
    static void internalError(const QString& what) { Log(LogLevel::Error, QStringLiteral("HTTP API: %1").arg(what)); }

    MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, size_t* uploadSize, void** context)
    {
        auto* request = static_cast<Request*>(*context);
        if (!request) {  // the head is whole: the token and the body's size are judged before any body is read
            headArrived(connection);
            request = new Request;
            request->connection = connection;
            *context = request;
            const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            const char* coding = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
            const qint64 declared = length ? QByteArray(length).trimmed().toLongLong() : 0;
            const bool body = coding || declared > 0;
            const web::Bearer bearer = web::BearerOf(
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION),
                settings_.tokenHash, settings_.displayTokenHash);
            if (settings_.tokenHash.isEmpty() &&
                !web::LoopbackHost(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)))
                request->answer = errorAnswer(MHD_HTTP_FORBIDDEN,
                                              QStringLiteral("without a token the API answers requests for localhost, "
                                                             "127.0.0.1 or [::1] only"));
            else if (!web::Allows(bearer, web::AccessFor(QUrl::fromEncoded(url).path())))
                request->answer = bearer == web::Bearer::None
                                      ? Answer{MHD_HTTP_UNAUTHORIZED, {{"WWW-Authenticate", "Bearer"}}, {}}
                                      : Answer{MHD_HTTP_FORBIDDEN, {}, {}};
            else if (coding || declared > kMaxBody)
                request->answer = errorAnswer(MHD_HTTP_CONTENT_TOO_LARGE,
                                              QStringLiteral("no request takes a body of more than %1 bytes").arg(kMaxBody));
            // Answered now, the body stays unread and the connection closes after the answer.
            if (request->answer && body) return send(connection, *request->answer);
            return MHD_YES;
        }
        if (*uploadSize) {
            *uploadSize = 0;
            return MHD_YES;
        }
        if (request->answer) {  // refused at its head, or queried
            // The idle time-out, off while the connection waited for its query, counts from now.
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, unsigned(settings_.idleSeconds));
            return send(connection, *request->answer);
        }
        // Once queued for its query the request is the worker's until it resumes: not touched here.
        const std::optional<Answer> answer = respond(url, method, *request);
        return answer ? send(connection, *answer) : MHD_YES;
    }

    static MHD_Result send(MHD_Connection* connection, const Answer& answer)
    {
        MHD_Response* response = MHD_create_response_from_buffer(size_t(answer.body.size()),
                                                                  const_cast<char*>(answer.body.constData()),
                                                                  MHD_RESPMEM_MUST_COPY);
        if (!response) return MHD_NO;
        bool cacheSaid = false;
        for (const auto& [name, value] : answer.headers) {
            MHD_add_response_header(response, name, value.constData());
            cacheSaid = cacheSaid || std::strcmp(name, "Cache-Control") == 0;
        }
        // No answer is kept by a cache unless it says so (static files), none is read as another type than it says.
        if (!cacheSaid) MHD_add_response_header(response, "Cache-Control", "no-store");
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
        MHD_destroy_response(response);
        return queued;
    }

    // The answer, or none when the request waits for its query.
    std::optional<Answer> respond(const char* url, const char* method, Request& request)
    {
        // HEAD is GET without the body, which the server leaves out itself.
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return Answer{MHD_HTTP_METHOD_NOT_ALLOWED, {{"Allow", "GET, HEAD"}}, {}};
        QByteArray query;
        MHD_get_connection_values(
            request.connection, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) {
                auto& q = *static_cast<QByteArray*>(cls);
                if (!q.isEmpty()) q += '&';
                q += key;
                if (value) q += '=' + QByteArray(value);
                return MHD_YES;
            },
            &query);
        const QString path = QUrl::fromEncoded(url).path();
        if (path == QLatin1String("/api/v1/devices")) return devices();
        if (path == QLatin1String("/api/v1/counts")) return counts(QUrlQuery(QString::fromUtf8(query)), request);
        if (path == QLatin1String("/api/v1/health")) return health();
        if (path == QLatin1String("/api/v1/occupancy")) {
            const ApiSnapshot s = api_.Snapshot();
            return jsonAnswer(occupancyObject(s.site.occupancy, s.site.open));
        }
        if (path == QLatin1String("/api/v1/dashboard")) return dashboard();
        if (path == QLatin1String("/api/v1/alerts")) return jsonAnswer({{QStringLiteral("alerts"), api_.Snapshot().alerts}});
        if (path == QLatin1String("/metrics")) return metrics();
        if (const web::File* file = files_.Find(path)) {
            // Revalidated on each load, so that a station updated serves its new pages.
            Answer answer{MHD_HTTP_OK, {{"Content-Type", file->type}, {"Cache-Control", "no-cache"}}, file->body};
            if (file->page) answer.headers.emplace_back("Content-Security-Policy", web::kPagePolicy);
            return answer;
        }
        return errorAnswer(MHD_HTTP_NOT_FOUND, QStringLiteral("no such resource"));
    }

    Answer devices() const
    {
        const ApiSnapshot s = api_.Snapshot();
        QJsonArray list;
        for (const ApiSnapshot::Device& d : s.devices) {
            const LinkJournal::Current link = api_.links_.State(d.number);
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
        return jsonAnswer({{QStringLiteral("devices"), list}});
    }

    Answer dashboard() const
    {
        const ApiSnapshot s = api_.Snapshot();
        const bool refreshed = s.site.time.isValid();
        QJsonArray devices;
        for (const ApiSnapshot::Device& d : s.devices) {
            if (!d.active) continue;
            SiteView::Device counts;
            for (const SiteView::Device& c : s.site.devices)
                if (c.number == d.number) counts = c;
            const LinkJournal::Current link = api_.links_.State(d.number);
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
            const SiteView::Hour hour = refreshed ? s.site.hours.at(size_t(h)) : SiteView::Hour{};
            hours.append(QJsonObject{{QStringLiteral("hour"), h},
                                     {QStringLiteral("today"), optionalValue(hour.today)},
                                     {QStringLiteral("week_ago"), optionalValue(hour.weekAgo)}});
        }
        return jsonAnswer(
            {{QStringLiteral("time"), localTimeValue(s.site.time)},
             {QStringLiteral("occupancy"), occupancyObject(s.site.occupancy, s.site.open)},
             {QStringLiteral("devices"), devices},
             {QStringLiteral("total"),
              QJsonObject{{QStringLiteral("in"), refreshed ? QJsonValue(s.site.totalIn) : QJsonValue::Null},
                          {QStringLiteral("out"), refreshed ? QJsonValue(s.site.totalOut) : QJsonValue::Null}}},
             {QStringLiteral("hours"), hours},
             {QStringLiteral("alerts"), s.alerts}});
    }

    Answer health() const
    {
        const ApiSnapshot s = api_.Snapshot();
        QJsonArray lines;
        for (const ApiSnapshot::Line& l : s.lines)
            lines.append(QJsonObject{{QStringLiteral("line"), l.name},
                                     {QStringLiteral("round_seconds"), l.roundSeconds ? QJsonValue(*l.roundSeconds) : QJsonValue::Null}});
        return jsonAnswer({{QStringLiteral("polling"), s.polling},
                 {QStringLiteral("lines"), lines},
                 {QStringLiteral("database_connected"), s.databaseConnected},
                 {QStringLiteral("database_clock_skew_seconds"),
                  s.databaseClockSkewSeconds ? QJsonValue(*s.databaseClockSkewSeconds) : QJsonValue::Null},
                 {QStringLiteral("last_upload"), timeValue(s.lastUpload)},
                 {QStringLiteral("last_upload_ok"), s.lastUpload.isValid() ? QJsonValue(s.lastUploadOk) : QJsonValue::Null},
                 {QStringLiteral("last_upload_error"), s.lastUploadError.isEmpty() ? QJsonValue::Null : QJsonValue(s.lastUploadError)},
                 {QStringLiteral("upload_errors"), qint64(s.uploadErrors)},
                 {QStringLiteral("link_events_dropped"), qint64(api_.links_.Dropped())},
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

    Answer metrics() const
    {
        const ApiSnapshot s = api_.Snapshot();
        QString out;
        auto family = [&out](const char* name, const char* type, const char* help) {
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
        perDevice("talvik_device_linked", [this](const auto& d) -> std::optional<double> {
            const LinkJournal::Current link = api_.links_.State(d.number);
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
        out += QStringLiteral("talvik_link_events_dropped_total %1\n").arg(api_.links_.Dropped());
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
        if (s.lastUpload.isValid()) {
            family("talvik_last_upload_timestamp_seconds", "gauge", "When the last upload ended.");
            out += QStringLiteral("talvik_last_upload_timestamp_seconds %1\n").arg(s.lastUpload.toSecsSinceEpoch());
        }
        return {MHD_HTTP_OK, {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}, out.toUtf8()};
    }

    // A counts request checked here, its query left to the worker.
    std::optional<Answer> counts(const QUrlQuery& query, Request& request)
    {
        for (const auto& [key, value] : query.queryItems())
            if (key != QLatin1String("from") && key != QLatin1String("to") && key != QLatin1String("device") &&
                key != QLatin1String("step"))
                return errorAnswer(MHD_HTTP_BAD_REQUEST, QStringLiteral("unknown parameter \"%1\"").arg(key));
        const QDateTime from = parseTime(query.queryItemValue(QStringLiteral("from")));
        const QDateTime to = parseTime(query.queryItemValue(QStringLiteral("to")));
        if (!from.isValid() || !to.isValid())
            return errorAnswer(MHD_HTTP_BAD_REQUEST,
                         QStringLiteral("from and to are needed, as 2026-12-01 or 2026-12-01T10:00 (local time)"));
        if (to <= from) return errorAnswer(MHD_HTTP_BAD_REQUEST, QStringLiteral("to must come after from"));
        const QString stepName = query.queryItemValue(QStringLiteral("step")).isEmpty()
                                     ? QStringLiteral("hour")
                                     : query.queryItemValue(QStringLiteral("step"));
        const Step* step = nullptr;
        for (const Step& s : kSteps)
            if (stepName == QLatin1String(s.name)) step = &s;
        if (!step) return errorAnswer(MHD_HTTP_BAD_REQUEST, QStringLiteral("step is 10min, hour or day"));
        if (from.daysTo(to) > step->maxDays)
            return errorAnswer(MHD_HTTP_BAD_REQUEST,
                         QStringLiteral("the range is too large: at most %1 days with step %2").arg(step->maxDays).arg(stepName));
        std::optional<int> device;
        if (query.hasQueryItem(QStringLiteral("device"))) {
            bool ok = false;
            const int n = query.queryItemValue(QStringLiteral("device")).toInt(&ok);
            if (!ok || n < 1 || n > StationDevices::kMaxDevices)
                return errorAnswer(MHD_HTTP_BAD_REQUEST, QStringLiteral("device is a number from 1 to %1").arg(StationDevices::kMaxDevices));
            device = n;
        }

        if (api_.Snapshot().databaseName.isEmpty())
            return errorAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("no database"));
        request.counts = {from, to, stepName, step, device};
        if (!enqueue(request)) return errorAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the API is stopping"));
        return std::nullopt;
    }

    Answer query(const CountsQuery& c, fb::Connection& database) const
    {
        const ApiSnapshot s = api_.Snapshot();
        const Step* step = c.step;
        const std::optional<int>& device = c.device;
        const QDateTime& from = c.from;
        const QDateTime& to = c.to;
        try {
            // An attachment the server has dropped since the last request is made anew.
            if (database.Connected() && !database.Alive()) database.Close();
            if (!database.Connected() || database.DatabaseName != s.databaseName || database.Params != s.databaseParams) {
                if (database.Connected()) database.Close();
                database.DatabaseName = s.databaseName;
                database.Params = s.databaseParams;
                database.Open();
            }
            fb::Transaction t(database);
            t.Params = fb::Transaction::ReadCommitted;
            t.StartTransaction();
            fb::Query q(database, t);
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
                const int minute = step->minutes == 10   ? q.FieldAt(i, 1).value().toTime().msecsSinceStartOfDay() / 60000
                                   : step->minutes == 60 ? int(q.FieldAt(i, 1).AsInteger()) * 60
                                                         : 0;
                const QDateTime start = wallInstant(date, minute);
                if (start < from || start >= to) continue;
                if (!spans.empty() && std::get<0>(spans.back()) == start) {
                    std::get<1>(spans.back()) += q.FieldAt(i, 2).AsInteger();
                    std::get<2>(spans.back()) += q.FieldAt(i, 3).AsInteger();
                } else {
                    spans.emplace_back(start, q.FieldAt(i, 2).AsInteger(), q.FieldAt(i, 3).AsInteger());
                }
            }
            t.Commit();
            QJsonArray rows;
            for (const auto& [start, in, out] : spans)
                rows.append(QJsonObject{{QStringLiteral("start"), timeValue(start)}, {QStringLiteral("in"), in}, {QStringLiteral("out"), out}});
            return jsonAnswer({{QStringLiteral("from"), timeValue(from)},
                     {QStringLiteral("to"), timeValue(to)},
                     {QStringLiteral("step"), c.stepName},
                     {QStringLiteral("device"), device ? QJsonValue(*device) : QJsonValue::Null},
                     {QStringLiteral("rows"), rows}});
        } catch (const Error& e) {
            if (database.Connected() && !database.Alive()) database.Close();
            Log(LogLevel::Warning, QStringLiteral("HTTP API: counts: %1").arg(e.text()));
            return errorAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the database cannot answer now"));
        }
    }

    // A request's head must be whole within the header time-out of its
    // connection's start or of the last answer on it, however slowly its
    // bytes come: the sweeper shuts the socket of one that is late down, and
    // the server closes it. The socket stays the connection's until the
    // server tells it closed, which takes it off the watch first.
    using Clock = std::chrono::steady_clock;
    void watch(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info) return;
        {
            std::lock_guard lock(watchMutex_);
            if (!open_.contains(connection)) return;  // told closed already: its socket may be another's now
            watched_[connection] = {info->connect_fd, Clock::now() + std::chrono::seconds(settings_.headerSeconds)};
        }
        watchWake_.notify_one();
    }
    void headArrived(MHD_Connection* connection)
    {
        std::lock_guard lock(watchMutex_);
        watched_.erase(connection);
    }
    void sweep()
    {
        std::unique_lock lock(watchMutex_);
        while (sweeping_) {
            auto next = Clock::now() + std::chrono::seconds(settings_.headerSeconds);
            for (auto i = watched_.begin(); i != watched_.end();) {
                if (i->second.deadline <= Clock::now()) {
                    ::shutdown(i->second.socket, SHUT_RDWR);
                    i = watched_.erase(i);
                } else {
                    next = std::min(next, i->second.deadline);
                    ++i;
                }
            }
            watchWake_.wait_until(lock, next);
        }
    }

    // At the cap, a new connection takes the place of the one that has
    // waited longest for a head (slow or idle): clients that hold connections
    // without asking cannot keep the others out. The server admits one
    // beyond the cap for this; when none waits for a head, the rest wait in
    // the kernel's queue.
    void opened(MHD_Connection* connection)
    {
        {
            std::lock_guard lock(watchMutex_);
            open_.insert(connection);
        }
        watch(connection);
        std::lock_guard lock(watchMutex_);
        if (int(open_.size()) <= cap_) return;
        auto oldest = watched_.end();
        for (auto i = watched_.begin(); i != watched_.end(); ++i)
            if (i->first != connection && (oldest == watched_.end() || i->second.deadline < oldest->second.deadline)) oldest = i;
        if (oldest == watched_.end()) return;
        ::shutdown(oldest->second.socket, SHUT_RDWR);
        watched_.erase(oldest);
    }
    void closed(MHD_Connection* connection)
    {
        std::lock_guard lock(watchMutex_);
        watched_.erase(connection);
        open_.erase(connection);
    }

    static void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
    {
        auto& server = *static_cast<Server*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) server.opened(connection);
        else server.closed(connection);
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code)
    {
        auto& server = *static_cast<Server*>(cls);
        const std::unique_ptr<Request> request(static_cast<Request*>(std::exchange(*context, nullptr)));
        if (request && request->queried) {
            std::lock_guard lock(server.jobsMutex_);
            --server.unsent_;
            server.sentWake_.notify_all();
        }
        if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) server.watch(connection);  // the next request on it
    }

    // The counts queries, one at a time, on an attachment of the worker's own.
    void work()
    {
        fb::Connection database;
        std::unique_lock lock(jobsMutex_);
        for (;;) {
            jobsWake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (closing_) break;
            Request* request = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            if (const auto failure = FailureOf([&] { request->answer = query(request->counts, database); })) {
                internalError(*failure);
                request->answer = errorAnswer(MHD_HTTP_INTERNAL_SERVER_ERROR, QStringLiteral("internal error"));
            }
            MHD_resume_connection(request->connection);
            lock.lock();
        }
        for (Request* request : std::exchange(jobs_, {})) {
            request->answer = errorAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the API is stopping"));
            MHD_resume_connection(request->connection);
        }
    }
    // Queued for the worker, the connection suspended until it is answered;
    // false once the server is stopping.
    bool enqueue(Request& request)
    {
        {
            std::lock_guard lock(jobsMutex_);
            if (closing_) return false;
            // A query may take longer than the idle time-out: the client waits for the station, not the other way.
            MHD_set_connection_option(request.connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
            MHD_suspend_connection(request.connection);
            request.queried = true;
            ++unsent_;
            jobs_.push_back(&request);
        }
        jobsWake_.notify_one();
        return true;
    }

    StationApi& api_;
    const ApiSettings settings_;
    const web::Files files_;
    MHD_Daemon* daemon_ = nullptr;
    quint16 port_ = 0;

    std::mutex jobsMutex_;
    std::condition_variable jobsWake_;
    std::deque<Request*> jobs_;
    bool closing_ = false;
    int unsent_ = 0;  // requests queued for a query whose answer has not gone out
    std::condition_variable sentWake_;
    std::thread worker_;

    struct Watched {
        int socket;
        Clock::time_point deadline;
    };
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    std::map<MHD_Connection*, Watched> watched_;  // connections whose next head has not come whole
    std::set<MHD_Connection*> open_;
    int cap_ = 0;
    bool sweeping_ = false;
    std::thread sweeper_;
};

StationApi::StationApi(const LinkJournal& links) : links_(links) {}

StationApi::~StationApi()
{
    {
        std::lock_guard lock(applyMutex_);
        leaving_ = true;
    }
    applyWake_.notify_all();
    if (applier_.joinable()) applier_.join();
    Stop();
}

void StationApi::Apply(const ApiSettings& settings)
{
    {
        std::lock_guard lock(applyMutex_);
        wanted_ = settings;
        if (!applier_.joinable()) applier_ = std::thread([this] { applyWhatIsWanted(); });
    }
    applyWake_.notify_all();
}

void StationApi::applyWhatIsWanted()
{
    for (;;) {
        ApiSettings settings;
        {
            std::unique_lock lock(applyMutex_);
            applyWake_.wait(lock, [this] { return leaving_ || wanted_; });
            if (leaving_) return;
            settings = *std::exchange(wanted_, std::nullopt);
        }
        if (settings.port == 0) {
            if (Running()) Log(LogLevel::Info, QStringLiteral("HTTP API stopped"));
            Stop();
            continue;
        }
        if (Running() && settings_ == settings) continue;
        QString error;
        if (Start(settings, &error))
            Log(LogLevel::Info, QStringLiteral("HTTP API on %1 port %2, at most %3, %4 from one address")
                                    .arg(settings.bind.toString())
                                    .arg(Port())
                                    .arg(connectionCap_ == 1 ? QStringLiteral("1 connection")
                                                             : QStringLiteral("%1 connections").arg(connectionCap_))
                                    .arg(settings.maxPerAddress));
        else
            Log(LogLevel::Error, QStringLiteral("HTTP API off: %1").arg(error));
    }
}

bool StationApi::Start(const ApiSettings& settings, QString* error)
{
    Stop();
    settings_ = settings;
    rlimit limit{};
    const long long soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? static_cast<long long>(limit.rlim_cur)
                               : -1;
    const int cap = ApiConnectionCap(settings.maxConnections, soft);
    if (cap < 1) {
        *error = QStringLiteral("the limit of %1 open files leaves no connection for HTTP clients beside the %2 the "
                                "station keeps for its ports, database and logs (raise LimitNOFILE)")
                     .arg(soft)
                     .arg(kDescriptorReserve);
        return false;
    }
    auto server = std::make_unique<Server>(*this, settings);
    if (!server->Listen(cap, error)) return false;
    port_ = server->Port();
    connectionCap_ = cap;
    server_ = std::move(server);
    running_ = true;
    return true;
}

void StationApi::Stop()
{
    server_.reset();
    running_ = false;
    port_ = 0;
}

void StationApi::Update(const std::function<void(ApiSnapshot&)>& change)
{
    std::lock_guard lock(mutex_);
    change(snapshot_);
}

ApiSnapshot StationApi::Snapshot() const
{
    std::lock_guard lock(mutex_);
    return snapshot_;
}

}  // namespace talvik
