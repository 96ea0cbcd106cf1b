// Host lines on real descriptors: a pty pair, a TCP socket on 127.0.0.1, and wiring
// values that mean nothing. Waits are bounded loops on the condition, never on speed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/host/hostutil.h"
#include "platform/host/line.h"
#include "platform/host/line_kinds.h"
#include "platform/host/wiring.h"
#include "platform/timing.h"
#include "tests/host/testing_host.h"
#include "tests/testing_loopback.h"

using platform::host::HostLine;
using platform::host::LineWiring;
using platform::host::MonotonicUs;
using platform::host::ParseWiring;
using testing_host::PtyPair;
using testing_loopback::Listener;

namespace {

// Service the line until done() holds; false if it does not within a generous bound.
bool PumpUntil(HostLine& line, const std::function<bool()>& done) {
    const uint64_t giveUpAt = MonotonicUs() + 5'000'000;
    while (MonotonicUs() < giveUpAt) {
        line.Service(MonotonicUs());
        if (done()) return true;
        usleep(200);
    }
    return false;
}

std::string ReadSome(int fd) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0) {
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        p.revents = 0;
        if (poll(&p, 1, 50) <= 0) break;
    }
    return got;
}

std::string CaptureOpenMessage(HostLine& line) {
    testing::internal::CaptureStderr();
    line.Open();
    return testing::internal::GetCapturedStderr();
}

// A device path served as a tty even though it is a pty (tests use a pty as the tty whose
// CLOCAL they set).
LineWiring AsTty(const std::string& path) { return {path, platform::host::MakeTtyKind(path, true), ""}; }

std::string KindOf(const HostLine& line) {
    return line.Kind() != nullptr ? std::string(line.Kind()->Name()) : "";
}

int CountLines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

