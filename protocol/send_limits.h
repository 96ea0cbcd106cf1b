// What every room of the sender goes by: its limits and timeouts, the send screen's lines
// it writes directly, the cancel key, the error count and the give-up at the limit.
//
// The sender's rooms: sender.cpp (the start, the main loop, the end of the file, the
// ending), plain_packets (the plain modes' packet plan), reply_reader (the receiver's
// replies and the packet bytes out), send_blocks (a packet on the line, the read-ahead),
// window_wait (the wait on a closed window) and batch_send (a YMODEM batch's own
// exchanges), in that order of what each uses; their state is protocol/send_state.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "display/status.h"
#include "platform/bios.h"
#include "protocol/ending.h"
#include "protocol/packet.h"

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
// After an answer to the EOT that was no answer (a damaged ACK, most likely), the EOT
// sent again waits this long: a receiver still there answers it at once.
inline constexpr int16_t EotAfterStrayWait = 3;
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

}  // namespace sender_parts
