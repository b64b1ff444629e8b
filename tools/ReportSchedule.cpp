// The schedule run of talvik-report: each entry of a schedule file names a
// report, its source, when it is due (daily, weekly on a day or monthly on
// a day, at a time of the machine's time zone), its format and where it
// goes (a folder, addresses mailed through the machine's sendmail). A run
// delivers every occurrence since the last one delivered, oldest first,
// and records each in a state file as soon as it is delivered, so a period
// is never sent twice and one that failed is tried again at the next run.
// An occurrence at a time the clock skips comes at the first time after the
// gap; one at a time the clock shows twice comes at the first of the two.
#include "tools/ReportJob.h"
#include "platform/Mail.h"

#include "platform/DateTime.h"
#include "platform/Error.h"
#include "reports/ReportKinds.h"
#include "reports/TableExport.h"
#include "settings/Passwords.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <map>

namespace talvik::report {

namespace {

enum class Every { Day, Week, Month };

struct Entry {
    QString name;
    Request request;
    Source source;
    Format format = Format::Pdf;
    Every every = Every::Day;
    int day = 0;  // the weekday (1 Monday) or the day of the month
    QTime at;
    QString folder;
    QStringList mail;
    QString from;
    bool kindGiven = false;
};

[[noreturn]] void bad(const QString& file, int line, const QString& text)
{
    throw Failure{kBadArguments, QStringLiteral("%1:%2: %3").arg(file).arg(line).arg(text)};
}

bool isYes(const QString& v) { return v == QLatin1String("yes") || v == QLatin1String("true") || v == QLatin1String("1"); }

// "daily HH:MM", "weekly DAY HH:MM" (mon..sun or 1-7), "monthly N HH:MM"
// (1-31; a shorter month's last day stands for the days it lacks).
bool parseWhen(const QString& text, Entry& e)
{
    static const QStringList weekdays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    const QStringList w = text.split(u' ', Qt::SkipEmptyParts);
    if (w.isEmpty()) return false;
    const auto time = ParseTime(w.last());
    if (!time) return false;
    e.at = *time;
    bool ok = false;
    if (w[0] == QLatin1String("daily") && w.size() == 2) {
        e.every = Every::Day;
        return true;
    }
    if (w[0] == QLatin1String("weekly") && w.size() == 3) {
        e.every = Every::Week;
        e.day = int(weekdays.indexOf(w[1].toLower().left(3))) + 1;
        if (e.day == 0) e.day = w[1].toInt(&ok);
        return e.day >= 1 && e.day <= 7;
    }
    if (w[0] == QLatin1String("monthly") && w.size() == 3) {
        e.every = Every::Month;
        e.day = w[1].toInt(&ok);
        return ok && e.day >= 1 && e.day <= 31;
    }
    return false;
}

void finishEntry(const QString& file, int line, Entry& e, std::vector<Entry>& entries)
{
    if (e.name.isEmpty()) return;
    if (e.at.isNull()) bad(file, line, QStringLiteral("[%1] has no \"when\"").arg(e.name));
    if (!e.kindGiven) bad(file, line, QStringLiteral("[%1] has no \"kind\"").arg(e.name));
    if (e.folder.isEmpty() && e.mail.isEmpty()) bad(file, line, QStringLiteral("[%1] has neither \"folder\" nor \"mail\"").arg(e.name));
    if (e.source.name.isEmpty() && e.source.kind != SourceKind::AllSites)
        bad(file, line, QStringLiteral("[%1] names none of \"database\", \"site\" and \"all-sites\"").arg(e.name));
    if (e.source.kind == SourceKind::Database && e.source.password.isEmpty()) e.source.password = DefaultDatabasePassword();
    entries.push_back(std::move(e));
    e = Entry{};
}

// A small INI file: [name] starts an entry, "key = value" lines fill it,
// lines starting with # or ; are comments. Every mistake names its line.
std::vector<Entry> readSchedule(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw Failure{kBadArguments, QStringLiteral("cannot read the schedule %1").arg(fileName)};
    const QDir base = QFileInfo(fileName).absoluteDir();
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    std::vector<Entry> entries;
    Entry e;
    int sources = 0, n = 0;
    while (!file.atEnd()) {
        ++n;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';')) continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            finishEntry(fileName, n, e, entries);
            e.name = line.mid(1, line.size() - 2).trimmed();
            if (!namePattern.match(e.name).hasMatch())
                bad(fileName, n, QStringLiteral("an entry's name is letters A-Z, digits, \".\", \"_\" and \"-\": \"%1\"").arg(e.name));
            for (const Entry& other : entries)
                if (other.name == e.name) bad(fileName, n, QStringLiteral("[%1] twice").arg(e.name));
            sources = 0;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) bad(fileName, n, QStringLiteral("not \"key = value\": %1").arg(line));
        if (e.name.isEmpty()) bad(fileName, n, QStringLiteral("a setting before the first [entry]"));
        const QString key = line.left(eq).trimmed(), value = line.mid(eq + 1).trimmed();
        auto badValue = [&] { bad(fileName, n, QStringLiteral("bad %1 \"%2\"").arg(key, value)); };
        auto source = [&](SourceKind kind) {
            if (++sources > 1) bad(fileName, n, QStringLiteral("[%1] names more than one source").arg(e.name));
            e.source.kind = kind;
            e.source.name = value;
        };
        if (key == QLatin1String("kind")) {
            const auto kind = ParseKind(value);
            if (!kind) badValue();
            e.request.kind = *kind;
            e.kindGiven = true;
        } else if (key == QLatin1String("when")) {
            if (!parseWhen(value, e)) badValue();
        } else if (key == QLatin1String("format")) {
            const auto format = ParseFormat(value);
            if (!format) badValue();
            e.format = *format;
        } else if (key == QLatin1String("database")) {
            source(SourceKind::Database);
        } else if (key == QLatin1String("site")) {
            source(SourceKind::Site);
        } else if (key == QLatin1String("all-sites")) {
            if (!isYes(value)) badValue();
            source(SourceKind::AllSites);
        } else if (key == QLatin1String("by-site")) {
            e.request.bySite = isYes(value);
        } else if (key == QLatin1String("open-hours")) {
            e.request.hours = isYes(value) ? HoursView::OpenOnly : HoursView::All;
        } else if (key == QLatin1String("user")) {
            e.source.user = value;
        } else if (key == QLatin1String("password-file")) {
            e.source.password = ReadPasswordFile(base.absoluteFilePath(value));
        } else if (key == QLatin1String("device")) {
            bool ok = false;
            e.request.device = value.toInt(&ok);
            if (!ok || e.request.device < 0) badValue();
        } else if (key == QLatin1String("start") || key == QLatin1String("end")) {
            const auto t = ParseTime(value);
            if (!t) badValue();
            (key == QLatin1String("start") ? e.request.start : e.request.end) = *t;
        } else if (key == QLatin1String("folder")) {
            e.folder = base.absoluteFilePath(value);
        } else if (key == QLatin1String("mail")) {
            for (const QString& a : value.split(u',', Qt::SkipEmptyParts)) {
                if (!IsMailAddress(a.trimmed())) bad(fileName, n, QStringLiteral("bad mail address \"%1\"").arg(a.trimmed()));
                e.mail << a.trimmed();
            }
        } else if (key == QLatin1String("from")) {
            if (!IsMailAddress(value)) badValue();
            e.from = value;
        } else {
            bad(fileName, n, QStringLiteral("unknown setting \"%1\"").arg(key));
        }
    }
    finishEntry(fileName, n, e, entries);
    return entries;
}

