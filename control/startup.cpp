// Temporary stand-in; replaced by the start-up.
#include "control/startup.h"

#include "platform/program.h"

char ModeLetter = 0;
char PortDigit = 0;
std::string FileName;
bool SendMode = false;
bool CheckArgs() { return false; }
bool CheckFile() { return false; }
bool InitPort() { return false; }
void ShowUsage() {}
void ShowSummary() {}
void StartupResetForTest() {}
void KestrelMain() { Halt(1); }
