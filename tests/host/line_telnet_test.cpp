// The telnet filter in front of a TCP line, against a scripted server on 127.0.0.1: what
// the program sees and what goes on the wire, reads that end inside a command, late
// negotiation, the COM port option's start (answers as asked, refused, missing, garbage)
// and the carrier from the server's modem-state reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/host/hostutil.h"
#include "platform/host/line.h"
#include "platform/host/wiring.h"
#include "tests/host/testing_host.h"
#include "tests/testing_loopback.h"

using platform::host::HostLine;
using platform::host::LineWrapper;
using platform::host::MonotonicUs;
using platform::host::ParseWiring;

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

const std::string Ser2netOpening =
    Bytes({255, 251, 3, 255, 253, 3, 255, 251, 1, 255, 254, 1, 255, 253, 0, 255, 251, 0});
const std::string DoComPort = Bytes({255, 253, 44});
std::string ComPort(std::initializer_list<int> body) {
    return Bytes({255, 250, 44}) + Bytes(body) + Bytes({255, 240});
}
const std::string Answers115200_8N1 =
    ComPort({101, 0, 1, 0xC2, 0}) + ComPort({102, 8}) + ComPort({103, 1}) + ComPort({104, 1});

// A server that accepts one client and sends opening at once (while the client's Open
// waits for it); afterwards the test speaks for it on peer.
struct ScriptedServer {
    testing_loopback::Listener listener;
    const int port = listener.Port();
    int peer = -1;
    std::thread acceptor;

