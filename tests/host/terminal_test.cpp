// The terminal handed back as it was found: host_raw_probe (raw keyboard through the host
// wiring) runs in a tmux pane and is ended by SIGTERM; `stty -a` must read the same
// before and after. Skipped where tmux is missing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host/hostutil.h"
#include "tests/host/testing_host.h"

namespace {

using testing_host::Shell;
using testing_host::Slurp;

bool WaitForFile(const std::string& path, uint64_t maxUs = 10'000'000) {
    const uint64_t until = platform::host::MonotonicUs() + maxUs;
    while (platform::host::MonotonicUs() < until) {
        if (!Slurp(path).empty()) return true;
        usleep(20'000);
    }
    return false;
}

class TmuxPane : public testing::Test {
protected:
    std::string dir;
    std::string socket;

    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        char pattern[] = "/tmp/kestrel_host_tmux_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        socket = "kestrel_host_" + std::to_string(getpid());
    }
    void TearDown() override {
        if (socket.empty()) return;
        Shell("tmux -L " + socket + " kill-server 2>/dev/null");
        Shell("rm -rf " + dir);
    }
    void Start(const std::string& script) {
        const std::string path = dir + "/pane.sh";
        std::ofstream(path) << script;
        const std::string cmd = "tmux -L " + socket + " -f /dev/null new-session -d -x 100 -y 30 'sh " + path + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
};

}  // namespace

TEST_F(TmuxPane, RawKeyboardEndedBySigtermLeavesTheTerminalAsFound) {
    Start("cd " + dir + "\n" +
          "stty -a > before.txt\n"
          "tty > tty.txt\n"
          "TERM=xterm " HOST_RAW_PROBE " " + dir + "/pid.txt > probe.out 2> probe.err < /dev/tty\n"
          "echo $? > rc.txt\n"
          "stty -a > after.txt\n"
          "sleep 30\n");
    ASSERT_TRUE(WaitForFile(dir + "/pid.txt")) << "the probe did not start";
    ASSERT_TRUE(WaitForFile(dir + "/probe.out")) << "the probe did not get ready";
    const int pid = std::atoi(Slurp(dir + "/pid.txt").c_str());
    ASSERT_GT(pid, 0);

    // While it runs the keyboard is raw: no echo, no line editing, no signals from keys.
    std::string tty = Slurp(dir + "/tty.txt");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    const std::string during = Shell("stty -a -F " + tty);
    EXPECT_NE(during.find("-icanon"), std::string::npos) << during;
    EXPECT_NE(during.find("-echo "), std::string::npos) << during;
    EXPECT_NE(during.find("-isig"), std::string::npos) << during;

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(WaitForFile(dir + "/after.txt")) << "the probe did not end on SIGTERM";
    EXPECT_EQ(Slurp(dir + "/rc.txt"), "255\n") << "a break signal ends through the run-time error path";
    EXPECT_NE(Slurp(dir + "/probe.err").find("255"), std::string::npos);
    const std::string before = Slurp(dir + "/before.txt");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(Slurp(dir + "/after.txt"), before);
}

TEST_F(TmuxPane, CtrlCIsAKeyNotASignal) {
    Start("cd " + dir + "\n" +
          "stty -a > before.txt\n"
          "TERM=xterm " HOST_RAW_PROBE " " + dir + "/pid.txt > probe.out 2> probe.err < /dev/tty\n"
          "echo $? > rc.txt\n"
          "stty -a > after.txt\n"
          "sleep 30\n");
    ASSERT_TRUE(WaitForFile(dir + "/probe.out"));
    Shell("tmux -L " + socket + " send-keys C-c");
    ASSERT_TRUE(WaitForFile(dir + "/after.txt"));
    EXPECT_EQ(Slurp(dir + "/rc.txt"), "3\n") << "Ctrl-C arrives as byte 3";
    EXPECT_EQ(Slurp(dir + "/after.txt"), Slurp(dir + "/before.txt"));
}
