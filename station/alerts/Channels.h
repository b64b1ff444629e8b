#pragma once
// The channels that carry notices to people and programs, behind one
// interface: mail through sendmail and a signed webhook. Each is driven
// by a queue of its own (ChannelQueue.h) on a thread of its own, so a slow
// or dead receiver holds up nothing else.
#include "station/alerts/Alert.h"
#include "station/alerts/AlertSettings.h"

#include <QByteArray>
#include <QUrl>

#include <memory>

namespace talvik::alerts {

class Channel {
public:
    virtual ~Channel() = default;
    virtual QString Name() const = 0;  // "mail", "webhook": its queue's file too
    // One notice: empty when the receiver took it, else why not. Called on
    // the queue's thread alone; may block up to the channel's time-out.
    virtual QString Deliver(const Notice& notice) = 0;
};

class MailChannel : public Channel {
public:
    explicit MailChannel(MailSettings settings) : settings_(std::move(settings)) {}
    QString Name() const override { return QStringLiteral("mail"); }
    QString Deliver(const Notice& notice) override;

private:
    MailSettings settings_;
};

// A JSON POST (NoticeJson) with the HMAC-SHA256 of the body under the
// shared secret in X-Talvik-Signature ("sha256=" and hex), the event in
// X-Talvik-Event and a delivery name in X-Talvik-Delivery that stays the
// same when a delivery is retried. A 2xx answer takes the notice.
class WebhookChannel : public Channel {
public:
    WebhookChannel(QUrl url, QByteArray secret) : url_(std::move(url)), secret_(std::move(secret)) {}
    QString Name() const override { return QStringLiteral("webhook"); }
    QString Deliver(const Notice& notice) override;
    int TimeoutMs = 10000;  // connection, request and answer together

private:
    QUrl url_;
    QByteArray secret_;
};

// X-Talvik-Signature of a body: "sha256=" and the hex HMAC-SHA256 under secret.
QByteArray WebhookSignature(const QByteArray& secret, const QByteArray& body);

}  // namespace talvik::alerts
