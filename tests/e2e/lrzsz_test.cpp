// kestrel against lrzsz's XMODEM and YMODEM tools over the virtual cable, both
// directions, with and without the switches for 1K packets, YMODEM and a CRC start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

bool HaveLrzsz() { return HaveProgram("sx") && HaveProgram("rx"); }
bool HaveYmodem() { return HaveProgram("sb") && HaveProgram("rb"); }

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// sx knows only XMODEM: the receiver's four 'W' tries (12 s each) go unanswered before
// its 'C' settles CRC mode, so this case takes about 50 seconds; it runs once.
TEST(LrzszInterop, SxToKestrelSettlesOnCrcAfterTheWindowedTries) {
    if (!HaveLrzsz()) GTEST_SKIP() << "lrzsz (sx, rx) is not installed";
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> data = RandomBytes(10000, 21);
    WriteFile(dir / "send.bin", data);
    PipedTool sx = StartLrzsz(dir, {"sx", "send.bin"}, cable.A(), "sx");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(150s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sx.WaitOrKill(30s), 0) << ReadText(dir / "sx.err");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_NE(ReadText(dir / "receiver.out").find("CRC Xmodem."), std::string::npos)
        << ReadText(dir / "receiver.out");
}

struct RxCase {
    const char* Name;
    std::vector<std::string> Argv;
    const char* SenderMode;                  // what the send window's Mode line says
    std::vector<std::string> Switches = {};  // kestrel's, after the file name
};

void PrintTo(const RxCase& c, std::ostream* os) { *os << c.Name; }

class KestrelToRx : public ::testing::TestWithParam<RxCase> {};

