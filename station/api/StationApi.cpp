/*
 * Reads the HTTP API's settings from the registry, checking each, and starts or stops the server
 * from them on a thread of its own. Apply keeps only the newest settings wanted and wakes the
 * applier thread. The applier stops the server for port 0, leaves a running server alone when its
 * settings are unchanged, and otherwise builds Endpoints and an http::Server over it. Update and
 * Snapshot share the snapshot under one mutex, so the station can change it while readers take
 * copies.
 */
#include "station/api/StationApi.h"

#include "station/api/Endpoints.h"
#include "station/api/HttpServer.h"
#include "platform/Log.h"
#include "settings/QuickReg.h"

#include <QRegularExpression>

#include <algorithm>
#include <sys/resource.h>

namespace talvik {

// Each check that fails sets problem and returns a default-built ApiSettings at once, so no later
// value is read.
ApiSettings ReadApiSettings(QString* problem)
{
    ApiSettings s;
    // Port 0, the default, keeps the API off: applyWhatIsWanted stops the server for it.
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
        // An empty token is no error; its hash stays as it was.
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
    // Each value read falls back on the one already in s and must lie from 1 to its most, so
    // HttpIdleTimeout 0 or 3601 is refused.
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

// A negative softLimit means no finite limit was found, so the wanted cap stands; otherwise, with
// 200 descriptors above the reserve and 1000 wanted, the cap is 200, and a limit at or below the
// reserve gives 0, which Start refuses.
int ApiConnectionCap(int wanted, long long softLimit)
{
    if (softLimit < 0) return wanted;
    return int(std::clamp<long long>(softLimit - kDescriptorReserve, 0, wanted));
}

StationApi::StationApi(const LinkJournal& links) : links_(links) {}

StationApi::~StationApi()
{
    {
        // The applier is joined before Stop, so no Start can follow the teardown.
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
        // Settings applied before the applier wakes replace each other; only the last is acted on.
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
        // Unchanged settings on a running server keep its connections open; after a failed start
        // Running() is false, so the same settings are tried again.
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
    // The old server stops first, so it frees its port before the new one binds.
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
    // On a failed Listen both objects are destroyed here, and the members keep none of them.
    auto endpoints = std::make_unique<Endpoints>(*this, links_, settings);
    auto server = std::make_unique<http::Server>(
        *endpoints, http::Limits{settings.bind, settings.port, cap, settings.maxPerAddress, settings.idleSeconds,
                                 settings.headerSeconds});
    if (!server->Listen(error)) return false;
    port_ = server->Port();
    connectionCap_ = cap;
    endpoints_ = std::move(endpoints);
    server_ = std::move(server);
    running_ = true;
    return true;
}

void StationApi::Stop()
{
    server_.reset();  // before the endpoints it calls
    endpoints_.reset();
    running_ = false;
    port_ = 0;
}

void StationApi::Update(const std::function<void(ApiSnapshot&)>& change)
{
    // change runs while the lock is held, so a reader never sees a change half made.
    std::lock_guard lock(mutex_);
    change(snapshot_);
}

ApiSnapshot StationApi::Snapshot() const
{
    std::lock_guard lock(mutex_);
    // A copy comes back, read by the caller after the lock is released.
    return snapshot_;
}

}  // namespace talvik
