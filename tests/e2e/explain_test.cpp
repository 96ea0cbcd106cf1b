// kestrel --explain on traces of real transfers over the virtual cable, clean and with
// faults the cable made, and on files that are no trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

Process StartTracedKestrel(const TempDir& dir, const std::vector<std::string>& args, const std::string& line,
                           const std::string& tag, const std::string& trace) {
    SpawnOptions o;
    o.Argv = {KESTREL_BINARY};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.Env = {"KESTREL_COM1=" + line, "KESTREL_TRACE=" + trace};
    o.Cwd = dir.Path().string();
    o.StdoutPath = dir / (tag + ".out");
    o.StderrPath = dir / (tag + ".err");
    return Process(o);
}

struct Explained {
    int exitCode = -1;
    std::string out;
    std::string err;
};

Explained Explain(const TempDir& dir, const std::string& trace, const std::vector<std::string>& more = {}) {
    SpawnOptions o;
    o.Argv = {KESTREL_BINARY, "--explain", trace};
    o.Argv.insert(o.Argv.end(), more.begin(), more.end());
    o.Cwd = dir.Path().string();
    o.StdoutPath = dir / "explain.out";
    o.StderrPath = dir / "explain.err";
    Process p(o);
    Explained e;
    e.exitCode = p.WaitOrKill(60s);
    e.out = ReadText(dir / "explain.out");
    e.err = ReadText(dir / "explain.err");
    return e;
}

