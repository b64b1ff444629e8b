/*
 * Runs the device simulator's text commands. Each line of a script creates or selects a simulated
 * COM line, adds a device to the current line, or changes one device by its network number.
 * Scenario keeps the lines by COM number and remembers the current one, so most commands need a
 * line or use command first. Per-device commands reach their device through the line's withDevice.
 * A reply is empty, a result, or a text starting with "error:".
 */
#include "simulator/Scenario.h"

#include <QDir>
#include <QFile>

namespace devsim {
namespace {

// Unknown names give no value, which run answers with an error.
std::optional<Fault> faultByName(const QString& name)
{
    static const std::pair<const char*, Fault> kNames[] = {
        {"none", Fault::None},           {"silent", Fault::Silent},       {"wrong-echo", Fault::WrongEcho},
        {"wrong-ack", Fault::WrongAck},  {"bad-checksum", Fault::BadChecksum}, {"short", Fault::ShortAnswer},
        {"late", Fault::LateAnswer},     {"hang-up", Fault::HangUp},
    };
    for (const auto& [n, f] : kNames)
        if (name == QLatin1String(n)) return f;
    return std::nullopt;
}

int comNumber(const QString& word)
{
    // COM3 or com3 gives 3. COM, COMx, COM0 and COM-2 all give 0, which callers take as no port.
    if (!word.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)) return 0;
    bool ok = false;
    const int n = word.mid(3).toInt(&ok);
    return ok && n > 0 ? n : 0;
}

}  // namespace

SimLine* Scenario::current()
{
    auto it = lines_.find(current_);
    return it == lines_.end() ? nullptr : it->second.get();
}

QString Scenario::portsConf() const
{
    QString out;
    for (const auto& [com, line] : lines_) out += QStringLiteral("COM%1=%2\n").arg(com).arg(line->url());
    return out;
}

QString Scenario::runAll(const QString& script)
{
    QString out;
    for (const QString& line : script.split(u'\n')) {
        const QString reply = run(line);
        // The first error ends the script and is returned alone, without the replies gathered
        // before it.
        if (reply.startsWith(QLatin1String("error:"))) return reply;
        if (!reply.isEmpty()) out += reply + u'\n';
    }
    return out;
}

