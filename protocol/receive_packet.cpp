// One packet of a receive read and answered (see receive_packet.h).
#include "protocol/receive_packet.h"

#include <cstdint>
#include <string_view>

#include "platform/bios.h"
#include "platform/console.h"
#include "protocol/receive_start.h"
#include "protocol/receive_state.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

namespace {

// The sender may have four packets in flight when a NAK reaches it; those that follow
// the rejected one arrive out of sequence and are passed over without a reply.
inline constexpr int16_t SkipAfterNak = 4;

namespace Text {
inline constexpr std::string_view Complement = "Sequence complement error.";
inline constexpr std::string_view OutOfSequence = "Out of sequence.";
inline constexpr std::string_view BadCheck = "CRC/Checksum error";
}  // namespace Text

ReceiveState& R = Receiving;

}  // namespace

uint16_t MsOfTicks(uint32_t ticks) {
    const uint32_t ms = ticks * 100'000 / TicksPer100s;
    return static_cast<uint16_t>(ms > UINT16_MAX ? UINT16_MAX : ms);
}

uint16_t PacketGapMs() {
    const uint32_t ms = Wait::PacketGapFloorMs + 4u * R.CharMs + 2u * R.TurnaroundMs;
    return static_cast<uint16_t>(ms < Wait::PacketGapMostMs ? ms : Wait::PacketGapMostMs);
}

bool ByteIn(uint16_t ms) {
    for (uint16_t left = ms; left > 0 && !RxReady && !CancelKeyWaiting() && CarrierOn(); --left) Delay(1);
    return RxReady;
}

void NoteReply(bool ack) {
    R.AskPending = true;
    R.RepliedAck = ack;
    R.RepliedTicks = BiosTicks();
}

void NoteTurnaround() {
    if (!R.AskPending) return;
    R.AskPending = false;
    const uint16_t sample = MsOfTicks(BiosTicks() - R.RepliedTicks);
    if (sample <= Wait::LongestTurnaroundMs) {
        R.TurnaroundMs = static_cast<uint16_t>((3u * R.TurnaroundMs + sample) / 4);
    }
}

namespace {

// The next byte within the wait of a packet's bytes, or LineNone.
int16_t ReadGap() {
    int16_t c = LineNone;
    ByteIn(PacketGapMs());
    ReadByte(c, 0);
    return c;
}

}  // namespace

uint8_t ExpectedSeq() { return static_cast<uint8_t>((R.LastBlock + 1) & 3); }

namespace {

// Called once a packet's number has been found to be the one expected: the sender has
// gone back to it, so the round of the last NAK is over.
void NoteBlockSeen() {
    if (Transfer.WindowedMode) R.BlocksSeen = R.BlocksReceived + 1;
    R.RoundOpen = false;
}

}  // namespace

// Windowed mode: one of the packets in flight when the last NAK went out, passed over
// without a word. False when it is not one of those (no NAK is out, or more packets
// have come than were in flight), and the caller answers it.
bool PassInFlight() {
    if (!Transfer.WindowedMode || !R.RoundOpen || R.SkipCount <= 0) return false;
    --R.SkipCount;
    return true;
}

// Windowed mode: NAK and the block the sender is to go on from, which opens a round.
void AskFrom(uint8_t seq) {
    SendRaw(Ctl::NAK);
    SendRaw(seq);
    R.SkipCount = SkipAfterNak;
    R.RoundOpen = true;
}

// CRC and checksum modes: the sender goes on sending a packet whose header was
// rejected, or whose tail noise has pushed past the count. Its data bytes must not be
// taken for EOT, CAN or SOH, so up to the packet's known length is consumed before the
// reply, until the line falls quiet: the sender then waits for the reply.
void ConsumeRest(int most) {
    for (int left = most; left > 0; --left) {
        if (ReadGap() < 0) return;
    }
}

void ConsumeRest() { ConsumeRest(R.PacketLength); }

namespace {

void ShieldRest() {
    if (Transfer.WindowedMode) {
        R.ResyncPending = true;
    } else {
        ConsumeRest();
    }
}

}  // namespace

