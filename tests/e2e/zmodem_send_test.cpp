// kestrel sending by ZMODEM to lrzsz's rz over the virtual cable: with /Z (kestrel first,
// as a remote shell would start rz on its "rz\r"), and without a switch to an rz started
// first. rz names the file from the ZFILE information (the base name), gives it the exact
// length and the sender's modification time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/file_times.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

bool HaveZmodem() { return HaveProgram("sz") && HaveProgram("rz"); }

// Every byte a ZMODEM sender escapes, CR after '@' of both parities, and the two it never
// escapes, over and over.
std::vector<uint8_t> EscapeBytes() {
    const std::vector<uint8_t> pattern = {0x18, 0x10, 0x90, 0x11, 0x91, 0x13, 0x93, 0x40, 0x0d,
                                          0xc0, 0x8d, 0x7f, 0xff, 0x00, 0x1f, 0x80, 0x9f, 0x0d};
    std::vector<uint8_t> data;
    while (data.size() < 5000) data.insert(data.end(), pattern.begin(), pattern.end());
    return data;
}

struct SendCase {
    const char* name;
    size_t size;     // random bytes of this size, or
    bool escapes;    // the escape file
    bool rzEscapes;  // rz -e: every control character escaped
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class KestrelZmodemToRz : public ::testing::TestWithParam<SendCase> {};

TEST_P(KestrelZmodemToRz, GivesTheExactFileLengthAndTime) {
    if (!HaveZmodem()) GTEST_SKIP() << "lrzsz (sz, rz) is not installed";
    const SendCase& c = GetParam();
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::filesystem::create_directory(dir / "from");
    std::filesystem::create_directory(dir / "to");
    const std::vector<uint8_t> data = c.escapes ? EscapeBytes() : RandomBytes(c.size, 40 + c.size);
    WriteWithTime(dir / "from/report.dat", data);
    Process sender = StartKestrel(dir, {"S1", "from/report.dat", "/Z"}, cable.A(), "sender");
    Pause(1s);
    SpawnOptions rz;
    rz.Argv = {"rz", "-q"};
    if (c.rzEscapes) rz.Argv.push_back("-e");
    rz.Cwd = dir / "to";
    rz.StderrPath = dir / "rz.err";
    PipedTool receiver(rz, cable.B());
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "rz.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "to/report.dat"), data);
    EXPECT_EQ(MtimeOf(dir / "to/report.dat"), Mtime);
    EXPECT_NE(ReadText(dir / "sender.out").find(", Zmodem"), std::string::npos)
        << ReadText(dir / "sender.out");
}

INSTANTIATE_TEST_SUITE_P(
    Files, KestrelZmodemToRz,
    ::testing::Values(SendCase{"Empty", 0, false, false}, SendCase{"OneByte", 1, false, false},
                      SendCase{"Bytes1023", 1023, false, false}, SendCase{"Bytes1024", 1024, false, false},
                      SendCase{"Bytes1025", 1025, false, false}, SendCase{"Random", 100000, false, false},
                      SendCase{"EscapeBytes", 0, true, false}, SendCase{"EscapeBytesToRzE", 0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// rz started first: its ZRINIT (repeated every 10 s) starts ZMODEM in a send without a
// switch.
TEST(KestrelZmodem, RzStartedFirstIsAnsweredWithoutASwitch) {
    if (!HaveZmodem()) GTEST_SKIP() << "lrzsz (sz, rz) is not installed";
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::filesystem::create_directory(dir / "to");
    const std::vector<uint8_t> data = RandomBytes(30000, 41);
    WriteWithTime(dir / "send.bin", data);
    SpawnOptions rz;
    rz.Argv = {"rz", "-q"};
    rz.Cwd = dir / "to";
    rz.StderrPath = dir / "rz.err";
    PipedTool receiver(rz, cable.B());
    Pause(1s);
    Process sender = StartKestrel(dir, {"S1", "send.bin"}, cable.A(), "sender");
    EXPECT_EQ(sender.WaitOrKill(60s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(receiver.WaitOrKill(30s), 0) << ReadText(dir / "rz.err");
    EXPECT_EQ(ReadFile(dir / "to/send.bin"), data);
    EXPECT_EQ(MtimeOf(dir / "to/send.bin"), Mtime);
    EXPECT_NE(ReadText(dir / "sender.out").find(", Zmodem"), std::string::npos)
        << ReadText(dir / "sender.out");
}

// A noisy line: every run intact, in round trips, where rz's own recovery waits seconds.
TEST(KestrelZmodem, NoisyLineStillGivesTheWholeFile) {
    if (!HaveZmodem()) GTEST_SKIP() << "lrzsz (sz, rz) is not installed";
    TempDir dir;
    Cable cable(dir, {"--baud", "115200", "--error-rate", "1e-3", "--drop-rate", "1e-4", "--seed", "7"});
    ASSERT_TRUE(cable.Ready());
    std::filesystem::create_directory(dir / "to");
    const std::vector<uint8_t> data = RandomBytes(16384, 42);
    WriteFile(dir / "send.bin", data);
    Process sender = StartKestrel(dir, {"S1", "send.bin", "/Z"}, cable.A(), "sender");
    Pause(1s);
    SpawnOptions rz;
    rz.Argv = {"rz", "-q"};
    rz.Cwd = dir / "to";
    rz.StderrPath = dir / "rz.err";
    PipedTool receiver(rz, cable.B());
    EXPECT_EQ(receiver.WaitOrKill(60s), 0) << ReadText(dir / "rz.err");
    EXPECT_EQ(sender.WaitOrKill(30s), 0) << ReadText(dir / "sender.out");
    EXPECT_EQ(ReadFile(dir / "to/send.bin"), data);
}

}  // namespace
}  // namespace e2e
