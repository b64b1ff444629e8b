// The serial back ends: termios on a pseudo-terminal pair, the port map,
// our RFC 2217 server spoken to by an independent client (pyserial), and
// what the device object logs when an open port fails.
#include "testsupport/SimFixture.h"
#include "TestLog.h"
#include "device/Talvik.h"
#include "platform/PortMap.h"
#include "platform/SerialPort.h"
#include "platform/TtySerialPort.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>
#include <cerrno>
#include <functional>
#include <poll.h>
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
        hangUp();
        ::close(slave);
    }
    // Closing the other side hangs the line up, as pulling out an adapter does.
    void hangUp()
    {
        if (master >= 0) ::close(master);
        master = -1;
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
    pollfd arrived{pty.slave, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 5000), 1);  // the bytes have reached the port's side of the line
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

// A line that goes away after opening: every call fails with the system's
// reason, which the port keeps for its user; a read that only timed out is no fault.
TEST(TtySerialPort, AHungUpLineFailsWithTheSystemsReason)
{
    Pty pty;
    auto port = TtySerialPort::open(pty.path);
    ASSERT_TRUE(port);
    port->setTimeouts({1, 3, 20, 3, 20});
    PortState state;
    state.parity = Parity::Mark;
    ASSERT_TRUE(port->setState(state));
    uint8_t b = 0x42;
    EXPECT_EQ(port->read(&b, 1), 0u);
    EXPECT_EQ(port->takeFault(), "");

    pty.hangUp();
    const QString eio = SystemErrorText(EIO);
    const struct {
        const char* call;
        std::function<bool()> fails;
        QString reason;
    } cases[] = {
        {"parity change", [&] { state.parity = Parity::Space; return !port->setState(state); }, eio},
        {"purge", [&] { return !port->purge(); }, eio},
        {"write", [&] { return port->write(&b, 1) == 0; }, eio},
        {"read", [&] { return port->read(&b, 1) == 0; }, "the port was hung up"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.fails()) << c.call;
        EXPECT_EQ(port->takeFault(), c.reason) << c.call;
        EXPECT_EQ(port->takeFault(), "") << c.call;  // taken
    }
}

// The device object writes the reason of a port that failed after opening
// into the log, once for as long as it stays the same; a silent device is no
// port failure.
TEST(PortFaults, ReachTheLogOncePerChangeOfReason)
{
    TestLog log;
    SimFixture sim(3);
    Pty pty;
    sim.mapPort(2, pty.path);
    TTalvik local(DeviceProfile::Configurator);
    local.PortNumber = 2;
    local.NetNumber = 7;
    EXPECT_FALSE(local.SetPassSound(true));  // nobody on the line
    EXPECT_EQ(local.ErrorCode, ResultInterfaceError);
    EXPECT_TRUE(log.lines("the port failed").isEmpty());
    {
        TTalvik::LinkHold hold(local);
        ASSERT_TRUE(local.OpenLink());
        pty.hangUp();
        EXPECT_FALSE(local.SetPassSound(true));
        EXPECT_EQ(local.ErrorCode, ResultInterfaceError);
    }
    ASSERT_EQ(log.lines("the port failed").size(), 1) << log.lines("the port failed").join('\n').toStdString();
    EXPECT_TRUE(log.lines("the port failed")[0].endsWith("device 7 () on COM2: the port failed: " + SystemErrorText(EIO)))
        << log.lines("the port failed")[0].toStdString();

    // A network port whose server hangs up at each address: logged once; when
    // it comes again after an exchange went well in between, the log counts it.
    sim.line().addDevice(7, devsim::Kind::TwoMinute);
    sim.line().withDevice(7, [](devsim::SimDevice& d) { d.fault = devsim::Fault::HangUp; });
    TTalvik net(DeviceProfile::Configurator);
    net.PortNumber = 3;
    net.NetNumber = 7;
    const QString closed = "device 7 () on COM3: the port failed: the server closed the connection";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(net.SetPassSound(true));
    ASSERT_EQ(log.lines("the port failed").size(), 2);
    EXPECT_TRUE(log.lines("the port failed")[1].endsWith(closed)) << log.lines("the port failed")[1].toStdString();
    sim.line().withDevice(7, [](devsim::SimDevice& d) { d.fault = devsim::Fault::None; });
    EXPECT_TRUE(net.SetPassSound(true));
    sim.line().withDevice(7, [](devsim::SimDevice& d) { d.fault = devsim::Fault::HangUp; });
    EXPECT_FALSE(net.SetPassSound(true));
    ASSERT_EQ(log.lines("the port failed").size(), 2);

    // The server hangs up while the port is held between operations: the
    // writes that follow fail with the system's reason (and raise no SIGPIPE).
    sim.line().withDevice(7, [](devsim::SimDevice& d) { d.fault = devsim::Fault::None; });
    {
        TTalvik::LinkHold hold(net);
        ASSERT_TRUE(net.SetPassSound(true));
        sim.line().hangUp();
        EXPECT_FALSE(net.SetPassSound(true));
    }
    ASSERT_EQ(log.lines("the port failed").size(), 3);
    EXPECT_TRUE(log.lines("the port failed")[2].contains("device 7 () on COM3: the port failed: "));
    EXPECT_TRUE(net.SetPassSound(true));  // a new connection serves again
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
