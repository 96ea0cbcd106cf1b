// The presenter with the real program: kestrel waits to receive on a pty whose other end
// the test holds, draws its window, and is ended by SIGTERM. On a terminal (tmux) the
// window is drawn on the alternate screen and the terminal comes back as it was; into a
// file the window becomes plain lines without a single escape sequence.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/hostutil.h"
#include "tests/host/testing_host.h"

// Both tests start KESTREL_BINARY, poll until the window's text shows, send SIGTERM, then check
// for exit code 255 and what the output holds afterwards. One spawns the program directly with its
// descriptors redirected to files; the other runs it from a script in a tmux pane and reads the
// screen back. Each wait on the program goes through Eventually, whose condition also empties the
// pty master, so the program's output does not pile up there.
extern char** environ;

namespace {

using testing_host::Shell;
using testing_host::Slurp;

using platform::host::MonotonicUs;

template <typename Done>
bool Eventually(Done done, uint64_t maxUs = 15'000'000) {
    // The deadline is checked only between calls, so done() must not block. With the default 15 s
    // and a 50 ms pause, it runs at most about 300 times.
    const uint64_t until = MonotonicUs() + maxUs;
    while (MonotonicUs() < until) {
        if (done()) return true;
        usleep(50'000);
    }
    return false;
}

// The far end of COM1: a pty master held open (and drained) by the test.
struct FarEnd {
    int master = -1;
    std::string slave;
    FarEnd() {
        // O_NONBLOCK lets the drain loops stop once nothing is queued; a blocking read would hang
        // the test there.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The slave cannot be opened until the master has been unlocked.
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~FarEnd() { close(master); }
};

std::string TempDir() {
    // mkdtemp fills in the X's in place, so this has to be a writable array. Failure gives "",
    // which the callers assert against.
    char pattern[] = "/tmp/kestrel_presenter_XXXXXX";
    return mkdtemp(pattern) ? pattern : "";
}

}  // namespace

TEST(Presenter, WindowIntoAFileIsPlainLinesWithoutEscapes) {
    FarEnd far;
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    const std::string out = dir + "/out.txt";
    const std::string err = dir + "/err.txt";

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The receive file is named without a directory, so the child's working directory decides
    // where it lands.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // This list replaces the whole environment: no setting from the test's own shell reaches the
    // program.
    std::vector<std::string> env = {"KESTREL_COM1=" + far.slave, "TERM=xterm", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    // The pointers refer into env's strings, so env must stay unchanged until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string file = "incoming.dat";
    std::string a0 = KESTREL_BINARY, a1 = "R1", a2 = file;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, KESTREL_BINARY, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    auto drain = [&] {
        char buf[256];
        while (read(far.master, buf, sizeof buf) > 0) {
        }
    };
    EXPECT_TRUE(Eventually([&] {
        drain();
        return Slurp(out).find("Press ^X") != std::string::npos;
    })) << Slurp(out);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(Eventually([&] {
        drain();
        // WNOHANG returns 0 while the child still runs, so draining goes on until it is reaped.
        return waitpid(pid, &status, WNOHANG) == pid;
    }));
    // A normal exit shows the program handled SIGTERM itself instead of being killed by it.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);

    const std::string text = Slurp(out);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("\u2551"), std::string::npos) << "frame characters are left out";
    EXPECT_NE(text.find("\nFile - " + file + "\n"), std::string::npos) << text;
    EXPECT_NE(Slurp(err).find("255"), std::string::npos);
    struct stat st{};
    EXPECT_NE(stat((dir + "/" + file).c_str(), &st), 0) << "the partial receive file is removed";
    Shell("rm -rf " + dir);
}

TEST(Presenter, WindowOnTheAlternateScreenAndTheTerminalHandedBack) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    FarEnd far;
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    // A socket name of its own gives the test a private tmux server, so kill-server ends no other
    // session.
    const std::string socket = "kestrel_presenter_" + std::to_string(getpid());
    const std::string tmux = "tmux -L " + socket + " ";
    // Because of exec, the pid written by the shell stays that of the program. The final sleep
    // keeps the pane open for capture after the exit.
    std::ofstream(dir + "/pane.sh") << "cd " << dir << "\n"
                                    << "echo 'line before kestrel'\n"
                                    << "sh -c 'echo $$ > pid.txt; exec env KESTREL_COM1=" << far.slave
                                    << " TERM=xterm " KESTREL_BINARY " R1 incoming.dat'\n"
                                    << "echo rc=$?\n"
                                    << "sleep 30\n";
    ASSERT_EQ(std::system((tmux + "-f /dev/null new-session -d -x 100 -y 30 'sh " + dir + "/pane.sh'").c_str()), 0);
    auto capture = [&] { return Shell(tmux + "capture-pane -p"); };
    auto alternate = [&] { return Shell(tmux + "display -p '#{alternate_on}'"); };
    auto drain = [&] {
        char buf[256];
        while (read(far.master, buf, sizeof buf) > 0) {
        }
    };

    EXPECT_TRUE(Eventually([&] {
        drain();
        return capture().find("Press ^X") != std::string::npos;
    })) << capture();
    EXPECT_EQ(alternate(), "1\n");
    const std::string drawn = capture();
    EXPECT_NE(drawn.find("\u2554\u2550\u2550"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("File - incoming.dat"), std::string::npos) << drawn;

    const int pid = std::atoi(Slurp(dir + "/pid.txt").c_str());
    // A missing or empty file gives 0, and kill(0, ...) would signal the test's own process group.
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_TRUE(Eventually([&] {
        drain();
        return capture().find("rc=") != std::string::npos;
    })) << capture();
    EXPECT_EQ(alternate(), "0\n");
    const std::string after = capture();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(after.rfind("line before kestrel\n", 0), 0u) << after;
    EXPECT_NE(after.find("rc=255"), std::string::npos) << after;
    EXPECT_EQ(after.find("\u2554"), std::string::npos) << "nothing of the window is left behind:\n" << after;
    Shell(tmux + "kill-server 2>/dev/null");
    Shell("rm -rf " + dir);
}
