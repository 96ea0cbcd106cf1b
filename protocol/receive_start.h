// The start of a receive: the mode settled with the sender, and the checks of the line
// that the start and the packet loop share.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bios.h"
#include "protocol/packet.h"

// The receiver's read timeouts, in the driver's seconds (1024 pauses of 1 ms).
namespace Wait {
inline constexpr int16_t StartSignal = 12;     // answer to 'W' and 'C', also after a batch's file
inline constexpr int16_t ChecksumSignal = 10;  // answer to NAK
// The answer to a 'W' is awaited 12 units of 1024 ms, 12.29 s.
inline constexpr uint32_t StartSignalTicks = TicksFor(12 * 1024);
// The wait for a packet to start: the sender may be reading its disk, or waiting for
// replies of its own.
inline constexpr int16_t Packet = 15;
// After a CAN pair: a sender that goes on sending shows it within a second, as inside a
// packet (PacketGap). A quiet second is the answer; five, on a line that was quiet all
// along (a receive still making its offers), kept a user's cancel waiting for nothing.
inline constexpr int16_t CancelReply = 1;
// A sender transmits a packet in one burst, so a byte of a packet that has not come
// within a second will not come: the quiet that ends the rest of a rejected windowed
// packet (or the stray bytes at the start) being passed over.
inline constexpr int16_t PacketGap = 1;
// The wait for each byte inside a packet, and for the rest of a rejected plain one,
// follows the line (PacketGapMs, protocol/receive_packet.h): a quarter of a second,
// which covers the bursts of a USB adapter, a socket or a terminal server and the host's
// own wake-up for the rest of a packet, plus four byte times and two turnarounds the
// line has shown; a second at the most.
inline constexpr uint16_t PacketGapFloorMs = 250;
inline constexpr uint16_t PacketGapMostMs = 1000;
// The plain modes: a reply followed by this much quiet, and two turnarounds, is asked
// again with NAK: the reply was damaged or lost, and the sender waits for it.
inline constexpr uint16_t AskAgainMs = 1000;
// A turnaround longer than this is a sender that paused, not the line.
inline constexpr uint16_t LongestTurnaroundMs = 1000;
}  // namespace Wait

enum class Start { Receive, Finish, Zmodem };

// Offers the windowed protocol ('W', four times of 12 s; none after /C), then XMODEM-CRC
// ('C', three times), then XMODEM checksum (NAK, four times of 10 s; the receive goes on
// in checksum mode whatever comes of it), and sets WindowedMode and CrcMode to what the
// sender answered. Receive: RxChar holds the byte that starts the first packet, or the
// EOT of an empty file, or nothing (checksum mode after the last offer). Finish: a CAN,
// ^X or a lost carrier ended the start. Zmodem: a ZMODEM sender answered, recognised by
// a whole ZRQINIT or ZFILE header with a good check among the bytes the offers read
// (protocol/zmodem/receiver.h goes on from there).
Start OfferModes();

// One receive error: counted, and shown with text and the block the NAK asks for.
void RecvError(std::string_view text);
// Shows the blocks received so far on the Received line (with its throughput sample) and,
// as progress clears them, the error count and the Last Error line.
void ShowReceivedProgress();
// Tells a sender that keeps sending that the receive is over: one CAN pair to a quiet
// line, up to three to a sender that goes on. SenderTold holds from then on.
void CancelSender();
// The user's cancel, Ctrl-X (or Ctrl-C), typed: LastKey holds Ctrl-X from then on.
bool CtrlXWaiting();
// A byte arrives within a moment: more of what came before it, or the data of a packet.
bool ByteFollows();
// A sender's EOT is all it says: it then waits for the reply, so the line falls quiet.
// An EOT followed at once by more bytes is data of a packet going by unseen; a pair of
// them in its data must not end the file.
bool EotStandsAlone();
// The layout of the packet RxChar starts, or null when it starts none in this mode.
const PacketLayout* LayoutStarted();
