// The virtual null-modem cable on its own: bytes, pacing, noise, hang-up, lifetime, and
// a real XMODEM transfer between lrzsz's tools over it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <fstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// One end of the cable as a program holds it. Deliberately not put in raw mode: the
// cable itself must leave the line raw, or control characters vanish.
class End {
public:
    explicit End(const std::string& path) : Fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        EXPECT_GE(Fd, 0) << path << ": " << std::strerror(errno);
    }
    ~End() { Close(); }
    void Close() {
        if (Fd >= 0) close(Fd);
        Fd = -1;
    }
    void Write(const std::vector<uint8_t>& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(Fd, data.data() + off, data.size() - off);
            if (n > 0) {
                off += size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{Fd, POLLOUT, 0};
                poll(&p, 1, 100);
            } else {
                ADD_FAILURE() << "write: " << std::strerror(errno);
                return;
            }
        }
    }
    // Reads until `count` bytes came, the line stayed quiet for `quiet`, or it hung up.
    std::vector<uint8_t> Read(size_t count, Millis quiet = 5000ms) {
        std::vector<uint8_t> out;
        while (out.size() < count) {
            pollfd p{Fd, POLLIN, 0};
            if (poll(&p, 1, int(quiet.count())) <= 0) break;
            uint8_t buf[4096];
            ssize_t n = read(Fd, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    // True once the far end has gone: the pty reports a hang-up or end of file.
    bool HungUp(Millis timeout) {
        return WaitUntil(
            [&] {
                pollfd p{Fd, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) return false;
                if (p.revents & (POLLHUP | POLLERR)) return true;
                uint8_t b;
                return read(Fd, &b, 1) <= 0 && errno != EAGAIN;
            },
            timeout);
    }

private:
    int Fd = -1;
};

// The cable looks at an end nobody holds every few milliseconds; wait until it has seen
// both ends opened, so no byte is sent into an end it still takes for unplugged.
bool BothOpen(const Cable& cable) { return cable.WaitForLog(" A open") && cable.WaitForLog(" B open"); }

std::vector<uint8_t> EveryByteValue(int times) {
    std::vector<uint8_t> out;
    for (int t = 0; t < times; ++t)
        for (int v = 0; v < 256; ++v) out.push_back(uint8_t(v));
    return out;
}

TEST(NullModem, PassesEveryByteValueBothWaysUnchanged) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    End a(cable.A());
    End b(cable.B());
    ASSERT_TRUE(BothOpen(cable));
    std::vector<uint8_t> data = EveryByteValue(8);
    a.Write(data);
    EXPECT_EQ(b.Read(data.size()), data);
    std::reverse(data.begin(), data.end());
    b.Write(data);
    EXPECT_EQ(a.Read(data.size()), data);
}

struct PacingCase {
    const char* Name;
    std::vector<std::string> Args;
    size_t Bytes;
    double AtLeastSeconds;  // what the line's speed or delay makes the burst take
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.Name; }

class NullModemPacing : public ::testing::TestWithParam<PacingCase> {};

// Lower bounds are exact consequences of the pacing; the upper bounds only catch a
// cable that gets the speed grossly wrong, with room for a loaded machine.
TEST_P(NullModemPacing, BurstTakesTheLineTime) {
    const PacingCase& c = GetParam();
    TempDir dir;
    Cable cable(dir, c.Args);
    ASSERT_TRUE(cable.Ready());
    End a(cable.A());
    End b(cable.B());
    ASSERT_TRUE(BothOpen(cable));
    std::vector<uint8_t> data = RandomBytes(c.Bytes, 3);
    auto start = Clock::now();
    a.Write(data);
    std::vector<uint8_t> got = b.Read(data.size());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(got, data);
    EXPECT_GE(seconds, c.AtLeastSeconds);
    EXPECT_LE(seconds, c.AtLeastSeconds * 1.5 + 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NullModemPacing,
    ::testing::Values(PacingCase{"Baud9600", {"--baud", "9600"}, 960, 0.99},
                      PacingCase{"Baud115200", {"--baud", "115200"}, 23040, 1.99},
                      PacingCase{"Latency300ms", {"--latency-ms", "300"}, 1, 0.3},
                      PacingCase{"Baud9600AndLatency", {"--baud", "9600", "--latency-ms", "500"}, 480, 0.99}),
    [](const auto& info) { return std::string(info.param.Name); });

// Sends `zeros` zero bytes from A to B through a noisy cable and returns what arrived.
std::vector<uint8_t> ThroughNoise(const std::vector<std::string>& args, size_t zeros) {
    TempDir dir;
    Cable cable(dir, args);
    if (!cable.Ready()) return {};
    End a(cable.A());
    End b(cable.B());
    EXPECT_TRUE(BothOpen(cable));
    a.Write(std::vector<uint8_t>(zeros, 0));
    return b.Read(zeros, 500ms);
}

TEST(NullModem, BitErrorsFollowTheRateAndTheSeed) {
    const size_t n = 20000;
    std::vector<uint8_t> got = ThroughNoise({"--error-rate", "0.01", "--seed", "42"}, n);
    ASSERT_EQ(got.size(), n);
    size_t flipped = 0;
    for (uint8_t b : got) {
        if (b == 0) continue;
        ++flipped;
        EXPECT_EQ(std::popcount(b), 1) << "an error flips exactly one bit";
    }
    EXPECT_GT(flipped, n / 200);  // 1 % of 20000 is 200
    EXPECT_LT(flipped, n / 50);
    EXPECT_EQ(ThroughNoise({"--error-rate", "0.01", "--seed", "42"}, n), got) << "same seed, same noise";
    EXPECT_NE(ThroughNoise({"--error-rate", "0.01", "--seed", "43"}, n), got);
}

TEST(NullModem, DroppedBytesFollowTheRateAndTheSeed) {
    const size_t n = 20000;
    std::vector<uint8_t> got = ThroughNoise({"--drop-rate", "0.02", "--seed", "7"}, n);
    size_t dropped = n - got.size();
    EXPECT_GT(dropped, n / 100);  // 2 % of 20000 is 400
    EXPECT_LT(dropped, n / 25);
    EXPECT_EQ(ThroughNoise({"--drop-rate", "0.02", "--seed", "7"}, n).size(), got.size());
}

class NullModemHangup : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(NullModemHangup, ClosesBothSidesAndEnds) {
    TempDir dir;
    Cable cable(dir, GetParam());
    ASSERT_TRUE(cable.Ready());
    End a(cable.A());
    End b(cable.B());
    ASSERT_TRUE(BothOpen(cable));
    a.Write(RandomBytes(32, 1));  // enough traffic for the byte-count hang-up
    if (GetParam().empty()) cable.Hangup();
    EXPECT_TRUE(a.HungUp(5s));
    EXPECT_TRUE(b.HungUp(5s));
    EXPECT_EQ(cable.WaitEnd(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, NullModemHangup,
                         ::testing::Values(std::vector<std::string>{},  // SIGUSR1
                                           std::vector<std::string>{"--hangup-after-ms", "300"},
                                           std::vector<std::string>{"--hangup-after-bytes", "16"}),
                         [](const auto& info) {
                             if (info.param.empty()) return std::string("Signal");
                             return std::string(info.param[0] == "--hangup-after-ms" ? "AfterMs"
                                                                                     : "AfterBytes");
                         });

TEST(NullModem, LinksBothSidesAndEndsOnceBothHaveClosed) {
    TempDir dir;
    // A stale link from an earlier run is replaced.
    ASSERT_EQ(symlink("/nonexistent", (dir / "com-b").c_str()), 0);
    Cable cable(dir, {"--link-a", dir / "com-a", "--link-b", dir / "com-b"});
    ASSERT_TRUE(cable.Ready());
    EXPECT_EQ(std::filesystem::read_symlink(dir / "com-a"), cable.A());
    EXPECT_EQ(std::filesystem::read_symlink(dir / "com-b"), cable.B());
    {
        End a(dir / "com-a");
        ASSERT_TRUE(cable.WaitForLog(" A open"));
        a.Close();
        ASSERT_TRUE(cable.WaitForLog(" A closed"));
        EXPECT_TRUE(cable.Running()) << "one side alone closing does not end the cable";
    }
    End b(dir / "com-b");
    ASSERT_TRUE(cable.WaitForLog(" B open"));
    b.Close();
    EXPECT_EQ(cable.WaitEnd(5s), 0);
    EXPECT_FALSE(FileExists(dir / "com-a"));
    EXPECT_FALSE(FileExists(dir / "com-b"));
}

TEST(NullModem, RefusesToReplaceAFileWithALink) {
    TempDir dir;
    WriteFile(dir / "precious", {1, 2, 3});
    SpawnOptions o;
    o.Argv = {NULLMODEM_BINARY, "--link-a", dir / "precious"};
    o.StderrPath = dir / "err";
    Process p(o);
    EXPECT_EQ(p.WaitOrKill(5s), 2);
    EXPECT_EQ(ReadFile(dir / "precious"), (std::vector<uint8_t>{1, 2, 3}));
}

// A command line it cannot use ends with 2 and names what is wrong with it.
TEST(NullModem, NamesWhatIsWrongWithTheCommandLine) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "nullmodem: unknown option --bogus (see --help)\n"},
        {{"--bogus", "1"}, "nullmodem: unknown option --bogus (see --help)\n"},
        {{"--baud"}, "nullmodem: --baud needs a value (see --help)\n"},
        {{"--baud", "fast"}, "nullmodem: bad value for --baud: fast\n"},
        {{"--cut", "A->A", "--cut-after-ms", "5"}, "nullmodem: bad value for --cut: A->A\n"},
        {{"--cut", "B->A"},
         "nullmodem: --cut needs --cut-after-bytes or --cut-after-ms, and they need --cut\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SpawnOptions o;
        o.Argv = {NULLMODEM_BINARY};
        o.Argv.insert(o.Argv.end(), c.args.begin(), c.args.end());
        o.StderrPath = dir / "err";
        Process p(o);
        EXPECT_EQ(p.WaitOrKill(5s), 2) << c.args[0];
        EXPECT_EQ(ReadText(dir / "err"), c.message);
    }
}

// A cut takes one direction out, the other goes on; what was cut is in the log.
TEST(NullModem, CutTakesOneDirectionOutAndKeepsTheOther) {
    for (const std::vector<std::string>& when : {std::vector<std::string>{"--cut-after-bytes", "3"},
                                                 std::vector<std::string>{"--cut-after-ms", "300"}}) {
        SCOPED_TRACE(when[0]);
        TempDir dir;
        std::vector<std::string> args = {"--cut", "B->A"};
        args.insert(args.end(), when.begin(), when.end());
        Cable cable(dir, args);
        ASSERT_TRUE(cable.Ready());
        End a(cable.A());
        End b(cable.B());
        ASSERT_TRUE(BothOpen(cable));
        b.Write({1, 2, 3});
        EXPECT_EQ(a.Read(3), (std::vector<uint8_t>{1, 2, 3}));
        if (when[0] == "--cut-after-ms") {
            ASSERT_TRUE(cable.WaitForLog("B->A cut (--cut-after-ms)"));
        }
        b.Write({4, 5});
        EXPECT_TRUE(a.Read(1, 300ms).empty());
        a.Write({6, 7});
        EXPECT_EQ(b.Read(2), (std::vector<uint8_t>{6, 7}));
        ASSERT_TRUE(cable.WaitForLog("B->A cut 2: 04 05"));
    }
}

// A real cable feeds an unplugged port into nothing: stale bytes must not greet the
// program that opens the port later (a start signal from long ago would be taken as new).
TEST(NullModem, BytesForASideNobodyHoldsAreLost) {
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    End a(cable.A());
    ASSERT_TRUE(cable.WaitForLog(" A open"));
    a.Write({'C', 'C', 'C'});
    ASSERT_TRUE(cable.WaitForLog(" lost "));
    End b(cable.B());
    ASSERT_TRUE(cable.WaitForLog(" B open"));
    EXPECT_TRUE(b.Read(1, 300ms).empty());
    a.Write({'W'});
    EXPECT_EQ(b.Read(1), (std::vector<uint8_t>{'W'}));
}

TEST(NullModem, CarriesAnXmodemTransferBetweenLrzszTools) {
    if (!HaveProgram("sx") || !HaveProgram("rx")) GTEST_SKIP() << "lrzsz (sx, rx) is not installed";
    TempDir dir;
    Cable cable(dir);
    ASSERT_TRUE(cable.Ready());
    std::vector<uint8_t> data = RandomBytes(5000, 11);
    WriteFile(dir / "send.bin", data);
    PipedTool sx = StartLrzsz(dir, {"sx", "send.bin"}, cable.A(), "sx");
    Pause(500ms);
    PipedTool rx = StartLrzsz(dir, {"rx", "-c", "recv.bin"}, cable.B(), "rx");
    EXPECT_EQ(rx.WaitOrKill(60s), 0);
    EXPECT_EQ(sx.WaitOrKill(60s), 0);
    EXPECT_EQ(ReadFile(dir / "recv.bin"), PaddedToBlock(data));
    EXPECT_EQ(cable.WaitEnd(5s), 0) << "the cable ends once both tools let go";
}

// The README's cable example, run as written (with this build's programs and a scratch
// folder for the links): the file arrives, and every program of it ends by itself, the
// cable included, so the script's last `wait` returns.
TEST(NullModem, ReadmeCableExampleRunsToItsEnd) {
    std::ifstream readme(std::string(KESTREL_SOURCE_DIR) + "/README.md");
    std::string script;
    bool inExample = false;
    for (std::string line; std::getline(readme, line);) {
        if (!inExample && line.rfind("    build/tools/nullmodem", 0) != 0) continue;
        inExample = true;
        if (line.rfind("    ", 0) != 0) break;
        script += line.substr(4) + "\n";
    }
    ASSERT_NE(script.find("\nwait\n"), std::string::npos) << script;
    TempDir dir;
    const auto replaceAll = [&](const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += to.size()) {
            script.replace(at, from.size(), to);
        }
    };
    replaceAll("build/", std::string(KESTREL_BUILD_DIR) + "/");
    replaceAll("/tmp/com-", dir / "com-");
    const std::vector<uint8_t> data = RandomBytes(5000, 50);
    WriteFile(dir / "file.bin", data);
    SpawnOptions o;
    o.Argv = {"bash", "-c", script};
    o.Cwd = dir.Path().string();
    o.StdoutPath = dir / "example.out";
    o.StderrPath = dir / "example.err";
    Process example(o);
    EXPECT_EQ(example.WaitOrKill(60s), 0) << ReadText(dir / "example.err") << ReadText(dir / "example.out");
    EXPECT_EQ(ReadFile(dir / "copy.bin"), PaddedToBlock(data));
}

}  // namespace
}  // namespace e2e
