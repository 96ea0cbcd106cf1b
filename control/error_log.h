// The error log "KESTREL.ERR" and the exit handler.
//
// LogError appends an entry of three CR LF lines (an empty line, the version text, the
// message) to the log in the current directory, creating it when it does not exist. A
// log that cannot be created, written or closed is named, with the entry, on the error
// output; the run goes on to the end it was making (its exit code). A log that exists but
// fails the test for reading is never re-created (that would truncate it): the entry is
// appended to it, or the append fails.
//
// ExitHandler runs at every end of the program once start-up has registered it. On an
// ordinary end it only puts the exit action registered before it back. When a fatal
// run-time error is ending the program it also logs the error with its code and
// location, closes the data file, erases a partly received file that this run created
// (never one whose receive had returned complete), closes the status window and gives
// the serial port back; a failure of any of these steps does not keep it from the
// later ones (a log it cannot write is told on the error output, not a second
// run-time error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/program.h"

inline constexpr const char* ErrorLogName = "KESTREL.ERR";

extern ExitActionProc SavedExitHandler;

void LogError(std::string_view message);
void ExitHandler();
std::string HexWord(uint16_t value);
std::string RunErrorText(uint16_t code, CodeLocation location);
