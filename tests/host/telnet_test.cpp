// The telnet client's protocol on its own: the decoder fed the server's bytes cut at
// every place a read could end, the negotiation's answers, the COM port option's
// settings, answers and modem state, and the settings' syntax.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/telnet.h"
#include "platform/machine.h"

using platform::host::ComPortSettings;
using platform::host::ParseComPortSettings;
using platform::host::TelnetSession;
namespace ModemLine = platform::ModemLine;

namespace {

// The values are ints so that 255 and 0 can be written plainly. Each is appended as one char, so a
// zero byte stays inside the string instead of ending it.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// After the 255 that opens a command, 251 is WILL, 252 WONT, 253 DO and 254 DONT; the last byte is
// the option. The same strings serve as the server's input and as the client's expected answers.
// Agrees is joined from some of them at start-up, and a file's globals are initialised in order,
// so they must stay above it.
const std::string Iac = Bytes({255});
const std::string WillBinary = Bytes({255, 251, 0}), DoBinary = Bytes({255, 253, 0});
const std::string WontBinary = Bytes({255, 252, 0}), DontBinary = Bytes({255, 254, 0});
const std::string WillSga = Bytes({255, 251, 3}), DoSga = Bytes({255, 253, 3});
const std::string WillEcho = Bytes({255, 251, 1}), DontEcho = Bytes({255, 254, 1});
const std::string WontEcho = Bytes({255, 252, 1}), DoEcho = Bytes({255, 253, 1});
const std::string DoComPort = Bytes({255, 253, 44}), DontComPort = Bytes({255, 254, 44});
// What a server that agrees to everything the client asks says.
const std::string Agrees = WillBinary + DoBinary + WillSga + DoSga;

// Wraps the body between IAC SB 44 and IAC SE. The body goes in as given, so a value byte of 255
// must already be doubled by the caller: {11, 255, 255} carries the single mask 255.
std::string ComPort(std::initializer_list<int> body) {
    return Bytes({255, 250, 44}) + Bytes(body) + Bytes({255, 240});
}

// The data the session gives for input, and what it answers, after the opening requests.
struct Fed {
    std::string data;
    std::string answers;
};

// Gives the session one byte at a time and keeps its state between calls, so a second call
// continues where the first broke off, even in the middle of a command.
Fed Feed(TelnetSession& s, const std::string& input) {
    Fed fed;
    for (char c : input) {
        const int b = s.Take(static_cast<uint8_t>(c));
        // A negative result means that the byte gave no data. The test is >= 0 because NUL is data
        // too, and 0xFF arrives as 255, distinct from the negative result.
        if (b >= 0) fed.data += static_cast<char>(b);
    }
    fed.answers = s.Output();
    // Emptied after the copy, so that the next Feed reports only the answers to its own input.
    s.Output().clear();
    return fed;
}

// The opening requests are thrown away here; otherwise they would show up in front of the answers
// that the tests compare.
TelnetSession Started(bool comPort = false, ComPortSettings settings = {}) {
    TelnetSession s(comPort, settings);
    s.Start();
    s.Output().clear();
    return s;
}

// Makes control bytes readable when a comparison fails. Two digits, a space and the closing NUL
// fill buf exactly. The loop variable is unsigned because a negative char would be widened and
// print as more than two digits.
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

TEST(TelnetSession, OpensAskingForBinaryBothWaysAndSuppressGoAhead) {
    TelnetSession plain(false, {});
    plain.Start();
    EXPECT_EQ(Hex(plain.Output()), Hex(WillBinary + DoBinary + Bytes({255, 251, 3}) + DoSga));
    // Nothing has come from the server yet, so the requests are still open.
    EXPECT_FALSE(plain.Settled());
    TelnetSession com(true, {});
    com.Start();
    EXPECT_NE(com.Output().find(Bytes({255, 251, 44})), std::string::npos) << "WILL COM-PORT-OPTION";
}

// The server's stream, cut into two reads at every place (and taken byte by byte, which
// is the same thing for the decoder): commands, subnegotiations and doubled IACs never
// reach the data, whichever read ends inside them.
TEST(TelnetSession, DataIsTheSameWhereverAReadEnds) {
    // A subnegotiation without its closing IAC SE. The decoder swallows 512 of the x bytes and
    // then gives up on it, so the case expects the other 600 - 512 = 88 of them as data, followed
    // by "data".
    const std::string endless = Bytes({255, 250, 24}) + std::string(600, 'x');
    struct Case {
        const char* name;
        // Fed whole and never cut, so whether binary is in force is decided before the stream
        // begins.
        std::string opening;  // the server's answers before the stream
        std::string stream;
        std::string data;
    } cases[] = {
        {"plain bytes", Agrees, "abc", "abc"},
        {"IAC IAC is 0xFF", Agrees, "a" + Iac + Iac + "b" + Iac + Iac,
         "a\xff"
         "b\xff"},
        {"0xFF doubled twice", Agrees, Iac + Iac + Iac + Iac, "\xff\xff"},
        {"commands dropped", Agrees, "a" + Bytes({255, 241, 255, 249, 255, 242}) + "b", "ab"},
        {"negotiation mid-data", Agrees, "a" + WillEcho + "b" + DoEcho + "c", "abc"},
        {"subnegotiation dropped", Agrees, "a" + Bytes({255, 250, 24, 1, 255, 255, 2, 255, 240}) + "b", "ab"},
        {"IAC before no command", Agrees, "a" + Bytes({255, 65}) + "b", "ab"},
        {"subnegotiation cut by a command", Agrees, "a" + Bytes({255, 250, 24, 1, 255, 251, 3}) + "b", "ab"},
        {"subnegotiation that never ends", Agrees, endless + "data", std::string(600 - 512, 'x') + "data"},
        {"binary: CR NUL stays", Agrees, "\r" + Bytes({0}) + "\r\n", "\r" + Bytes({0}) + "\r\n"},
        {"refused binary: CR NUL is CR", WontBinary + DontBinary, "a\r" + Bytes({0}) + "b\r\n", "a\rb\r\n"},
        {"refused binary: CR CR NUL", WontBinary, "\r\r" + Bytes({0}) + "x", "\r\rx"},
        {"refused binary: CR then IAC IAC", WontBinary, "\r" + Iac + Iac, "\r\xff"},
        {"no answer yet: NVT rules", "", "\r" + Bytes({0}) + "z", "\rz"},
    };
    for (const Case& c : cases) {
        // The bound is inclusive: cuts at 0 and at the full size make one of the reads empty.
        // "abc" is thus run four times.
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            // A new session for each cut, since the negotiated options and any half-read command
            // would carry over into the next run.
            TelnetSession s = Started();
            Feed(s, c.opening);
            std::string data = Feed(s, c.stream.substr(0, cut)).data;
            data += Feed(s, c.stream.substr(cut)).data;
            ASSERT_EQ(Hex(data), Hex(c.data)) << c.name << ", cut after " << cut;
        }
    }
}

