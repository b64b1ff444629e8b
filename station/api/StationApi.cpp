#include "station/api/StationApi.h"

#include "platform/Error.h"
#include "platform/Firebird.h"
#include "platform/Log.h"
#include "settings/QuickReg.h"

#include <QAbstractHttpServer>
#include <QCryptographicHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QThread>
#include <QUrlQuery>

#include <map>

namespace talvik {

namespace {

using Status = QHttpServerResponder::StatusCode;

QJsonValue timeValue(const QDateTime& time)
{
    if (!time.isValid()) return QJsonValue::Null;
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

QJsonValue optionalValue(const std::optional<int>& value) { return value ? QJsonValue(*value) : QJsonValue::Null; }

// Two byte strings compared in a time that tells nothing of where they differ.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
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
        return date.isValid() ? date.startOfDay() : QDateTime();
    }
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() && time.timeSpec() == Qt::LocalTime ? time : QDateTime();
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
    const QString token = ReadRegString(CommonPath("HttpToken"), QString()).trimmed();
    if (!token.isEmpty()) {
        static const QRegularExpression form(QStringLiteral("^sha256:([0-9a-fA-F]{64})$"));
        const QRegularExpressionMatch m = form.match(token);
        if (!m.hasMatch()) {
            *problem = QStringLiteral("\\Common\\HttpToken must hold sha256: and the 64 hex digits of the token's "
                                      "SHA-256, not the token");
            return {};
        }
        s.tokenHash = QByteArray::fromHex(m.captured(1).toLatin1());
    }
    if (port != 0 && s.tokenHash.isEmpty() && !s.bind.isLoopback()) {
        *problem = QStringLiteral("\\Common\\HttpBind %1 is not a loopback address, and no \\Common\\HttpToken is set")
                       .arg(bind);
        return {};
    }
    s.port = quint16(port);
    return s;
}

class StationApi::Server : public QAbstractHttpServer {
public:
    explicit Server(StationApi& api) : api_(api) {}

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        QHttpServerResponder responder = makeResponder(request, socket);
        try {
            respond(request, responder);
        } catch (const std::exception& e) {
            Log(LogLevel::Error, QStringLiteral("HTTP API: %1").arg(QString::fromUtf8(e.what())));
            error(responder, Status::InternalServerError, QStringLiteral("internal error"));
        }
        return true;
    }
    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

private:
    static void json(QHttpServerResponder& r, const QJsonObject& body, Status status = Status::Ok)
    {
        r.write(QJsonDocument(body).toJson(QJsonDocument::Compact),
                {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, status);
    }
    static void error(QHttpServerResponder& r, Status status, const QString& text)
    {
        json(r, {{QStringLiteral("error"), text}}, status);
    }

    bool authorised(const QHttpServerRequest& request) const
    {
        const QByteArray& wanted = api_.settings_.tokenHash;
        if (wanted.isEmpty()) return true;  // loopback only: ReadApiSettings refuses anything else
        const QByteArray header = request.value("Authorization");
        if (!header.startsWith("Bearer ")) return false;
        return sameBytes(QCryptographicHash::hash(header.mid(7).trimmed(), QCryptographicHash::Sha256), wanted);
    }

    void respond(const QHttpServerRequest& request, QHttpServerResponder& r)
    {
        if (!authorised(request)) {
            r.write(QByteArray(), {{"WWW-Authenticate", "Bearer"}}, Status::Unauthorized);
            return;
        }
        if (request.method() != QHttpServerRequest::Method::Get) {
            r.write(QByteArray(), {{"Allow", "GET"}}, Status::MethodNotAllowed);
            return;
        }
        const QString path = request.url().path();
        if (path == QLatin1String("/api/v1/devices")) devices(r);
        else if (path == QLatin1String("/api/v1/counts")) counts(request, r);
        else if (path == QLatin1String("/api/v1/health")) health(r);
        else if (path == QLatin1String("/metrics")) metrics(r);
        else error(r, Status::NotFound, QStringLiteral("no such resource"));
    }

    void devices(QHttpServerResponder& r)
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
        json(r, {{QStringLiteral("devices"), list}});
    }

