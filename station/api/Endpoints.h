#pragma once
// What the station's HTTP server answers: one table of endpoints (path,
// method, who may call, handler) and the handlers beside it. The API is
// read-only JSON (and the metrics in the Prometheus text format) made from
// the station's snapshot (StationApi::Update); the web pages are static
// files (WebPages.h). A counts query runs on the server's worker, on an
// attachment of its own. Adding an endpoint: a row in the table, its
// handler, and what it shows in ApiSnapshot with the station's producer.
#include "station/api/HttpServer.h"
#include "station/api/StationApi.h"
#include "station/api/WebPages.h"
#include "platform/Firebird.h"

namespace talvik {

struct CountStep;  // 10min, hour or day

// Who may call an endpoint.
enum class Caller {
    Anyone,    // no token: a static file, with no data in it
    Display,   // the door screen's token, or the full one
    Token,     // the full token alone
};
bool MayCall(web::Bearer bearer, Caller caller);

class Endpoints final : public http::Handler {
public:
    // api and links outlive this; settings are the running server's.
    Endpoints(const StationApi& api, const LinkJournal& links, const ApiSettings& settings);

    std::optional<http::Answer> Admit(const http::Request& head) override;
    http::Reply Respond(const http::Request& request) override;
    void WorkerEnds() override;  // the counts queries' attachment closes

    struct Endpoint {
        const char* path;
        bool below;          // the path covers what lies under it too ("/web/")
        const char* method;  // HEAD goes wherever GET does
        Caller caller;
        http::Reply (Endpoints::*handler)(const http::Request&);
    };
    // The endpoint that answers path: a row of the table, or the one that
    // answers 404 to the full token alone.
    static const Endpoint& For(const QString& path);

private:
    http::Reply devices(const http::Request&);
    http::Reply counts(const http::Request&);
    http::Reply health(const http::Request&);
    http::Reply occupancy(const http::Request&);
    http::Reply dashboard(const http::Request&);
    http::Reply alerts(const http::Request&);
    http::Reply metrics(const http::Request&);
    http::Reply file(const http::Request&);
    http::Reply notFound(const http::Request&);

    struct CountsQuery {
        QDateTime from, to;
        QString stepName;
        const CountStep* step = nullptr;
        std::optional<int> device;
    };
    // On the server's worker only, which owns database meanwhile.
    http::Answer query(const CountsQuery& c);

    static const Endpoint kTable[];
    static const Endpoint kNowhere;
    const StationApi& api_;
    const LinkJournal& links_;
    const ApiSettings settings_;
    const web::Files files_;
    fb::Connection database_;  // the counts queries' attachment
};

}  // namespace talvik
