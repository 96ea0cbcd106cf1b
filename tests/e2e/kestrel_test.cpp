// kestrel against kestrel over the virtual cable: two real processes, the sender first
// and the receiver a second later, as users are told to start them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

struct Outcome {
    int Sender = -2;
    int Receiver = -2;
    std::vector<uint8_t> Sent;
    std::vector<uint8_t> Received;
    bool ReceivedExists = false;
    std::string SenderOut;
    std::string ReceiverOut;
};

// Sends a file of `size` random bytes from COM1 of one kestrel to COM1 of another.
Outcome KestrelToKestrel(const TempDir& dir, size_t size, const std::vector<std::string>& cableArgs,
                         Millis timeout = 120s) {
    Outcome o;
    Cable cable(dir, cableArgs);
    if (!cable.Ready()) return o;
    o.Sent = RandomBytes(size, uint32_t(size) + 1);
    WriteFile(dir / "send.bin", o.Sent);
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, cable.A(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, cable.B(), "receiver");
    o.Receiver = receiver.WaitOrKill(timeout);
    o.Sender = sender.WaitOrKill(30s);
    o.ReceivedExists = FileExists(dir / "recv.bin");
    o.Received = ReadFile(dir / "recv.bin");
    o.SenderOut = ReadText(dir / "sender.out");
    o.ReceiverOut = ReadText(dir / "receiver.out");
    return o;
}

class KestrelWindowed : public ::testing::TestWithParam<size_t> {};

// Sizes around the block (128), the disk buffer (64 blocks) and the 16-bit block count
// (32704 blocks: a file above 4 MiB needs block numbers wider than 16 bits).
TEST_P(KestrelWindowed, ReceivedFileIsTheSentOnePaddedToWholeBlocks) {
    TempDir dir;
    size_t size = GetParam();
    Outcome o = KestrelToKestrel(dir, size, {}, size > 1'000'000 ? 300s : 120s);
    EXPECT_EQ(o.Receiver, 0) << o.ReceiverOut;
    EXPECT_EQ(o.Sender, 0) << o.SenderOut;
    ASSERT_TRUE(o.ReceivedExists);
    EXPECT_EQ(o.Received.size(), PaddedToBlock(o.Sent).size());
    EXPECT_TRUE(o.Received == PaddedToBlock(o.Sent)) << "received bytes differ";
    EXPECT_NE(o.SenderOut.find("Kestrel Send."), std::string::npos) << o.SenderOut;
    // The one summary line that outlives the window, with the block count.
    std::string blocks = std::to_string(PaddedToBlock(o.Sent).size() / 128) + " blocks";
    EXPECT_NE(o.ReceiverOut.find("KESTREL: received recv.bin, " + blocks), std::string::npos)
        << o.ReceiverOut;
    EXPECT_NE(o.SenderOut.find("KESTREL: sent send.bin, " + blocks), std::string::npos) << o.SenderOut;
}

