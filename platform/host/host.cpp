// RunHosted: the virtual PC wired to this machine. The clock (clock.h) waits with poll()
// on the lines, the keyboard and a self-pipe that the signal handlers write; the lines
// come from KESTREL_COMn (wiring.h); the screen and keyboard are the terminal (or
// /dev/tty when a line is on standard input and output).
#include "platform/host/host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/host/clock.h"
#include "platform/host/hostutil.h"
#include "platform/host/line.h"
#include "platform/host/terminal.h"
#include "platform/host/trace.h"
#include "platform/host/wiring.h"
#include "platform/machine.h"
#include "platform/program.h"
#include "platform/timing.h"

namespace platform::host {
namespace {

int wakePipe[2] = {-1, -1};
std::atomic<int> signalsSeen{0};

// A signal handler may only note the signal and wake the clock; the program ends
// through its run-time error path at its next wait or poll. If the program is so stuck
// that it ignores two requests, the third ends the process here, after putting the
// terminals back.
constexpr int ForcedEndAfterSignals = 3;

void OnBreakSignal(int sig) {
    const int savedErrno = errno;
    NoteBreakSignal(sig);
    if (wakePipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(wakePipe[1], &byte, 1);
        (void)ignored;
    }
    if (signalsSeen.fetch_add(1) + 1 >= ForcedEndAfterSignals) {
        RestoreTerminals();
        _exit(128 + sig);
    }
    errno = savedErrno;
}

void OnResize(int) { TerminalScreen::Resized.store(true); }

void InstallSignals() {
    if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnBreakSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);
    struct sigaction resize {};
    resize.sa_handler = OnResize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, nullptr);
}

struct Host {
    HostClock clock;
    std::unique_ptr<HostLine> lines[4];
    // A line whose kind rewrites its byte stream has its filter in front of it.
    std::unique_ptr<LineWrapper> filters[4];
    // With KESTREL_TRACE, the program's lines are these, each in front of its host line.
    std::unique_ptr<LineTrace> trace;
    std::unique_ptr<TracedLine> traced[4];
    std::unique_ptr<HostKeyboard> keyboard;
    std::unique_ptr<TerminalScreen> screen;
};

Host* host = nullptr;

// The line the program talks to on COM(i+1), before any trace: the filter, or the line.
Line* ProgramSide(Host& wired, int i) {
    return wired.filters[i] ? static_cast<Line*>(wired.filters[i].get()) : wired.lines[i].get();
}

[[noreturn]] void EndProcess(int exitCode, bool runError) {
    (void)runError;
    if (host != nullptr && host->keyboard != nullptr) host->keyboard->Close();
    std::fflush(stdout);
    std::fflush(stderr);
    RestoreTerminals();  // anything Close did not put back
    _exit(exitCode);
}

void RestoreAtExit() { RestoreTerminals(); }

void ErrorLine(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

const char* Environment(const char* name) { return std::getenv(name); }

}  // namespace

int RunHosted(int argc, char** argv) {
    InstallSignals();
    std::atexit(RestoreAtExit);

    static Host wired;
    host = &wired;
    wired.clock.SetWakeFd(wakePipe[0]);

    bool lineOnStdio = false;
    const uint64_t startUs = MonotonicUs();
    wired.trace = LineTrace::FromEnvironment(argc, argv, startUs);
    for (int com = 1; com <= 4; ++com) {
        LineWiring wiring = ParseWiring(WiringValue(com));
        lineOnStdio = lineOnStdio || (wiring.kind != nullptr && wiring.kind->TakesStdio());
        const std::string name = "COM" + std::to_string(com);
        const std::string value = wiring.value;
        wired.lines[com - 1] = std::make_unique<HostLine>(name, std::move(wiring));
        wired.clock.Watch(wired.lines[com - 1].get());
        wired.filters[com - 1] = wired.lines[com - 1]->MakeFilter();
        if (wired.trace) {
            const HostLine* line = wired.lines[com - 1].get();
            wired.traced[com - 1] =
                std::make_unique<TracedLine>(name, value, *ProgramSide(wired, com - 1), *wired.trace, startUs,
                                             [line] { return line->BytesPerSecond(); });
        }
    }

    // The terminal: standard input and output, unless a line has taken them over; then
    // the controlling terminal, and plain lines on standard error without one.
    int screenFd = STDOUT_FILENO;
    int keyFd = isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
    bool keyOwned = false;
    if (lineOnStdio) {
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        screenFd = tty >= 0 ? tty : STDERR_FILENO;
        keyFd = tty;
        keyOwned = tty >= 0;
    }
    // A job in the background leaves the terminal to the shell: changing its mode would
    // stop the job (SIGTTOU) or, with that ignored, upset the foreground program.
    if (keyFd >= 0 && isatty(keyFd) && tcgetpgrp(keyFd) == getpgrp()) {
        wired.keyboard = std::make_unique<HostKeyboard>(keyFd, keyOwned);
        wired.clock.Watch(wired.keyboard.get());
    }
    wired.screen = std::make_unique<TerminalScreen>(DescribeTerminal(screenFd));
    wired.screen->AttachKeyboard(wired.keyboard.get());

    Wiring wiring;
    wiring.clock = &wired.clock;
    for (int i = 0; i < 4; ++i) {
        wiring.com[i] = wired.traced[i] ? wired.traced[i].get() : ProgramSide(wired, i);
    }
    wiring.keyboard = wired.keyboard.get();
    wiring.screen = wired.screen.get();
    wiring.end = EndProcess;
    wiring.errorLine = ErrorLine;
    wiring.environment = Environment;

    ResetMachine();
    Install(wiring);
    // A program waiting on a quiet line would otherwise wake a thousand times a second.
    SetPauseStretch(Timing::QuietStretchUs, Timing::ExpectingStretchUs);
    SetParams(argc - 1, argv + 1);
    wired.screen->Start();
    const char* noColor = std::getenv("NO_COLOR");
    if (noColor != nullptr && *noColor != '\0') SetVideoMode(7);  // a monochrome adapter

    KestrelMain();
    Halt(0);
}

}  // namespace platform::host
