// The send and receive status screens and the throughput meter.
//
// A field number n means line n + 1, column 17, of the screen in use. Texts are cut to
// 40 characters and clear nothing behind them, except the send screen's Last Error line
// (field 11), which is blanked over 24 columns first. When the screen goes out as plain
// lines (ScreenAsLines), the rest of a value's line is blanked before the text, and the
// receive screen's status messages (field 8) blank the whole line, so that each printed
// line is the label and the text as written. The File line shows a name of up to 40
// characters as it is and a longer one as "..." and its last 24 characters. The send
// screen's ACK'd line (SendAcked) and the receive screen's Received line (RecvReceived)
// take a throughput sample each time the count of blocks they are given passes a kilobyte
// (eight blocks; a count that goes back takes no sample again) and show the average on the
// CPSAve line; the send screen's first sample also shows the estimated total time once,
// in minutes ("%6.2f"), for the file's blocks it is given. The screens keep no count of
// the transfer's own: each is handed what it shows.
//
// Throughput: a sample is 1024 bytes over the ticks since the last one (the low 16 bits
// of the BIOS count at 0040:006C, 1820 ticks in 100 s, one wrap allowed; no tick counts
// as one second), rounded half away from zero. The average is the sum of the samples
// over the kilobytes confirmed, written left-aligned at column 17 of the CPSAve line with
// blanks after it to five columns, so a shorter average never shows a stale digit.
//
// Every byte of a text is shown as its code page 437 glyph: CR, LF, BS and BEL in a name
// from the command line do not move the cursor or sound the speaker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

extern std::string NumText;  // scratch text for formatted numbers

inline constexpr uint16_t SampleBytes = 1024;
extern double StartTicks;
extern uint16_t CpsSample;
extern int64_t CpsTotal;  // wide: a long transfer of fast samples passes 2^31
extern uint16_t CpsAverage;
extern int32_t KBCount;
extern bool EstimatePending;

extern const std::string VersionText;  // "1.08 02-NOV-92 "

// The field numbers of the send screen (SendField) and of the receive screen (RecvField),
// and the line of the status window that field n writes.
namespace SendFields {
inline constexpr uint8_t Mode = 2;
inline constexpr uint8_t TotalTime = 3;
inline constexpr uint8_t TotalBlocks = 4;
inline constexpr uint8_t Sent = 5;
inline constexpr uint8_t Acked = 6;
inline constexpr uint8_t LastNak = 7;
inline constexpr uint8_t Xoff = 8;
inline constexpr uint8_t Window = 9;
inline constexpr uint8_t Errors = 10;
inline constexpr uint8_t LastError = 11;
inline constexpr uint8_t CpsAverage = 12;
// The column where the sender's Invalid NAK diagnostic starts, over the label of the
// Last Error line.
inline constexpr uint8_t DiagColumn = 3;
}  // namespace SendFields
namespace RecvFields {
inline constexpr uint8_t Mode = 2;
inline constexpr uint8_t Received = 3;
inline constexpr uint8_t LastNak = 4;
inline constexpr uint8_t LastError = 5;
inline constexpr uint8_t Errors = 6;
inline constexpr uint8_t CpsAverage = 7;
inline constexpr uint8_t Status = 8;
}  // namespace RecvFields
constexpr uint8_t FieldLine(uint8_t n) { return static_cast<uint8_t>(n + 1); }

void ShowSendScreen(const std::string& name);
void ShowRecvScreen(const std::string& name);
void SendField(uint8_t n, std::string_view text);
void RecvField(uint8_t n, std::string_view text);
// The ACK'd line: text shows acked, the blocks acknowledged, of totalBlocks.
void SendAcked(std::string_view text, int32_t acked, int32_t totalBlocks);
// The Received line: text shows received, the blocks received.
void RecvReceived(std::string_view text, int32_t received);
// A receive error: its text on the Last Error line, the block the NAK asks for (in 6)
// on the Last NAK line and the error count (in 3) on the Errors line.
void RecvErrorShown(std::string_view text, int64_t nextBlock, int16_t errors);
// A run of several files: the Batch line of the open screen (below the counters, a line
// of its own) shows where the batch stands, "2 of 3, 40% of 71680 bytes".
void ShowBatchLine(std::string_view text);
void StartTimer();
void UpdateCps();
void EstimateTime(int32_t totalBlocks);

// Writes text at column 17 of a line of the open status window, without the side
// effects of the fields (the sender's Sent and Window lines).
void WriteStatusLine(uint8_t line, std::string_view text);
// A notice in place of the receive screen's "Press ^X to quit", written where that line
// starts and over all of it (the user's cancel under way).
void RecvNotice(std::string_view text);

// Formatting helpers: value right-aligned in width characters (wider when it needs it).
std::string RightAligned(int64_t value, int width);

// The throughput meter starts again, for the next file of a batch.
void ResetMeter();
// Put the throughput state back to its load-time values (tests).
void StatusResetForTest();
