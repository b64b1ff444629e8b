/*
 * Reads the alert settings under \Common\Alerts through ReadRegString, ReadRegInteger and
 * ReadRegBool, each with a default. A value out of range or malformed is replaced by its default
 * or cleared, and reported in problem, joined by "; ". A channel cleared here counts as off.
 * ReadSecretFile gives the contents of a secret file, refusing files open to group or others.
 */
#include "station/alerts/AlertSettings.h"

#include "platform/Mail.h"
#include "settings/QuickReg.h"
#include "station/hub/Pusher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>

namespace talvik::alerts {

namespace {
constexpr qint64 kClockOffSeconds = hub::kClockToleranceSeconds;  // as far as the pusher lets the clocks differ
QString path(const char* name) { return CommonPath("Alerts\\") + QLatin1String(name); }
// A value out of range falls back to def and is reported. For example, DiskPercent 0 gives 5 and
// "... = 0 is outside 1..99".
int number(const char* name, int def, int low, int high, QStringList& problems)
{
    const int v = ReadRegInteger(path(name), def);
    if (v >= low && v <= high) return v;
    problems << QStringLiteral("\\Common\\Alerts\\%1 = %2 is outside %3..%4").arg(QLatin1String(name)).arg(v).arg(low).arg(high);
    return def;
}
}  // namespace

AlertSettings ReadAlertSettings(QString* problem)
{
    QStringList problems;
    AlertSettings s;
    // A comma-separated list: empty items are skipped, each item is trimmed, and only the invalid
    // ones are dropped, each reported.
    for (const QString& a : ReadRegString(path("MailTo"), {}).split(u',', Qt::SkipEmptyParts)) {
        if (IsMailAddress(a.trimmed())) s.mail.to << a.trimmed();
        else problems << QStringLiteral("\\Common\\Alerts\\MailTo: \"%1\" is not a mail address").arg(a.trimmed());
    }
    s.mail.from = ReadRegString(path("MailFrom"), {}).trimmed();
    if (!s.mail.from.isEmpty() && !IsMailAddress(s.mail.from)) {
        problems << QStringLiteral("\\Common\\Alerts\\MailFrom: \"%1\" is not a mail address").arg(s.mail.from);
        s.mail.from.clear();
    }
    s.webhook.url = ReadRegString(path("WebhookUrl"), {}).trimmed();
    if (!s.webhook.url.isEmpty()) {
        const QUrl url(s.webhook.url, QUrl::StrictMode);
        // The URL must parse strictly, have a host and use http or https; otherwise it is cleared
        // and reported.
        if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
            problems << QStringLiteral("\\Common\\Alerts\\WebhookUrl: \"%1\" is not an http:// or https:// address").arg(s.webhook.url);
            s.webhook.url.clear();
        }
    }
    s.webhook.secretFile = ReadRegString(path("WebhookSecretFile"), {});
    s.site = ReadRegString(path("Site"), QSysInfo::machineHostName()).trimmed();
    s.mqtt.host = ReadRegString(path("MqttHost"), {}).trimmed();
    s.mqtt.tls = ReadRegBool(path("MqttTls"), false);
    // MqttTls is read first because it picks the default port: 8883 with TLS, 1883 without.
    s.mqtt.port = number("MqttPort", s.mqtt.tls ? 8883 : 1883, 1, 65535, problems);
    s.mqtt.user = ReadRegString(path("MqttUser"), {});
    s.mqtt.passwordFile = ReadRegString(path("MqttPasswordFile"), {}).trimmed();
    s.mqtt.caFile = ReadRegString(path("MqttCaFile"), {}).trimmed();
    s.mqtt.clientId = ReadRegString(path("MqttClientId"), QStringLiteral("talvik-") + QSysInfo::machineHostName()).trimmed();
    // HubSite counts only when HubUri is set. A positive hub number becomes the MQTT site;
    // otherwise the site name is used, which is the host name by default.
    const int hubSite = ReadRegString(CommonPath("HubUri"), {}).trimmed().isEmpty() ? 0 : ReadRegInteger(CommonPath("HubSite"), 0);
    s.mqtt.site = hubSite > 0 ? QString::number(hubSite) : s.site;
    if (!s.mqtt.host.isEmpty()) {
        QString why;
        // The first failing check gives the reason, and any reason clears the host, which turns
        // MQTT off.
        if (s.mqtt.site.isEmpty() || s.mqtt.site.contains(QRegularExpression(QStringLiteral("[/+#\\x00-\\x1f]"))))
            why = QStringLiteral("the site \"%1\" (\\Common\\Alerts\\Site) cannot be a topic's level: no /, + or #").arg(s.mqtt.site);
        else if (s.mqtt.clientId.isEmpty() || s.mqtt.clientId.toUtf8().size() > 65535)
            why = QStringLiteral("\\Common\\Alerts\\MqttClientId is empty");
        else if (!s.mqtt.user.isEmpty() && s.mqtt.passwordFile.isEmpty())
            why = QStringLiteral("\\Common\\Alerts\\MqttUser is set without \\Common\\Alerts\\MqttPasswordFile");
        else if (s.mqtt.tls && !s.mqtt.caFile.isEmpty() && !QFileInfo(s.mqtt.caFile).isReadable())
            why = QStringLiteral("\\Common\\Alerts\\MqttCaFile: %1 cannot be read").arg(s.mqtt.caFile);
        if (!why.isEmpty()) {
            problems << QStringLiteral("no MQTT: ") + why;
            s.mqtt.host.clear();
        }
    }
    // Read after the checks, so the default reflects what AnyChannel sees after any invalid
    // channel was cleared.
    s.on = ReadRegBool(path("On"), s.AnyChannel());
    s.reminderHours = number("ReminderHours", 24, 0, 24 * 365, problems);
    s.silentOn = ReadRegBool(path("SilentOn"), true);
    s.silentMinutes = number("SilentMinutes", 10, 1, 24 * 60, problems);
    s.blockedOn = ReadRegBool(path("BlockedOn"), true);
    s.blockedMinutes = number("BlockedMinutes", 60, 10, 24 * 60, problems);
    s.blockedPasses = number("BlockedPasses", 20, 1, 1000000, problems);
    s.occupancyOn = ReadRegBool(path("OccupancyOn"), true);
    s.uploadOn = ReadRegBool(path("UploadOn"), true);
    s.uploadMinutes = number("UploadMinutes", 10, 1, 24 * 60, problems);
    s.diskOn = ReadRegBool(path("DiskOn"), true);
    s.diskPercent = number("DiskPercent", 5, 1, 99, problems);
    s.hubOn = ReadRegBool(path("HubOn"), true);
    s.hubMinutes = number("HubMinutes", 15, 1, 24 * 60, problems);
    s.clockOn = ReadRegBool(path("ClockOn"), true);
    s.clockSeconds = number("ClockSeconds", int(kClockOffSeconds), 1, 24 * 3600, problems);
    // Defaults to $XDG_STATE_HOME/talvik/alerts, or ~/.local/state/talvik/alerts when that
    // variable is unset.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
    s.queueDir = ReadRegString(path("QueueDir"), state + QStringLiteral("/talvik/alerts"));
    if (problem) *problem = problems.join(QStringLiteral("; "));
    return s;
}

// On failure it returns an empty array and sets problem to the reason. Any group or other
// permission bit refuses the file, and the contents are trimmed, so a file holding only whitespace
// counts as empty.
QByteArray ReadSecretFile(const QString& file, QString* problem)
{
    auto fail = [&](const QString& why) {
        if (problem) *problem = why;
        return QByteArray();
    };
    if (file.isEmpty()) return fail(QStringLiteral("no file named"));
    const QFileInfo info(file);
    if (!info.exists()) return fail(QStringLiteral("%1 does not exist").arg(file));
    constexpr auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                            QFile::WriteOther | QFile::ExeOther;
    if (info.permissions() & others)
        return fail(QStringLiteral("%1 may be read by others than its owner: chmod 600 it").arg(file));
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return fail(QStringLiteral("%1: %2").arg(file, f.errorString()));
    const QByteArray secret = f.readAll().trimmed();
    if (secret.isEmpty()) return fail(QStringLiteral("%1 is empty").arg(file));
    return secret;
}

}  // namespace talvik::alerts
