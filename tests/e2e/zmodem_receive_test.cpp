// kestrel receiving by ZMODEM over the virtual cable: from lrzsz's sz (with /Z, which
// starts with ZRINIT, and without a switch, where the offers recognise sz's ZRQINIT; sz -e
// escaping every control character), from a kestrel sending with /Z, and from sz through
// ser2net's telnet line. The file keeps the exact length and the sender's time; the name
// is the one on kestrel's command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/file_times.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

bool HaveSz() { return HaveProgram("sz"); }

// Every byte a ZMODEM sender escapes, CR after '@' of both parities, the two it never
// escapes, telnet's IAC and CR NUL, over and over.
std::vector<uint8_t> EscapeBytes() {
    const std::vector<uint8_t> pattern = {0x18, 0x10, 0x90, 0x11, 0x91, 0x13, 0x93, 0x40, 0x0d, 0xc0,
                                          0x8d, 0x7f, 0xff, 0x00, 0x1f, 0x80, 0x9f, 0x0d, 0x00, 0xff};
    std::vector<uint8_t> data;
    while (data.size() < 5000) data.insert(data.end(), pattern.begin(), pattern.end());
    return data;
}

// The file a case sends: random bytes of a size, or the escape file.
std::vector<uint8_t> CaseFile(size_t size, bool escapes) {
    return escapes ? EscapeBytes() : RandomBytes(size, 60 + size);
}

// kestrel's received file and summary as a ZMODEM receive leaves them.
void ExpectZmodemFile(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& data) {
    EXPECT_EQ(ReadFile(dir / name), data);
    EXPECT_EQ(MtimeOf(dir / name), Mtime);
    EXPECT_NE(ReadText(dir / "receiver.out").find(", Zmodem"), std::string::npos)
        << ReadText(dir / "receiver.out");
}