// What the client answers: agreement to what it wants, refusal of the rest, nothing to
// what confirms a request or repeats a state in force (so the ends never loop), and a
// request that comes late (after data) taken when it comes.
TEST(TelnetSession, AnswersOnlyChangesOfState) {
    struct Case {
        const char* name;
        std::string server;
        std::string answers;
        // binaryIn follows the server's WILL or WONT, binaryOut its DO or DONT. A lone WILL BINARY
        // therefore gives true and false, and the session is not settled while other requests lack
        // an answer.
        bool binaryIn, binaryOut, settled;
    } cases[] = {
        {"ser2net's opening", WillSga + DoSga + WillEcho + DontEcho + DoBinary + WillBinary, DontEcho, true,
         true, true},
        {"agreement confirms: no answers", Agrees, "", true, true, true},
        {"repeated agreement", Agrees + Agrees, "", true, true, true},
        {"binary refused both ways", WontBinary + DontBinary + WillSga + DoSga, "", false, false, true},
        {"echo asked for", Agrees + DoEcho + WillEcho, WontEcho + DontEcho, true, true, true},
        {"unknown options", Agrees + Bytes({255, 253, 24, 255, 251, 31, 255, 252, 5}),
         Bytes({255, 252, 24, 255, 254, 31}), true, true, true},
        {"binary turned off later", Agrees + WontBinary, DontBinary, false, true, true},
        {"partial answer", WillBinary, "", true, false, false},
        {"late, after data", "data" + Agrees, "", true, true, true},
    };
    for (const Case& c : cases) {
        TelnetSession s = Started();
        EXPECT_EQ(Hex(Feed(s, c.server).answers), Hex(c.answers)) << c.name;
        EXPECT_EQ(s.binaryIn(), c.binaryIn) << c.name;
        EXPECT_EQ(s.binaryOut(), c.binaryOut) << c.name;
        EXPECT_EQ(s.Settled(), c.settled) << c.name;
        // Holds for refusals and partial answers as well: it tells that the server negotiates, not
        // that it agreed.
        EXPECT_TRUE(s.Answered()) << c.name;
    }
    EXPECT_FALSE(Started().Answered());
}

