// The terminal handed back as it was found: host_raw_probe (raw keyboard through the host
// wiring) runs in a tmux pane and is ended by SIGTERM; `stty -a` must read the same
// before and after. Skipped where tmux is missing.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/e2e/harness.h"

namespace {

using namespace e2e;

bool WaitForFile(const std::string& path) {
    return WaitUntil([&] { return !ReadText(path).empty(); }, 10s);
}

// The probe in a pane of a private tmux server: the terminal settings before and after
// it in before.txt and after.txt, its exit code in rc.txt.
class TmuxPane : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
    }
    void StartProbe(const std::string& before) {
        std::ofstream(dir / "pane.sh") << before << "stty -a > before.txt\n"
                                       << "TERM=xterm " HOST_RAW_PROBE " " << (dir / "pid.txt")
                                       << " > probe.out 2> probe.err < /dev/tty\n"
                                       << "echo $? > rc.txt\n"
                                       << "stty -a > after.txt\n"
                                       << "sleep 30\n";
        ASSERT_TRUE(tmux.Start("sh pane.sh")) << ReadText(dir / "tmux.err");
    }

    TempDir dir;
    Tmux tmux{dir};
};

}  // namespace

TEST_F(TmuxPane, RawKeyboardEndedBySigtermLeavesTheTerminalAsFound) {
    StartProbe("tty > tty.txt\n");
    ASSERT_TRUE(WaitForFile(dir / "pid.txt")) << "the probe did not start";
    ASSERT_TRUE(WaitForFile(dir / "probe.out")) << "the probe did not get ready";
    const int pid = std::atoi(ReadText(dir / "pid.txt").c_str());
    ASSERT_GT(pid, 0);

    // While it runs the keyboard is raw: no echo, no line editing, no signals from keys.
    std::string tty = ReadText(dir / "tty.txt");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    SpawnOptions stty;
    stty.Argv = {"stty", "-a", "-F", tty};
    stty.StdoutPath = dir / "during.txt";
    EXPECT_EQ(Process(stty).WaitOrKill(10s), 0);
    const std::string during = ReadText(dir / "during.txt");
    EXPECT_NE(during.find("-icanon"), std::string::npos) << during;
    EXPECT_NE(during.find("-echo "), std::string::npos) << during;
    EXPECT_NE(during.find("-isig"), std::string::npos) << during;

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(WaitForFile(dir / "after.txt")) << "the probe did not end on SIGTERM";
    EXPECT_EQ(ReadText(dir / "rc.txt"), "255\n") << "a break signal ends through the run-time error path";
    EXPECT_NE(ReadText(dir / "probe.err").find("255"), std::string::npos);
    const std::string before = ReadText(dir / "before.txt");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(ReadText(dir / "after.txt"), before);
}

TEST_F(TmuxPane, CtrlCIsAKeyNotASignal) {
    StartProbe("");
    ASSERT_TRUE(WaitForFile(dir / "probe.out"));
    tmux.SendKeys({"C-c"});
    ASSERT_TRUE(WaitForFile(dir / "after.txt"));
    EXPECT_EQ(ReadText(dir / "rc.txt"), "3\n") << "Ctrl-C arrives as byte 3";
    EXPECT_EQ(ReadText(dir / "after.txt"), ReadText(dir / "before.txt"));
}
