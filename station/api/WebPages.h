#pragma once
// The web dashboard and the door screen that the station's HTTP server
// serves beside the API, and who a request's bearer is. The pages, styles
// and scripts are static and carry no data: their scripts ask the API with a
// bearer token. The full token (\Common\HttpToken) reads everything; the
// door screen's own token (\Common\HttpDisplayToken) reads the occupancy and
// nothing else, so a screen in a public place gives nothing more away (the
// endpoints' table says who may call what, Endpoints.h).
#include <QByteArray>
#include <QString>

#include <map>

namespace talvik::web {

// What the request's bearer token opens.
enum class Bearer { None, Display, Full };
// authorization is the request's Authorization header (may be null); a
// hash is the SHA-256 of its token, empty when that token is not set. With
// no full token set the API is open (the settings allow that on a loopback
// address only), so every bearer is full. The scheme's name is matched
// whatever its case, as HTTP's authentication schemes are.
Bearer BearerOf(const char* authorization, const QByteArray& tokenHash, const QByteArray& displayTokenHash);

// Whether a request's Host header (may be null) names this machine's
// loopback: localhost, an address of 127.0.0.0/8 or [::1], with or without a
// port. An API without a token answers only such requests, so that a web
// page whose name an attacker points at 127.0.0.1 (DNS rebinding) reads
// nothing: the browser sends that page's own name.
bool LoopbackHost(const char* host);

// Pages get this policy: their own scripts, styles and requests only, no
// inline script or style, no framing.
inline constexpr char kPagePolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

struct File {
    QByteArray type;  // Content-Type
    QByteArray body;
    bool page = false;  // an HTML page: it gets kPagePolicy
};

// The static files, read once: the pages from the program's resources and
// the chart library from the system's libjs-chart.js (chartFile). A chart
// library that cannot be read is logged; the dashboard then shows its
// figures without the chart.
class Files {
public:
    Files();  // the chart library where Debian installs it
    explicit Files(const QString& chartFile);
    // The file served at path, or null.
    const File* Find(const QString& path) const;

private:
    std::map<QString, File> files_;
};

}  // namespace talvik::web
