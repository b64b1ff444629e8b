// talvik-hub-watch: one round of the hub's watch (a silent site, a day far
// below its usual), its notices handed to the mail and webhook channels,
// then waits a while for them to be delivered; what is not delivered stays
// in the channels' queues for the next run. Run by talvik-hub-watch.timer.
// The hub's password comes from libpq's own places (the passfile of the
// settings, PGPASSFILE, ~/.pgpass), never from the URI or the command line.
#include "hub/HubWatch.h"
#include "platform/Log.h"
#include "platform/ProgramInfo.h"
#include "platform/Translations.h"
#include "station/alerts/ChannelQueue.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

using talvik::Tr;

// Marked for translation only; it is translated when the program runs, before it is printed.
const char* const kUsage = QT_TRANSLATE_NOOP("talvik-hub-watch",
    "Usage: talvik-hub-watch [URI] [--config FILE] [OPTIONS]\n"
    "Watches the Talvik hub once: a site silent during its opening hours, a site whose day ended far\n"
    "below the same weekday of the last 4 weeks. An alert is told once when it fires, reminded of after\n"
    "a while and told once when it is over; the alerts are kept in the hub (talvik.alerts).\n"
    "  --config FILE              settings (INI: [hub] uri, passfile; [rules] silent_minutes,\n"
    "                             low_percent, reminder_hours; [mail] to, from; [webhook] url,\n"
    "                             secret_file; [delivery] queue_dir, wait_seconds)\n"
    "  --silent-minutes N         a site silent this long in its hours (30)\n"
    "  --low-percent P            a day below P % of its usual (30)\n"
    "  --reminder-hours H         a reminder after H hours (24; 0: none)\n"
    "  --mail-to LIST             addresses, separated by commas (mail through sendmail)\n"
    "  --mail-from ADDRESS\n"
    "  --webhook-url URL          a signed JSON POST (X-Talvik-Signature)\n"
    "  --webhook-secret-file FILE its HMAC key, a file of mode 600\n"
    "  --queue-dir DIR            the channels' queues\n"
    "  --wait-seconds N           how long to wait for delivery (30)\n"
    "The options win over the settings file. The hub's password comes from the passfile of the\n"
    "settings, PGPASSFILE or ~/.pgpass.\n");

// Every message goes to stderr with the program's name in front, one line each.
void complain(const QString& text) { std::fprintf(stderr, "talvik-hub-watch: %s\n", text.toUtf8().constData()); }

}  // namespace

