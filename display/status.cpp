// Temporary stand-in; replaced by the status screens.
#include "display/status.h"

std::string NumText;
double StartTicks = 0;
uint16_t CpsSample = 0;
int32_t CpsTotal = 0;
uint16_t CpsAverage = 0;
int32_t KBCount = 0;
bool EstimatePending = true;
const std::string VersionText = "1.08 02-NOV-92 ";
void ShowSendScreen(const std::string&) {}
void ShowRecvScreen(const std::string&) {}
void SendField(uint8_t, std::string_view) {}
void RecvField(uint8_t, std::string_view) {}
void RecvError(std::string_view) {}
void StartTimer() {}
void UpdateCps() {}
void EstimateTime() {}
void WriteStatusLine(uint8_t, std::string_view) {}
std::string RightAligned(int64_t value, int width) {
    std::string s = std::to_string(value);
    return s.size() < static_cast<size_t>(width) ? std::string(width - s.size(), ' ') + s : s;
}
void StatusResetForTest() {}
