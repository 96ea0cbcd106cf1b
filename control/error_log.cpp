// Temporary stand-in; replaced by the error log.
#include "control/error_log.h"

ExitActionProc SavedExitHandler = nullptr;
void LogError(std::string_view) {}
void ExitHandler() {}
std::string HexWord(uint16_t) { return "0000"; }
std::string RunErrorText(uint16_t, CodeLocation) { return ""; }