// Answers a rejected packet: NAK and, in windowed mode, the block the sender is to go
// on from. The flushes drop what the sender sent meanwhile; the second is left out
// after a failed check value, when the whole packet has been read.
void Reject(std::string_view text, uint8_t seq, bool secondFlush) {
    RecvError(text);
    FlushRx();
    if (Transfer.WindowedMode) {
        AskFrom(seq);
    } else {
        SendRaw(Ctl::NAK);
        NoteReply(false);
    }
    if (secondFlush) FlushRx();
}

// The block-number pair, checked against the block expected. Take: the packet is the
// next block; Repeat: it is the last one again; Batch: a YMODEM header; Passed: it has
// been answered or passed over, and its rest shielded.
HeaderResult TakeHeader() {
    R.BlockNum = ReadDecodedWithin(PacketGapMs());
    R.BlockCompl = ReadDecodedWithin(PacketGapMs());

    if ((R.BlockCompl ^ 0xFF) != R.BlockNum) {
        ShieldRest();
        if (!PassInFlight()) Reject(Text::Complement, ExpectedSeq(), true);
        return HeaderResult::Passed;
    }
    // A YMODEM sender answers a 'C' with block 0, the file's header, before block 1;
    // no XMODEM sender numbers a block 0 before its first block. After the file only a
    // block 0 is due: the batch's end or its next header.
    const bool headerDue =
        !Transfer.WindowedMode && Transfer.CrcMode && (R.BlocksReceived == 0 || R.ReceiveDone);
    if (headerDue && R.BlockNum == 0) return HeaderResult::Batch;
    if (R.ReceiveDone) {
        ShieldRest();
        Reject(Text::OutOfSequence, 0, true);
        return HeaderResult::Passed;
    }
    // Without sequence bytes a sender whose ACK was lost sends the same block again, and
    // a NAK would only bring it once more: the repeat is read, checked and acknowledged,
    // and its data dropped. A windowed NAK names the block to go on from instead.
    const bool repeat = !Transfer.WindowedMode && R.BlocksReceived > 0 && R.BlockNum == R.LastBlock;
    if (!repeat && R.BlockNum != ((R.LastBlock + 1) & 0xFF)) {
        ShieldRest();
        if (!PassInFlight()) Reject(Text::OutOfSequence, ExpectedSeq(), true);
        return HeaderResult::Passed;
    }
    NoteBlockSeen();
    return repeat ? HeaderResult::Repeat : HeaderResult::Take;
}

// The data and the check value, the data straight into slot. True when the packet
// arrived whole and its check is right; otherwise it has been answered.
bool TakeBody(const PacketLayout& layout, uint8_t* slot) {
    const int dataBytes = layout.DataBytes;
    CheckValue check{Transfer.CrcMode};
    R.ByteIndex = 1;
    do {
        R.RxChar = ReadDecodedWithin(PacketGapMs());
        if (R.RxChar >= 0) {
            const uint8_t b = static_cast<uint8_t>(R.RxChar);
            if (R.ByteIndex <= dataBytes) slot[R.ByteIndex - 1] = b;
            // The checksum byte itself is compared, not summed.
            if (Transfer.CrcMode || R.ByteIndex <= dataBytes) check.Add(b);
            ++R.ByteIndex;
        }
    } while (R.RxChar >= 0 && R.ByteIndex <= R.PacketLength);

    const uint8_t ownSeq = static_cast<uint8_t>(R.BlockNum & 3);
    if (R.ByteIndex <= R.PacketLength) {
        // A timeout, a lost carrier or the SYN of the next packet cut the body short.
        Reject(PacketText::ShortBlock, ownSeq, true);
        if (Transfer.WindowedMode) R.ResyncPending = true;
        return false;
    }
    const bool good = Transfer.CrcMode ? check.Value == 0 : R.RxChar == check.Value;
    if (!good) {
        // The check byte belongs to the packet: it is no EOT, CAN or SOH of the line.
        R.RxChar = LineNone;
        // A byte that noise added to the packet, or a damaged DLE, leaves its last bytes
        // still to come after the count has been read. Without a window they follow the
        // check value at once, and a sender that sent the count waits for the reply:
        // the rest is consumed only when a byte follows.
        if (Transfer.WindowedMode) {
            R.ResyncPending = true;
        } else if (ByteFollows()) {
            ConsumeRest();
        }
        Reject(Text::BadCheck, ownSeq, false);
        return false;
    }
    R.RxChar = LineNone;
    return true;
}