int main(int argc, char** argv)
{
    const QByteArray usage = Tr("talvik-hub-watch", kUsage).toUtf8();
    // When this answers the arguments itself, the program ends with 0 before the application and
    // the parser are built.
    if (talvik::AnswerProgramInfo(argc, argv, "talvik-hub-watch", usage.constData())) return 0;
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"config", "Settings file.", "file"});
    parser.addOption({"silent-minutes", "Silent minutes.", "n"});
    parser.addOption({"low-percent", "Low share.", "p"});
    parser.addOption({"reminder-hours", "Reminder hours.", "h"});
    parser.addOption({"mail-to", "Mail addresses.", "list"});
    parser.addOption({"mail-from", "Mail sender.", "address"});
    parser.addOption({"webhook-url", "Webhook address.", "url"});
    parser.addOption({"webhook-secret-file", "Webhook key file.", "file"});
    parser.addOption({"queue-dir", "Queue folder.", "dir"});
    parser.addOption({"wait-seconds", "Wait for delivery.", "n"});
    // At most one positional argument, the hub's URI. Any other parse failure prints the usage and
    // ends with 2.
    if (!parser.parse(app.arguments()) || parser.positionalArguments().size() > 1) {
        complain(parser.errorText());
        std::fprintf(stderr, "%s", usage.constData());
        return 2;
    }
    talvik::hub::WatchSettings settings;
    QStringList problems;
    // The settings file is read first, so the options read below overwrite its values. Its
    // problems are collected, not fatal yet.
    if (parser.isSet("config")) talvik::hub::ReadWatchSettings(parser.value("config"), settings, problems);
    // An absent option leaves the value from the settings file or the default. Bad text sets the
    // value to 0 but adds a problem, so the run still ends with 2.
    const auto number = [&](const char* option, int& value) {
        if (!parser.isSet(option)) return;
        bool ok = false;
        value = parser.value(option).toInt(&ok);
        if (!ok) problems << Tr("talvik-hub-watch", "--%1: \"%2\" is not a whole number").arg(QLatin1String(option), parser.value(option));
    };
    number("silent-minutes", settings.silentMinutes);
    number("low-percent", settings.lowPercent);
    number("reminder-hours", settings.reminderHours);
    number("wait-seconds", settings.waitSeconds);
    if (!parser.positionalArguments().isEmpty()) settings.uri = parser.positionalArguments().first();
    // Empty parts are dropped and each address is trimmed, the ones from the settings file too:
    // "a, b,," gives "a" and "b".
    if (parser.isSet("mail-to")) settings.mail.to = parser.value("mail-to").split(u',', Qt::SkipEmptyParts);
    for (QString& to : settings.mail.to) to = to.trimmed();
    if (parser.isSet("mail-from")) settings.mail.from = parser.value("mail-from");
    if (parser.isSet("webhook-url")) settings.webhook.url = parser.value("webhook-url");
    if (parser.isSet("webhook-secret-file")) settings.webhook.secretFile = parser.value("webhook-secret-file");
    if (parser.isSet("queue-dir")) settings.queueDir = parser.value("queue-dir");
    // Checked after every override, so the check sees the final values.
    problems << talvik::hub::CheckWatchSettings(settings);
    if (!problems.isEmpty()) {
        for (const QString& p : problems) complain(p);
        return 2;
    }
    // The key is read only when a webhook is set. An empty key ends the run with 2, before any
    // queue is made or the hub is reached.
    QByteArray secret;
    if (!settings.webhook.url.isEmpty()) {
        QString why;
        secret = talvik::alerts::ReadSecretFile(settings.webhook.secretFile, &why);
        if (secret.isEmpty()) {
            complain(Tr("talvik-hub-watch", "the webhook's secret cannot be used: %1").arg(why));
            return 2;
        }
    }
    // With XDG_STATE_HOME unset and a home H, the queues go in H/.local/state/talvik/hub-watch.
    if (settings.queueDir.isEmpty()) {
        QString state = qEnvironmentVariable("XDG_STATE_HOME");
        if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
        settings.queueDir = state + QStringLiteral("/talvik/hub-watch");
    }

    std::vector<std::unique_ptr<talvik::alerts::ChannelQueue>> queues;
    std::mutex mutex;
    std::condition_variable attempted;
    quint64 attempts = 0;  // under mutex
    const auto clock = [] { return QDateTime::currentDateTimeUtc(); };
    // Each channel gets its own queue file, <queueDir>/<Name>.json, and shares the UTC clock.
    // Every delivery attempt counts up attempts under mutex and wakes the wait below.
    const auto addQueue = [&](std::unique_ptr<talvik::alerts::Channel> channel) {
        const QString file = QDir(settings.queueDir).filePath(channel->Name() + ".json");
        queues.push_back(std::make_unique<talvik::alerts::ChannelQueue>(std::move(channel), file, clock));
        // Called under the queue's lock: the waiting below never holds mutex while it asks a queue.
        queues.back()->OnAttempt([&] {
            {
                std::lock_guard lock(mutex);
                ++attempts;
            }
            attempted.notify_all();
        });
    };
    if (!settings.mail.to.isEmpty()) addQueue(std::make_unique<talvik::alerts::MailChannel>(settings.mail));
    if (!settings.webhook.url.isEmpty())
        addQueue(std::make_unique<talvik::alerts::WebhookChannel>(QUrl(settings.webhook.url), secret));
    // With no channel the wait below ends at once, since no queue has anything waiting.
    if (queues.empty()) talvik::Log(talvik::LogLevel::Warning, QStringLiteral("hub-watch: no channel set: the alerts are only kept in the hub"));

    std::vector<talvik::alerts::Notice> notices;
    // A failure inside is returned as a value instead of being thrown. The wait for delivery still
    // runs, and the exit code is chosen at the end.
    const auto failure = talvik::FailureOf([&] {
        // Refused before connecting, so a password is never sent from the URI.
        if (talvik::pg::ConninfoHasPassword(settings.uri))
            throw talvik::Error(talvik::ErrorKind::Database,
                                Tr("talvik-hub-watch", "the URI holds a password: put it in a passfile"));
        // connect_timeout caps the connection at 10 seconds; a passfile from the settings is
        // passed on to libpq.
        std::vector<talvik::pg::Option> options{{"connect_timeout", "10"}, {"application_name", "talvik-hub-watch"}};
        if (!settings.passfile.isEmpty()) options.push_back({"passfile", settings.passfile});
        talvik::pg::Connection hub(settings.uri, options);
        // Each fresh notice is pushed onto every queue, so each channel delivers it separately.
        // The returned notices are only printed.
        notices = talvik::hub::WatchRound(hub, settings, clock(), [&](const std::vector<talvik::alerts::Notice>& fresh) {
            for (const auto& queue : queues)
                for (const talvik::alerts::Notice& n : fresh) queue->Push(n);
        });
    });
    // One line per notice on stdout: the kind's name, a tab, then the subject.
    for (const talvik::alerts::Notice& n : notices)
        std::printf("%s\t%s\n", talvik::alerts::NoticeKindName(n.kind), qPrintable(talvik::alerts::NoticeSubject(n)));
    // Flushed before the wait so that the lines appear even while delivery takes up to
    // waitSeconds.
    std::fflush(stdout);
    // The notices of this round and those left from earlier runs: delivered now, or kept for the next run.
    const QDeadlineTimer deadline(std::chrono::seconds(settings.waitSeconds));
    const auto pending = [&] {
        for (const auto& queue : queues)
            if (queue->Waiting() > 0) return true;
        return false;
    };
    for (;;) {
        // attempts is read before pending() is asked. If an attempt ends between the two, attempts
        // != seen and the wait returns at once, so no wakeup is lost.
        quint64 seen = 0;
        {
            std::lock_guard lock(mutex);
            seen = attempts;
        }
        if (!pending() || deadline.hasExpired()) break;
        std::unique_lock lock(mutex);
        // Waits at most a second between checks and at least 1 ms. With 4500 ms left it waits
        // 1000, with 300 left it waits 300.
        attempted.wait_for(lock, std::chrono::milliseconds(std::clamp<qint64>(deadline.remainingTime(), 1, 1000)),
                           [&] { return attempts != seen; });
    }
    // Each queue that still holds notices is reported and makes the status 3. Those notices stay
    // in the queue files for the next run.
    int status = 0;
    for (const auto& queue : queues)
        if (queue->Waiting() > 0) {
            complain(Tr("talvik-hub-watch", "%1 notices wait for the %2 channel (kept for the next run): %3")
                         .arg(queue->Waiting())
                         .arg(queue->Name(), queue->LastError()));
            status = 3;
        }
    // A failure to watch the hub wins over undelivered notices: the status is 1, not 3.
    if (failure) {
        complain(*failure);
        return 1;
    }
    return status;
}