TEST(TelnetSession, EncodesIacAlwaysAndCrOutsideBinary) {
    struct Case {
        const char* name;
        std::string server;
        uint8_t byte;
        std::string wire;
    } cases[] = {
        {"binary: 0xFF doubled", Agrees, 0xFF, Bytes({255, 255})},
        {"binary: CR alone", Agrees, '\r', "\r"},
        {"binary: NUL", Agrees, 0, Bytes({0})},
        {"refused: CR NUL", DontBinary, '\r', Bytes({'\r', 0})},
        {"refused: 0xFF doubled", DontBinary, 0xFF, Bytes({255, 255})},
        {"no answer yet: CR NUL", "", '\r', Bytes({'\r', 0})},
    };
    for (const Case& c : cases) {
        TelnetSession s = Started();
        // Only the state this leaves behind matters here; the answers are dropped.
        Feed(s, c.server);
        uint8_t wire[2];
        const size_t n = s.Encode(c.byte, wire);
        // Built from the returned length, because the encoded form may contain a NUL: CR outside
        // binary becomes 13, 0.
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(wire), n)), Hex(c.wire)) << c.name;
    }
}

// The COM port option: once the server takes it, the settings go out; each answer is
// checked against what was asked, and a different value is a refusal in words.
TEST(TelnetSession, ComPortSettingsAreSentAndTheirAnswersChecked) {
    ComPortSettings asked;
    ASSERT_EQ(ParseComPortSettings("115200,8N1", asked), "");
    // The server answers with the request's code plus 100, so 101 answers speed request 1. The
    // speed is four bytes, high byte first: 0x0001C200 is 65536 + 49664 = 115200.
    const std::string baud115200 = ComPort({101, 0, 1, 0xC2, 0});
    // Eight data bits, parity 1 for none and one stop bit, each in a subnegotiation of its own.
    const std::string format8N1 = ComPort({102, 8}) + ComPort({103, 1}) + ComPort({104, 1});
    struct Case {
        const char* name;
        std::string server;
        // Settled means that nothing more is awaited, not that the server agreed: 9600 in place of
        // 115200 still settles, while a missing format answer does not.
        bool settled;
        std::string refusals;
    } cases[] = {
        {"all as asked", Agrees + DoComPort + baud115200 + format8N1, true, ""},
        {"answers still to come", Agrees + DoComPort + baud115200, false, ""},
        {"another speed", Agrees + DoComPort + ComPort({101, 0, 0, 0x25, 0x80}) + format8N1, true,
         "9600 baud, not 115200"},
        {"another format",
         Agrees + DoComPort + baud115200 + ComPort({102, 7}) + ComPort({103, 3}) + ComPort({104, 1}), true,
         "7 data bits, not 8; parity E, not N"},
        {"answer with a doubled IAC",
         Agrees + DoComPort + ComPort({101, 0, 0, 255, 255, 255, 255}) + format8N1, true,
         "65535 baud, not 115200"},
        {"option refused", Agrees + DontComPort, true, ""},
    };
    for (const Case& c : cases) {
        TelnetSession s = Started(true, asked);
        const Fed fed = Feed(s, c.server);
        EXPECT_EQ(s.Settled(), c.settled) << c.name;
        EXPECT_EQ(s.Refusals(), c.refusals) << c.name;
        // The whole exchange is protocol, so no byte of it may reach the data.
        EXPECT_EQ(fed.data, "") << c.name;
        // Read from the case's own script: DO 44 in it means taken. Each case answers the option
        // one way or the other, so refused must be the exact opposite.
        const bool taken = c.server.find(DoComPort) != std::string::npos;
        EXPECT_EQ(s.ComPortTaken(), taken) << c.name;
        EXPECT_EQ(s.ComPortRefused(), !taken) << c.name;
        if (taken) {
            // Speed, data size, parity, stop size, then the masks: every modem line, no line state.
            EXPECT_EQ(Hex(fed.answers), Hex(ComPort({1, 0, 1, 0xC2, 0}) + ComPort({2, 8}) + ComPort({3, 1}) +
                                            ComPort({4, 1}) + ComPort({11, 255, 255}) + ComPort({10, 0})))
                << c.name;
        }
    }
    // Settings left as the server has them: only the masks, nothing to wait for.
    TelnetSession s = Started(true, {});
    EXPECT_EQ(Hex(Feed(s, Agrees + DoComPort).answers), Hex(ComPort({11, 255, 255}) + ComPort({10, 0})));
    // Settled although the server has not answered the two masks.
    EXPECT_TRUE(s.Settled());
}

