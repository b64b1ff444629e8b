#pragma once
// The simulator's text commands, used by scenario files and by the control
// socket of talvik-devsim. One command per line; '#' starts a comment.
//   line COMn [TCPPORT]            new line served for COMn (any free port when omitted)
//   use COMn                       later device commands go to that line
//   device NET 2min|4min [seed S] [blank] [scramble] [profile]
//   ident NET CODE TYPE VERSION    identification bytes (hex)
//   profile NET on|off [PEAK]      passes from the daily profile, PEAK a minute at lunch
//   inject NET IN [OUT]            passes now
//   fault NET KIND [ATTEMPTS]      none|silent|wrong-echo|wrong-ack|bad-checksum|short|late|hang-up
//   load NET FILE / save NET FILE  memory from or to an 8192-byte dump
//   pace on|off                    line-rate pacing on the current line
//   ports                          the ports.conf lines of all lines
//   status                         one line per device
#include "simulator/SimLine.h"

#include <QStringList>

#include <map>
#include <memory>

namespace devsim {

class Scenario {
public:
    // Runs one command; the reply text, or an error beginning "error:".
    QString run(const QString& line);
    QString runAll(const QString& script);  // stops at the first error

    QString portsConf() const;
    const std::map<int, std::unique_ptr<SimLine>>& lines() const { return lines_; }

private:
    SimLine* current();
    std::map<int, std::unique_ptr<SimLine>> lines_;  // by COM number
    int current_ = 0;
};

}  // namespace devsim