// A file that is not a trace, one cut short, an empty one and a missing one: a message
// that names the file and the fault, exit code 1.
TEST(Explain, WhatIsNoTraceIsAMessageAndExitCodeOne) {
    TempDir dir;
    WriteFile(dir / "empty", std::vector<uint8_t>{});
    const std::string text = "just some words\n";
    WriteFile(dir / "words", std::vector<uint8_t>(text.begin(), text.end()));
    const std::string cut = "0.000000 start kestrel S1 f\n1.000000 COM1->line 4: 16 01";
    WriteFile(dir / "cut", std::vector<uint8_t>(cut.begin(), cut.end()));
    const std::string quiet = "0.000000 start kestrel S1 f\n0.000010 COM1 open /dev/null\n";
    WriteFile(dir / "quiet", std::vector<uint8_t>(quiet.begin(), quiet.end()));
    const struct {
        const char* file;
        const char* err;
    } cases[] = {
        {"empty", "kestrel: empty: is empty\n"},
        {"words", "kestrel: words: is not a line trace: line 1 does not begin with a time\n"},
        {"cut", "kestrel: cut: is cut short: line 2 ends in the middle of an entry\n"},
        {"quiet", "kestrel: quiet: no bytes crossed the line in it: nothing to explain\n"},
        {"missing", "kestrel: missing: cannot be read: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Explained e = Explain(dir, c.file);
        EXPECT_EQ(e.exitCode, 1);
        EXPECT_EQ(e.err, c.err);
    }
    // A trace explained, and a picture that cannot be written.
    const std::string one = "0.000000 start kestrel R1 f\n0.500000 COM1->line 1: 43\n";
    WriteFile(dir / "one", std::vector<uint8_t>(one.begin(), one.end()));
    const Explained e = Explain(dir, "one", {"--svg", "no-such-dir/one.svg"});
    EXPECT_EQ(e.exitCode, 1);
    EXPECT_NE(e.out.find("receiver  'C': start signal for XMODEM-CRC"), std::string::npos) << e.out;
    EXPECT_EQ(e.err, "kestrel: no-such-dir/one.svg: cannot be written: No such file or directory\n");
    // --svg without the picture's name says what it needs.
    const Explained noName = Explain(dir, "one", {"--svg"});
    EXPECT_EQ(noName.exitCode, 1);
    EXPECT_EQ(
        noName.err,
        "kestrel: --explain: --svg needs the picture's file name: kestrel --explain TRACE [--svg OUT.svg]\n");
}

// Faults the cable makes at a byte of its choosing: its noise comes from --seed by the
// byte's place in each direction, whatever the timing, so these seeds hit these bytes of
// a two-block XMODEM-CRC send (block 1 is bytes 0 to 132 from the sender; from the
// receiver 'C', then one reply a packet). Each trace names the fault and what it cost
// (the block sent again and how long after its first copy, or how long after the damaged
// reply), whatever the program's own recovery takes, and its summary adds up to its span.
struct FaultCase {
    const char* name;
    std::vector<std::string> cable;
    // The texts each trace's explanation must hold: the sender's, the receiver's, the cable's.
    std::vector<std::string> sender, receiver, log;
};

std::string Between(const std::string& text, const std::string& before, const std::string& after) {
    const size_t a = text.find(before);
    if (a == std::string::npos) return "";
    const size_t from = a + before.size();
    return text.substr(from, text.find(after, from) - from);
}

TEST(Explain, TracesOfFaultyRunsNameTheFaultAndTheWaitItCaused) {
    const FaultCase cases[] = {
        {"the last ACK lost (the receiver's byte 2)",
         {"--baud", "115200", "--drop-rate", "0.002", "--seed", "1471"},
         {"sender    block 2, 128 bytes, CRC good, sent again (asked for by the NAK, ",
          " s after it was first sent)"},
         {"receiver  ACK: block 2",
          " s after it was first sent; the ACK of block 2 had not reached the sender)"},
         {"the cable lost a byte of the receiver's (06)",
          "sender    block 2, 128 bytes, CRC good, sent again (asked for by the NAK, "}},
        {"a damaged NAK (block 1 damaged at byte 29, the NAK at the receiver's byte 1)",
         {"--baud", "115200", "--error-rate", "0.003", "--seed", "401"},
         {"receiver  garbage, 1 byte at offset 1 of its stream: 55 (one bit from NAK: a damaged NAK?)",
          "sender    block 1, 128 bytes, CRC good, sent again (the reply before it came damaged, "},
         {"sender    block 1, 128 bytes, CRC bad, new", "receiver  NAK: send block 1 again",
          "sender    block 1, 128 bytes, CRC good, sent again (asked for by the NAK"},
         {"the cable changed a byte of the receiver's (15 to 55)",
          "sender    block 1, 128 bytes, CRC good, sent again (the reply before it came damaged, "}},
        {"the SOH of block 2 lost (the sender's byte 133)",
         {"--baud", "115200", "--drop-rate", "0.002", "--seed", "2290"},
         {"sender    block 2, 128 bytes, CRC good, sent again (asked for by the NAK, ",
          " s after it was first sent)"},
         {"sender    block 2, 128 bytes, CRC good, without its SOH, new",
          "sender    block 2, 128 bytes, CRC good, sent again (asked for by the NAK, "},
         {"the cable lost a byte of the sender's (01)",
          "sender    block 2, 128 bytes, CRC good, without its SOH, new"}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Cable cable(dir, c.cable);
        ASSERT_TRUE(cable.Ready());
        WriteFile(dir / "send.bin", RandomBytes(256, 31));
        Process sender = StartTracedKestrel(dir, {"S1", "send.bin"}, cable.A(), "sender", dir / "send.trace");
        // The receiver's 'C' must come after the sender has settled its line, or the
        // sender's take-over drops it and the byte counts move.
        ASSERT_TRUE(WaitUntil(
            [&] { return ReadText(dir / "send.trace").find("input dropped") != std::string::npos; }, 20s));
        Process receiver =
            StartTracedKestrel(dir, {"R1", "recv.bin", "/BC"}, cable.B(), "receiver", dir / "recv.trace");
        ASSERT_EQ(receiver.WaitOrKill(90s), 0) << ReadText(dir / "receiver.out");
        ASSERT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
        cable.WaitEnd(10s);
        const std::pair<std::string, const std::vector<std::string>*> traces[] = {
            {dir / "send.trace", &c.sender}, {dir / "recv.trace", &c.receiver}, {cable.LogPath(), &c.log}};
        for (const auto& [trace, texts] : traces) {
            SCOPED_TRACE(trace);
            const Explained e = Explain(dir, trace, {"--svg", dir / "picture.svg"});
            ASSERT_EQ(e.exitCode, 0) << e.err;
            EXPECT_NE(ReadText(dir / "picture.svg").find("</svg>"), std::string::npos);
            for (const std::string& text : *texts)
                EXPECT_NE(e.out.find(text), std::string::npos) << text << "\n" << e.out;
            // The summary's parts add up to the trace's span.
            const std::string span = Between(e.out, "Where the time went, ", " s from the start");
            EXPECT_FALSE(span.empty());
            EXPECT_EQ(Between(e.out, "  total                 ", " s\n"),
                      std::string(span.size() < 8 ? 8 - span.size() : 0, ' ') + span);
        }
    }
}

// ZMODEM: kestrel /Z to rz over a cable whose seed damages one byte of a data subpacket
// (the sender's byte 8487); rz asks for the data again with ZRPOS, and the sender's trace
// names the ZRPOS with what had gone out past the damage, and the subpackets sent again.
TEST(Explain, ZmodemTraceNamesTheZrposAndWhatWentAgain) {
    if (!HaveProgram("rz")) GTEST_SKIP() << "lrzsz (rz) is not installed";
    TempDir dir;
    Cable cable(dir, {"--baud", "115200", "--error-rate", "1e-4", "--seed", "198"});
    ASSERT_TRUE(cable.Ready());
    std::filesystem::create_directory(dir / "to");
    WriteFile(dir / "send.bin", RandomBytes(32768, 33));
    Process sender =
        StartTracedKestrel(dir, {"S1", "send.bin", "/Z"}, cable.A(), "sender", dir / "send.trace");
    Pause(1s);
    SpawnOptions rz;
    rz.Argv = {"rz", "-q"};
    rz.Cwd = dir / "to";
    rz.StderrPath = dir / "rz.err";
    PipedTool receiver(rz, cable.B());
    ASSERT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "rz.err");
    ASSERT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    cable.WaitEnd(10s);
    const Explained sent = Explain(dir, dir / "send.trace");
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    for (const char* text :
         {"Protocol: ZMODEM", "sender    ZRQINIT (hex)",
          "receiver  ZRINIT CANFDX CANOVIO CANFC32, buffer 0 (hex)",
          "ZFILE's information, 44 bytes, ZCRCW (the frame ends, ZACK asked for): file \"send.bin\", 32768 "
          "bytes",
          "receiver  ZRPOS send from ", " again: ", " bytes from there had gone out in the ",
          ", going back (binary", ", sent again", "sender    ZEOF the file ends at 32768",
          "The file arrived whole: the receiver's ZRINIT"}) {
        EXPECT_NE(sent.out.find(text), std::string::npos) << text << "\n" << sent.out;
    }
    const Explained log = Explain(dir, cable.LogPath());
    ASSERT_EQ(log.exitCode, 0) << log.err;
    for (const char* text : {"the cable changed a byte of the sender's", "damaged: CRC-32 bad"}) {
        EXPECT_NE(log.out.find(text), std::string::npos) << text << "\n" << log.out;
    }
}

}  // namespace
}  // namespace e2e