    void health(QHttpServerResponder& r)
    {
        const ApiSnapshot s = api_.Snapshot();
        json(r, {{QStringLiteral("polling"), s.polling},
                 {QStringLiteral("database_connected"), s.databaseConnected},
                 {QStringLiteral("last_upload"), timeValue(s.lastUpload)},
                 {QStringLiteral("last_upload_ok"), s.lastUpload.isValid() ? QJsonValue(s.lastUploadOk) : QJsonValue::Null},
                 {QStringLiteral("last_upload_error"), s.lastUploadError.isEmpty() ? QJsonValue::Null : QJsonValue(s.lastUploadError)},
                 {QStringLiteral("upload_errors"), qint64(s.uploadErrors)},
                 {QStringLiteral("link_events_dropped"), qint64(api_.links_.Dropped())},
                 {QStringLiteral("hub"),
                  QJsonObject{{QStringLiteral("state"), s.hub.state.isEmpty() ? QStringLiteral("off") : s.hub.state},
                              {QStringLiteral("up"), s.hub.up},
                              {QStringLiteral("backlog_rows"), s.hub.backlog >= 0 ? QJsonValue(s.hub.backlog) : QJsonValue::Null},
                              {QStringLiteral("last_push"), timeValue(s.hub.lastPush)},
                              {QStringLiteral("error"), s.hub.error.isEmpty() ? QJsonValue::Null : QJsonValue(s.hub.error)}}}});
    }

    void metrics(QHttpServerResponder& r)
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
        if (s.lastUpload.isValid()) {
            family("talvik_last_upload_timestamp_seconds", "gauge", "When the last upload ended.");
            out += QStringLiteral("talvik_last_upload_timestamp_seconds %1\n").arg(s.lastUpload.toSecsSinceEpoch());
        }
        r.write(out.toUtf8(), {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}, Status::Ok);
    }

    void counts(const QHttpServerRequest& request, QHttpServerResponder& r)
    {
        const QUrlQuery query = request.query();
        for (const auto& [key, value] : query.queryItems())
            if (key != QLatin1String("from") && key != QLatin1String("to") && key != QLatin1String("device") &&
                key != QLatin1String("step"))
                return error(r, Status::BadRequest, QStringLiteral("unknown parameter \"%1\"").arg(key));
        const QDateTime from = parseTime(query.queryItemValue(QStringLiteral("from")));
        const QDateTime to = parseTime(query.queryItemValue(QStringLiteral("to")));
        if (!from.isValid() || !to.isValid())
            return error(r, Status::BadRequest,
                         QStringLiteral("from and to are needed, as 2026-12-01 or 2026-12-01T10:00 (local time)"));
        if (to <= from) return error(r, Status::BadRequest, QStringLiteral("to must come after from"));
        const QString stepName = query.queryItemValue(QStringLiteral("step")).isEmpty()
                                     ? QStringLiteral("hour")
                                     : query.queryItemValue(QStringLiteral("step"));
        const Step* step = nullptr;
        for (const Step& s : kSteps)
            if (stepName == QLatin1String(s.name)) step = &s;
        if (!step) return error(r, Status::BadRequest, QStringLiteral("step is 10min, hour or day"));
        if (from.daysTo(to) > step->maxDays)
            return error(r, Status::BadRequest,
                         QStringLiteral("the range is too large: at most %1 days with step %2").arg(step->maxDays).arg(stepName));
        std::optional<int> device;
        if (query.hasQueryItem(QStringLiteral("device"))) {
            bool ok = false;
            const int n = query.queryItemValue(QStringLiteral("device")).toInt(&ok);
            if (!ok || n < 1 || n > 99) return error(r, Status::BadRequest, QStringLiteral("device is a number from 1 to 99"));
            device = n;
        }

        const ApiSnapshot s = api_.Snapshot();
        if (s.databaseName.isEmpty()) return error(r, Status::ServiceUnavailable, QStringLiteral("no database"));
        try {
            // An attachment the server has dropped since the last request is made anew.
            if (database_.Connected() && !database_.Alive()) database_.Close();
            if (!database_.Connected() || database_.DatabaseName != s.databaseName || database_.Params != s.databaseParams) {
                if (database_.Connected()) database_.Close();
                database_.DatabaseName = s.databaseName;
                database_.Params = s.databaseParams;
                database_.Open();
            }
            fb::Transaction t(database_);
            t.Params = fb::Transaction::ReadCommitted;
            t.StartTransaction();
            fb::Query q(database_, t);
            q.SetSQL(QStringLiteral("SELECT REC_DATE, %1, SUM(INCOUNTER), SUM(OUTCOUNTER) FROM %2 "
                                    "WHERE REC_DATE BETWEEN :F AND :L%3 GROUP BY 1, 2 ORDER BY 1, 2")
                         .arg(QLatin1String(step->span), QLatin1String(step->table),
                              device ? QStringLiteral(" AND NET_NUM = :N") : QString()));
            q.SetParam(QStringLiteral("F"), from.date());
            q.SetParam(QStringLiteral("L"), to.addMSecs(-1).date());
            if (device) q.SetParam(QStringLiteral("N"), *device);
            q.Open();
            QJsonArray rows;
            for (int i = 0; i < q.RecordCount(); ++i) {
                QDateTime start = q.FieldAt(i, 0).value().toDate().startOfDay();
                if (step->minutes == 10) start = QDateTime(start.date(), q.FieldAt(i, 1).value().toTime());
                else if (step->minutes == 60) start = start.addSecs(3600 * q.FieldAt(i, 1).AsInteger());
                if (start < from || start >= to) continue;
                rows.append(QJsonObject{{QStringLiteral("start"), timeValue(start)},
                                        {QStringLiteral("in"), q.FieldAt(i, 2).AsInteger()},
                                        {QStringLiteral("out"), q.FieldAt(i, 3).AsInteger()}});
            }
            t.Commit();
            json(r, {{QStringLiteral("from"), timeValue(from)},
                     {QStringLiteral("to"), timeValue(to)},
                     {QStringLiteral("step"), stepName},
                     {QStringLiteral("device"), device ? QJsonValue(*device) : QJsonValue::Null},
                     {QStringLiteral("rows"), rows}});
        } catch (const Error& e) {
            if (database_.Connected() && !database_.Alive()) database_.Close();
            Log(LogLevel::Warning, QStringLiteral("HTTP API: counts: %1").arg(e.text()));
            error(r, Status::ServiceUnavailable, QStringLiteral("the database cannot answer now"));
        }
    }

    StationApi& api_;
    fb::Connection database_;  // the API's own attachment, on its thread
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
            Log(LogLevel::Info, QStringLiteral("HTTP API on %1 port %2").arg(settings.bind.toString()).arg(Port()));
        else
            Log(LogLevel::Error, QStringLiteral("HTTP API off: %1").arg(error));
    }
}

