/*
 * Runs outside programs for the tests and connects them to each other through pty lines, pipes and
 * a TCP socket. The child processes are started by the Process constructor, which turns a
 * SpawnOptions into posix_spawn calls and reports a failed start as a test failure; the cable, the
 * piped tools, tmux and kestrel are built on it. Results come back mainly through files in the
 * test's TempDir, which are polled or read after the program ends. The bridge and the piped tool
 * copy bytes on their own threads, so they stop and join those threads before closing the
 * descriptors they share.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrel-e2e-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer that
    // ends in a NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        // Dir stays empty here, which tells the destructor that there is nothing to remove.
        return;
    }
    Dir = buf.data();
}

TempDir::~TempDir() {
    if (Dir.empty()) return;
    // The variable only has to be set; even an empty value keeps the directory.
    if (::testing::Test::HasFailure() || std::getenv("KESTREL_E2E_KEEP") != nullptr) {
        std::fprintf(stderr, "kept for inspection: %s\n", Dir.c_str());
        return;
    }
    // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(Dir, ec);
}

namespace {

// Writes all of buf, retrying after a signal; false when the descriptor takes no more.
bool WriteAll(int fd, const char* buf, ssize_t n) {
    for (ssize_t off = 0; off < n;) {
        const ssize_t w = write(fd, buf + off, size_t(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        // A short write moves the offset on: if 1000 of 4096 bytes are taken, the next call offers
        // the remaining 3096.
        off += w;
    }
    return true;
}

// Keys the map by name and stores the whole NAME=VALUE text, so each name reaches the child once.
// Unset is applied before Env, so a name listed in both ends up with the value from Env. Inherited
// entries without '=' are dropped.
std::vector<std::string> BuildEnvironment(const SpawnOptions& o) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv;
    }
    for (const auto& name : o.Unset) env.erase(name);
    for (const auto& kv : o.Env) env[kv.substr(0, kv.find('='))] = kv;
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(v);
    return out;
}

// Records how one standard stream is set up; the action itself runs in the child. A descriptor
// takes precedence over a path. dup2 leaves the target without close-on-exec, so a descriptor
// opened with O_CLOEXEC still reaches the program under its new number.
void WireStream(posix_spawn_file_actions_t* fa, int target, int fd, const std::string& path, int flags) {
    if (fd >= 0) {
        posix_spawn_file_actions_adddup2(fa, fd, target);
    } else {
        posix_spawn_file_actions_addopen(fa, target, path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
    }
}

}  // namespace

Process::Process(const SpawnOptions& o) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they were added, so with the chdir first, relative stream
    // paths are resolved inside Cwd.
    if (!o.Cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.Cwd.c_str());
    WireStream(&fa, 0, o.StdinFd, o.StdinPath, O_RDONLY | O_NOCTTY);
    WireStream(&fa, 1, o.StdoutFd, o.StdoutPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY);
    WireStream(&fa, 2, o.StderrFd, o.StderrPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive an exec. The child gets an empty mask and default
    // actions, so signals such as SIGINT act on it whatever the test process has set up.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A session leader also leads a new process group whose id equals its pid, which is what lets
    // Kill address the group as -Pid.
    if (o.NewSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> envStrings = BuildEnvironment(o);
    // argv and envp hold only pointers into o.Argv and envStrings, so neither may change before
    // posix_spawnp returns.
    std::vector<char*> argv;
    for (const auto& a : o.Argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp returns the error number itself, hence strerror(rc) below rather than errno. An
    // empty Argv becomes EINVAL without touching Argv[0].
    int rc =
        o.Argv.empty() ? EINVAL : posix_spawnp(&pid, o.Argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << (o.Argv.empty() ? "(nothing)" : o.Argv[0]) << ": "
                      << std::strerror(rc);
        return;
    }
    // Set only after a successful start. Otherwise Pid stays -1, and the other methods take that
    // as no process.
    Pid = pid;
    OwnGroup = o.NewSession;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The process held so far is killed and reaped first, or nothing would own it any more.
        // Afterwards the source gives up its pid, so its destructor leaves the moved process
        // alone.
        Kill();
        Pid = other.Pid;
        OwnGroup = other.OwnGroup;
        Status = other.Status;
        other.Pid = -1;
        other.Status.reset();
    }
    return *this;
}

Process::~Process() { Kill(); }

// True when there is nothing left to wait for. The result is stored in Status because a child can
// be reaped only once; later calls answer from there.
bool Process::Reap(bool block) {
    if (Pid <= 0 || Status) return true;
    int st = 0;
    pid_t r = waitpid(Pid, &st, block ? 0 : WNOHANG);
    if (r == 0) return false;
    if (r < 0) {
        Status = -1;
        return true;
    }
    // An exit with code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
    Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

bool Process::Running() { return Pid > 0 && !Reap(false); }

std::optional<int> Process::Wait(Millis timeout) {
    if (Pid <= 0) return -1;
    if (!WaitUntil([&] { return Reap(false); }, timeout)) return std::nullopt;
    return Status;
}

// Running over the limit is also a test failure, so TempDir keeps the directory. A process that
// was never started gives -1 without adding a failure here.
int Process::WaitOrKill(Millis timeout) {
    if (Pid <= 0) return -1;
    auto code = Wait(timeout);
    if (code) return *code;
    ADD_FAILURE() << "process " << Pid << " still running after " << timeout.count() << " ms: killed";
    Kill();
    return -1;
}

void Process::Signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so nothing is sent after
    // Status is set.
    if (Pid > 0 && !Status) kill(Pid, sig);
}

void Process::Kill() {
    if (Pid <= 0) return;
    if (!Status) {
        // The whole group: a program's helpers (a shell's children) go with it.
        if (OwnGroup) kill(-Pid, SIGKILL);
        kill(Pid, SIGKILL);
        Reap(true);
    } else if (OwnGroup) {
        // The leader is already reaped, but children it left behind in its group may still be
        // running.
        kill(-Pid, SIGKILL);
    }
}

Cable::Cable(const TempDir& dir, std::vector<std::string> args) {
    Log = dir / "cable.log";
    SpawnOptions o;
    o.Argv = {NULLMODEM_BINARY, "--exit-when-idle", "--log", Log};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.StdoutPath = dir / "cable.out";
    o.StderrPath = dir / "cable.err";
    Proc = Process(o);
    std::string out = dir / "cable.out";
    bool ok = WaitUntil(
        [&] {
            std::string text = ReadText(out);
            // Two newlines mean both path lines are complete, so neither is read half written. A
            // cable that has ended stops the wait early; the Ready() check below then reports it.
            return std::count(text.begin(), text.end(), '\n') >= 2 || !Proc.Running();
        },
        10s);
    std::istringstream lines(ReadText(out));
    std::getline(lines, PathA);
    std::getline(lines, PathB);
    if (!ok || !Ready()) ADD_FAILURE() << "the cable did not start: " << ReadText(dir / "cable.err");
}

bool Cable::WaitForLog(const std::string& text, Millis timeout) const {
    // The whole log is read again on each poll, so text logged before the call counts as well.
    return WaitUntil([&] { return ReadText(Log).find(text) != std::string::npos; }, timeout);
}

TcpBridge::TcpBridge(const std::string& line, size_t dropFirst) {
    LineFd = open(line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (LineFd < 0 || Listener.Fd() < 0 || pipe2(StopPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the TCP bridge: " << std::strerror(errno);
        return;
    }
    Worker = std::thread([this, dropFirst] {
        size_t toDrop = dropFirst;
        pollfd first[2] = {{Listener.Fd(), POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
        // On a stop before any connection LineFd stays open, and the destructor closes it after
        // the join.
        if (poll(first, 2, -1) <= 0 || (first[1].revents & POLLIN)) return;
        int conn = accept4(Listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        // Both ways until either end closes (or the test ends).
        for (;;) {
            pollfd p[3] = {{conn, POLLIN, 0}, {LineFd, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
            // After EINTR the revents are still the zeros set above, so the pass does nothing and
            // the loop polls again.
            if (poll(p, 3, -1) < 0 && errno != EINTR) break;
            if (p[2].revents & POLLIN) break;
            char buf[4096];
            bool done = false;
            // Indexes into p: {0, 1} carries TCP to the line, {1, 0} the line to TCP. A hang-up or
            // error is also followed by a read, whose result of 0 or less ends the bridge.
            for (auto [from, to] : {std::pair{0, 1}, std::pair{1, 0}}) {
                if (!(p[from].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(p[from].fd, buf, sizeof buf);
                if (n <= 0) {
                    done = true;
                    break;
                }
                char* start = buf;
                if (from == 0 && toDrop > 0) {
                    // With 5 bytes to drop and a read of 3, all 3 go and nothing is written; the
                    // next read loses its first 2 and the rest passes.
                    const size_t dropped = std::min(toDrop, static_cast<size_t>(n));
                    toDrop -= dropped;
                    start += dropped;
                    n -= static_cast<ssize_t>(dropped);
                }
                if (n > 0) WriteAll(p[to].fd, start, n);
            }
            if (done) break;
        }
        close(conn);
        close(LineFd);  // the cable sees this end let go
        // Keeps the destructor from closing the descriptor again. It looks at LineFd only after
        // joining this thread, so no lock is needed.
        LineFd = -1;
    });
}

TcpBridge::~TcpBridge() {
    if (StopPipe[1] >= 0) {
        char c = 0;
        [[maybe_unused]] ssize_t n = write(StopPipe[1], &c, 1);
    }
    if (Worker.joinable()) Worker.join();
    for (int fd : {LineFd, StopPipe[0], StopPipe[1]})
        if (fd >= 0) close(fd);
}

// lrzsz's tools flush their standard input and output as they exit. On a pty a flush of
// output throws away what the other end has not read yet, such as rx's answer to the
// last EOT, so the tool gets pipes for both, and two threads copy them to and from the
// line.
PipedTool::PipedTool(SpawnOptions o, const std::string& line, std::vector<size_t> damage) {
    LineFd = open(line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (LineFd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0 ||
        pipe2(StopPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot open " << line << ": " << std::strerror(errno);
        return;
    }
    o.StdinFd = in[0];
    o.StdoutFd = out[1];
    Proc = Process(o);
    // The test must not keep the tool's ends open: while a copy of out[1] exists, Pump's read
    // cannot reach end of file, and a copy of in[0] would keep a write to an ended tool from
    // failing with EPIPE.
    close(out[1]);
    close(in[0]);
    PipeRead = out[0];
    PipeWrite = in[1];
    Pump = std::thread([this, damage = std::move(damage)] {
        char buf[4096];
        size_t passed = 0;
        for (;;) {
            ssize_t n = read(PipeRead, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (size_t at : damage) {
                // passed is the stream position of buf[0]. For damage at 5000, after a first read
                // of 4096 bytes, a second read of 1000 covers 4096 to 5095 and buf[904] is
                // changed.
                if (at >= passed && at < passed + static_cast<size_t>(n)) buf[at - passed] ^= '\x80';
            }
            passed += static_cast<size_t>(n);
            if (!WriteAll(LineFd, buf, n)) return;
        }
    });
    PumpIn = std::thread([this] {
        // A write into the pipe of a tool that has ended fails with EPIPE instead of
        // raising SIGPIPE in the test (the signal goes to the writing thread).
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        char buf[4096];
        for (;;) {
            pollfd fds[2] = {{LineFd, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            // POLLIN is tested before the hang-up, so bytes that arrived ahead of it are still
            // read and passed on.
            if ((fds[0].revents & POLLIN) == 0) {
                if (fds[0].revents != 0) return;  // the cable hung up
                continue;
            }
            ssize_t n = read(LineFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (!WriteAll(PipeWrite, buf, n)) return;
        }
    });
}

// Call this only once the tool has ended: the stop byte wakes PumpIn alone, while Pump runs until
// end of file on the tool's output. Descriptors are closed after both joins and set to -1, so the
// destructor's second call after WaitOrKill does nothing.
void PipedTool::Finish() {
    if (StopPipe[1] >= 0) {
        (void)!write(StopPipe[1], "x", 1);
    }
    if (Pump.joinable()) Pump.join();
    if (PumpIn.joinable()) PumpIn.join();
    for (int* fd : {&PipeRead, &PipeWrite, &LineFd, &StopPipe[0], &StopPipe[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

int PipedTool::WaitOrKill(Millis timeout) {
    int code = Proc.WaitOrKill(timeout);
    // Joining Pump here means the tool's last output has been copied before the caller gets the
    // exit code, unless the line refused it.
    Finish();
    return code;
}

PipedTool::~PipedTool() {
    // Without the kill, Finish would wait in Pump's join for as long as the tool kept its output
    // open.
    Proc.Kill();
    Finish();
}

PipedTool StartLrzsz(const TempDir& dir, const std::vector<std::string>& argv, const std::string& line,
                     const std::string& tag, std::vector<size_t> damage) {
    SpawnOptions o;
    o.Argv = argv;
    o.Cwd = dir.Path().string();
    o.StderrPath = dir / (tag + ".err");
    // Built directly in the caller's object, as it must be: the type cannot be copied or moved,
    // and its threads hold this.
    return PipedTool(o, line, std::move(damage));
}

// Dir is a reference, so the TempDir must outlive this object; the destructor still runs a command
// that writes its output there.
Tmux::Tmux(const TempDir& dir) : Dir(dir), Socket(dir / "tmux.sock") {}

Tmux::~Tmux() { Run({"kill-server"}); }

bool Tmux::Start(const std::string& command) {
    Run({"new-session", "-d", "-s", "e2e", "-x", "100", "-y", "30", "-c", Dir.Path().string(), command});
    return LastCode == 0;
}

std::string Tmux::Run(const std::vector<std::string>& args) {
    SpawnOptions o;
    o.Argv = {"tmux", "-S", Socket, "-f", "/dev/null"};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    // These variables would refer to a tmux server the tests themselves may be running in.
    o.Unset = {"TMUX", "TMUX_PANE"};
    o.Env = {"TERM=xterm-256color"};
    o.StdoutPath = Dir / "tmux.out";
    o.StderrPath = Dir / "tmux.err";
    Process p(o);
    LastCode = p.WaitOrKill(20s);
    // The file is truncated at each start, so this is the output of the latest command alone.
    return ReadText(Dir / "tmux.out");
}

void Tmux::SendKeys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "e2e"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
}

std::string Tmux::Screen() { return Run({"capture-pane", "-p", "-t", "e2e"}); }

bool Tmux::Alternate() { return Run({"display", "-p", "-t", "e2e", "#{alternate_on}"}) == "1\n"; }

Process StartKestrel(const TempDir& dir, const std::vector<std::string>& args, const std::string& line,
                     const std::string& tag, const std::vector<std::string>& env) {
    SpawnOptions o;
    o.Argv = {KESTREL_BINARY};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.Env = {"KESTREL_COM1=" + line};
    // Added after KESTREL_COM1, so a caller's entry of the same name wins. The names in Unset are
    // removed from the inherited environment only: KESTREL_WAIT=2 passed in env still arrives.
    o.Env.insert(o.Env.end(), env.begin(), env.end());
    // Switches and a wait bound of the environment the tests run in would change every run.
    o.Unset = {"KESTREL_SWITCHES", "KESTREL_WAIT"};
    o.Cwd = dir.Path().string();
    o.StdoutPath = dir / (tag + ".out");
    o.StderrPath = dir / (tag + ".err");
    return Process(o);
}

ByteLog ReadByteLog(const std::string& path) {
    ByteLog log;
    std::ifstream in(path);
    std::string line;
    double last = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double at = 0;
        std::string label, count;
        fields >> at >> label >> count;
        if (at < last) log.InTimeOrder = false;
        last = at;
        // A count ending in ':' marks a line of bytes: "0.5 A->B 2: 0a ff" appends 0x0a and 0xff
        // under "A->B". In "1.5 A open" the third field is "open", so "A open" becomes an event.
        if (!count.empty() && count.back() == ':') {
            std::vector<uint8_t>& bytes = log.Bytes[label];
            const size_t before = bytes.size();
            unsigned value = 0;
            while (fields >> std::hex >> value) bytes.push_back(static_cast<uint8_t>(value));
            // A line whose bytes do not match its count, such as one cut short, fails the test
            // here.
            EXPECT_EQ(bytes.size() - before, std::stoul(count.substr(0, count.size() - 1))) << line;
        } else {
            log.Events.push_back(line.substr(line.find(' ') + 1));
        }
    }
    return log;
}

bool HaveProgram(const std::string& name) {
    // A name with a slash is checked as a path and not looked up in PATH.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    // The standard fixes mt19937's sequence, so a seed gives the same bytes on each run and a
    // failure can be repeated.
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(gen());
    return out;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!f) ADD_FAILURE() << "cannot write " << path;
}

// A missing file reads as empty, just like a file of no bytes; FileExists tells the two apart.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A missing file gives an empty string, which lets callers poll for output before the program has
// created it.
std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

// 129 bytes become 256 and 20000 become 20096 (157 blocks); 0 and 128 stay as they are, with no
// extra block added.
std::vector<uint8_t> PaddedToBlock(std::vector<uint8_t> data) {
    while (data.size() % 128 != 0) data.push_back(0x1A);
    return data;
}

void Pause(Millis duration) { std::this_thread::sleep_for(duration); }

}  // namespace e2e
