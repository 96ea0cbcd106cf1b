// The send and receive status screens and the throughput meter.
//
// A field number n means line n + 1, column 17, of the screen in use. Texts are cut to
// 40 characters and clear nothing behind them, except the send screen's Last Error line
// (field 11), which is blanked over 24 columns first. Field 6 of the send screen (ACK'd)
// and field 3 of the receive screen (Received) take a throughput sample at every eighth
// block and show the average on the CPSAve line; the send screen's first sample also
// shows the estimated total time once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

extern std::string NumText;  // scratch text for formatted numbers

inline constexpr uint16_t SampleBytes = 1024;
extern double StartTicks;
extern uint16_t CpsSample;
extern int32_t CpsTotal;
extern uint16_t CpsAverage;
extern int32_t KBCount;
extern bool EstimatePending;

extern const std::string VersionText;  // "1.08 02-NOV-92 "

void ShowSendScreen(const std::string& name);
void ShowRecvScreen(const std::string& name);
void SendField(uint8_t n, std::string_view text);
void RecvField(uint8_t n, std::string_view text);
void RecvError(std::string_view text);
void StartTimer();
void UpdateCps();
void EstimateTime();

// Writes text at column 17 of a line of the open status window, without the side
// effects of the fields (the sender's Sent and Window lines).
void WriteStatusLine(uint8_t line, std::string_view text);

// Formatting helpers: value right-aligned in width characters (wider when it needs it).
std::string RightAligned(int64_t value, int width);

// Put the throughput state back to its load-time values (tests).
void StatusResetForTest();