bool StationApi::Start(const ApiSettings& settings, QString* error)
{
    Stop();
    settings_ = settings;
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("HTTP API"));
    // The server, its listening socket and every connection are made on the
    // API's thread, so their events are handled there and nowhere else.
    auto* anchor = new QObject;
    anchor->moveToThread(thread_.get());
    thread_->start();
    QString why;
    QMetaObject::invokeMethod(
        anchor,
        [&] {
            auto server = std::make_unique<Server>(*this);
            auto* tcp = new QTcpServer(server.get());
            if (!tcp->listen(settings.bind, settings.port)) {
                why = QStringLiteral("cannot listen on %1 port %2: %3")
                          .arg(settings.bind.toString())
                          .arg(settings.port)
                          .arg(tcp->errorString());
                return;
            }
            server->bind(tcp);
            port_ = tcp->serverPort();
            server_ = server.release();
        },
        Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(anchor, [anchor] { delete anchor; }, Qt::BlockingQueuedConnection);
    if (!server_) {
        *error = why;
        thread_->quit();
        thread_->wait();
        thread_.reset();
        return false;
    }
    running_ = true;
    return true;
}

void StationApi::Stop()
{
    if (!thread_) return;
    QMetaObject::invokeMethod(server_, [server = server_] { delete server; }, Qt::BlockingQueuedConnection);
    server_ = nullptr;
    thread_->quit();
    thread_->wait();
    thread_.reset();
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
