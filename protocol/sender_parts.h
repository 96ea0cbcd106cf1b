// What the parts of the file sender share: the sender proper (sender.cpp: the start,
// the packets, the end of the file), its reader of the receiver's replies and output of
// packet bytes (reply_reader.cpp: PollAcks, SendEncoded) and its wait on a closed window
// (window_wait.cpp: the ack timeout and asking again on a quiet line), and the YMODEM
// batch's exchanges (batch_send.cpp). Nothing outside these files includes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "display/status.h"
#include "platform/bios.h"
#include "protocol/batch.h"
#include "protocol/ending.h"
#include "protocol/packet.h"
#include "protocol/reply_tracking.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"

namespace sender_parts {

namespace SendLimits {
// Polls of the XOFF hold before sending resumes on its own: about ten seconds.
inline constexpr int XoffHoldPolls = 10000;
// Quiet milliseconds a wait step spends on a closed window when no reply comes.
inline constexpr int WaitStepQuietMs = 10;
// BIOS timer ticks without the window opening that make an ack timeout: 24 s and one
// tick more, since the wait may start late in a tick. Real time, not wait steps: a step
// ends early when a reply comes, and a line full of garbage must neither hurry nor hold
// off the timeout.
inline constexpr uint32_t AckTimeoutTicks = TicksFor(24'000) + 1;
// Asking again on a quiet line (windowed): at least half a second plus two round trips;
// three seconds before a round trip was measured; and the quiet after the copies in
// which their answers come, 200 ms plus two round trips.
inline constexpr uint32_t ProbeFloorTicks = TicksFor(500);
inline constexpr uint32_t FirstProbeTicks = TicksFor(3'000);
inline constexpr uint32_t SettleFloorTicks = TicksFor(200);
// The plain modes: a byte that is no reply, followed by this much quiet (and two round
// trips), is a damaged ACK or NAK, and the packet goes again.
inline constexpr uint32_t StrayQuietMs = 100;
// 1K packets: sent this many times without an ACK, a packet goes as 128-byte ones, and
// after this many 128-byte packets acknowledged in a row 1K packets come back.
inline constexpr int16_t LongFailuresBeforeShort = 3;
inline constexpr int16_t CleanRunBeforeLong = 16;
// Characters without a start signal after which the sender gives up.
inline constexpr uint16_t StartChars = 10;
// Silent 15-second waits for the reply to EOT beyond this many fail the EOT: three in
// all, over the whole end-of-file exchange.
inline constexpr int16_t EotSilentWaits = 2;
// Seconds the sender waits for the answer to an EOT; the first EOT of a windowed send
// waits less before it goes again (see EotPhase).
inline constexpr int16_t EotWait = 15;
inline constexpr int16_t EotQuickWait = 2;
// After packets sent again the receiver may be passing over copies it holds, up to the
// next SYN or a quiet second: the EOT waits 1.2 s after the last packet.
inline constexpr uint32_t PassOverTicks = TicksFor(1'200);
// BIOS ticks a YMODEM batch's own exchanges wait for a reply: ten seconds.
inline constexpr uint32_t BatchReplyTicks = TicksFor(10'000);
// The batch's last ACK: a receiver answers the empty block 0 as soon as it has it, and
// many end at once and empty their output as they go, so that ACK is often lost.
// Three seconds of quiet after the block say it arrived, or that nobody is left to ask.
inline constexpr uint32_t BatchEndTicks = TicksFor(3'000);
}  // namespace SendLimits

namespace Status {
using namespace SendFields;
// Lines written directly, without the side effects of the fields.
inline constexpr uint8_t SentLine = FieldLine(SendFields::Sent);
inline constexpr uint8_t WindowLine = FieldLine(SendFields::Window);
// The Invalid NAK diagnostic starts over the label of the Last Error line.
inline constexpr uint8_t DiagColumn = 3;
inline constexpr uint8_t DiagLine = FieldLine(SendFields::LastError);
}  // namespace Status

constexpr char CtrlXKey = static_cast<char>(Ctl::CtrlX);

// The user's cancel, Ctrl-X (or Ctrl-C), the one test of the keyboard in every wait of
// the send. LastKey holds Ctrl-X from then on, as the ending and the summary read it.
bool CancelTyped();
// One error more; the 16-bit count never wraps. CountErrorShown also shows the count.
void CountError();
void CountErrorShown();
// The send stops on its error limit, saying why on the Last Error line (text). The
// receiver may hold part of the file and would take an EOT for its end, so the send ends
// as a cancel does, with CANs and never an EOT.
void GiveUp(const char* reason, std::string_view text);
// The screen for an acknowledgement: the ACK'd line (and its throughput sample), the
// error count back to 0, its line too when showErrors.
void ShowAcked(bool showErrors);

// The plain modes' packets: how many blocks the one starting at block first carries,
// the first block of the one that carries block b, and the number it bears; and the
// count of a packet acknowledged, the one that started at block first.
int32_t PacketSpan(int32_t first);
int32_t PacketStart(int32_t b);
uint8_t PacketNumber(int32_t first);
void CountPlainAck(int32_t first);

// One packet on the line: marker, number and complement, data and check value. False
// when the send must go to its ending (cancel or lost carrier).
bool SendFrame(const PacketLayout& layout, uint8_t number, const uint8_t* data);
// One packet on the line carrying span blocks from first on, LastSent untouched. False
// when the send must go to its ending (cancel or lost carrier).
bool SendBlocks(int32_t first, int32_t span);

// A YMODEM batch's own exchanges (batch_send.cpp), on SendFrame: the header before the
// file, until the receiver asks for the file (false when the send must end), and the
// empty block 0 after the file's acknowledged EOT.
bool SendBatchHeader(const std::string& name, BatchRemaining remaining = {});
void SendBatchEnd();
// After a file's acknowledged EOT, the receiver's ask for the next header ('C', or NAK).
// False when none comes within the wait: the receiver has ended.
bool AwaitHeaderAsk();

// The plain modes: a byte that is neither ACK, NAK, 'C' nor CAN came after the packet
// in flight, and nothing since. A receiver says one byte per packet, so it was a
// damaged ACK or NAK: once the line stays quiet the packet goes again, as after a NAK.
// A receiver that holds it takes the copy as a repeat, acknowledged and dropped.
struct StrayReply {
    bool Pending = false;
    uint32_t QuietMs = 0;  // quiet on the line since it came
};
extern StrayReply Stray;
// A NAK in the plain modes: the packet in flight again, one error.
void TakePlainNak();

enum class WaitResult { Open, Ending };
// Waits while the window is closed; asks again on a quiet line (windowed mode) and
// counts an ack timeout. Ending: cancel, Ctrl-X or a lost carrier.
WaitResult WaitForWindow();
// Every block sent (windowed mode): shrinks the window, so that the sender keeps waiting
// until the last acknowledgement.
void CloseWindowStep();

}  // namespace sender_parts
