/*
 * Gives a test one simulated line, registered as its COM port in the ports.conf of a temporary
 * configuration, with logging on and each chunk of bytes the station sends reported to
 * LineActivity, so waiters look again. mapPort rewrites that file and keeps other ports' entries,
 * and frameHex reads back the frames the line received.
 */
#pragma once
// A simulated line mapped as a COM port in a temporary configuration.
#include "testsupport/LineActivity.h"
#include "testsupport/TempConfig.h"
#include "simulator/SimLine.h"

#include <QDir>
#include <QFile>

#include <memory>

class SimFixture {
public:
    explicit SimFixture(int comPort = 3) : comPort_(comPort), line_(std::make_unique<devsim::SimLine>())
    {
        line_->setLogging(true);
        line_->setHostWatcher([] { LineActivity::Note(); });
        mapPort(comPort, line_->url());
    }

    // Maps (or maps anew) COMn to target in ports.conf.
    void mapPort(int comPort, const QString& target)
    {
        QDir().mkpath(config_.path() + "/Ostrel");
        QFile f(config_.path() + "/Ostrel/ports.conf");
        QStringList lines;
        // A missing file leaves lines empty, and blank lines are dropped, so the rewrite never
        // carries empty entries.
        if (f.open(QIODevice::ReadOnly)) lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        f.close();
        const QString key = QStringLiteral("COM%1=").arg(comPort);
        // The key ends in '=', so remapping COM1 leaves COM10 alone, and mapping COM3 a second
        // time leaves a single COM3 line with the new target.
        lines.removeIf([&](const QString& l) { return l.startsWith(key); });
        lines << key + target;
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write((lines.join('\n') + '\n').toUtf8());
    }

    devsim::SimLine& line() { return *line_; }
    int comPort() const { return comPort_; }
    const TempConfig& config() const { return config_; }

    // Frames the line received, as hex strings "0110061405030 9BE" without spaces.
    QStringList frameHex(int netNumber = -1) const
    {
        QStringList out;
        for (const auto& f : line_->frames())
            if (netNumber < 0 || f.netNumber == netNumber) out << QString::fromLatin1(f.bytes.toHex(' ').toUpper());
        return out;
    }

private:
    TempConfig config_;
    int comPort_;
    std::unique_ptr<devsim::SimLine> line_;
};
