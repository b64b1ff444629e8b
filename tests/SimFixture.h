/*
 * A simulated line is created with the fixture, and its URL is written as a COM port into the
 * ports file of a temporary configuration; tests then read back the frames the line received as
 * upper-case hex, for one net number or for all.
 */
#pragma once
// A simulated line mapped as a COM port in a temporary configuration.
#include "TempConfig.h"
#include "simulator/SimLine.h"

#include <QDir>
#include <QFile>

#include <memory>

class SimFixture {
public:
    explicit SimFixture(int comPort = 3) : comPort_(comPort), line_(std::make_unique<devsim::SimLine>())
    {
        mapPort(comPort, line_->url());
    }

    void mapPort(int comPort, const QString& target)
    {
        QDir().mkpath(config_.path() + "/Ostrel");
        QFile f(config_.path() + "/Ostrel/ports.conf");
        // Opened for appending, so each call adds a mapping line and a test can map further ports
        // beside the simulated one.
        f.open(QIODevice::Append);
        f.write(QStringLiteral("COM%1=%2\n").arg(comPort).arg(target).toUtf8());
    }

    devsim::SimLine& line() { return *line_; }
    int comPort() const { return comPort_; }
    const TempConfig& config() const { return config_; }

    // Frames the line received, as hex strings "0110061405030 9BE" without spaces.
    QStringList frameHex(int netNumber = -1) const
    {
        QStringList out;
        // A negative netNumber keeps every frame.
        for (const auto& f : line_->frames())
            if (netNumber < 0 || f.netNumber == netNumber) out << QString::fromLatin1(f.bytes.toHex(' ').toUpper());
        return out;
    }

private:
    TempConfig config_;
    int comPort_;
    std::unique_ptr<devsim::SimLine> line_;
};
