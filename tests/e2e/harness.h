// The end-to-end harness: real processes over the virtual null-modem cable.
//
// What it gives a test:
// - TempDir: a fresh directory per test, removed afterwards (kept, and named on standard
//   error, when the test failed, so the cable log and the programs' output can be read).
// - Process: a program started with posix_spawn in its own session (so it never gets
//   the terminal the tests run from), its standard streams wired to files or fds, extra
//   environment; WaitOrKill bounds every wait and kills a straggler with its whole
//   process group, so a hung peer fails one test instead of hanging the suite.
// - Cable: tools/nullmodem started with --exit-when-idle and a byte log, and its two
//   slave paths.
// - PipedTool: an lrzsz program on one side of the cable, the way a terminal program
//   hands it the line: it reads the line on standard input and writes into a pipe that a
//   pump copies to the line. lrzsz ends with tcdrain and tcflush; on a pty tcdrain does
//   not wait for the far side, so the flush could throw away its last reply unread.
// - Tmux: a private tmux server with its socket in the test's directory, killed when the
//   object goes, so a failed assertion never leaves a server behind.
// - Files: random contents, reading back, the XMODEM padding with 0x1A to whole blocks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing_loopback.h"

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return Dir; }
    std::string operator/(const std::string& name) const { return (Dir / name).string(); }

private:
    std::filesystem::path Dir;
};

struct SpawnOptions {
    std::vector<std::string> Argv;
    std::vector<std::string> Env;    // NAME=VALUE, added to or replacing the inherited ones
    std::vector<std::string> Unset;  // names taken out of the inherited environment
    std::string Cwd;
    int StdinFd = -1;  // used when >= 0, else StdinPath
    std::string StdinPath = "/dev/null";
    int StdoutFd = -1;  // used when >= 0, else StdoutPath (empty: /dev/null)
    std::string StdoutPath;
    int StderrFd = -1;
    std::string StderrPath;
    bool NewSession = true;
};

class Process {
public:
    Process() = default;
    explicit Process(const SpawnOptions& options);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    bool Started() const { return Pid > 0; }
    pid_t Id() const { return Pid; }
    bool Running();
    // The exit code, or 128 + the signal that ended it; nullopt if still running then.
    std::optional<int> Wait(Millis timeout);
    // As Wait, but a process still running at the deadline is killed: -1.
    int WaitOrKill(Millis timeout);
    void Signal(int sig);
    void Kill();

private:
    bool Reap(bool block);
    pid_t Pid = -1;
    bool OwnGroup = false;
    std::optional<int> Status;
};

class Cable {
public:
    Cable(const TempDir& dir, std::vector<std::string> args = {});
    bool Ready() const { return !PathA.empty() && !PathB.empty(); }
    const std::string& A() const { return PathA; }
    const std::string& B() const { return PathB; }
    const std::string& LogPath() const { return Log; }
    // The hang-up on request: both sides lose their carrier, the cable ends.
    void Hangup() { Proc.Signal(SIGUSR1); }
    int WaitEnd(Millis timeout) { return Proc.WaitOrKill(timeout); }
    bool Running() { return Proc.Running(); }
    // Waits until the cable's log shows `text` (" A open", " B open", " lost ", ...):
    // what the cable has noticed, rather than a guess at how long it takes.
    bool WaitForLog(const std::string& text, Millis timeout = 10s) const;

private:
    Process Proc;
    std::string PathA;
    std::string PathB;
    std::string Log;
};

// A TCP listener on 127.0.0.1 that joins the first connection to a line (a pty end of
// the cable): what a terminal server or an emulator's serial port offers. The first
// dropFirst bytes that come in over TCP never reach the line: a packet lost on the way.
class TcpBridge {
public:
    explicit TcpBridge(const std::string& line, size_t dropFirst = 0);
    ~TcpBridge();
    TcpBridge(const TcpBridge&) = delete;
    TcpBridge& operator=(const TcpBridge&) = delete;
    int Port() const { return Listener.Port(); }

private:
    testing_loopback::Listener Listener;
    int LineFd = -1;
    int StopPipe[2] = {-1, -1};
    std::thread Worker;
};

class PipedTool {
public:
    // options.Argv, Cwd, Stderr* and Env are used; the standard input and output are
    // pipes to and from the line (see harness.cpp). The tool's output bytes at the
    // positions in damage (counted from 0) reach the line with their top bit flipped: a
    // reply damaged on the way.
    PipedTool(SpawnOptions options, const std::string& line, std::vector<size_t> damage = {});
    ~PipedTool();
    PipedTool(const PipedTool&) = delete;
    PipedTool& operator=(const PipedTool&) = delete;
    bool Started() const { return Proc.Started(); }
    int WaitOrKill(Millis timeout);

private:
    void Finish();
    Process Proc;
    int LineFd = -1;
    int PipeRead = -1;   // the tool's standard output
    int PipeWrite = -1;  // the tool's standard input
    int StopPipe[2] = {-1, -1};
    std::thread Pump;    // tool -> line
    std::thread PumpIn;  // line -> tool
};

// A private tmux server (its socket in dir) that runs one session, "e2e"; killed with
// everything in it when this goes.
class Tmux {
public:
    explicit Tmux(const TempDir& dir);
    ~Tmux();
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // The session, 100 columns by 30 lines, running command in dir; false if tmux failed.
    bool Start(const std::string& command);
    // Runs one tmux command; its standard output.
    std::string Run(const std::vector<std::string>& args);
    void SendKeys(const std::vector<std::string>& keys);
    std::string Screen();
    // Whether the pane shows the alternate screen.
    bool Alternate();
    int LastCode = -1;

private:
    const TempDir& Dir;
    std::string Socket;
};

// lrzsz's sx or rx (argv, run in dir) on line as PipedTool hands it over, its standard
// error in dir/<tag>.err; its output bytes at the positions in damage flipped.
PipedTool StartLrzsz(const TempDir& dir, const std::vector<std::string>& argv, const std::string& line,
                     const std::string& tag, std::vector<size_t> damage = {});

// The kestrel binary with COM1 wired to line, in dir, its output in dir/<tag>.out and
// dir/<tag>.err (standard output is a file, so status comes as plain lines).
Process StartKestrel(const TempDir& dir, const std::vector<std::string>& args, const std::string& line,
                     const std::string& tag, const std::vector<std::string>& env = {});

// A byte log as the cable and the trace write it: the bytes of each direction in order,
// keyed by the direction's label ("A->B", "COM1->line", ...), and the events' texts.
struct ByteLog {
    std::map<std::string, std::vector<uint8_t>> Bytes;
    std::vector<std::string> Events;
    bool InTimeOrder = true;
};

// "SECONDS.MICROS LABEL COUNT: hh hh ..." for bytes, "SECONDS.MICROS text" for events.
ByteLog ReadByteLog(const std::string& path);

// True when every program named is on PATH or is an absolute path that can be run.
bool HaveProgram(const std::string& name);

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> ReadFile(const std::string& path);
std::string ReadText(const std::string& path);
bool FileExists(const std::string& path);
// What an XMODEM receiver stores: the data filled out with 0x1A to a whole 128-byte block.
std::vector<uint8_t> PaddedToBlock(std::vector<uint8_t> data);
// Lets time pass (start order: the receiver a second after the sender).
void Pause(Millis duration);
// Waits until pred() holds, polling; false if it did not within timeout.
template <typename Pred>
bool WaitUntil(Pred pred, Millis timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace e2e