TEST(LineWiring, ParsesEachKindOfWiring) {
    struct Case {
        const char* value;
        const char* kind;  // "": names no kind of line
        const char* target;
    } cases[] = {
        {"/dev/ttyUSB0", "tty", "/dev/ttyUSB0"},
        {"/dev/pts/7", "tty", "/dev/pts/7"},  // opening tells a pty from a tty
        {"stdio", "stdio", "stdio"},
        {"tcp:127.0.0.1:2323", "tcp", "127.0.0.1 2323"},
        {"tcp:localhost:7", "tcp", "localhost 7"},
        {"tcp:[::1]:2323", "tcp", "::1 2323"},
        {"tcp:host", "", ""},
        {"tcp::2323", "", ""},
        {"tcp:host:0", "", ""},
        {"tcp:host:65536", "", ""},
        {"tcp:host:23x", "", ""},
        {"telnet:127.0.0.1:2000", "telnet", "127.0.0.1 2000"},
        {"telnet:[::1]:23", "telnet", "::1 23"},
        {"telnet:host", "", ""},
        {"telnet:host:23,115200", "", ""},  // settings belong to rfc2217:
        {"rfc2217:localhost:2001", "rfc2217", "localhost 2001"},
        {"rfc2217:localhost:2001,115200,8N1,clocal", "rfc2217", "localhost 2001"},
        {"rfc2217:localhost:2001,fast", "", ""},
        {"rfc2217:localhost,115200", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const LineWiring s = ParseWiring(c.value);
        EXPECT_EQ(s.value, c.value);
        if (*c.kind == '\0') {
            EXPECT_EQ(s.kind, nullptr) << c.value;
            EXPECT_FALSE(s.error.empty()) << c.value;
            continue;
        }
        ASSERT_NE(s.kind, nullptr) << c.value;
        EXPECT_EQ(s.kind->Name(), c.kind) << c.value;
        EXPECT_EQ(s.kind->Target(), c.target) << c.value;
        EXPECT_EQ(s.kind->TakesStdio(), std::string(c.kind) == "stdio") << c.value;
    }
}

TEST(LineWiring, UnsetWiringIsTheLinuxSerialPort) {
    unsetenv("KESTREL_COM3");
    EXPECT_EQ(platform::host::WiringValue(3), "/dev/ttyS2");
    setenv("KESTREL_COM3", "tcp:127.0.0.1:9", 1);
    EXPECT_EQ(platform::host::WiringValue(3), "tcp:127.0.0.1:9");
    unsetenv("KESTREL_COM3");
}

TEST(HostLine, PtyMovesBytesBothWaysAndHangUpDropsCarrier) {
    PtyPair pty;
    HostLine line("COM1", ParseWiring(pty.slavePath));
    EXPECT_EQ(CaptureOpenMessage(line), "");
    EXPECT_EQ(KindOf(line), "pty");
    EXPECT_TRUE(line.Carrier());
    EXPECT_TRUE(line.Cts());

    // Out: bytes the program transmits come out of the other end, CR and LF untouched.
    const std::string sent = "\x01\x02\r\n\x11\x13\x7f\xff";
    for (char c : sent) {
        ASSERT_TRUE(line.CanTransmit());
        line.Transmit(static_cast<uint8_t>(c));
    }
    line.Flush();
    EXPECT_EQ(ReadSome(pty.master), sent);

    // In: bytes written into the other end are received one by one, in order.
    const std::string in = "\x18\x18\r\n\x03\x11";
    ASSERT_EQ(write(pty.master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    std::string got;
    ASSERT_TRUE(PumpUntil(line, [&] {
        while (line.HasInput()) got += static_cast<char>(line.Receive());
        return got.size() >= in.size();
    }));
    EXPECT_EQ(got, in);
    EXPECT_EQ(line.Receive(), -1);

    // The other side goes away: no carrier, and a transmit goes nowhere without harm.
    pty.CloseMaster();
    EXPECT_TRUE(PumpUntil(line, [&] { return !line.Carrier(); }));
    EXPECT_FALSE(line.Cts());
    line.Transmit('x');
    EXPECT_TRUE(line.CanTransmit());
    line.Close();
}

// A real tty's driver may reprogram the device on any change of its settings: it is
// left waking for every byte.
TEST(HostLine, TtyDoesNotWaitForExpectedInput) {
    PtyPair pty;
    HostLine line("COM1", AsTty(pty.slavePath));
    line.Open();
    line.ExpectInput(100);
    EXPECT_FALSE(line.ExpectingInput());
    line.Close();
}

TEST(HostLine, PtyOpenSetsRawModeAndCloseRestoresIt) {
    PtyPair pty;
    const int watch = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios found{};
    tcgetattr(watch, &found);
    found.c_lflag |= ICANON | ECHO;
    found.c_iflag |= IXON | ICRNL;
    found.c_oflag |= OPOST;
    tcsetattr(watch, TCSANOW, &found);

    HostLine line("COM2", ParseWiring(pty.slavePath));
    line.Open();
    termios during{};
    tcgetattr(watch, &during);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_iflag & (IXON | ICRNL), 0u) << "XON and XOFF belong to the protocol";
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_EQ(during.c_cflag & CSIZE, found.c_cflag & CSIZE) << "the character format stays as found";
    EXPECT_EQ(cfgetospeed(&during), cfgetospeed(&found));
    line.Close();

    termios after{};
    tcgetattr(watch, &after);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    close(watch);
}

TEST(HostLine, TtyWithClocalHasCarrierAndCts) {
    // A pty's slave stands in for the tty: the modem-line ioctl fails on it, and with
    // CLOCAL set the line must read carrier on either way.
    PtyPair pty;
    const int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    t.c_cflag |= CLOCAL | HUPCL;
    tcsetattr(slave, TCSANOW, &t);

    HostLine line("COM1", AsTty(pty.slavePath));
    EXPECT_EQ(CaptureOpenMessage(line), "");
    EXPECT_EQ(KindOf(line), "tty");
    EXPECT_TRUE(line.Carrier());
    EXPECT_TRUE(line.Cts());
    EXPECT_TRUE(line.Dsr());
    EXPECT_FALSE(line.Ri());
    line.SetModemControl(false, false);  // no modem lines here: nothing to do, no harm

    termios during{};
    tcgetattr(slave, &during);
    EXPECT_EQ(during.c_cflag & HUPCL, static_cast<tcflag_t>(HUPCL))
        << "whether DTR drops is the device's choice";
    line.Close();
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_cflag & (HUPCL | CLOCAL), static_cast<tcflag_t>(HUPCL | CLOCAL));
    close(slave);
}

namespace {

// What `stty -g` says of the device: every setting, in the form stty takes back.
std::string SttySettings(const std::string& path) {
    const std::string command = "stty -g -F " + path + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
}

// Bytes the program transmits until the line takes no more (the far end reads nothing).
size_t FillLine(HostLine& line) {
    size_t sent = 0;
    for (int quiet = 0; quiet < 20;) {
        line.Service(MonotonicUs());
        if (!line.CanTransmit()) {
            line.WaitWritable(1000);
            ++quiet;
            continue;
        }
        line.Transmit('U');
        ++sent;
        quiet = 0;
    }
    return sent;
}

}  // namespace

// The device is put back exactly as found, HUPCL included whichever way it was set, after
// a run that ends in success and after one that fails with output it could not send. The
// device is set to a fast speed that is not a pty's own: filling the line for the failed
// end takes a moment at 460800 where 9600 baud took some 20 s for each case.
TEST(HostLine, CloseLeavesTheDeviceSettingsExactlyAsFound) {
    for (const bool asTty : {true, false}) {
        for (const bool hupcl : {true, false}) {
            for (const bool failed : {false, true}) {
                SCOPED_TRACE(std::string(asTty ? "tty" : "pty") + (hupcl ? ", hupcl" : ", -hupcl") +
                             (failed ? ", failed end" : ", success"));
                PtyPair pty;
                const std::string set = "stty -F " + pty.slavePath + (hupcl ? " hupcl" : " -hupcl") +
                                        " icanon echo ixon icrnl opost 460800";
                ASSERT_EQ(std::system(set.c_str()), 0);
                const std::string before = SttySettings(pty.slavePath);
                ASSERT_FALSE(before.empty());
                HostLine line("COM1", asTty ? AsTty(pty.slavePath) : ParseWiring(pty.slavePath));
                line.Open();
                EXPECT_NE(SttySettings(pty.slavePath), before) << "raw mode during the run";
                line.Transmit('x');
                if (failed) {
                    FillLine(line);
                    line.DiscardOutput();
                }
                line.Close();
                EXPECT_EQ(SttySettings(pty.slavePath), before);
            }
        }
    }
}

// A failed run's output that cannot drain (a far end that reads nothing, as a tty's
// output held by CTS) is dropped: the close does not wait for it, and what the device
// still queued never reaches the far end. A successful end waits until its output is out.
TEST(HostLine, FailedEndDropsOutputThatCannotDrainAndSuccessDrainsIt) {
    for (const bool asTty : {true, false}) {
        SCOPED_TRACE(asTty ? "tty" : "pty");
        PtyPair pty;
        HostLine line("COM1", asTty ? AsTty(pty.slavePath) : ParseWiring(pty.slavePath));
        line.Open();
        const size_t sent = FillLine(line);
        ASSERT_GT(sent, platform::host::LineBuffer::TxLimit);
        const uint64_t start = MonotonicUs();
        line.DiscardOutput();
        line.Close();
        EXPECT_LT(MonotonicUs() - start, 500'000u) << "the close waited for output that could not drain";
        const int flags = fcntl(pty.master, F_GETFL);
        fcntl(pty.master, F_SETFL, flags | O_NONBLOCK);
        size_t arrived = 0;
        char buf[4096];
        for (ssize_t n; (n = read(pty.master, buf, sizeof buf)) > 0;) arrived += static_cast<size_t>(n);
        EXPECT_LT(arrived + platform::host::LineBuffer::TxLimit, sent) << "the queued output was dropped";
    }

    PtyPair pty;
    HostLine line("COM1", ParseWiring(pty.slavePath));
    line.Open();
    const size_t sent = FillLine(line);
    size_t arrived = 0;
    std::thread reader([&] {
        char buf[4096];
        pollfd p{pty.master, POLLIN, 0};
        while (arrived < sent && poll(&p, 1, 3000) > 0) {
            const ssize_t n = read(pty.master, buf, sizeof buf);
            if (n <= 0) break;
            arrived += static_cast<size_t>(n);
        }
    });
    line.Close();
    reader.join();
    EXPECT_EQ(arrived, sent) << "a successful end sends everything";
}

// DCD down at the start on a tty is most often a cable or adapter without a DCD wire:
// the one line on standard error says what helps, for this device. A tty with carrier or
// with CLOCAL says nothing, nor does a pty; a device that is not there says why, and
// nothing about the carrier line. A pty stands in for the tty, with the modem lines the
// test gives it.
TEST(HostLine, TtyWithoutCarrierAtTheStartHintsAtClocalNamingTheDevice) {
    struct Case {
        const char* name;
        bool asTty;
        int modemBits;  // -1: the device's own (a pty has none)
        bool clocal;
        bool hint;
        bool carrier;
    } cases[] = {
        {"tty, DCD off", true, TIOCM_CTS | TIOCM_DSR, false, true, false},
        {"tty, nothing on", true, 0, false, true, false},
        {"tty, DCD on", true, TIOCM_CD | TIOCM_CTS | TIOCM_DSR, false, false, true},
        {"tty, DCD off, CLOCAL", true, TIOCM_CTS, true, false, true},
        {"pty", false, -1, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        const int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(slave, &t);
        if (c.clocal)
            t.c_cflag |= CLOCAL;
        else
            t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
        tcsetattr(slave, TCSANOW, &t);
        LineWiring wiring = ParseWiring(pty.slavePath);
        if (c.asTty) {
            const int bits = c.modemBits;
            wiring.kind = platform::host::MakeTtyKind(pty.slavePath, true, [bits](int, int* out) {
                *out = bits;
                return true;
            });
        }
        HostLine line("COM1", std::move(wiring));
        const std::string message = CaptureOpenMessage(line);
        if (c.hint) {
            EXPECT_EQ(message,
                      "kestrel: COM1 (" + pty.slavePath +
                          "): no carrier (DCD is off); a three-wire cable or a USB adapter without DCD "
                          "needs `stty -F " +
                          pty.slavePath + " clocal`\n");
        } else {
            EXPECT_EQ(message, "");
        }
        EXPECT_EQ(line.Carrier(), c.carrier);
        line.Close();
        close(slave);
    }
    HostLine missing("COM1", ParseWiring("/dev/ttyS-nonexistent-9"));
    const std::string message = CaptureOpenMessage(missing);
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    EXPECT_EQ(message.find("clocal"), std::string::npos) << message;
}

TEST(HostLine, UnusableWiringGivesOneMessageAndNoCarrier) {
    const std::string notTty = testing::TempDir() + "kestrel_not_a_tty";
    {
        FILE* f = std::fopen(notTty.c_str(), "w");
        std::fputs("data", f);
        std::fclose(f);
    }
    struct Case {
        std::string value;
        std::string reason;
    } cases[] = {
        {"/dev/ttyS-nonexistent-9", "No such file or directory"},
        {"banana", "No such file or directory"},
        {notTty, "not a terminal device"},
        {"tcp:nohost", "tcp:HOST:PORT"},
        {"", "empty"},
        {"/tmp/\x1b[2J", "No such file"},
    };
    for (const Case& c : cases) {
        HostLine line("COM2", ParseWiring(c.value));
        const std::string message = CaptureOpenMessage(line);
        EXPECT_EQ(CountLines(message), 1) << message;
        EXPECT_NE(message.find("COM2"), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_EQ(message.find('\x1b'), std::string::npos) << "the value is shown without its control bytes";
        EXPECT_FALSE(line.Carrier());
        EXPECT_FALSE(line.Cts());
        EXPECT_TRUE(line.CanTransmit()) << "a driver waiting for THR empty must not hang";
        line.Transmit('x');
        line.Service(MonotonicUs());
        EXPECT_FALSE(line.HasInput());
        EXPECT_EQ(line.Receive(), -1);
        line.Close();
    }
    // A regular file is never written into.
    FILE* f = std::fopen(notTty.c_str(), "r");
    char buf[16] = {};
    std::fgets(buf, sizeof buf, f);
    std::fclose(f);
    EXPECT_STREQ(buf, "data");
    std::remove(notTty.c_str());
}

namespace {

// The rest of a packet the program expects wakes a wait once, when it is all in; a
// packet cut short is still read whole once a wait has timed out; and a withdrawn or
// fulfilled expectation leaves the line waking for a single byte again. peer: the
// other end's descriptor.
void CheckExpectedInput(HostLine& line, int peer) {
    auto readable = [&](int waitMs) {
        pollfd p{line.InputFd(), POLLIN, 0};
        return poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN) != 0;
    };
    auto take = [&](size_t count) {
        std::string got;
        PumpUntil(line, [&] {
            while (line.HasInput()) got += static_cast<char>(line.Receive());
            return got.size() >= count;
        });
        return got;
    };
    auto put = [&](const std::string& bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };

    line.ExpectInput(10);
    EXPECT_TRUE(line.ExpectingInput());
    put("012345");
    EXPECT_FALSE(readable(100)) << "six of the ten expected bytes must not wake the wait";
    put("6789");
    EXPECT_TRUE(readable(2000));
    EXPECT_EQ(take(10), "0123456789");
    EXPECT_FALSE(line.ExpectingInput());
    put("x");
    EXPECT_TRUE(readable(2000)) << "after the packet a single byte wakes the wait again";
    EXPECT_EQ(take(1), "x");

    // Cut short: the wait times out, and the bytes that came are read at once.
    line.ExpectInput(10);
    put("abcd");
    EXPECT_FALSE(readable(100));
    line.NoteQuiet(MonotonicUs());
    line.Service(MonotonicUs());
    EXPECT_EQ(take(4), "abcd");
    EXPECT_TRUE(line.ExpectingInput()) << "six bytes are still expected";
    line.ExpectInput(0);
    EXPECT_FALSE(line.ExpectingInput());
    put("y");
    EXPECT_TRUE(readable(2000));
    EXPECT_EQ(take(1), "y");

    // Bytes already read in count towards what is expected.
    put("pqrs");
    ASSERT_TRUE(PumpUntil(line, [&] { return line.HasInput(); }));
    line.ExpectInput(4);
    EXPECT_FALSE(line.ExpectingInput());
}

}  // namespace

TEST(HostLine, PtyReportsInputOnceTheExpectedBytesAreIn) {
    PtyPair pty;
    HostLine line("COM1", ParseWiring(pty.slavePath));
    line.Open();
    CheckExpectedInput(line, pty.master);
    line.Close();
}

TEST(HostLine, TcpReportsInputOnceTheExpectedBytesAreIn) {
    Listener server;
    HostLine line("COM3", ParseWiring("tcp:127.0.0.1:" + std::to_string(server.Port())));
    line.Open();
    const int peer = accept(server.Fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    CheckExpectedInput(line, peer);
    line.Close();
    close(peer);
}

TEST(HostLine, TcpMovesBytesBothWaysAndPeerCloseDropsCarrier) {
    Listener server;
    HostLine line("COM3", ParseWiring("tcp:127.0.0.1:" + std::to_string(server.Port())));
    EXPECT_EQ(CaptureOpenMessage(line), "");
    const int peer = accept(server.Fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(line.Carrier());
    EXPECT_TRUE(line.Cts());

    // More than one flush's worth, so buffering and chunked writes are both on the path.
    std::string sent;
    for (int i = 0; i < 3000; ++i) sent += static_cast<char>(i * 7);
    for (char c : sent) {
        ASSERT_TRUE(PumpUntil(line, [&] { return line.CanTransmit(); }));
        line.Transmit(static_cast<uint8_t>(c));
    }
    line.Flush();
    std::string got;
    while (got.size() < sent.size()) {
        const std::string more = ReadSome(peer);
        ASSERT_FALSE(more.empty()) << "after " << got.size() << " bytes";
        got += more;
    }
    EXPECT_EQ(got, sent);

    const std::string in = "C\x06\x15";
    ASSERT_EQ(write(peer, in.data(), in.size()), 3);
    std::string received;
    ASSERT_TRUE(PumpUntil(line, [&] {
        while (line.HasInput()) received += static_cast<char>(line.Receive());
        return received.size() >= in.size();
    }));
    EXPECT_EQ(received, in);

    // A peer that sends its last reply and closes at once: the reply is received on a
    // line that still has carrier (a sender would otherwise throw away its final ACK),
    // and the carrier drops after it.
    ASSERT_EQ(write(peer, "\x06", 1), 1);
    close(peer);
    int last = -1;
    ASSERT_TRUE(PumpUntil(line, [&] {
        if (line.HasInput()) last = line.Receive();
        return last != -1;
    }));
    EXPECT_EQ(last, 0x06);
    for (int i = 0; i < 3; ++i) {  // the next entry points of the program read the end of input
        line.Service(MonotonicUs());
        usleep(1000);
    }
    EXPECT_TRUE(line.Carrier());
    EXPECT_TRUE(PumpUntil(line, [&] { return !line.Carrier(); }));
    line.Close();
}

TEST(HostLine, TcpToAClosedPortIsNoCarrier) {
    const int port = testing_loopback::FreePort();
    HostLine line("COM4", ParseWiring("tcp:127.0.0.1:" + std::to_string(port)));
    const std::string message = CaptureOpenMessage(line);
    EXPECT_EQ(CountLines(message), 1);
    EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
    EXPECT_FALSE(line.Carrier());
}

namespace {

// What arrived before DiscardInput, whether the line had read it in already or the host
// still held it, is gone; what comes after it is received. peer: the far end's descriptor.
void CheckDiscardInput(HostLine& line, int peer) {
    auto put = [&](const std::string& bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    put("## Ready for binary download\r\n");
    ASSERT_TRUE(PumpUntil(line, [&] { return line.HasInput(); }));
    put(std::string(platform::host::LineBuffer::ChunkBytes + 1500, 'x'));  // more than one read
    usleep(20'000);
    line.DiscardInput();
    EXPECT_FALSE(line.HasInput());
    put("C");
    std::string got;
    ASSERT_TRUE(PumpUntil(line, [&] {
        while (line.HasInput()) got += static_cast<char>(line.Receive());
        return !got.empty();
    }));
    usleep(20'000);
    line.Service(MonotonicUs());
    while (line.HasInput()) got += static_cast<char>(line.Receive());
    EXPECT_EQ(got, "C");
    EXPECT_TRUE(line.Carrier());
}

}  // namespace

TEST(HostLine, DiscardInputDropsWhatWaitsOnEveryKind) {
    {
        SCOPED_TRACE("pty");
        PtyPair pty;
        HostLine line("COM1", ParseWiring(pty.slavePath));
        line.Open();
        CheckDiscardInput(line, pty.master);
        line.Close();
    }
    {
        SCOPED_TRACE("tty");
        PtyPair pty;
        HostLine line("COM1", AsTty(pty.slavePath));
        line.Open();
        CheckDiscardInput(line, pty.master);
        line.Close();
    }
    {
        SCOPED_TRACE("tcp");
        Listener server;
        HostLine line("COM3", ParseWiring("tcp:127.0.0.1:" + std::to_string(server.Port())));
        line.Open();
        const int peer = accept(server.Fd(), nullptr, nullptr);
        ASSERT_GE(peer, 0);
        CheckDiscardInput(line, peer);
        line.Close();
        close(peer);
    }
    {
        SCOPED_TRACE("stdio, a pipe on standard input");
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 16);
        const int savedIn = dup(STDIN_FILENO);
        dup2(pipeFds[0], STDIN_FILENO);
        close(pipeFds[0]);
        {
            HostLine line("COM2", ParseWiring("stdio"));
            line.Open();
            CheckDiscardInput(line, pipeFds[1]);
            line.Close();
        }
        dup2(savedIn, STDIN_FILENO);
        close(savedIn);
        close(pipeFds[1]);
    }
}

// A line with a known rate takes no more than about a round trip ahead of its wire: a
// program that writes as fast as THR empty allows stays that close to what the line has
// sent, instead of filling the host's queue (an XOFF then takes effect within a packet).
TEST(HostLine, OutputAheadOfTheWireStaysWithinARoundTrip) {
    PtyPair pty;
    ASSERT_EQ(std::system(("stty -F " + pty.slavePath + " 9600").c_str()), 0);
    HostLine line("COM1", AsTty(pty.slavePath));
    line.Open();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[4096];
        pollfd p{pty.master, POLLIN, 0};
        while (!done && poll(&p, 1, 100) >= 0) {
            if ((p.revents & POLLIN) != 0 && read(pty.master, buf, sizeof buf) <= 0) break;
        }
    });
    constexpr uint64_t BytesPerSecond = 9600 / 10;
    const size_t limit = std::max<size_t>(platform::host::WireAhead::MinBytes,
                                          BytesPerSecond * platform::Timing::WireAheadUs / 1'000'000);
    const uint64_t start = MonotonicUs();
    size_t written = 0;
    while (MonotonicUs() - start < 300'000) {
        line.Service(MonotonicUs());
        if (!line.CanTransmit()) {
            line.WaitWritable(1000);
            continue;
        }
        line.Transmit('U');
        ++written;
        const uint64_t sentOnWire = (MonotonicUs() - start) * BytesPerSecond / 1'000'000;
        ASSERT_LE(written, sentOnWire + limit + 1) << "after " << MonotonicUs() - start << " us";
    }
    done = true;
    reader.join();
    line.Close();
}
