#pragma once
// The alerts' settings, under \Common\Alerts\ of the station: the rules
// (each on by default, with its times and thresholds) and the channels
// that carry the notices. With no channel set the alerts are off unless
// \Common\Alerts\On says otherwise; once a channel is set they are on.
#include <QString>
#include <QStringList>

namespace talvik::alerts {

struct MailSettings {
    QStringList to;  // \Common\Alerts\MailTo, addresses separated by commas; empty: no mail
    QString from;    // \Common\Alerts\MailFrom; empty: sendmail's own sender
    bool operator==(const MailSettings&) const = default;
};

struct WebhookSettings {
    QString url;         // \Common\Alerts\WebhookUrl, http:// or https://; empty: no webhook
    QString secretFile;  // \Common\Alerts\WebhookSecretFile: the HMAC key, a file of mode 600
    bool operator==(const WebhookSettings&) const = default;
};

// MQTT: the notices on talvik/<site>/alerts, the occupancy (retained) on
// talvik/<site>/occupancy and each device's finished 10-minute spans on
// talvik/<site>/counts, all at QoS 1.
struct MqttSettings {
    QString host;          // \Common\Alerts\MqttHost; empty: no MQTT
    int port = 1883;       // \Common\Alerts\MqttPort; default 8883 with TLS
    QString user;          // \Common\Alerts\MqttUser; empty: none
    QString passwordFile;  // \Common\Alerts\MqttPasswordFile: the password, a file of mode 600
    bool tls = false;      // \Common\Alerts\MqttTls: the broker's certificate checked against MqttCaFile and its name
    QString caFile;        // \Common\Alerts\MqttCaFile; empty: the system's CAs
    QString clientId;      // \Common\Alerts\MqttClientId; default "talvik-" and the host name
    QString site;          // the topics' <site>: \Common\HubSite where a hub is set, else \Common\Alerts\Site
    bool operator==(const MqttSettings&) const = default;
};

struct AlertSettings {
    bool on = false;        // \Common\Alerts\On; default: whether a channel is set
    QString site;           // \Common\Alerts\Site: the site's name in the notices and topics; default the host name
    int reminderHours = 24; // \Common\Alerts\ReminderHours; 0: no reminders
    bool silentOn = true;   // \Common\Alerts\SilentOn, \Common\Alerts\SilentMinutes
    int silentMinutes = 10;
    bool blockedOn = true;  // \Common\Alerts\BlockedOn, \Common\Alerts\BlockedMinutes, \Common\Alerts\BlockedPasses
    int blockedMinutes = 60;
    int blockedPasses = 20;
    bool occupancyOn = true;  // \Common\Alerts\OccupancyOn
    bool uploadOn = true;     // \Common\Alerts\UploadOn, \Common\Alerts\UploadMinutes
    int uploadMinutes = 10;
    bool diskOn = true;       // \Common\Alerts\DiskOn, \Common\Alerts\DiskPercent
    int diskPercent = 5;
    bool hubOn = true;        // \Common\Alerts\HubOn, \Common\Alerts\HubMinutes
    int hubMinutes = 15;
    bool clockOn = true;      // \Common\Alerts\ClockOn, \Common\Alerts\ClockSeconds
    int clockSeconds = 60;
    MailSettings mail;
    WebhookSettings webhook;
    MqttSettings mqtt;
    QString queueDir;  // \Common\Alerts\QueueDir: the channels' queues; default $XDG_STATE_HOME/talvik/alerts
    bool AnyChannel() const { return !mail.to.isEmpty() || !webhook.url.isEmpty() || !mqtt.host.isEmpty(); }
    bool operator==(const AlertSettings&) const = default;
};

// A value that cannot be used is named in problem and its default taken;
// a channel whose settings cannot be used is left out.
AlertSettings ReadAlertSettings(QString* problem);

// A secret from a file that only its owner may read (no rights for group
// or others); empty, with the reason, when it cannot be used.
QByteArray ReadSecretFile(const QString& path, QString* problem);

}  // namespace talvik::alerts
