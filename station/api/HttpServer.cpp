#include "station/api/HttpServer.h"

#include "platform/Error.h"
#include "platform/Log.h"

#include <QJsonDocument>
#include <QUrl>

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace talvik::http {

Answer JsonAnswer(const QJsonObject& body, unsigned status)
{
    return {status,
            {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
            QJsonDocument(body).toJson(QJsonDocument::Compact)};
}

Answer ErrorAnswer(unsigned status, const QString& text) { return JsonAnswer({{QStringLiteral("error"), text}}, status); }

Request::Request(MHD_Connection* connection, const char* url, const char* method)
    : connection_(connection), path_(QUrl::fromEncoded(url).path()), method_(method)
{
}

QUrlQuery Request::Query() const
{
    QByteArray query;
    MHD_get_connection_values(
        connection_, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            auto& q = *static_cast<QByteArray*>(cls);
            if (!q.isEmpty()) q += '&';
            q += key;
            if (value) q += '=' + QByteArray(value);
            return MHD_YES;
        },
        &query);
    return QUrlQuery(QString::fromUtf8(query));
}

const char* Request::Header(const char* name) const
{
    return MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
}

namespace {

// No request takes a body; a few bytes that a client sends anyway are read and dropped.
constexpr qint64 kMaxBody = 1024;
// The request line and headers together, and the answer's headers, fit in this.
constexpr size_t kConnectionMemory = 16 * 1024;

void internalError(const QString& what) { Log(LogLevel::Error, QStringLiteral("HTTP API: %1").arg(what)); }

}  // namespace

class Server::Impl {
public:
    Impl(Handler& handler, const Limits& limits) : handler_(handler), limits_(limits) {}
    ~Impl()
    {
        // The deferred answers end first (those not begun are answered 503
        // and resume), as the server may not stop with a connection suspended.
        {
            std::lock_guard lock(jobsMutex_);
            closing_ = true;
        }
        jobsWake_.notify_all();
        if (worker_.joinable()) worker_.join();
        {
            // The deferred answers go out before the connections close, for a while at most.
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

    bool Listen(QString* error)
    {
        sockaddr_storage address{};
        const bool v6 = limits_.bind.protocol() == QAbstractSocket::IPv6Protocol;
        if (v6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(limits_.port);
            const Q_IPV6ADDR bytes = limits_.bind.toIPv6Address();
            std::memcpy(&a6->sin6_addr, bytes.c, sizeof bytes.c);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(limits_.port);
            a4->sin_addr.s_addr = htonl(limits_.bind.toIPv4Address());
        }
        sweeping_ = true;
        sweeper_ = std::thread([this] { sweep(); });
        worker_ = std::thread([this] { work(); });
        // epoll: no limit on descriptor numbers, and the listening socket
        // leaves the set while the connections are at their cap, so the
        // clients beyond it wait in the kernel's backlog.
        daemon_ = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (v6 ? MHD_USE_IPv6 : 0),
            limits_.port, nullptr, nullptr, &Impl::onRequest, this,
            MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
            MHD_OPTION_CONNECTION_LIMIT, unsigned(limits_.connections + 1),
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(limits_.perAddress),
            MHD_OPTION_CONNECTION_TIMEOUT, unsigned(limits_.idleSeconds),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
            MHD_OPTION_UNESCAPE_CALLBACK, &Impl::keepEscaped, nullptr,
            MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, this,
            MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, this,
            MHD_OPTION_END);
        if (!daemon_) {
            *error = QStringLiteral("cannot listen on %1 port %2: %3")
                         .arg(limits_.bind.toString())
                         .arg(limits_.port)
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
        return true;
    }
    quint16 Port() const { return port_; }

private:
    // What the server keeps of a request between the calls for it.
    struct Pending {
        std::optional<Answer> answer;  // decided at its head, or the deferred one
        MHD_Connection* connection = nullptr;
        Deferred deferred;
        bool queued = false;  // its answer is the worker's
    };

    // The path and arguments reach the handler as the client sent them, so
    // that a %00 or a bad escape is judged by QUrl as a whole.
    static size_t keepEscaped(void*, MHD_Connection*, char* text) { return std::strlen(text); }

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char*, size_t* uploadSize, void** context)
    {
        auto& server = *static_cast<Impl*>(cls);
        MHD_Result result = MHD_NO;
        if (const auto failure = FailureOf([&] { result = server.handle(connection, url, method, uploadSize, context); })) {
            internalError(*failure);
            return send(connection, ErrorAnswer(InternalError, QStringLiteral("internal error")));
        }
        return result;
    }

    MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, size_t* uploadSize, void** context)
    {
        auto* pending = static_cast<Pending*>(*context);
        if (!pending) {  // the head is whole: the caller and the body's size are judged before any body is read
            headArrived(connection);
            pending = new Pending;
            pending->connection = connection;
            *context = pending;
            const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            const char* coding = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
            const qint64 declared = length ? QByteArray(length).trimmed().toLongLong() : 0;
            const bool body = coding || declared > 0;
            pending->answer = handler_.Admit(Request(connection, url, method));
            if (!pending->answer && (coding || declared > kMaxBody))
                pending->answer = ErrorAnswer(ContentTooLarge,
                                              QStringLiteral("no request takes a body of more than %1 bytes").arg(kMaxBody));
            // Answered now, the body stays unread and the connection closes after the answer.
            if (pending->answer && body) return send(connection, *pending->answer);
            return MHD_YES;
        }
        if (*uploadSize) {
            *uploadSize = 0;
            return MHD_YES;
        }
        if (pending->answer) {  // refused at its head, or deferred and now made
            // The idle time-out, off while the connection waited for its answer, counts from now.
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, unsigned(limits_.idleSeconds));
            return send(connection, *pending->answer);
        }
        Reply reply = handler_.Respond(Request(connection, url, method));
        if (const Answer* answer = std::get_if<Answer>(&reply)) return send(connection, *answer);
        pending->deferred = std::move(std::get<Deferred>(reply));
        // Once queued the request is the worker's until it resumes: not touched here.
        if (!enqueue(*pending)) return send(connection, ErrorAnswer(Unavailable, QStringLiteral("the API is stopping")));
        return MHD_YES;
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
            watched_[connection] = {info->connect_fd, Clock::now() + std::chrono::seconds(limits_.headerSeconds)};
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
            auto next = Clock::now() + std::chrono::seconds(limits_.headerSeconds);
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
        if (int(open_.size()) <= limits_.connections) return;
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
        auto& server = *static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) server.opened(connection);
        else server.closed(connection);
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code)
    {
        auto& server = *static_cast<Impl*>(cls);
        const std::unique_ptr<Pending> pending(static_cast<Pending*>(std::exchange(*context, nullptr)));
        if (pending && pending->queued) {
            std::lock_guard lock(server.jobsMutex_);
            --server.unsent_;
            server.sentWake_.notify_all();
        }
        if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) server.watch(connection);  // the next request on it
    }

    // The deferred answers, one at a time.
    void work()
    {
        std::unique_lock lock(jobsMutex_);
        for (;;) {
            jobsWake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (closing_) break;
            Pending* pending = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            if (const auto failure = FailureOf([&] { pending->answer = pending->deferred(); })) {
                internalError(*failure);
                pending->answer = ErrorAnswer(InternalError, QStringLiteral("internal error"));
            }
            MHD_resume_connection(pending->connection);
            lock.lock();
        }
        for (Pending* pending : std::exchange(jobs_, {})) {
            pending->answer = ErrorAnswer(Unavailable, QStringLiteral("the API is stopping"));
            MHD_resume_connection(pending->connection);
        }
        lock.unlock();
        if (const auto failure = FailureOf([this] { handler_.WorkerEnds(); })) internalError(*failure);
    }
    // Queued for the worker, the connection suspended until it is answered;
    // false once the server is stopping.
    bool enqueue(Pending& pending)
    {
        {
            std::lock_guard lock(jobsMutex_);
            if (closing_) return false;
            // An answer may take longer than the idle time-out: the client waits for the station, not the other way.
            MHD_set_connection_option(pending.connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
            MHD_suspend_connection(pending.connection);
            pending.queued = true;
            ++unsent_;
            jobs_.push_back(&pending);
        }
        jobsWake_.notify_one();
        return true;
    }

    Handler& handler_;
    const Limits limits_;
    MHD_Daemon* daemon_ = nullptr;
    quint16 port_ = 0;

    std::mutex jobsMutex_;
    std::condition_variable jobsWake_;
    std::deque<Pending*> jobs_;
    bool closing_ = false;
    int unsent_ = 0;  // requests queued for the worker whose answer has not gone out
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
    bool sweeping_ = false;
    std::thread sweeper_;
};

Server::Server(Handler& handler, const Limits& limits) : d_(std::make_unique<Impl>(handler, limits)) {}
Server::~Server() = default;
bool Server::Listen(QString* error) { return d_->Listen(error); }
quint16 Server::Port() const { return d_->Port(); }

}  // namespace talvik::http
