// kestrel against lrzsz's XMODEM tools over the virtual cable, both directions.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

bool HaveLrzsz() { return HaveProgram("sx") && HaveProgram("rx"); }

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
    const char* SenderMode;  // what the send window's Mode line says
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
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, cable.A(), "sender");
    Pause(1s);
    PipedTool rx = StartLrzsz(dir, c.Argv, cable.B(), "rx");
    EXPECT_EQ(rx.WaitOrKill(90s), 0) << ReadText(dir / "rx.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_NE(ReadText(dir / "sender.out").find(c.SenderMode), std::string::npos)
        << ReadText(dir / "sender.out");
}

INSTANTIATE_TEST_SUITE_P(Modes, KestrelToRx,
                         ::testing::Values(RxCase{"Crc", {"rx", "-c", "recv.bin"}, "CRC Xmodem Send."},
                                           RxCase{"Checksum", {"rx", "recv.bin"}, "Checksum Xmodem Send."}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace e2e
