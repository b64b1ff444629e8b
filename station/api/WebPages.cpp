#include "station/api/WebPages.h"

#include "platform/Log.h"

#include <QCryptographicHash>
#include <QFile>

namespace talvik::web {

namespace {

// Two byte strings compared in a time that tells nothing of where they differ.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

constexpr char kChartPath[] = "/web/chart.min.js";

struct Resource {
    const char* path;      // where it is served
    const char* resource;  // where it is in the program
    const char* type;
};
constexpr Resource kResources[] = {
    {"/", ":/web/dashboard.html", "text/html; charset=utf-8"},
    {"/display", ":/web/display.html", "text/html; charset=utf-8"},
    {"/web/api.js", ":/web/api.js", "text/javascript; charset=utf-8"},
    {"/web/dashboard.js", ":/web/dashboard.js", "text/javascript; charset=utf-8"},
    {"/web/dashboard.css", ":/web/dashboard.css", "text/css; charset=utf-8"},
    {"/web/display.js", ":/web/display.js", "text/javascript; charset=utf-8"},
    {"/web/display.css", ":/web/display.css", "text/css; charset=utf-8"},
    {"/web/icon.svg", ":/web/icon.svg", "image/svg+xml"},
};

}  // namespace

Access AccessFor(const QString& path)
{
    if (path == QLatin1String("/api/v1/occupancy")) return Access::Occupancy;
    if (path == QLatin1String("/") || path == QLatin1String("/display") || path.startsWith(QLatin1String("/web/")))
        return Access::Open;
    return Access::Full;
}

Bearer BearerOf(const char* authorization, const QByteArray& tokenHash, const QByteArray& displayTokenHash)
{
    if (tokenHash.isEmpty()) return Bearer::Full;
    const QByteArray header(authorization);
    if (!header.startsWith("Bearer ")) return Bearer::None;
    const QByteArray hash = QCryptographicHash::hash(header.mid(7).trimmed(), QCryptographicHash::Sha256);
    if (sameBytes(hash, tokenHash)) return Bearer::Full;
    if (!displayTokenHash.isEmpty() && sameBytes(hash, displayTokenHash)) return Bearer::Display;
    return Bearer::None;
}

bool Allows(Bearer bearer, Access access)
{
    switch (access) {
    case Access::Open: return true;
    case Access::Occupancy: return bearer != Bearer::None;
    case Access::Full: return bearer == Bearer::Full;
    }
    return false;
}

Files::Files() : Files(QStringLiteral(TALVIK_CHARTJS_FILE)) {}

Files::Files(const QString& chartFile)
{
    for (const Resource& r : kResources) {
        QFile file(QLatin1String(r.resource));
        if (!file.open(QIODevice::ReadOnly)) {  // the program is built with them: a fault of the build
            Log(LogLevel::Error, QStringLiteral("HTTP API: the web page %1 is missing from the program").arg(QLatin1String(r.path)));
            continue;
        }
        files_[QLatin1String(r.path)] = {r.type, file.readAll(), QByteArray(r.type).startsWith("text/html")};
    }
    QFile chart(chartFile);
    if (chart.open(QIODevice::ReadOnly))
        files_[QLatin1String(kChartPath)] = {"text/javascript; charset=utf-8", chart.readAll(), false};
    else
        Log(LogLevel::Warning, QStringLiteral("HTTP API: the dashboard shows no chart: %1 cannot be read (%2; "
                                              "it comes with the package libjs-chart.js)")
                                   .arg(chartFile, chart.errorString()));
}

const File* Files::Find(const QString& path) const
{
    const auto found = files_.find(path);
    return found == files_.end() ? nullptr : &found->second;
}

}  // namespace talvik::web
