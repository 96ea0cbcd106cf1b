// The sender's side of a YMODEM batch: the header (protocol/batch.h) before the file and
// the empty block 0 after it, each a packet sent as every other (SendFrame), with the
// batch's own reading of the replies: there a 'C' after the ACK is the receiver's "go on".
#include "protocol/batch_send.h"

#include <cstdint>
#include <string>

#include "display/status.h"
#include "platform/bios.h"
#include "platform/files.h"
#include "protocol/batch.h"
#include "protocol/packet.h"
#include "protocol/send_blocks.h"
#include "protocol/send_limits.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

using namespace sender_parts;

namespace {

// One reply of the receiver in a YMODEM batch's own exchanges: ACK, NAK or 'C', CAN for
// a CAN pair, Ctrl-X or a lost carrier, LineNone after limit ticks (about ten seconds
// unless told) without one. With strayIsNak (the answer to the header), a byte that is
// none of these followed by a short quiet is a damaged ACK or NAK, and reads as NAK; one
// followed at once by 'C' is the receiver's ACK and its request for the file, and reads
// as StrayThenC.
inline constexpr int16_t StrayThenC = 0x100;

int16_t BatchReply(uint32_t limit = SendLimits::BatchReplyTicks, bool strayIsNak = false) {
    const uint32_t start = BiosTicks();
    bool canSeen = false;
    bool stray = false;
    while (BiosTicks() - start < limit) {
        if (stray && !ByteWithin(SendLimits::StrayQuietMs) && !CancelKeyWaiting()) return Ctl::NAK;
        int16_t c = LineNone;
        ReadByte(c, 1);
        if (CancelTyped() || !CarrierOn()) return Ctl::CAN;
        const bool wasStray = stray;
        stray = false;
        if (c == Ctl::CAN) {
            if (canSeen) return Ctl::CAN;
            canSeen = true;
        } else if (c == Ctl::StartCrc && wasStray) {
            return StrayThenC;
        } else if (c == Ctl::ACK || c == Ctl::NAK || c == Ctl::StartCrc) {
            return c;
        } else if (c >= 0) {
            stray = strayIsNak;
        }
    }
    return LineNone;
}

// Sends a block 0 until it is acknowledged, at most `tries` times. False when the send
// must end: cancelled, the carrier lost, or the errors or tries run out. asked: the
// receiver's 'C' for the file came with its (damaged) ACK.
bool SendBlockZero(const uint8_t* data, int tries, bool& asked) {
    SendState& s = Sending;
    for (int n = 0; n < tries; ++n) {
        if (!SendFrame(*Packet::LayoutFor(BlockSize), 0, data)) return false;
        const int16_t reply = BatchReply(SendLimits::BatchReplyTicks, true);
        if (reply == Ctl::ACK) return true;
        if (reply == StrayThenC) {
            asked = true;
            return true;
        }
        if (reply == Ctl::CAN) return false;
        // A NAK, a 'C' or silence: the block did not arrive whole.
        CountErrorShown();
        if (s.ErrorCount > MaxErrors) {
            GiveUp(EndReasons::TooManyErrors, TooManyErrorsText);
            return false;
        }
    }
    return false;
}

}  // namespace

// The start of a YMODEM batch: the header until it is acknowledged, then the
// receiver's 'C' that asks for the file (a NAK, from a receiver that missed the 'C'
// it waited for, does as well). False when the send must end.
bool sender_parts::SendBatchHeader(const std::string& name, BatchRemaining remaining) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    int64_t modified = 0;
    if (FileModified(t.DataFile, modified) != FileResult::Ok) modified = 0;
    uint8_t header[BlockSize] = {};
    BuildBatchHeader(name, s.FileBytes, modified, header, BlockSize, remaining);
    bool asked = false;
    bool ready = SendBlockZero(header, MaxErrors + 1, asked);
    while (ready && !asked) {
        const int16_t reply = BatchReply();
        if (reply == Ctl::StartCrc || reply == Ctl::NAK) break;
        if (reply == Ctl::CAN) ready = false;
        if (reply == LineNone) {
            CountError();
            if (s.ErrorCount > MaxErrors) {
                GiveUp(EndReasons::TooManyErrors, TooManyErrorsText);
                ready = false;
            }
        }
    }
    if (!ready) {
        if (CarrierOn() && t.LastKey != CtrlXKey) NoteEnding(EndReasons::PeerCancel);
        t.TransferFailed = true;
        return false;
    }
    s.ErrorCount = 0;
    return true;
}

// After the file's EOT is acknowledged: the empty block 0 that ends the batch, sent
// when the receiver asks for the next header with 'C' (or NAK). Some receivers
// acknowledge the EOT twice (a bootloader's header reader and its stream reader each
// say ACK) and ask for the header only after a pause: ACKs before the 'C' are the EOT's
// again, not the batch's end. A receiver that does not ask within the wait has ended:
// its EOT was acknowledged, so it holds the whole file, and the send ends as sent. The
// batch end leaves the send's outcome and its error count as they are: the block goes
// once more only when the receiver says it arrived damaged (NAK or 'C'), and a missing
// ACK is no error.
bool sender_parts::AwaitHeaderAsk() {
    const uint32_t start = BiosTicks();
    int16_t reply = Ctl::ACK;
    while (reply == Ctl::ACK) {
        const uint32_t spent = BiosTicks() - start;
        if (spent >= SendLimits::BatchReplyTicks) return false;
        reply = BatchReply(SendLimits::BatchReplyTicks - spent);
    }
    return reply == Ctl::StartCrc || reply == Ctl::NAK;
}

void sender_parts::SendBatchEnd() {
    if (!AwaitHeaderAsk()) return;
    int16_t reply = Ctl::ACK;
    const uint8_t empty[BlockSize] = {};
    for (int tries = 0; tries < 2; ++tries) {
        if (!SendFrame(*Packet::LayoutFor(BlockSize), 0, empty)) return;
        reply = BatchReply(SendLimits::BatchEndTicks);
        if (reply != Ctl::NAK && reply != Ctl::StartCrc) return;
    }
}
