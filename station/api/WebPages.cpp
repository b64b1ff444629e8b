/*
 * Decides who a request's bearer is, whether its Host header names the loopback, and which static
 * file a path serves. BearerOf hashes the presented token with SHA-256 and compares that hash with
 * the configured hashes in a time that does not depend on where they differ, so no token is ever
 * stored. Files reads each page, script and style listed in kResources from the program's
 * resources once, at construction. It also reads the chart library from a file on disk, keying
 * every file by its served path. Find then only looks a path up and never reads again.
 */
#include "station/api/WebPages.h"

#include "platform/Log.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>

namespace talvik::web {

namespace {

// Two byte strings compared in a time that tells nothing of where they differ.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    // Unequal lengths return at once, so only the comparison of the contents below takes the same
    // time whatever the bytes are.
    if (a.size() != b.size()) return false;
    // Every byte pair is XORed into diff, so the loop runs the full length wherever the first
    // difference lies, and diff stays 0 only when every pair matches.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Served from a file outside the program, so it is not in kResources and the constructor adds it
// separately.
constexpr char kChartPath[] = "/web/chart.min.js";

struct Resource {
    const char* path;      // where it is served
    const char* resource;  // where it is in the program
    const char* type;
};
// Each entry maps a served path to its compiled-in resource and its Content-Type. Only the entries
// whose type starts with text/html are flagged as pages and get kPagePolicy.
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

Bearer BearerOf(const char* authorization, const QByteArray& tokenHash, const QByteArray& displayTokenHash)
{
    // With no full token the API is open, and every caller counts as full whatever Authorization
    // holds, including a null header.
    if (tokenHash.isEmpty()) return Bearer::Full;
    // A null pointer gives an empty QByteArray, so a missing header fails the space search below
    // and yields None.
    const QByteArray header = QByteArray(authorization).trimmed();
    const qsizetype space = header.indexOf(' ');
    // The scheme is compared lower-cased, so "Bearer", "bearer" and "BEARER" all pass. A header
    // with no space, such as a bare token, is None.
    if (space < 0 || header.left(space).toLower() != "bearer") return Bearer::None;
    // The token is whatever follows the first space, trimmed: "Bearer  abc " hashes "abc".
    const QByteArray hash = QCryptographicHash::hash(header.mid(space + 1).trimmed(), QCryptographicHash::Sha256);
    // The full token is tried first, so a token matching both hashes counts as full.
    if (sameBytes(hash, tokenHash)) return Bearer::Full;
    // An empty display hash is never compared, so without a door-screen token only the full token
    // opens anything.
    if (!displayTokenHash.isEmpty() && sameBytes(hash, displayTokenHash)) return Bearer::Display;
    return Bearer::None;
}

bool LoopbackHost(const char* host)
{
    QByteArray name = QByteArray(host).trimmed().toLower();
    // For "[::1]:8080" the address is the text between the brackets, "::1", and what follows "]"
    // is checked as a port.
    if (name.startsWith('[')) {  // an IPv6 literal, its port after the bracket
        const qsizetype close = name.indexOf(']');
        if (close < 0) return false;
        const QByteArray port = name.mid(close + 1);
        // After "]" there must be nothing, or a colon and at least one more character. "[::1]" and
        // "[::1]:80" pass, while "[::1]x" and "[::1]:" are refused.
        if (!port.isEmpty() && !(port.startsWith(':') && port.size() > 1)) return false;
        QHostAddress address;
        return address.setAddress(QString::fromLatin1(name.mid(1, close - 1))) && address.isLoopback();
    }
    if (const qsizetype colon = name.lastIndexOf(':'); colon >= 0) name.truncate(colon);
    // The form with a trailing dot, as in a fully qualified name, counts as well.
    if (name == "localhost" || name == "localhost.") return true;
    // A dotted IPv4 address only: a name of the attacker's is never one.
    static const QRegularExpression dotted(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    QHostAddress address;
    return dotted.match(QString::fromLatin1(name)).hasMatch() && address.setAddress(QString::fromLatin1(name)) &&
           address.isLoopback();
}

// The chart path is the one fixed at build time in TALVIK_CHARTJS_FILE.
Files::Files() : Files(QStringLiteral(TALVIK_CHARTJS_FILE)) {}

Files::Files(const QString& chartFile)
{
    for (const Resource& r : kResources) {
        QFile file(QLatin1String(r.resource));
        // A resource that cannot be opened is logged and skipped, so Find returns null for its
        // path while the other files still load.
        if (!file.open(QIODevice::ReadOnly)) {  // the program is built with them: a fault of the build
            Log(LogLevel::Error, QStringLiteral("HTTP API: the web page %1 is missing from the program").arg(QLatin1String(r.path)));
            continue;
        }
        // The page flag is set only for HTML types; those files get kPagePolicy.
        files_[QLatin1String(r.path)] = {r.type, file.readAll(), QByteArray(r.type).startsWith("text/html")};
    }
    QFile chart(chartFile);
    // The chart library is optional. On failure it is logged as a warning, and its path then finds
    // nothing.
    if (chart.open(QIODevice::ReadOnly))
        files_[QLatin1String(kChartPath)] = {"text/javascript; charset=utf-8", chart.readAll(), false};
    else
        Log(LogLevel::Warning, QStringLiteral("HTTP API: the dashboard shows no chart: %1 cannot be read (%2; "
                                              "it comes with the package libjs-chart.js)")
                                   .arg(chartFile, chart.errorString()));
}

const File* Files::Find(const QString& path) const
{
    // Returns a pointer into the map, which only the constructor fills, so the pointer stays valid
    // as long as this Files lives.
    const auto found = files_.find(path);
    return found == files_.end() ? nullptr : &found->second;
}

}  // namespace talvik::web
