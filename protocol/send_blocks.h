// A packet of the send on the line, from the read-ahead of the file's blocks.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

namespace sender_parts {

// One packet on the line: marker, number and complement, data and check value. False
// when the send must go to its ending (cancel or lost carrier).
bool SendFrame(const PacketLayout& layout, uint8_t number, const uint8_t* data);
// One packet on the line carrying span blocks from first on, LastSent untouched. False
// when the send must go to its ending (cancel or lost carrier).
bool SendBlocks(int32_t first, int32_t span);

}  // namespace sender_parts