INSTANTIATE_TEST_SUITE_P(Sizes, KestrelWindowed,
                         ::testing::Values(0, 1, 127, 128, 129, 8192, 8193, 300 * 1024,
                                           4 * 1024 * 1024 + 129),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

struct NoisyCase {
    const char* Name;
    std::vector<std::string> CableArgs;
    size_t Bytes;
};

void PrintTo(const NoisyCase& c, std::ostream* os) { *os << c.Name; }

class KestrelNoisyLine : public ::testing::TestWithParam<NoisyCase> {};

// Bit errors and lost bytes both ways: NAKs, go-backs and timeouts must still deliver
// every block exactly once and in order. With a delay, replies cross packets in flight.
TEST_P(KestrelNoisyLine, StillDeliversTheWholeFile) {
    TempDir dir;
    Outcome o = KestrelToKestrel(dir, GetParam().Bytes, GetParam().CableArgs, 240s);
    EXPECT_EQ(o.Receiver, 0) << o.ReceiverOut;
    EXPECT_EQ(o.Sender, 0) << o.SenderOut;
    EXPECT_TRUE(o.Received == PaddedToBlock(o.Sent)) << "received " << o.Received.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Lines, KestrelNoisyLine,
                         ::testing::Values(NoisyCase{"Unlimited",
                                                     {"--error-rate", "0.0003", "--drop-rate", "0.0002",
                                                      "--seed", "5"},
                                                     48 * 1024},
                                           NoisyCase{"Baud19200Latency40ms",
                                                     {"--baud", "19200", "--latency-ms", "40", "--error-rate",
                                                      "0.0005", "--drop-rate", "0.0002", "--seed", "6"},
                                                     16 * 1024}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The cable hangs up while blocks are moving: both ends lose carrier, both fail, and
// the partial file is gone.
TEST(KestrelEndToEnd, HangupMidTransferFailsBothAndLeavesNoFile) {
    TempDir dir;
    Outcome o = KestrelToKestrel(dir, 32 * 1024, {"--baud", "9600", "--hangup-after-ms", "4000"}, 90s);
    EXPECT_EQ(o.Receiver, 1) << o.ReceiverOut;
    EXPECT_EQ(o.Sender, 1) << o.SenderOut;
    EXPECT_FALSE(o.ReceivedExists);
    EXPECT_NE(o.ReceiverOut.find("KESTREL: receive FAILED: recv.bin"), std::string::npos) << o.ReceiverOut;
    EXPECT_NE(o.SenderOut.find("KESTREL: send FAILED: send.bin"), std::string::npos) << o.SenderOut;
    EXPECT_NE(o.ReceiverOut.find("(carrier lost)."), std::string::npos) << o.ReceiverOut;
    EXPECT_NE(o.SenderOut.find("(carrier lost)."), std::string::npos) << o.SenderOut;
}

// The way a terminal program runs a send command: the line on standard input and
// output, no terminal of its own.
TEST(KestrelEndToEnd, SendsOverStandardInputAndOutput) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> data = RandomBytes(20000, 9);
    WriteFile(dir / "send.bin", data);
    int line = open(cable.A().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0) << std::strerror(errno);
    SpawnOptions so;
    so.Argv = {KESTREL_BINARY, "S1", "send.bin"};
    so.Env = {"KESTREL_COM1=stdio"};
    so.Cwd = dir.Path().string();
    so.StdinFd = line;
    so.StdoutFd = line;
    so.StderrPath = dir / "sender.err";
    Process sender(so);
    close(line);
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.err");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    // With no terminal to draw on, the status goes to standard error, never onto the line.
    EXPECT_NE(ReadText(dir / "sender.err").find("KESTREL: sent send.bin, 157 blocks"), std::string::npos)
        << ReadText(dir / "sender.err");
}

// COM1 wired to a TCP port, as an emulator's serial port or a terminal server offers it.
TEST(KestrelEndToEnd, ReceivesOverTcp) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    TcpBridge bridge(cable.B());
    ASSERT_GT(bridge.Port(), 0);
    std::vector<uint8_t> data = RandomBytes(20000, 10);
    WriteFile(dir / "send.bin", data);
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, cable.A(), "sender");
    Pause(1s);
    Process receiver =
        StartKestrel(dir, {"R1", "recv.bin"}, "tcp:127.0.0.1:" + std::to_string(bridge.Port()), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0)
        << ReadText(dir / "receiver.out") << ReadText(dir / "receiver.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
}

// The first packet's SYN lost on the way: the receiver passes over the rest of that
// packet, takes the next SYN (several blocks) or offers 'W' again once the line is quiet
// (one block, sent again by the sender on that 'W'), and the transfer stays windowed.
class KestrelFirstSynLost : public ::testing::TestWithParam<size_t> {};

TEST_P(KestrelFirstSynLost, StillSettlesWindowedAndDelivers) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    TcpBridge bridge(cable.A(), 1);  // the sender's first byte: the SYN of block 1
    ASSERT_GT(bridge.Port(), 0);
    std::vector<uint8_t> data = RandomBytes(GetParam(), 12);
    WriteFile(dir / "send.bin", data);
    Process sender =
        StartKestrel(dir, {"S1", "send.bin"}, "tcp:127.0.0.1:" + std::to_string(bridge.Port()), "sender");
    Pause(1s);
    const auto start = std::chrono::steady_clock::now();
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_NE(ReadText(dir / "receiver.out").find(", Kestrel"), std::string::npos)
        << ReadText(dir / "receiver.out");
    // Checksum mode against a windowed sender would end only after minutes of timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KestrelFirstSynLost, ::testing::Values(100, 20000));

// Into a log the window's changes are plain lines, each the label and the text as it
// was written, never with the tail of a longer text that stood there before.
TEST(KestrelEndToEnd, PlainLinesReadAsTheTextsWritten) {
    TempDir dir;
    Outcome o = KestrelToKestrel(dir, 20000, {"--baud", "115200"});
    ASSERT_EQ(o.Receiver, 0) << o.ReceiverOut;
    ASSERT_EQ(o.Sender, 0) << o.SenderOut;
    EXPECT_NE(o.ReceiverOut.find("\nMode - Kestrel.\n"), std::string::npos) << o.ReceiverOut;
    EXPECT_NE(o.ReceiverOut.find("\nWriting final blocks.\n"), std::string::npos) << o.ReceiverOut;
    EXPECT_NE(o.SenderOut.find("\nMode - Kestrel Send.\n"), std::string::npos) << o.SenderOut;
    std::istringstream lines(o.SenderOut);
    const std::regex window("Window - [0-4]( Closed\\.| -- Closing)?");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Window - ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, window)) << line;
        }
    }
}