QString Scenario::run(const QString& text)
{
    QString line = text;
    // Everything from a # on is a comment, so "device 5 2min # main" runs as "device 5 2min", and
    // error texts quote the line without it.
    if (const qsizetype hash = line.indexOf(u'#'); hash >= 0) line.truncate(hash);
    const QStringList w = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (w.isEmpty()) return {};
    // Only the command word ignores case; arguments such as 2min, on or fault names must match as
    // written.
    const QString cmd = w[0].toLower();
    auto error = [&](const QString& why) { return QStringLiteral("error: %1: %2").arg(line.simplified(), why); };

    try {
        if (cmd == "line") {
            const int com = comNumber(w.value(1));
            if (!com) return error("COMn expected");
            if (lines_.count(com)) return error("that line exists");
            // With no port given, the line is made with port 0; the new line becomes current.
            lines_[com] = std::make_unique<SimLine>(quint16(w.value(2, "0").toUInt()));
            current_ = com;
            return QStringLiteral("COM%1=%2").arg(com).arg(lines_[com]->url());
        }
        if (cmd == "use") {
            const int com = comNumber(w.value(1));
            if (!lines_.count(com)) return error("no such line");
            current_ = com;
            return {};
        }
        if (cmd == "ports") return portsConf().trimmed();
        if (cmd == "status") {
            QStringList out;
            for (const auto& [com, l] : lines_) {
                const QDateTime host = l->hostNow();
                l->withDevices([&](auto& devices) {
                    for (auto& d : devices) {
                        // Each device is first advanced to the host time shifted by its own clock
                        // offset, so status changes device state and reports current counts.
                        d->advance(host.addMSecs(d->clockOffsetMs));
                        out << QStringLiteral("COM%1 device %2 %3 today %4 total %5 clears %6")
                                   .arg(com).arg(d->netNumber())
                                   .arg(d->kind() == Kind::TwoMinute ? "2min" : "4min")
                                   .arg(d->dailyCount).arg(d->totalCount).arg(d->clears);
                    }
                });
            }
            return out.join(u'\n');
        }
        SimLine* l = current();
        if (!l) return error("no line yet");
        if (cmd == "pace") {
            l->setPacing(w.value(1) == "on");
            return {};
        }
        bool ok = false;
        const int net = w.value(1).toInt(&ok);
        if (!ok || net < 1 || net > 9999) return error("network number 1 to 9999 expected");
        if (cmd == "device") {
            const QString kind = w.value(2);
            if (kind != "2min" && kind != "4min") return error("kind 2min or 4min expected");
            const qsizetype seedAt = w.indexOf("seed");
            // The seed is the word after "seed" anywhere past the command word; without it the
            // network number is the seed.
            const uint64_t seed = seedAt > 0 ? w.value(seedAt + 1).toULongLong() : uint64_t(net);
            SimDevice& d = l->addDevice(net, kind == "2min" ? Kind::TwoMinute : Kind::FourMinute, seed);
            l->withDevice(net, [&](SimDevice&) {
                const QDateTime now = l->hostNow();
                // The words scramble, blank and profile may come in any order after the kind.
                if (w.contains("scramble")) d.resetDays(now.date(), true);
                if (!w.contains("blank")) d.generateHistory(now);
                d.profile = w.contains("profile");
            });
            return {};
        }
        QString reply;
        // Returning inside this lambda leaves only the lambda, so errors reach the caller through
        // reply.
        l->withDevice(net, [&](SimDevice& d) {
            if (cmd == "ident") {
                // Fields are read as hex and cut to a byte: "ident 5 1A" sets code 26, and a word
                // that is not hex gives 0.
                d.code = uint8_t(w.value(2).toUInt(nullptr, 16));
                d.type = uint8_t(w.value(3).toUInt(nullptr, 16));
                d.version = uint8_t(w.value(4).toUInt(nullptr, 16));
            } else if (cmd == "profile") {
                d.profile = w.value(2) == "on";
                if (w.size() > 3) d.peakPerMinute = w[3].toDouble();
            } else if (cmd == "inject") {
                d.addPasses(l->hostNow().addMSecs(d.clockOffsetMs), w.value(2).toInt(), w.value(3).toInt());
            } else if (cmd == "fault") {
                const auto f = faultByName(w.value(2));
                if (!f) {
                    reply = error("unknown fault");
                    return;
                }
                d.fault = *f;
                d.faultAttempts = w.size() > 3 ? w[3].toInt() : -1;
            } else if (cmd == "load" || cmd == "save") {
                // The control port is a socket: its files stay inside the simulator's working folder.
                const QString base = QDir::currentPath() + u'/';
                // The name is resolved against the working folder and cleaned, so a path whose ..
                // climbs out, or an absolute path elsewhere, fails the prefix test.
                const QString target = QDir::cleanPath(QDir::current().absoluteFilePath(w.value(2)));
                if (w.value(2).isEmpty() || !target.startsWith(base)) {
                    reply = error("files are read and written in the working folder only");
                    return;
                }
                QFile file(target);
                if (cmd == "load") {
                    if (!file.open(QIODevice::ReadOnly)) {
                        reply = error("cannot read the file");
                        return;
                    }
                    const QByteArray bytes = file.readAll();
                    // A dump must be exactly kMemorySize bytes, the size of the device memory it
                    // overwrites.
                    if (bytes.size() != SimDevice::kMemorySize) {
                        reply = error("a dump has 8192 bytes");
                        return;
                    }
                    std::copy(bytes.begin(), bytes.end(), d.memory.begin());
                } else if (!file.open(QIODevice::WriteOnly)
                           || file.write(reinterpret_cast<const char*>(d.memory.data()), SimDevice::kMemorySize)
                                  != SimDevice::kMemorySize) {
                    reply = error("cannot write the file");
                }
            } else {
                reply = error("unknown command");
            }
        });
        return reply;
    } catch (const std::exception& e) {
        return error(QString::fromUtf8(e.what()));
    }
}

}  // namespace devsim