TEST(TelnetSession, ModemStateAndFlowControlReportsAndDtrRtsRaisedOnce) {
    TelnetSession s = Started(true, {});
    Feed(s, Agrees + DoComPort);
    EXPECT_FALSE(s.ModemStateSeen());
    EXPECT_EQ(s.ModemState(), ModemLine::Cts | ModemLine::Dsr | ModemLine::Dcd) << "until a report";
    // The report stands between two data bytes, to show that it changes the state without
    // disturbing the data around it.
    EXPECT_EQ(Feed(s, "a" + ComPort({107, 0x08}) + "b").data, "ab");
    EXPECT_TRUE(s.ModemStateSeen());
    EXPECT_EQ(s.ModemState(), 0) << "DCD dropped (its delta bit is no modem line)";
    // 0xB1 is 0x80 for DCD, 0x20 for DSR, 0x10 for CTS and the delta bit 0x01, which must again be
    // left out.
    Feed(s, ComPort({107, 0xB1}));
    EXPECT_EQ(s.ModemState(), ModemLine::Dcd | ModemLine::Dsr | ModemLine::Cts);

    Feed(s, ComPort({108}));
    EXPECT_TRUE(s.Suspended()) << "the server's flow control holds the client's output";
    Feed(s, ComPort({109}));
    EXPECT_FALSE(s.Suspended());

    s.RaiseModemControl(true, true);
    // Control request 5 with value 8 raises DTR, with 11 RTS. They go out as two subnegotiations,
    // in that order.
    EXPECT_EQ(Hex(s.Output()), Hex(ComPort({5, 8}) + ComPort({5, 11})));
    // Without this the first requests would still be there and the check for silence below would
    // fail.
    s.Output().clear();
    s.RaiseModemControl(true, true);
    s.RaiseModemControl(false, false);
    EXPECT_EQ(s.Output(), "") << "raised once, never lowered";
}

TEST(ComPortSettings, ParsesSpeedFormatAndClocal) {
    struct Case {
        const char* text;
        bool ok;
        // Zero stands for no speed given, as an empty format does for no format; "8S1" sets only
        // the format.
        uint32_t baud;
        const char* format;
        bool clocal;
    } cases[] = {
        {"", true, 0, "", false},
        {"115200", true, 115200, "", false},
        {"115200,8N1", true, 115200, "8N1", false},
        {"9600,8E2,clocal", true, 9600, "8E2", true},
        {"clocal,8O1,300", true, 300, "8O1", true},
        {"8S1", true, 0, "8S1", false},
        {"50", true, 50, "", false},
        {"4000000", true, 4000000, "", false},
        {"921600,8M1", true, 921600, "8M1", false},
        // Only the speeds a serial port has, and only whole bytes.
        {"12345", false, 0, "", false},
        {"14400", false, 0, "", false},
        {"7E2", false, 0, "", false},
        {"5S1", false, 0, "", false},
        {"115200,7N1", false, 0, "", false},
        {"115200,9600", false, 0, "", false},
        {"8N1,7E1", false, 0, "", false},
        {"49", false, 0, "", false},
        {"4000001", false, 0, "", false},
        {"99999999999", false, 0, "", false},
        {"8X1", false, 0, "", false},
        {"8N3", false, 0, "", false},
        {"4N1", false, 0, "", false},
        {"115200,", false, 0, "", false},
        {"fast", false, 0, "", false},
        {"clocal,clocal", false, 0, "", false},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so that a part missing from the text shows its default and not the
        // value of the case before.
        ComPortSettings s;
        // The result is the reason for a refusal, and empty when the text is accepted. The parts
        // may come in any order, as in "clocal,8O1,300", but none may be given twice.
        const std::string why = ParseComPortSettings(c.text, s);
        EXPECT_EQ(why.empty(), c.ok) << c.text << ": " << why;
        // After a refusal the fields are not compared, so the values in the refused rows carry no
        // meaning.
        if (!c.ok) continue;
        EXPECT_EQ(s.baud, c.baud) << c.text;
        EXPECT_EQ(s.Format(), c.format) << c.text;
        EXPECT_EQ(s.clocal, c.clocal) << c.text;
    }
}