// The entry's occurrence on a day, if it has one.
std::optional<QDateTime> occurrenceOn(const Entry& e, const QDate& d)
{
    switch (e.every) {
    case Every::Day: break;
    case Every::Week:
        if (d.dayOfWeek() != e.day) return std::nullopt;
        break;
    case Every::Month:
        if (d.day() != std::min(e.day, d.daysInMonth())) return std::nullopt;
        break;
    }
    return wallInstant(d, e.at.msecsSinceStartOfDay() / 60000);
}

// The occurrences after last up to now, oldest first; an entry not yet
// delivered starts with its latest occurrence, and a backlog keeps a year.
std::vector<QDateTime> dueOccurrences(const Entry& e, const std::optional<QDateTime>& last, const QDateTime& now)
{
    const QDate first = last ? std::max(last->date(), now.date().addDays(-366)) : now.date().addDays(-31);
    std::vector<QDateTime> due;
    for (QDate d = first; d <= now.date(); d = d.addDays(1)) {
        const auto at = occurrenceOn(e, d);
        if (at && *at <= now && (!last || *at > *last)) due.push_back(*at);
    }
    if (!last && due.size() > 1) due.erase(due.begin(), due.end() - 1);
    return due;
}

QDateTime clockNow()
{
    // Tests give a clock of their own.
    const QByteArray given = qgetenv("TALVIK_REPORT_NOW");
    if (!given.isEmpty()) {
        const QDateTime t = QDateTime::fromString(QString::fromLatin1(given), Qt::ISODate);
        if (t.isValid()) return t.toLocalTime();
    }
    return QDateTime::currentDateTime();
}

