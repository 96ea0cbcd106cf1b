// A packet of the send on the line (see send_blocks.h): the read-ahead, the frame and its
// check value, and what the round trips and the resends note of each packet sent.
#include "protocol/send_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "display/status.h"
#include "platform/bios.h"
#include "platform/files.h"
#include "platform/program.h"
#include "protocol/plain_packets.h"
#include "protocol/reply_reader.h"
#include "protocol/send_limits.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

using namespace sender_parts;

namespace {

// Brings blocks CurBlock to CurBlock + span - 1 into the read-ahead buffer if they are
// not there. The forward run continues where the last read stopped; only a go-back
// below the buffer repositions.
void FillReadAhead(int32_t span) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    int32_t block = s.CurBlock;
    if (block >= s.BufTop - (BufferSlots - 1) && block + span - 1 <= s.BufTop) return;
    if (block != s.BufTop + 1) {
        uint16_t code = FileSeek(t.DataFile, block - 1);
        if (code != FileResult::Ok) RunError(code);
    }
    // Slots the file does not fill (it ended, or shrank since it was measured) hold
    // filler, never bytes of an earlier block.
    std::memset(s.ReadAhead, Ctl::Filler, BufferSlots * BlockSize);
    uint16_t moved = 0;
    uint16_t code = BlockRead(t.DataFile, s.ReadAhead, BufferSlots, moved);
    if (code != FileResult::Ok) RunError(code);
    s.IoCount = moved;
    s.BufTop = block + (BufferSlots - 1);
    // The last block carries the file's remaining bytes, then filler up to 128.
    int32_t tail = s.FileBytes % BlockSize;
    if (tail != 0 && s.TotalBlocks >= block && s.TotalBlocks <= s.BufTop) {
        uint8_t* last = s.ReadAhead + (s.TotalBlocks - block) * BlockSize;
        std::memset(last + tail, Ctl::Filler, BlockSize - tail);
    }
}

}  // namespace

bool sender_parts::SendFrame(const PacketLayout& layout, uint8_t number, const uint8_t* data) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    CheckValue check{t.CrcMode};
    SendEncoded(layout.Marker);
    SendEncoded(number);
    SendEncoded(static_cast<uint8_t>(0xFF - number));

    std::memcpy(s.PacketBuffer, data, layout.DataBytes);
    for (uint16_t i = 0; i < layout.DataBytes; ++i) check.Add(s.PacketBuffer[i]);
    for (uint16_t i = 0; i < layout.DataBytes; ++i) {
        SendEncoded(s.PacketBuffer[i]);
        if (s.Aborted) return false;
    }
    if (t.CrcMode) {
        SendEncoded(static_cast<uint8_t>(check.Value >> 8));
        SendEncoded(static_cast<uint8_t>(check.Value & 0xFF));
    } else {
        SendRepeat(static_cast<uint8_t>(check.Value), 1);
    }
    if (!CarrierOn()) s.Aborted = true;
    return !s.Aborted;
}

bool sender_parts::SendBlocks(int32_t first, int32_t span) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    s.CurBlock = first;
    FillReadAhead(span);
    s.ByteIndex = static_cast<int16_t>(s.CurBlock - s.BufTop + BufferSlots);
    if (t.WindowedMode) {
        if (s.XoffHeld) {
            PollAcks(15);
            s.XoffHeld = false;
            SendField(SendFields::Xoff, "No");
        }
        SendRepeat(Ctl::SYN, 1);
    }
    const PacketLayout& layout = *Packet::LayoutFor(static_cast<uint16_t>(span * BlockSize));
    const uint8_t number = t.WindowedMode ? static_cast<uint8_t>(first & 0xFF) : PacketNumber(first);
    const bool sent = SendFrame(layout, number, s.ReadAhead + (s.ByteIndex - 1) * BlockSize);
    s.Timing.LastPacketTicks = BiosTicks();
    s.Timing.SentTicks[first & 3] = s.Timing.LastPacketTicks;
    if (first <= s.Timing.HighestSent) s.Timing.Resent = true;
    s.Timing.HighestSent = std::max(s.Timing.HighestSent, first + span - 1);
    s.Timing.LastFirstSent = first;
    s.Timing.LastSpanSent = span;
    // What came before this packet was no answer to it.
    Stray = {};
    return sent;
}
