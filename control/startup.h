// The program's entry: the command line, the file checks, the port take-over, the one
// transfer, the port given back and the exit code.
//
// Exit codes: 0 success, --help and --version; 1 the usage screen, an invalid mode
// letter or port digit, a file that cannot be sent (missing, unreadable) or would be
// overwritten, a name the file system cannot take, a port that cannot be taken over,
// and every transfer that did not complete; a fatal run-time error's own code.
#pragma once

#include <string>
#include <vector>

extern char ModeLetter;       // 'S' or 'R' when valid, upper-cased
extern char PortDigit;        // '1'..'4' when valid
extern std::string FileName;  // parameter 2, whole
// Every file the command line names, in order (FileName first): the parameters between
// the port and the switch parameter. A send with /Y sends them all, in one batch.
extern std::vector<std::string> FileNames;
// A switch came from the command line or the environment.
extern bool SwitchesGiven;
extern bool SendMode;
// The transfer has returned without failing: a received file is whole from here on, and
// a run-time error after this point (the summary line, the port restore) keeps it.
extern bool TransferComplete;

bool CheckArgs();
bool CheckFile();
bool InitPort();
void ShowUsage();
// --help: the usage screen, then the switches, the line wiring, the trace and the manual.
void ShowHelp();
void ShowVersion();
// The line that outlives the closed status window: outcome, file, blocks, mode, CPS.
void ShowSummary();

// Put the start-up variables back to their load-time values (tests).
void StartupResetForTest();
