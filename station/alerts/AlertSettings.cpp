#include "station/alerts/AlertSettings.h"

#include "platform/Mail.h"
#include "settings/QuickReg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>

namespace talvik::alerts {

namespace {
QString path(const char* name) { return CommonPath("Alerts\\") + QLatin1String(name); }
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
        if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
            problems << QStringLiteral("\\Common\\Alerts\\WebhookUrl: \"%1\" is not an http:// or https:// address").arg(s.webhook.url);
            s.webhook.url.clear();
        }
    }
    s.webhook.secretFile = ReadRegString(path("WebhookSecretFile"), {});
    s.on = ReadRegBool(path("On"), s.AnyChannel());
    s.site = ReadRegString(path("Site"), QSysInfo::machineHostName()).trimmed();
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
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
    s.queueDir = ReadRegString(path("QueueDir"), state + QStringLiteral("/talvik/alerts"));
    if (problem) *problem = problems.join(QStringLiteral("; "));
    return s;
}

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