    explicit ScriptedServer(std::string opening, bool thenClose = false) {
        acceptor = std::thread([this, opening, thenClose] {
            peer = accept(listener.Fd(), nullptr, nullptr);
            if (peer >= 0 && !opening.empty()) Put(opening);
            if (peer >= 0 && thenClose) {
                close(peer);
                peer = -1;
            }
        });
    }
    ~ScriptedServer() {
        if (acceptor.joinable()) acceptor.join();
        if (peer >= 0) close(peer);
    }
    // The client has connected (after its Open).
    void Accepted() {
        if (acceptor.joinable()) acceptor.join();
    }
    void Put(const std::string& bytes) const {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the client has sent, read until it has been quiet a moment.
    std::string Take() const {
        std::string got;
        pollfd p{peer, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            char buf[512];
            const ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    std::string Wiring(const std::string& kind, const std::string& settings = "") const {
        return kind + ":127.0.0.1:" + std::to_string(port) + settings;
    }
};

// A telnet line as the host wires it: the filter in front of the TCP line.
struct TelnetLine {
    HostLine line;
    std::unique_ptr<LineWrapper> filter;
    std::string message;  // what opening wrote on standard error

    explicit TelnetLine(const std::string& wiring) : line("COM2", ParseWiring(wiring)) {
        filter = line.MakeFilter();
        testing::internal::CaptureStderr();
        filter->Open();
        message = testing::internal::GetCapturedStderr();
    }
    ~TelnetLine() { filter->Close(); }

    bool PumpUntil(const std::function<bool()>& done) {
        const uint64_t giveUpAt = MonotonicUs() + 5'000'000;
        while (MonotonicUs() < giveUpAt) {
            filter->Service(MonotonicUs());
            if (done()) return true;
            usleep(200);
        }
        return false;
    }
    std::string Take(size_t count) {
        std::string got;
        PumpUntil([&] {
            for (int b; got.size() < count && (b = filter->Receive()) >= 0;) got += static_cast<char>(b);
            return got.size() >= count;
        });
        return got;
    }
    void Send(const std::string& bytes) {
        for (char c : bytes) filter->Transmit(static_cast<uint8_t>(c));
        filter->Flush();
    }
};

std::string Hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

}  // namespace

// ser2net's opening, then data both ways: 0xFF doubled on the wire and undoubled for the
// program, also when a read ends between the two; the ECHO it offers refused; the port's
// take-over; then the server turns binary off late and CR travels as CR NUL.
TEST(TelnetLine, FiltersTheStreamBothWaysAndFollowsLateNegotiation) {
    ScriptedServer server(Ser2netOpening);
    TelnetLine t(server.Wiring("telnet"));
    server.Accepted();
    EXPECT_EQ(t.message, "");
    EXPECT_TRUE(t.filter->Carrier());
    const std::string requests = Bytes({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3});
    EXPECT_EQ(Hex(server.Take()), Hex(requests + Bytes({255, 254, 1})));

    server.Put("A" + Bytes({255}));
    ASSERT_TRUE(t.PumpUntil([&] { return t.filter->Receive() == 'A'; }));
    EXPECT_FALSE(t.filter->HasInput()) << "half an IAC IAC is no byte yet";
    EXPECT_FALSE(t.line.HasInput()) << "the line was read to its end";
    server.Put(Bytes({255}) + "B\r" + Bytes({0}));
    EXPECT_EQ(Hex(t.Take(4)), Hex("\xff"
                                  "B\r" +
                                  Bytes({0})));
    t.Send("\xff\r" + Bytes({0}));
    EXPECT_EQ(Hex(server.Take()), Hex(Bytes({255, 255, '\r', 0})));

    // The expectation counts the program's bytes: four 0xFF are eight on the wire.
    t.filter->ExpectInput(4);
    EXPECT_TRUE(t.filter->ExpectingInput());
    server.Put(std::string(4, '\xff'));
    EXPECT_EQ(t.Take(2), "\xff\xff");
    EXPECT_TRUE(t.filter->ExpectingInput()) << "two of the four are still to come";
    server.Put(std::string(4, '\xff'));
    EXPECT_EQ(t.Take(2), "\xff\xff");
    EXPECT_FALSE(t.filter->ExpectingInput());

    // The port's take-over drops the data that has come, not the server's requests in it,
    // and a request cut by the end of what came keeps its place.
    server.Put("old" + Bytes({255, 253}));
    ASSERT_TRUE(t.PumpUntil([&] { return t.filter->HasInput(); }));
    t.filter->DiscardInput();
    EXPECT_FALSE(t.filter->HasInput());
    server.Put(Bytes({1}) + "new");
    EXPECT_EQ(t.Take(3), "new");
    EXPECT_EQ(Hex(server.Take()), Hex(Bytes({255, 252, 1})));

    server.Put(Bytes({255, 252, 0, 255, 254, 0}) + "x\r" + Bytes({0}) + "y");
    EXPECT_EQ(Hex(t.Take(3)), Hex("x\ry"));
    EXPECT_EQ(Hex(server.Take()), Hex(Bytes({255, 254, 0, 255, 252, 0})));
    t.Send("\r");
    EXPECT_EQ(Hex(server.Take()), Hex(Bytes({'\r', 0})));
}

// The start of a line: what the server answers (or fails to) decides whether the port
// is usable, and standard error says why in one line when it is not.
TEST(TelnetLine, StartChecksTheServersAnswers) {
    struct Case {
        const char* name;
        std::string kind, settings, opening;
        const char* message;  // "" for none
        bool carrier;
        bool thenClose = false;
    } cases[] = {
        {"COM port as asked", "rfc2217", ",115200,8N1",
         Ser2netOpening + DoComPort + ComPort({107, 0xB0}) + Answers115200_8N1, "", true},
        {"speed refused", "rfc2217", ",115200,8N1",
         Ser2netOpening + DoComPort + ComPort({101, 0, 0, 0x25, 0x80}) + ComPort({102, 8}) +
             ComPort({103, 1}) + ComPort({104, 1}),
         "refused the port settings: 9600 baud, not 115200; the port reads as no carrier", false},
        {"option refused", "rfc2217", ",115200", Ser2netOpening + Bytes({255, 254, 44}),
         "does not let the client set its serial port", false},
        {"DCD off at the start", "rfc2217", "", Ser2netOpening + DoComPort + ComPort({107, 0x10}),
         "no carrier (the server reports DCD off); a port without a DCD wire needs ,clocal", false},
        {"DCD off with clocal", "rfc2217", ",clocal", Ser2netOpening + DoComPort + ComPort({107, 0x00}), "",
         true},
        {"garbage for answers", "rfc2217", ",115200", Bytes({255, 65, 255, 241, 'x', 'y', 13, 0, 255}),
         "no answer to the telnet negotiation within 2 s; the port reads as no carrier", false},
        {"plain telnet, silent", "telnet", "", "",
         "no answer to the telnet negotiation within 2 s; going on as a plain telnet connection", true},
        {"turned away", "telnet", "", Ser2netOpening + "Port's device already in use\r\n",
         "the server closed the connection during the telnet negotiation (it said \"Port's device already in "
         "use\"); the port reads as no carrier",
         false, true},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.opening, c.thenClose);
        TelnetLine t(server.Wiring(c.kind, c.settings));
        server.Accepted();
        if (*c.message == '\0') {
            EXPECT_EQ(t.message, "") << c.name;
        } else {
            EXPECT_NE(t.message.find(c.message), std::string::npos) << c.name << ": " << t.message;
            EXPECT_EQ(t.message.find("kestrel: COM2 (" + server.Wiring(c.kind, c.settings) + "): "), 0u)
                << c.name << ": " << t.message;
        }
        EXPECT_EQ(t.filter->Carrier(), c.carrier) << c.name;
    }
}

// The far port's DCD as the server reports it is the line's carrier, CTS its CTS (held
// down too while the server suspends the client's output); a connection reset is a lost
// carrier too.
TEST(TelnetLine, ComPortModemStateIsTheCarrier) {
    ScriptedServer server(Ser2netOpening + DoComPort + ComPort({107, 0xB0}));
    TelnetLine t(server.Wiring("rfc2217"));
    server.Accepted();
    EXPECT_TRUE(t.filter->Carrier());
    EXPECT_TRUE(t.filter->Cts());
    server.Put("a" + ComPort({107, 0xA1}) + "b");
    EXPECT_EQ(t.Take(2), "ab");
    EXPECT_TRUE(t.filter->Carrier());
    EXPECT_FALSE(t.filter->Cts());
    // The server's flow control holds CTS down as well.
    server.Put(ComPort({107, 0xB0}) + ComPort({108}) + "c");
    EXPECT_EQ(t.Take(1), "c");
    EXPECT_FALSE(t.filter->Cts());
    server.Put(ComPort({109}) + "d");
    EXPECT_EQ(t.Take(1), "d");
    EXPECT_TRUE(t.filter->Cts());
    server.Put(ComPort({107, 0x08}));
    EXPECT_TRUE(t.PumpUntil([&] { return !t.filter->Carrier(); }));

    ScriptedServer other(Ser2netOpening + DoComPort + ComPort({107, 0xB0}));
    TelnetLine u(other.Wiring("rfc2217"));
    other.Accepted();
    EXPECT_TRUE(u.filter->Carrier());
    const linger reset{1, 0};  // the connection reset, not closed in order
    setsockopt(other.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(other.peer);
    other.peer = -1;
    EXPECT_TRUE(u.PumpUntil([&] { return !u.filter->Carrier(); }));
}
