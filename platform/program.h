// Program services of the virtual PC: parameters, ending the program, the exit-action
// chain and the fatal run-time error path.
//
// Principles of operation. The program's entry is KestrelMain, which the program
// supplies; the platform calls it and, if it returns, ends with exit code 0.
//
// Every end of the program goes through the exit chain: Halt(code) for an ordinary
// end, RunError(code) for a fatal run-time error (the platform itself calls RunError
// for a failed console write, heap exhaustion, and SIGTERM/SIGHUP noticed at the
// program's next wait or poll; the first SIGINT is a Ctrl-C key, and a second one ends
// the run). The chain: while ExitAction is set, the platform takes
// it, clears it and calls it; an action chains to the one before it by putting that one
// back into ExitAction. During the chain RunErrorCode and RunErrorLocation tell whether
// a run-time error is ending the program (RunErrorPending).
//
// After the chain, a run-time error is reported in one line on standard error (after a
// line that names the signal, when one ended the run), and the process ends with the code. The terminal and the host lines are put back on every way
// out, after the chain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

using ExitActionProc = void (*)();

// The program's entry point.
void KestrelMain();

int ParamCount();
std::string ParamStr(int index);  // 1-based; "" beyond ParamCount
// The environment variable's value, "" when it is not set.
std::string EnvStr(std::string_view name);
// One line on the error output, apart from the console: a warning or a failure that a
// script or a terminal program sees whatever the screen shows.
void ErrorLn(std::string_view line);

[[noreturn]] void Halt(int exitCode);
// A fatal run-time error at the caller's location.
[[noreturn]] void RunError(uint16_t code);

struct CodeLocation {
    uint16_t Segment = 0;
    uint16_t Offset = 0;
};

extern ExitActionProc ExitAction;
extern bool RunErrorPending;
extern uint16_t RunErrorCode;
extern CodeLocation RunErrorLocation;

// Run-time error codes raised by the platform itself, besides the file codes of files.h.
namespace RunErrorCodes {
inline constexpr uint16_t HeapOverflow = 203;
inline constexpr uint16_t ConsoleWriteFailed = 101;  // the console is a device written like a file
inline constexpr uint16_t UserBreak = 255;           // SIGTERM, SIGHUP, a second SIGINT
}  // namespace RunErrorCodes
