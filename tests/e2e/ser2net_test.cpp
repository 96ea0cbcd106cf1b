// kestrel on a serial port behind a terminal server: ser2net (telnet, and telnet with
// the COM port option) listening on 127.0.0.1 in front of one end of the virtual cable,
// the peer (kestrel or rx) on the other end. And servers played by the test for what
// ser2net does not do: drop DCD (a pty has none to show), refuse binary mode. The ser2net
// tests are skipped, saying so, without ser2net.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/testing_loopback.h"

namespace e2e {
namespace {

const char* const Ser2netBinary = "/usr/sbin/ser2net";

bool HaveSer2net() { return access(Ser2netBinary, X_OK) == 0; }

#define REQUIRE_SER2NET() \
    if (!HaveSer2net())   \
    GTEST_SKIP() << "ser2net is not installed (" << Ser2netBinary << "); scripts/lib/deps.sh installs it"

using testing_loopback::FreePort;

// Whether something listens on 127.0.0.1:port, from the kernel's table (a probe
// connection would make ser2net open the device).
bool Listening(int port) {
    std::ifstream table("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

// ser2net with one accepter on a free loopback port in front of device: "telnet" or
// "telnet(rfc2217)". The device starts at 9600 baud (and settings' format), so what the
// COM port option sets shows.
class Ser2netServer {
public:
    Ser2netServer(const TempDir& dir, const std::string& device, const std::string& accepter,
                  const std::string& settings = "9600n81")
        : port_(FreePort()) {
        const std::string config = dir / "ser2net.yaml";
        std::ofstream(config) << "connection: &port\n"
                              << "  accepter: " << accepter << ",tcp,127.0.0.1," << port_ << "\n"
                              << "  connector: serialdev," << device << "," << settings << ",local\n";
        SpawnOptions o;
        o.Argv = {Ser2netBinary, "-n", "-u", "-c", config, "-P", dir / "ser2net.pid"};
        o.StdoutPath = dir / "ser2net.out";
        o.StderrPath = dir / "ser2net.err";
        proc_ = Process(o);
        ready_ = WaitUntil([&] { return Listening(port_); }, 10s);
    }
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    std::string Wiring(const std::string& kind, const std::string& settings = "") const {
        return kind + ":127.0.0.1:" + std::to_string(port_) + settings;
    }
    void Stop() { proc_.Kill(); }

private:
    int port_;
    Process proc_;
    bool ready_ = false;
};

// The tests' bench: a scratch directory, and once Serve has run, the virtual cable with
// ser2net in front of its A end.
class Ser2net : public ::testing::Test {
protected:
    // Call inside ASSERT_NO_FATAL_FAILURE: a cable or a server that does not start ends
    // the test.
    void Serve(const std::string& accepter, const std::string& settings = "9600n81",
               std::vector<std::string> cableArgs = {}) {
        cable.emplace(dir, std::move(cableArgs));
        ASSERT_TRUE(cable->Ready());
        server.emplace(dir, cable->A(), accepter, settings);
        ASSERT_TRUE(server->Ready()) << ReadText(dir / "ser2net.err");
    }

    TempDir dir;
    std::optional<Cable> cable;
    std::optional<Ser2netServer> server;
};

std::vector<uint8_t> TelnetHardFile() {
    // 0xFF is telnet's IAC and CR NUL its CR outside binary mode: a file of both.
    std::vector<uint8_t> data(3000, 0xFF);
    for (int i = 0; i < 3000; ++i) data.insert(data.end(), {0x0D, 0x00});
    return data;
}

struct ThroughCase {
    const char* name;
    bool telnetSends;  // the sender is the one on the telnet line
    bool hardFile;
};

void PrintTo(const ThroughCase& c, std::ostream* os) { *os << c.name; }

class KestrelThroughSer2net : public Ser2net, public ::testing::WithParamInterface<ThroughCase> {};

// Windowed kestrel to kestrel, one of them on the telnet line, either way, with random
// data and with a file of IACs and CR NULs.
TEST_P(KestrelThroughSer2net, DeliversTheFile) {
    REQUIRE_SER2NET();
    const ThroughCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Serve("telnet"));
    const std::string telnet = server->Wiring("telnet");
    const std::vector<uint8_t> data = c.hardFile ? TelnetHardFile() : RandomBytes(20000, 22);
    WriteFile(dir / "send.bin", data);
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, c.telnetSends ? telnet : cable->B(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, c.telnetSends ? cable->B() : telnet, "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0)
        << ReadText(dir / "receiver.out") << ReadText(dir / "receiver.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out") << ReadText(dir / "sender.err");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_NE(ReadText(dir / "receiver.out").find(", Kestrel"), std::string::npos)
        << ReadText(dir / "receiver.out");
    EXPECT_EQ(ReadText(dir / "sender.err") + ReadText(dir / "receiver.err"), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, KestrelThroughSer2net,
                         ::testing::Values(ThroughCase{"TelnetSends", true, false},
                                           ThroughCase{"TelnetReceives", false, false},
                                           ThroughCase{"TelnetSendsIacsAndCrNuls", true, true},
                                           ThroughCase{"TelnetReceivesIacsAndCrNuls", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// sz to kestrel /Z behind the server, the file of IACs, CR NULs and every byte ZMODEM
// escapes: exact length, through the telnet layer and ZDLE escaping both.
TEST_F(Ser2net, SzToKestrelZmodemBehindTheServer) {
    REQUIRE_SER2NET();
    if (!HaveProgram("sz")) GTEST_SKIP() << "lrzsz (sz) is not installed";
    ASSERT_NO_FATAL_FAILURE(Serve("telnet"));
    std::vector<uint8_t> data = TelnetHardFile();
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i));
    WriteFile(dir / "send.bin", data);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin", "/Z"}, server->Wiring("telnet"), "receiver");
    Pause(1s);
    PipedTool sz = StartLrzsz(dir, {"sz", "-q", dir / "send.bin"}, cable->B(), "sz");
    EXPECT_EQ(sz.WaitOrKill(60s), 0) << ReadText(dir / "sz.err");
    EXPECT_EQ(receiver.WaitOrKill(30s), 0)
        << ReadText(dir / "receiver.out") << ReadText(dir / "receiver.err");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), data);
    EXPECT_NE(ReadText(dir / "receiver.out").find(", Zmodem"), std::string::npos)
        << ReadText(dir / "receiver.out");
}

TEST_F(Ser2net, XmodemCrcToRxBehindTheServer) {
    REQUIRE_SER2NET();
    ASSERT_NO_FATAL_FAILURE(Serve("telnet"));
    const std::vector<uint8_t> data = TelnetHardFile();
    WriteFile(dir / "send.bin", data);
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, server->Wiring("telnet"), "sender");
    Pause(1s);
    PipedTool rx = StartLrzsz(dir, {"rx", "-c", "recv.bin"}, cable->B(), "rx");
    EXPECT_EQ(rx.WaitOrKill(60s), 0) << ReadText(dir / "rx.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_NE(ReadText(dir / "sender.out").find("CRC Xmodem Send."), std::string::npos)
        << ReadText(dir / "sender.out");
}

// ZMODEM from behind the server to rz: /Z, and without a switch to an rz started first;
// the file of IACs and CR NULs, with its exact length.
class ZmodemThroughSer2net : public Ser2net, public ::testing::WithParamInterface<bool> {};

TEST_P(ZmodemThroughSer2net, KestrelToRz) {
    REQUIRE_SER2NET();
    if (!HaveProgram("rz")) GTEST_SKIP() << "lrzsz (rz) is not installed";
    const bool rzFirst = GetParam();
    ASSERT_NO_FATAL_FAILURE(Serve("telnet"));
    const std::vector<uint8_t> data = TelnetHardFile();
    WriteFile(dir / "send.bin", data);
    std::filesystem::create_directory(dir / "to");
    SpawnOptions rz;
    rz.Argv = {"rz", "-q"};
    rz.Cwd = dir / "to";
    rz.StderrPath = dir / "rz.err";
    std::optional<PipedTool> receiver;
    if (rzFirst) {
        receiver.emplace(rz, cable->B());
        Pause(1s);
    }
    Process sender =
        StartKestrel(dir, {"S1", "send.bin", rzFirst ? "/B" : "/Z"}, server->Wiring("telnet"), "sender");
    if (!rzFirst) {
        Pause(1s);
        receiver.emplace(rz, cable->B());
    }
    EXPECT_EQ(sender.WaitOrKill(60s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(receiver->WaitOrKill(30s), 0) << ReadText(dir / "rz.err");
    EXPECT_EQ(ReadFile(dir / "to/send.bin"), data);
    EXPECT_NE(ReadText(dir / "sender.out").find(", Zmodem"), std::string::npos)
        << ReadText(dir / "sender.out");
}

INSTANTIATE_TEST_SUITE_P(Starts, ZmodemThroughSer2net, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "RzFirst" : "Switch"); });

// Whether a pty is set to the speed and to eight data bits, no parity, one stop bit.
bool PtyIs8N1At(const std::string& path, speed_t speed) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    const bool ok = fd >= 0 && tcgetattr(fd, &t) == 0;
    if (fd >= 0) close(fd);
    return ok && cfgetospeed(&t) == speed && (t.c_cflag & CSIZE) == CS8 &&
           (t.c_cflag & (PARENB | CSTOPB)) == 0;
}

// The COM port option sets the far port: ser2net puts the speed and format asked for on
// the pty (it starts at 9600 7E2), and the transfer goes through. A pty has no DCD to
// report, so the wiring says clocal.
TEST_F(Ser2net, ComPortOptionSetsTheSpeedAndCarriesTheTransfer) {
    REQUIRE_SER2NET();
    ASSERT_NO_FATAL_FAILURE(Serve("telnet(rfc2217)", "9600e72"));
    ASSERT_FALSE(PtyIs8N1At(cable->A(), B57600));
    const std::vector<uint8_t> data = RandomBytes(8000, 23);
    WriteFile(dir / "send.bin", data);
    Process sender =
        StartKestrel(dir, {"S1", "send.bin"}, server->Wiring("rfc2217", ",57600,8N1,clocal"), "sender");
    EXPECT_TRUE(WaitUntil([&] { return PtyIs8N1At(cable->A(), B57600); }, 10s))
        << ReadText(dir / "sender.err");
    Pause(1s);  // the start order: the sender has its port before the receiver's first offer
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, cable->B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out") << ReadText(dir / "sender.err");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_EQ(ReadText(dir / "sender.err"), "");
}

// Whether a pty is set to two stop bits: ser2net sets the device to the format it was
// started with ("9600e72") only once a client connects, and of that format a pty keeps
// the stop bits (it is always eight bits without parity).
bool PtyHasTwoStopBits(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    const bool ok = fd >= 0 && tcgetattr(fd, &t) == 0;
    if (fd >= 0) close(fd);
    return ok && (t.c_cflag & CSTOPB) != 0;
}

// A speed no serial port has, or a format of fewer data bits than the transfers' bytes:
// refused from the wiring value itself, before the server is so much as connected to, so
// the far port keeps its settings; the error output says what would do. A speed the
// port has, on the same server, then goes through to it.
TEST_F(Ser2net, ComPortSettingsNoPortTakesAreRefusedBeforeAnythingIsSent) {
    REQUIRE_SER2NET();
    ASSERT_NO_FATAL_FAILURE(Serve("telnet(rfc2217)", "9600e72"));
    WriteFile(dir / "send.bin", {1, 2, 3});
    const struct {
        const char* settings;
        const char* why;
    } cases[] = {
        {",12345,clocal", "a speed a serial port has, such as 9600, 115200 or 921600 (not 12345)"},
        {",115200,7E1,clocal", "8 data bits, for the 8-bit transfers (8N1, 8E1 ...), not 7E1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Process sender =
            StartKestrel(dir, {"S1", "send.bin"}, server->Wiring("rfc2217", c.settings), "sender");
        EXPECT_EQ(sender.WaitOrKill(30s), 1);
        EXPECT_NE(ReadText(dir / "sender.out").find("Carrier NOT Detected!"), std::string::npos)
            << ReadText(dir / "sender.out");
        EXPECT_NE(ReadText(dir / "sender.err").find(c.why), std::string::npos)
            << ReadText(dir / "sender.err");
        EXPECT_FALSE(PtyHasTwoStopBits(cable->A())) << "the server was connected to";
    }
    // The same server asked for a speed alone: it is connected to, and the port gets
    // the server's own format, which the check above would have seen.
    Process sender =
        StartKestrel(dir, {"S1", "send.bin"}, server->Wiring("rfc2217", ",57600,clocal"), "sender");
    EXPECT_TRUE(WaitUntil([&] { return PtyHasTwoStopBits(cable->A()); }, 10s))
        << ReadText(dir / "sender.err");
    sender.Kill();
}

// Without clocal, the pty's DCD as ser2net reports it (off) is the carrier: the run
// fails at the start, and standard error says what helps.
TEST_F(Ser2net, ComPortWithoutDcdIsNoCarrierAndSaysWhatHelps) {
    REQUIRE_SER2NET();
    ASSERT_NO_FATAL_FAILURE(Serve("telnet(rfc2217)"));
    WriteFile(dir / "send.bin", {1, 2, 3});
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, server->Wiring("rfc2217", ",115200"), "sender");
    EXPECT_EQ(sender.WaitOrKill(30s), 1);
    EXPECT_NE(ReadText(dir / "sender.out").find("Carrier NOT Detected!"), std::string::npos)
        << ReadText(dir / "sender.out");
    EXPECT_NE(ReadText(dir / "sender.err").find("needs ,clocal"), std::string::npos)
        << ReadText(dir / "sender.err");
}

// The server goes away mid-transfer (the connection is reset): a lost carrier, the
// partial file removed, as when a cable hangs up.
TEST_F(Ser2net, ServerGoneMidTransferIsALostCarrier) {
    REQUIRE_SER2NET();
    ASSERT_NO_FATAL_FAILURE(Serve("telnet", "9600n81", {"--baud", "19200"}));
    WriteFile(dir / "send.bin", RandomBytes(64 * 1024, 24));
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, cable->B(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, server->Wiring("telnet"), "receiver");
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadText(dir / "receiver.out").find("Received - ") != std::string::npos; }, 20s))
        << ReadText(dir / "receiver.out");
    Pause(1s);
    server->Stop();
    EXPECT_EQ(receiver.WaitOrKill(60s), 1) << ReadText(dir / "receiver.out");
    EXPECT_NE(ReadText(dir / "receiver.out").find("(carrier lost)."), std::string::npos)
        << ReadText(dir / "receiver.out");
    EXPECT_FALSE(FileExists(dir / "recv.bin"));
    sender.Kill();  // its side of the cable is still there: it would wait out its retries
}