struct ReceiveCase {
    const char* name;
    size_t size;
    bool escapes;
    const char* switches;  // kestrel's third parameter
    bool szEscapes;        // sz -e
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class SzToKestrel : public ::testing::TestWithParam<ReceiveCase> {};

// kestrel first, as a terminal program starts it on sz's "rz\r": its first ZRINIT (or
// 'W') goes to a line nobody reads yet, and sz's ZRQINIT starts the session.
TEST_P(SzToKestrel, GivesTheExactFileLengthAndTime) {
    if (!HaveSz()) GTEST_SKIP() << "lrzsz (sz) is not installed";
    const ReceiveCase& c = GetParam();
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    const std::vector<uint8_t> data = CaseFile(c.size, c.escapes);
    WriteWithTime(dir / "report.dat", data);
    Process receiver = StartKestrel(dir, {"R1", "in.dat", c.switches}, cable.B(), "receiver");
    Pause(1s);
    std::vector<std::string> argv = {"sz", "-q"};
    if (c.szEscapes) argv.push_back("-e");
    argv.push_back(dir / "report.dat");
    PipedTool sz = StartLrzsz(dir, argv, cable.A(), "sz");
    EXPECT_EQ(sz.WaitOrKill(60s), 0) << ReadText(dir / "sz.err");
    EXPECT_EQ(receiver.WaitOrKill(30s), 0) << ReadText(dir / "receiver.out");
    ExpectZmodemFile(dir, "in.dat", data);
}

INSTANTIATE_TEST_SUITE_P(Files, SzToKestrel,
                         ::testing::Values(ReceiveCase{"Empty", 0, false, "/Z", false},
                                           ReceiveCase{"OneByte", 1, false, "/Z", false},
                                           ReceiveCase{"Bytes1023", 1023, false, "/Z", false},
                                           ReceiveCase{"Bytes1024", 1024, false, "/Z", false},
                                           ReceiveCase{"Bytes1025", 1025, false, "/Z", false},
                                           ReceiveCase{"Random", 200000, false, "/Z", false},
                                           ReceiveCase{"EscapeBytes", 0, true, "/Z", false},
                                           ReceiveCase{"EscapeBytesSzE", 0, true, "/Z", true},
                                           ReceiveCase{"RandomWithoutSwitch", 30000, false, "/B", false},
                                           ReceiveCase{"EscapeBytesSzEWithoutSwitch", 0, true, "/B", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct KestrelCase {
    const char* name;
    size_t size;
    bool escapes;
    const char* receiverSwitches;
};

void PrintTo(const KestrelCase& c, std::ostream* os) { *os << c.name; }

class KestrelZmodemToKestrel : public ::testing::TestWithParam<KestrelCase> {};

// kestrel /Z to kestrel: with /Z on both ends, and to a receiver without a switch that
// recognises the sender's ZRQINIT among its offers.
TEST_P(KestrelZmodemToKestrel, GivesTheExactFileLengthAndTime) {
    const KestrelCase& c = GetParam();
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    const std::vector<uint8_t> data = CaseFile(c.size, c.escapes);
    WriteWithTime(dir / "send.bin", data);
    Process receiver = StartKestrel(dir, {"R1", "recv.bin", c.receiverSwitches}, cable.B(), "receiver");
    Pause(1s);
    Process sender = StartKestrel(dir, {"S1", "send.bin", "/Z"}, cable.A(), "sender");
    EXPECT_EQ(sender.WaitOrKill(60s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(receiver.WaitOrKill(30s), 0) << ReadText(dir / "receiver.out");
    ExpectZmodemFile(dir, "recv.bin", data);
}

INSTANTIATE_TEST_SUITE_P(Files, KestrelZmodemToKestrel,
                         ::testing::Values(KestrelCase{"Empty", 0, false, "/Z"},
                                           KestrelCase{"Bytes1025", 1025, false, "/Z"},
                                           KestrelCase{"Random", 200000, false, "/Z"},
                                           KestrelCase{"EscapeBytes", 0, true, "/Z"},
                                           KestrelCase{"RandomWithoutSwitch", 30000, false, "/B"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A noisy line at 115200 baud (one damaged byte in 1,000, one lost in 10,000): kestrel to
// kestrel whole, and sz to kestrel whole, each in far less time than sz's own recovery
// would need against its peer's quiet-line waits.
TEST(ZmodemReceive, NoisyLineStillGivesTheWholeFile) {
    for (const bool fromSz : {false, true}) {
        if (fromSz && !HaveSz()) continue;
        SCOPED_TRACE(fromSz ? "sz" : "kestrel");
        TempDir dir;
        Cable cable(dir, {"--baud", "115200", "--error-rate", "1e-3", "--drop-rate", "1e-4", "--seed", "29"});
        ASSERT_TRUE(cable.Ready());
        const std::vector<uint8_t> data = RandomBytes(16384, 43);
        WriteWithTime(dir / "send.bin", data);
        Process receiver = StartKestrel(dir, {"R1", "recv.bin", "/Z"}, cable.B(), "receiver");
        Pause(1s);
        if (fromSz) {
            PipedTool sz = StartLrzsz(dir, {"sz", "-q", dir / "send.bin"}, cable.A(), "sz");
            EXPECT_EQ(sz.WaitOrKill(90s), 0) << ReadText(dir / "sz.err");
        } else {
            Process sender = StartKestrel(dir, {"S1", "send.bin", "/Z"}, cable.A(), "sender");
            EXPECT_EQ(sender.WaitOrKill(90s), 0) << ReadText(dir / "sender.out");
        }
        EXPECT_EQ(receiver.WaitOrKill(30s), 0) << ReadText(dir / "receiver.out");
        ExpectZmodemFile(dir, "recv.bin", data);
    }
}

// SIGINT in the middle of a receive from sz cancels as Ctrl-X does: the cancel (ten CAN,
// ten BS) stops sz at once, and no part of the file is left.
TEST(ZmodemReceive, InterruptCancelsSzAndLeavesNoFile) {
    if (!HaveSz()) GTEST_SKIP() << "lrzsz (sz) is not installed";
    TempDir dir;
    Cable cable(dir, {"--baud", "38400"});
    ASSERT_TRUE(cable.Ready());
    WriteWithTime(dir / "send.bin", RandomBytes(60000, 44));
    Process receiver = StartKestrel(dir, {"R1", "recv.bin", "/Z"}, cable.B(), "receiver");
    Pause(1s);
    PipedTool sz = StartLrzsz(dir, {"sz", "-q", dir / "send.bin"}, cable.A(), "sz");
    // The receiver writes in 16 KiB steps: the first one on disk is mid-transfer.
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "recv.bin").size() >= 16384; }, 30s))
        << ReadText(dir / "receiver.out");
    const auto signalled = std::chrono::steady_clock::now();
    receiver.Signal(SIGINT);
    EXPECT_EQ(receiver.WaitOrKill(15s), 1) << ReadText(dir / "receiver.out");
    EXPECT_NE(sz.WaitOrKill(15s), 0) << ReadText(dir / "sz.err");
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
    EXPECT_NE(ReadText(dir / "receiver.out").find("(cancelled by SIGINT)."), std::string::npos)
        << ReadText(dir / "receiver.out");
    EXPECT_FALSE(FileExists(dir / "recv.bin"));
}

}  // namespace
}  // namespace e2e