// rx starts the transfer itself ('C' with -c, NAK without): kestrel follows it.
TEST_P(KestrelToRx, FollowsTheReceiversStartSignal) {
    if (!HaveLrzsz()) GTEST_SKIP() << "lrzsz (sx, rx) is not installed";
    const RxCase& c = GetParam();
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> data = RandomBytes(10000, 22);  // 79 blocks, the last one padded
    WriteFile(dir / "send.bin", data);
    std::vector<std::string> args = {"S1", "send.bin"};
    args.insert(args.end(), c.Switches.begin(), c.Switches.end());
    Process sender = StartKestrel(dir, args, cable.A(), "sender");
    Pause(1s);
    PipedTool rx = StartLrzsz(dir, c.Argv, cable.B(), "rx");
    EXPECT_EQ(rx.WaitOrKill(90s), 0) << ReadText(dir / "rx.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_NE(ReadText(dir / "sender.out").find(c.SenderMode), std::string::npos)
        << ReadText(dir / "sender.out");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KestrelToRx,
    ::testing::Values(RxCase{"Crc", {"rx", "-c", "recv.bin"}, "CRC Xmodem Send."},
                      RxCase{"Checksum", {"rx", "recv.bin"}, "Checksum Xmodem Send."},
                      RxCase{"OneK", {"rx", "-c", "recv.bin"}, "1K Xmodem Send.", {"/K"}},
                      RxCase{"OneKChecksum", {"rx", "recv.bin"}, "1K Xmodem Send.", {"/K"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// rx's replies damaged on the way (the byte at each position of its output flipped):
// kestrel takes a byte that is no reply, followed by a short quiet, for a NAK and sends
// the packet again; rx acknowledges a repeat of the block it holds and drops it. A
// damaged answer to the EOT from a receiver that has gone ends the send within seconds,
// as sent, with every block acknowledged and the end of the file not confirmed.
struct DamagedRxCase {
    const char* Name;
    std::vector<std::string> Argv;
    std::vector<std::string> Switches;
    std::vector<size_t> Damage;  // positions in rx's output, from 0 (its first 'C' or NAK)
    bool exact = false;          // YMODEM: the file keeps its length
    const char* Summary = "";    // a text kestrel's summary line holds
};

void PrintTo(const DamagedRxCase& c, std::ostream* os) { *os << c.Name; }

class DamagedRxReplies : public ::testing::TestWithParam<DamagedRxCase> {};

TEST_P(DamagedRxReplies, TheFileArrivesWholeOnBothSides) {
    if (!HaveLrzsz() || !HaveYmodem()) GTEST_SKIP() << "lrzsz (sx, rx, sb, rb) is not installed";
    const DamagedRxCase& c = GetParam();
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> data = RandomBytes(10000, 23);  // 79 blocks, the last one padded
    WriteFile(dir / "send.bin", data);
    std::vector<std::string> args = {"S1", "send.bin"};
    args.insert(args.end(), c.Switches.begin(), c.Switches.end());
    // rb names the file from the header: it goes into a folder of its own.
    std::filesystem::create_directory(dir / "to");
    Process sender = StartKestrel(dir, args, cable.A(), "sender");
    Pause(1s);
    SpawnOptions o;
    o.Argv = c.Argv;
    o.Cwd = c.exact ? dir / "to" : dir.Path().string();
    o.StderrPath = dir / "rx.err";
    PipedTool rx(o, cable.B(), c.Damage);
    EXPECT_EQ(rx.WaitOrKill(90s), 0) << ReadText(dir / "rx.err");
    EXPECT_EQ(sender.WaitOrKill(60s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(c.exact ? dir / "to/send.bin" : dir / "recv.bin"),
              c.exact ? data : PaddedToBlock(data));
    EXPECT_NE(ReadText(dir / "sender.out").find(c.Summary), std::string::npos)
        << ReadText(dir / "sender.out");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DamagedRxReplies,
    ::testing::Values(DamagedRxCase{"CrcAckOfBlock6", {"rx", "-c", "recv.bin"}, {"/B"}, {6}},
                      DamagedRxCase{"ChecksumAckOfBlock6", {"rx", "recv.bin"}, {"/B"}, {6}},
                      DamagedRxCase{"OneKAckOfPacket3", {"rx", "-c", "recv.bin"}, {"/BK"}, {3}},
                      // 'C', 79 ACKs, then the ACK of the EOT: rx has gone with the whole file.
                      DamagedRxCase{"CrcAckOfTheEot",
                                    {"rx", "-c", "recv.bin"},
                                    {"/B"},
                                    {80},
                                    false,
                                    "(every block acknowledged, the end of file not confirmed)"},
                      // rb: 'C', the header's ACK, 'C', then an ACK a block.
                      DamagedRxCase{"YmodemAckOfTheHeaderAndOfBlock4", {"rb"}, {"/BY"}, {1, 6}, true}),
    [](const auto& info) { return std::string(info.param.Name); });

struct SenderCase {
    const char* Name;
    std::vector<std::string> Argv;
    bool exact;        // the file keeps its length; otherwise padded to whole blocks
    const char* Mode;  // in kestrel's summary line
    // /C from KESTREL_SWITCHES on a two-parameter command line, as a terminal program
    // runs it, instead of after the file name.
    bool switchesFromEnvironment = false;
};

void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.Name; }

class CrcFirstReceive : public ::testing::TestWithParam<SenderCase> {};

// /C: the receive starts with 'C', so sx and sb start at once instead of after the 48
// seconds of windowed offers; 1K packets and a YMODEM header are taken as they come.
TEST_P(CrcFirstReceive, StartsAtOnceAndKeepsTheFile) {
    if (!HaveLrzsz() || !HaveYmodem()) GTEST_SKIP() << "lrzsz (sx, rx, sb, rb) is not installed";
    const SenderCase& c = GetParam();
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> data = RandomBytes(20000, 31);
    WriteFile(dir / "send.bin", data);
    const auto start = std::chrono::steady_clock::now();
    PipedTool peer = StartLrzsz(dir, c.Argv, cable.A(), "peer");
    Pause(1s);
    Process receiver =
        c.switchesFromEnvironment
            ? StartKestrel(dir, {"R1", "recv.bin"}, cable.B(), "receiver", {"KESTREL_SWITCHES=/C"})
            : StartKestrel(dir, {"R1", "recv.bin", "/C"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(peer.WaitOrKill(30s), 0) << ReadText(dir / "peer.err");
    EXPECT_LT(SecondsSince(start), 20.0);
    EXPECT_EQ(ReadFile(dir / "recv.bin"), c.exact ? data : PaddedToBlock(data));
    EXPECT_NE(ReadText(dir / "receiver.out").find(std::string(", ") + c.Mode + ","), std::string::npos)
        << ReadText(dir / "receiver.out");
}

INSTANTIATE_TEST_SUITE_P(
    Senders, CrcFirstReceive,
    ::testing::Values(SenderCase{"Sx", {"sx", "send.bin"}, false, "CRC Xmodem"},
                      SenderCase{"SxOneK", {"sx", "-k", "send.bin"}, false, "1K Xmodem"},
                      SenderCase{"Sb", {"sb", "send.bin"}, true, "Ymodem"},
                      SenderCase{"SxSwitchesFromEnvironment", {"sx", "send.bin"}, false, "CRC Xmodem", true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A batch of two files: the one named is kept whole, the second refused; kestrel
// succeeds (it has its file) and sb does not (its second file never went). sb says in
// each header how many files are left, so the summary says how many were refused.
TEST(LrzszInterop, SbBatchOfTwoKeepsTheFirstAndRefusesTheSecond) {
    if (!HaveYmodem()) GTEST_SKIP() << "lrzsz (sb, rb) is not installed";
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> first = RandomBytes(7000, 35);
    WriteFile(dir / "one.bin", first);
    WriteFile(dir / "two.bin", RandomBytes(3000, 36));
    PipedTool sb = StartLrzsz(dir, {"sb", "one.bin", "two.bin"}, cable.A(), "sb");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin", "/C"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_NE(sb.WaitOrKill(30s), 0) << ReadText(dir / "sb.err");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), first);
    EXPECT_NE(ReadText(dir / "receiver.out").find("(the batch held 1 more file: refused)."),
              std::string::npos)
        << ReadText(dir / "receiver.out");
}

class BatchToRb : public ::testing::TestWithParam<const char*> {};

// /Y and /YK: rb names the file from the header (the base name) and gives it the exact
// length.
TEST_P(BatchToRb, GivesTheExactNameAndLength) {
    if (!HaveYmodem()) GTEST_SKIP() << "lrzsz (sb, rb) is not installed";
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::filesystem::create_directory(dir / "from");
    std::filesystem::create_directory(dir / "to");
    std::vector<uint8_t> data = RandomBytes(30001, 32);
    WriteFile(dir / "from/report.dat", data);
    Process sender = StartKestrel(dir, {"S1", "from/report.dat", GetParam()}, cable.A(), "sender");
    Pause(1s);
    SpawnOptions rb;
    rb.Argv = {"rb"};
    rb.Cwd = dir / "to";
    rb.StderrPath = dir / "rb.err";
    PipedTool receiver(rb, cable.B());
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "rb.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "to/report.dat"), data);
    EXPECT_NE(ReadText(dir / "sender.out").find(", Ymodem,"), std::string::npos)
        << ReadText(dir / "sender.out");
}

INSTANTIATE_TEST_SUITE_P(Switches, BatchToRb, ::testing::Values("/Y", "/YK"),
                         [](const auto& info) { return std::string(info.param[2] == 'K' ? "YK" : "Y"); });

// Two kestrels with the switches of the plain modes: /K sends 1K packets to a receiver
// started with /C.
TEST(SwitchesBetweenKestrels, OneKSendToCrcFirstReceive) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> data = RandomBytes(50000, 33);
    WriteFile(dir / "send.bin", data);
    const auto start = std::chrono::steady_clock::now();
    Process sender = StartKestrel(dir, {"S1", "send.bin", "/K"}, cable.A(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin", "/C"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_LT(SecondsSince(start), 20.0);
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_NE(ReadText(dir / "receiver.out").find(", 1K Xmodem,"), std::string::npos)
        << ReadText(dir / "receiver.out");
}

// /YK to /C: the receiving kestrel keeps the exact length from the header, under the
// name it was given.
TEST(SwitchesBetweenKestrels, BatchSendToCrcFirstReceiveKeepsTheExactLength) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> data = RandomBytes(12345, 37);
    WriteFile(dir / "send.bin", data);
    Process sender = StartKestrel(dir, {"S1", "send.bin", "/YK"}, cable.A(), "sender");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin", "/C"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), data);
    EXPECT_NE(ReadText(dir / "receiver.out").find(", Ymodem,"), std::string::npos)
        << ReadText(dir / "receiver.out");
}

// rx repeats its 'C' when no block arrives; the first block lost on the cable is sent
// again on that 'C', not after the sender's 24-second ack timeout.
TEST(LrzszInterop, RxRepeatingItsStartGetsBlockOneAgain) {
    if (!HaveLrzsz()) GTEST_SKIP() << "lrzsz (sx, rx) is not installed";
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> data = RandomBytes(5000, 34);
    WriteFile(dir / "send.bin", data);
    // SOH, number, complement, 128 bytes, two CRC bytes: the first packet, and nothing
    // else (a plain-mode sender sends nothing before it).
    TcpBridge bridge(cable.A(), 133);
    const auto start = std::chrono::steady_clock::now();
    Process sender =
        StartKestrel(dir, {"S1", "send.bin"}, "tcp:127.0.0.1:" + std::to_string(bridge.Port()), "sender");
    Pause(1s);
    PipedTool rx = StartLrzsz(dir, {"rx", "-c", "recv.bin"}, cable.B(), "rx");
    EXPECT_EQ(rx.WaitOrKill(60s), 0) << ReadText(dir / "rx.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    // rx asks again after its own wait (about 10 s); the ack timeout would take 24.
    EXPECT_LT(SecondsSince(start), 22.0);
}

// The modification time in sb's header goes on the received file, as rb gives it.
TEST(LrzszInterop, SbsModificationTimeStaysOnTheFile) {
    if (!HaveYmodem()) GTEST_SKIP() << "lrzsz (sb, rb) is not installed";
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    WriteFile(dir / "send.bin", RandomBytes(3000, 37));
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "send.bin").c_str(), times, 0), 0);
    PipedTool sb = StartLrzsz(dir, {"sb", "send.bin"}, cable.A(), "sb");
    Pause(1s);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin", "/C"}, cable.B(), "receiver");
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "receiver.out");
    EXPECT_EQ(sb.WaitOrKill(30s), 0) << ReadText(dir / "sb.err");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "recv.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

}  // namespace
}  // namespace e2e
