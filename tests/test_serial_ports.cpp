// The serial back ends: termios on a pseudo-terminal pair, the port map,
// and our RFC 2217 server spoken to by an independent client (pyserial).
#include "SimFixture.h"
#include "platform/PortMap.h"
#include "platform/SerialPort.h"
#include "platform/TtySerialPort.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace talvik;

namespace {

struct Pty {
    int master = -1, slave = -1;
    QString path;
    Pty()
    {
        char name[256] = {};
        termios raw{};
        cfmakeraw(&raw);
        EXPECT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
        path = QString::fromLatin1(name);
    }
    ~Pty()
    {
        ::close(master);
        ::close(slave);
    }
};

}  // namespace

// Parity is not visible on a pseudo-terminal, so these tests cover opening,
// exclusivity, time-outs, purge and data; parity shows on the simulated line.
TEST(TtySerialPort, OpensExclusivelyReadsWithinItsWaitsAndPurges)
{
    Pty pty;
    auto port = TtySerialPort::open(pty.path);
    ASSERT_TRUE(port);
    EXPECT_FALSE(TtySerialPort::open(pty.path));  // a second opener, even in this process
    EXPECT_FALSE(TtySerialPort::open("/dev/null"));  // not a serial port
    EXPECT_FALSE(TtySerialPort::open("/nonexistent/tty"));

    PortState state;
    state.baudRate = 115200;
    state.parity = Parity::Mark;
    ASSERT_TRUE(port->setState(state));
    state.parity = Parity::Space;
    ASSERT_TRUE(port->setState(state));
    EXPECT_EQ(port->state().parity, Parity::Space);

    port->setTimeouts({10, 20, 50, 3, 20});
    uint8_t b = 0;
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(port->read(&b, 1), 0u);
    EXPECT_GE(t.elapsed(), 70);  // 20 per byte + 50

    const uint8_t from[] = {0x42, 0x01};
    ASSERT_EQ(::write(pty.master, from, 2), 2);
    uint8_t got[2] = {};
    EXPECT_EQ(port->read(got, 2), 2u);
    EXPECT_EQ(got[1], 0x01);

    ASSERT_EQ(::write(pty.master, from, 2), 2);
    ::usleep(20000);
    EXPECT_TRUE(port->purge());
    EXPECT_EQ(port->read(&b, 1), 0u);  // the waiting bytes are gone

    const uint8_t to[] = {0x01, 0xFF, 0xFF};
    EXPECT_EQ(port->write(to, 3), 3u);
    uint8_t echo[3] = {};
    ASSERT_EQ(::read(pty.master, echo, 3), 3);
    EXPECT_EQ(echo[2], 0xFF);

    port.reset();  // closing frees the port for the next opener
    EXPECT_TRUE(TtySerialPort::open(pty.path));
}

TEST(PortMap, NamesAndTargets)
{
    TempConfig cfg;
    EXPECT_EQ(comPortNumber("\\\\.\\COM12"), 12);
    EXPECT_EQ(comPortNumber("COM9"), 9);
    EXPECT_EQ(comPortNumber("com3"), 3);
    EXPECT_FALSE(comPortNumber("COM10"));  // without the device-path prefix only 1..9
    EXPECT_FALSE(comPortNumber("COM0"));
    EXPECT_FALSE(comPortNumber("LPT1"));
    EXPECT_EQ(portTarget(4), "/dev/ttyS3");

    QDir().mkpath(cfg.path() + "/Ostrel");
    QFile f(cfg.path() + "/Ostrel/ports.conf");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("# site lines\nCOM4 = /dev/serial/by-id/usb-FTDI-if00  # entrance\ncom5=rfc2217://10.1.2.3:4001\n");
    f.close();
    EXPECT_EQ(portTarget(4), "/dev/serial/by-id/usb-FTDI-if00");
    const auto net = parseRfc2217Target(portTarget(5));
    ASSERT_TRUE(net);
    EXPECT_EQ(net->host, "10.1.2.3");
    EXPECT_EQ(net->port, 4001);
    EXPECT_FALSE(parseRfc2217Target("rfc2217://nohost"));

    // A map that is there but cannot be read names no port, not a guessed real one.
    ASSERT_TRUE(f.remove());
    ASSERT_TRUE(QDir().mkpath(f.fileName()));
    QString problem;
    EXPECT_EQ(portTarget(4, &problem), "");
    EXPECT_TRUE(problem.startsWith(f.fileName() + " cannot be read")) << problem.toStdString();
    EXPECT_FALSE(openSerialPort("COM4"));
    EXPECT_TRUE(PortErrorText().contains("ports.conf cannot be read")) << PortErrorText().toStdString();
}

TEST(Rfc2217Server, AnIndependentClientSetsMarkParityAndGetsTheEcho)
{
    SimFixture sim;
    sim.line().addDevice(42, devsim::Kind::TwoMinute);
    const QString script = QStringLiteral(R"(
import serial, sys
port = serial.serial_for_url(sys.argv[1], baudrate=115200, parity=serial.PARITY_MARK, timeout=2)
port.write(bytes([0x42]))
echo = port.read(1)
port.parity = serial.PARITY_SPACE
port.write(bytes([0x01, 0xFF, 0xFF]))
answer = port.read(6)
sys.stdout.write(echo.hex() + " " + answer.hex())
port.close()
)");
    QProcess py;
    py.start("/usr/bin/python3", {"-c", script, sim.line().url()});
    ASSERT_TRUE(py.waitForFinished(20000));
    const QString err = QString::fromUtf8(py.readAllStandardError());
    ASSERT_EQ(py.exitCode(), 0) << err.toStdString();
    // Echo, then acknowledgement FF and the identification answer 03 01 01 00 cks.
    EXPECT_EQ(QString::fromUtf8(py.readAllStandardOutput()), "42 ff03010100fa");
    const auto bytes = sim.line().received();
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes.front().fromHost && bytes.front().mark && bytes.front().value == 0x42);
}