// The state beside the other state of the programs: under XDG_STATE_HOME.
QString stateFileOf(const QString& scheduleFile)
{
    QString dir = qEnvironmentVariable("XDG_STATE_HOME");
    if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/.local/state");
    dir += QStringLiteral("/talvik");
    const QFileInfo schedule(scheduleFile);
    // Two schedules of one name in different folders keep apart states.
    const QString key = QString::fromLatin1(QCryptographicHash::hash(schedule.absoluteFilePath().toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
    return dir + QStringLiteral("/report-schedule-%1-%2.state").arg(schedule.completeBaseName(), key);
}

using State = std::map<QString, QDateTime>;

State readState(const QString& fileName)
{
    State state;
    QFile file(fileName);
    if (!file.exists()) return state;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw Failure{kNotWritten, QStringLiteral("cannot read the state %1: %2").arg(fileName, file.errorString())};
    while (!file.atEnd()) {
        const QStringList parts = QString::fromUtf8(file.readLine()).trimmed().split(u'\t');
        if (parts.size() != 2) continue;
        const QDateTime t = QDateTime::fromString(parts[1], Qt::ISODate);
        if (t.isValid()) state[parts[0]] = t;
    }
    return state;
}

void writeState(const QString& fileName, const State& state)
{
    // Each time with its offset: the repeated hour's two halves stay apart.
    QByteArray bytes = "# talvik-report --schedule: each entry's occurrences up to this time are done\n";
    for (const auto& [name, at] : state) bytes += (name + u'\t' + withTrueOffset(at).toString(Qt::ISODate) + u'\n').toUtf8();
    try {
        WriteWholeFile(fileName, bytes);
    } catch (const Error& e) {
        throw Failure{kNotWritten, e.text()};
    }
}

void logLine(const QString& text) { std::fprintf(stderr, "talvik-report: %s\n", text.toUtf8().constData()); }

// Makes the report of one occurrence and delivers it; throws Failure.
QString deliver(const Entry& e, const QDateTime& at)
{
    Request request = e.request;
    // The report covers the period of its kind that holds the last whole day.
    const QDate date = at.date().addDays(-1);
    request.dates = {date};
    const ReportDocument doc = MakeDocument(request, e.source);
    QByteArray bytes;
    try {
        bytes = RenderDocument(doc, e.format);
    } catch (const Error& err) {
        throw Failure{kNotWritten, err.text()};
    }
    const QString fileName = QStringLiteral("%1-%2.%3").arg(e.name, date.toString(Qt::ISODate), FormatExtension(e.format));
    QStringList done;
    if (!e.folder.isEmpty()) {
        if (!QDir().mkpath(e.folder)) throw Failure{kNotWritten, QStringLiteral("cannot make the folder %1").arg(e.folder)};
        try {
            WriteWholeFile(e.folder + u'/' + fileName, bytes);
        } catch (const Error& err) {
            throw Failure{kNotWritten, err.text()};
        }
        done << QStringLiteral("written to %1").arg(e.folder + u'/' + fileName);
    }
    if (!e.mail.isEmpty()) {
        MailMessage m;
        m.from = e.from;
        m.to = e.mail;
        m.subject = QStringLiteral("%1: %2, %3").arg(doc.title, doc.subject, PeriodLabel(request.kind, date, false));
        m.body = QStringLiteral("%1\n%2\n%3\n").arg(doc.title, doc.subject, PeriodLabel(request.kind, date, false));
        m.fileName = fileName;
        m.contentType = ContentTypeOf(FormatExtension(e.format));
        m.attachment = bytes;
        if (const QString reason = SendMail(m); !reason.isEmpty()) throw Failure{kNotWritten, reason};
        done << QStringLiteral("mailed to %1").arg(e.mail.join(QStringLiteral(", ")));
    }
    return done.join(QStringLiteral(", "));
}

}  // namespace

int RunSchedule(const QString& scheduleFile)
{
    const std::vector<Entry> entries = readSchedule(scheduleFile);
    const QString stateFile = stateFileOf(scheduleFile);
    if (!QDir().mkpath(QFileInfo(stateFile).absolutePath()))
        throw Failure{kNotWritten, QStringLiteral("cannot make the folder of %1").arg(stateFile)};
    // One run at a time: a second one would send what the first is sending.
    QLockFile lock(stateFile + QStringLiteral(".lock"));
    if (!lock.tryLock(0)) throw Failure{kNotWritten, QStringLiteral("another run of %1 is in progress").arg(scheduleFile)};
    State state = readState(stateFile);
    writeState(stateFile, state);  // a state that cannot be kept would let periods go twice: nothing is sent
    const QDateTime now = clockNow();
    int status = 0;
    for (const Entry& e : entries) {
        const auto found = state.find(e.name);
        const std::optional<QDateTime> last = found == state.end() ? std::nullopt : std::optional(found->second);
        for (const QDateTime& at : dueOccurrences(e, last, now)) {
            const QString period = PeriodLabel(e.request.kind, at.date().addDays(-1), false);
            QString done;
            try {
                done = deliver(e, at);
            } catch (const Failure& f) {
                // The later occurrences wait too, to go out in their order.
                logLine(QStringLiteral("[%1] %2 not delivered, tried again at the next run: %3").arg(e.name, period, f.text));
                status = f.code;
                // A new entry's first occurrence is kept too: the next run
                // starts from it rather than from its own latest one.
                if (!state.contains(e.name)) {
                    state[e.name] = at.addSecs(-1);
                    writeState(stateFile, state);
                }
                break;
            }
            state[e.name] = at;
            writeState(stateFile, state);
            logLine(QStringLiteral("[%1] %2: %3").arg(e.name, period, done));
        }
    }
    return status;
}

}  // namespace talvik::report
