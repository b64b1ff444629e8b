#pragma once
// The HTTP server under the station's API: libmicrohttpd on a thread of its
// own that holds hostile clients within bounds (connections in all and per
// address, time-outs for a request's head and for silence, a few kilobytes
// for a request, its body refused before it is read), and a worker thread
// for answers that take long (a database query), the request's connection
// suspended meanwhile so that it holds up no other request. What a request
// gets is its handler's to say (Endpoints.h); the server knows no path.
#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

struct MHD_Connection;

namespace talvik::http {

// The status codes the station answers with.
enum Status : unsigned {
    Ok = 200,
    BadRequest = 400,
    Unauthorized = 401,
    Forbidden = 403,
    NotFound = 404,
    MethodNotAllowed = 405,
    ContentTooLarge = 413,
    InternalError = 500,
    Unavailable = 503,
};

// What a request gets: its status, headers and body. HEAD gets the same
// without the body, which the server leaves out itself.
struct Answer {
    unsigned status = Ok;
    std::vector<std::pair<const char*, QByteArray>> headers;
    QByteArray body;
};
Answer JsonAnswer(const QJsonObject& body, unsigned status = Ok);
Answer ErrorAnswer(unsigned status, const QString& text);  // {"error": text}

// A request as its handler sees it: valid for the call it is given to.
class Request {
public:
    Request(MHD_Connection* connection, const char* url, const char* method);
    const QString& Path() const { return path_; }  // decoded, without the query
    const QByteArray& Method() const { return method_; }
    // The arguments as the client sent them (escapes left for QUrlQuery to judge).
    QUrlQuery Query() const;
    // A header's value (its name matched whatever its case), or null.
    const char* Header(const char* name) const;

private:
    MHD_Connection* connection_;
    QString path_;
    QByteArray method_;
};

// An answer made later on the server's worker, one at a time: the request
// waits for it without holding up others.
using Deferred = std::function<Answer()>;
using Reply = std::variant<Answer, Deferred>;

class Handler {
public:
    virtual ~Handler() = default;
    // Called with the head alone, before any body is read: a refusal, or
    // none to let the request go on.
    virtual std::optional<Answer> Admit(const Request& head) = 0;
    // The answer to a request that was let in.
    virtual Reply Respond(const Request& request) = 0;
    // Called on the worker as it ends, so that what the deferred answers
    // hold (a database attachment) goes on the thread that used it.
    virtual void WorkerEnds() {}
};

struct Limits {
    QHostAddress bind;
    quint16 port = 0;        // 0: any free one
    int connections = 1;     // in all
    int perAddress = 1;      // from one client address
    int idleSeconds = 15;    // a connection silent this long is closed
    int headerSeconds = 30;  // a request's head must be whole this long after the connection or the last answer
};

class Server {
public:
    // handler outlives the server.
    Server(Handler& handler, const Limits& limits);
    // Waits for a deferred answer under way; the requests still waiting for
    // one are answered 503, and the answers go out before the connections close.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // false with the reason when it cannot listen.
    bool Listen(QString* error);
    quint16 Port() const;  // the port listened on

private:
    class Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace talvik::http
