// Program services: parameters, Halt, RunError, and the end of the program.
//
// Every end runs the same way: the exit chain (while ExitAction is set: take it, clear
// it, call it), then the final Present, the Close of the screen and of every opened
// line (after a failed end, each drops the output it has not sent first), the one-line report of a run-time error on standard error, and Wiring::end.
//
// An end that starts inside the exit chain (an action calls Halt, or fails with a
// run-time error) does not start the chain again: it takes over the new code and goes
// on with the actions still registered. Each action is cleared before it runs, so this
// always comes to an end.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/program.h"

ExitActionProc ExitAction = nullptr;
bool RunErrorPending = false;
uint16_t RunErrorCode = 0;
CodeLocation RunErrorLocation;

namespace platform::detail {
namespace {

std::vector<std::string> params;
int exitCode = 0;
bool finishing = false;  // past the exit chain: screen and lines are being closed

extern "C" char __executable_start;

const char* SignalName(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        default:
            return "a signal";
    }
}

[[noreturn]] void EndProgram() {
    // ExitAction is taken and cleared before each call, so a nested end (an action
    // that calls Halt or fails) continues here with the next one.
    while (!finishing && ExitAction) {
        ExitActionProc action = ExitAction;
        ExitAction = nullptr;
        action();
    }
    if (!finishing) {
        finishing = true;
        FlushLines();
        if (Screen* s = machine.wiring.screen) {
            s->Present(true);
            s->Close();
        }
        // A failed run's output that has not gone yet is of no use to the far end, and
        // on a line that cannot drain it would hold the end of the run.
        const bool failed = exitCode != 0 || RunErrorPending;
        for (int i = 0; i < ComCount; ++i) {
            if (!(machine.openedMask & (1u << i))) continue;
            if (failed) machine.uarts[i].line->DiscardOutput();
            machine.uarts[i].line->Close();
        }
        machine.openedMask = 0;
        for (auto& u : machine.uarts) u.opened = false;
    }
    if (RunErrorPending) {
        // A signal is an error only in how the run ends: say which one it was.
        if (EndingSignal != 0) std::fprintf(stderr, "KESTREL: ended by %s.\n", SignalName(EndingSignal));
        std::fprintf(stderr, "Runtime error %u at %04X:%04X.\n", RunErrorCode, RunErrorLocation.Segment,
                     RunErrorLocation.Offset);
        std::fflush(stderr);
    }
    finishing = false;
    int code = exitCode;
    bool runError = RunErrorPending;
    if (machine.wiring.end) machine.wiring.end(code, runError);
    std::exit(code);
}

}  // namespace

void ResetProgram() {
    ExitAction = nullptr;
    RunErrorPending = false;
    RunErrorCode = 0;
    RunErrorLocation = {};
    exitCode = 0;
    finishing = false;
}

}  // namespace platform::detail

using namespace platform::detail;

namespace platform {
void SetParams(int count, const char* const* values) {
    params.clear();
    for (int i = 0; i < count; ++i) params.emplace_back(values[i] ? values[i] : "");
}
}  // namespace platform

int ParamCount() { return static_cast<int>(params.size()); }

std::string ParamStr(int index) {
    if (index < 1 || index > ParamCount()) return "";
    return params[index - 1];
}

std::string EnvStr(std::string_view name) {
    if (machine.wiring.environment == nullptr) return "";
    const char* value = machine.wiring.environment(std::string(name).c_str());
    return value != nullptr ? value : "";
}

void ErrorLn(std::string_view line) {
    if (machine.wiring.errorLine != nullptr) machine.wiring.errorLine(line);
}

void Halt(int code) {
    exitCode = code;
    EndProgram();
}

[[gnu::noinline]] void RunError(uint16_t code) {
    // The caller's place in the executable, split into two 16-bit words the way a
    // segment:offset pair is printed.
    auto at = reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))) -
              reinterpret_cast<uintptr_t>(&__executable_start);
    RunErrorPending = true;
    RunErrorCode = code;
    RunErrorLocation.Segment = static_cast<uint16_t>(at >> 16);
    RunErrorLocation.Offset = static_cast<uint16_t>(at);
    exitCode = code;
    EndProgram();
}