// Paths longer than the 40 characters the window shows are used whole: the file sent
// is the one named, and the file received lands where it was asked for, not under a name
// cut short. The source may be read but not written, as a system file or an image on a
// read-only medium is.
TEST(KestrelEndToEnd, LongPathsAreUsedWholeAndAReadOnlySourceIsSent) {
    TempDir dir;
    const std::string from = "outgoing/projects/firmware-build/to-send.bin";
    const std::string to = "incoming/projects/firmware-build/received.bin";
    ASSERT_GT(to.size(), 40u);
    std::filesystem::create_directories(dir / "outgoing/projects/firmware-build");
    std::filesystem::create_directories(dir / "incoming/projects/firmware-build");
    const std::vector<uint8_t> data = RandomBytes(3000, 40);
    WriteFile(dir / from, data);
    std::filesystem::permissions(dir / from,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    Process sender = StartKestrel(dir, {"S1", from}, cable.A(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", to}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / to), PaddedToBlock(data));
    EXPECT_FALSE(FileExists(dir / to.substr(0, 40))) << "no file under the name cut to 40";
    EXPECT_NE(ReadText(dir / "receiver.out").find("KESTREL: received " + to + ", 24 blocks"),
              std::string::npos)
        << ReadText(dir / "receiver.out");
}

// A line that cannot be opened reads as no carrier: the run fails before anything is
// sent, says why on standard error, and leaves an entry in the error log where it ran.
// A script's bound on the wait for a receiver that never comes: KESTREL_WAIT ends the
// send, nothing sent, and standard error says nobody answered. A value that is no number
// of seconds is named and the send waits as without it (here until its SIGINT).
TEST(KestrelEndToEnd, KestrelWaitBoundsTheWaitForAReceiver) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    WriteFile(dir / "send.bin", RandomBytes(1000, 5));
    const auto started = std::chrono::steady_clock::now();
    Process bounded = StartKestrel(dir, {"S1", "send.bin"}, cable.A(), "bounded", {"KESTREL_WAIT=2"});
    EXPECT_EQ(bounded.WaitOrKill(30s), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_NE(ReadText(dir / "bounded.out").find("No start signal in time."), std::string::npos)
        << ReadText(dir / "bounded.out");
    EXPECT_NE(ReadText(dir / "bounded.out")
                  .find("KESTREL: send FAILED: send.bin, 0 of 8 blocks acknowledged (no start signal)."),
              std::string::npos)
        << ReadText(dir / "bounded.out");
    EXPECT_NE(ReadText(dir / "bounded.err")
                  .find("kestrel: no receiver answered within 2 s (KESTREL_WAIT); nothing was sent\n"),
              std::string::npos)
        << ReadText(dir / "bounded.err");

    Process unbounded = StartKestrel(dir, {"S1", "send.bin"}, cable.A(), "unbounded", {"KESTREL_WAIT=soon"});
    EXPECT_FALSE(unbounded.Wait(4s).has_value()) << "a wait without a bound goes on";
    unbounded.Signal(SIGINT);
    EXPECT_EQ(unbounded.WaitOrKill(30s), 1);
    EXPECT_NE(ReadText(dir / "unbounded.err")
                  .find("kestrel: KESTREL_WAIT=soon is not a number of seconds from 1 to 65535, ignored"),
              std::string::npos)
        << ReadText(dir / "unbounded.err");
}

TEST(KestrelEndToEnd, LineThatCannotBeOpenedFailsAsNoCarrier) {
    TempDir dir;
    WriteFile(dir / "send.bin", {1, 2, 3});
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, dir / "no-such-tty", "sender");
    EXPECT_EQ(sender.WaitOrKill(30s), 1);
    std::string out = ReadText(dir / "sender.out");
    EXPECT_NE(out.find("Carrier NOT Detected!"), std::string::npos) << out;
    EXPECT_NE(out.find("    COM1: Initialization Failed!"), std::string::npos) << out;
    EXPECT_NE(ReadText(dir / "sender.err").find("no-such-tty"), std::string::npos)
        << ReadText(dir / "sender.err");
    EXPECT_EQ(ReadText(dir / "KESTREL.ERR"), "\r\n1.08 02-NOV-92 \r\nPort Initialization Failed!\r\n");
}

}  // namespace
}  // namespace e2e