TEST_F(Ser2net, ConnectionRefusedIsNoCarrierWithTheReason) {
    WriteFile(dir / "send.bin", {1, 2, 3});
    Process sender =
        StartKestrel(dir, {"S1", "send.bin"}, "telnet:127.0.0.1:" + std::to_string(FreePort()), "sender");
    EXPECT_EQ(sender.WaitOrKill(30s), 1);
    EXPECT_NE(ReadText(dir / "sender.err").find("Connection refused"), std::string::npos)
        << ReadText(dir / "sender.err");
}

// A COM port server played by the test, for what a pty behind ser2net cannot show: it
// agrees to everything, reports DCD and CTS on, starts an XMODEM-CRC receive ('C'), and
// once the first block is in drops DCD.
class DcdDroppingServer {
public:
    DcdDroppingServer() {
        worker_ = std::thread([this] { Serve(); });
    }
    ~DcdDroppingServer() {
        stop_ = true;
        worker_.join();
    }
    int Port() const { return listener_.Port(); }
    bool Dropped() const { return dropped_; }

private:
    void Serve() {
        pollfd p{listener_.Fd(), POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return;
        const int peer = accept(listener_.Fd(), nullptr, nullptr);
        const unsigned char opening[] = {255, 251, 0,   255, 253, 0,   255, 251, 3,    255, 253,
                                         3,   255, 253, 44,  255, 250, 44,  107, 0xB0, 255, 240};
        Write(peer, opening, sizeof opening);
        Read(peer, 300);  // the client's requests and settings
        const unsigned char start = 'C';
        size_t got = 0;
        for (int i = 0; i < 10 && got < 133 && !stop_; ++i) {
            Write(peer, &start, 1);
            got += Read(peer, 1000);
        }
        const unsigned char drop[] = {255, 250, 44, 107, 0x08, 255, 240};
        Write(peer, drop, sizeof drop);
        dropped_ = true;
        while (!stop_ && Read(peer, 100) >= 0) {}
        close(peer);
    }
    static void Write(int fd, const unsigned char* b, size_t n) { (void)!write(fd, b, n); }
    // What comes within ms; -1 once the client has gone.
    int Read(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return 0;
        char buf[1024];
        const ssize_t n = read(fd, buf, sizeof buf);
        return n > 0 ? static_cast<int>(n) : -1;
    }

    testing_loopback::Listener listener_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dropped_{false};
};

TEST(ComPortServer, DcdDroppedEndsTheTransferAsALostCarrier) {
    TempDir dir;
    DcdDroppingServer server;
    WriteFile(dir / "send.bin", RandomBytes(32 * 1024, 25));
    Process sender =
        StartKestrel(dir, {"S1", "send.bin"}, "rfc2217:127.0.0.1:" + std::to_string(server.Port()), "sender");
    EXPECT_EQ(sender.WaitOrKill(60s), 1) << ReadText(dir / "sender.out");
    EXPECT_TRUE(server.Dropped());
    EXPECT_NE(ReadText(dir / "sender.out").find("KESTREL: send FAILED: send.bin"), std::string::npos)
        << ReadText(dir / "sender.out");
    EXPECT_NE(ReadText(dir / "sender.out").find("(carrier lost)."), std::string::npos)
        << ReadText(dir / "sender.out");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A telnet server that refuses binary mode both ways, played by the test in front of a
// line (an end of the cable): between it and the client, data is in the network virtual
// terminal's form (CR as CR NUL, 0xFF doubled), and it carries the bytes to the line and
// back as they are.
class NvtServer {
public:
    explicit NvtServer(const std::string& line) {
        lineFd_ = open(line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        worker_ = std::thread([this] { Serve(); });
    }
    ~NvtServer() {
        stop_ = true;
        worker_.join();
        if (lineFd_ >= 0) close(lineFd_);
    }
    std::string Wiring() const { return "telnet:127.0.0.1:" + std::to_string(listener_.Port()); }

private:
    void Serve() {
        pollfd l{listener_.Fd(), POLLIN, 0};
        while (!stop_ && poll(&l, 1, 100) <= 0) {}
        if (stop_) return;
        const int peer = accept(listener_.Fd(), nullptr, nullptr);
        // WONT BINARY, DONT BINARY; WILL and DO SUPPRESS-GO-AHEAD.
        const unsigned char opening[] = {255, 252, 0, 255, 254, 0, 255, 251, 3, 255, 253, 3};
        (void)!write(peer, opening, sizeof opening);
        int skip = 0;  // bytes of a negotiation still to pass over
        bool iac = false, cr = false;
        while (!stop_) {
            pollfd p[2] = {{peer, POLLIN, 0}, {lineFd_, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            unsigned char buf[2048];
            std::string out;
            if (p[0].revents != 0) {
                const ssize_t n = read(peer, buf, sizeof buf);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i) {
                    const unsigned char b = buf[i];
                    if (skip > 0) {
                        --skip;
                    } else if (iac) {
                        iac = false;
                        if (b == 255) out += '\xff';
                        if (b >= 251 && b <= 254) skip = 1;
                    } else if (b == 255) {
                        iac = true;
                    } else if (cr && b == 0) {
                        cr = false;  // CR NUL is CR
                    } else {
                        cr = b == '\r';
                        out += static_cast<char>(b);
                    }
                }
                (void)!write(lineFd_, out.data(), out.size());
            }
            if (p[1].revents != 0) {
                const ssize_t n = read(lineFd_, buf, sizeof buf);
                if (n <= 0) break;
                out.clear();
                for (ssize_t i = 0; i < n; ++i) {
                    out += static_cast<char>(buf[i]);
                    if (buf[i] == 255) out += '\xff';
                    if (buf[i] == '\r') out += '\0';
                }
                (void)!write(peer, out.data(), out.size());
            }
        }
        close(peer);
    }

    int lineFd_ = -1;
    testing_loopback::Listener listener_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
};

class KestrelThroughNvtServer : public ::testing::TestWithParam<bool> {};

// Windowed kestrel to kestrel through a server that refuses binary mode, the file of
// IACs and CR NULs either way: CR NUL on the TCP side stands for CR, and nothing is lost.
TEST_P(KestrelThroughNvtServer, DeliversTheFile) {
    const bool telnetSends = GetParam();
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    NvtServer server(cable.A());
    const std::vector<uint8_t> data = TelnetHardFile();
    WriteFile(dir / "send.bin", data);
    Process sender =
        StartKestrel(dir, {"S1", "send.bin"}, telnetSends ? server.Wiring() : cable.B(), "sender");
    Pause(1s);
    Process receiver =
        StartKestrel(dir, {"R1", "recv.bin"}, telnetSends ? cable.B() : server.Wiring(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0)
        << ReadText(dir / "receiver.out") << ReadText(dir / "receiver.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out") << ReadText(dir / "sender.err");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_EQ(ReadText(dir / "sender.err") + ReadText(dir / "receiver.err"), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, KestrelThroughNvtServer, ::testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "TelnetSends" : "TelnetReceives");
});

}  // namespace
}  // namespace e2e
