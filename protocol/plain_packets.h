// The plain modes' packet plan: the size and the number of each packet, as they follow
// from what was acknowledged before it, and the 1K fallback. Reads and writes only the
// sender's state (protocol/send_state.h).
#pragma once

#include <cstdint>

namespace sender_parts {

// The plain modes' packets: how many blocks the one starting at block first carries,
// the first block of the one that carries block b, and the number it bears; and the
// count of a packet acknowledged, the one that started at block first.
int32_t PacketSpan(int32_t first);
int32_t PacketStart(int32_t b);
uint8_t PacketNumber(int32_t first);
void CountPlainAck(int32_t first);
// The packet starting at block first goes out again: counts a 1K packet's failure.
void NoteResend(int32_t first);

}  // namespace sender_parts
