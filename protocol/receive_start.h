// The start of a receive: the mode settled with the sender, and the checks of the line
// that the start and the packet loop share.
#pragma once

#include <string_view>

#include "protocol/packet.h"

enum class Start { Receive, Finish };

// Offers the windowed protocol ('W', four times of 12 s; none after /C), then XMODEM-CRC
// ('C', three times), then XMODEM checksum (NAK, four times of 10 s; the receive goes on
// in checksum mode whatever comes of it), and sets WindowedMode and CrcMode to what the
// sender answered. Receive: RxChar holds the byte that starts the first packet, or the
// EOT of an empty file, or nothing (checksum mode after the last offer). Finish: a CAN,
// ^X or a lost carrier ended the start.
Start SettleMode();

// One receive error: counted, and shown with text and the block the NAK asks for.
void RecvError(std::string_view text);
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
