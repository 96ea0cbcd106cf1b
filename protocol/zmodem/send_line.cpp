// The ZMODEM sender's reader of the replies and its output (send_line.h).
#include "protocol/zmodem/send_line.h"

#include <cstddef>
#include <cstdint>

#include "display/status.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "protocol/packet.h"
#include "protocol/transfer_state.h"
#include "protocol/zmodem/codec.h"
#include "protocol/zmodem/send_state.h"
#include "serial/serial_port.h"

namespace zmodem_send {

namespace {

constexpr char CtrlXKey = static_cast<char>(Ctl::CtrlX);
// Polls of 1 ms an XOFF holds the output before it resumes on its own: about ten seconds.
constexpr int XoffHoldPolls = 10000;
// Bytes written between two looks at the keyboard and the carrier.
constexpr size_t CheckEvery = 128;

void ShowXoff(bool held) {
    ZmodemSending.XoffHeld = held;
    SendField(SendFields::Xoff, held ? "Received - waiting." : "No");
}

// One byte of the back channel: flow control, or the decoder's.
//
// Inside a hex header, and in the place of the XON that ends one, an XOFF is no flow
// control: it is a digit, or that XON, damaged on the line (a '3' or an XON with one bit
// flipped), and taken for a hold it would stop the output for ten seconds while the
// receiver waits for the data its header asked for.
Reply TakeByte(uint8_t b) {
    using State = Zmodem::Decoder::State;
    ZmodemSendState& z = ZmodemSending;
    const State before = z.Replies.At;
    const bool xonPlace = z.XonPlace;
    z.XonPlace = false;
    const bool inHeader = before == State::HexDigits || before == State::HexLineEnd;
    if (b == Ctl::XOFF || b == (Ctl::XOFF | 0x80)) {
        if (xonPlace && z.XoffHeld) ShowXoff(false);
        if (!xonPlace && !inHeader && !z.XoffHeld) ShowXoff(true);
        return Reply::None;
    }
    if (b == Ctl::XON || b == (Ctl::XON | 0x80)) {
        if (z.XoffHeld) ShowXoff(false);
        return Reply::None;
    }
    const Zmodem::Event event = Zmodem::DecodeByte(z.Replies, b);
    if (before == State::HexLineEnd && z.Replies.At != State::HexLineEnd) z.XonPlace = true;
    switch (event) {
        case Zmodem::Event::Header:
            if (!z.Replies.HeaderGood) return Reply::Garbled;
            z.Heard = z.Replies.Got;
            // A receiver sends headers only; a data frame type from it is noise that
            // happened to check, and what follows it is no subpacket of ours.
            if (Zmodem::CarriesData(z.Heard.Type)) Zmodem::SeekHeader(z.Replies);
            return Reply::Header;
        case Zmodem::Event::Cancel:
            return Reply::Cancel;
        default:
            return Reply::None;
    }
}

}  // namespace

bool CancelTyped() {
    TransferState& t = Transfer;
    if (t.LastKey != CtrlXKey && TakeCancelKey()) t.LastKey = CtrlXKey;
    return t.LastKey == CtrlXKey;
}

bool MustEnd() { return CancelTyped() || !CarrierOn(); }

Reply PollReply() {
    while (RxReady) {
        int16_t value = LineNone;
        ReadByte(value, 0);
        if (value < 0) break;
        const Reply r = TakeByte(static_cast<uint8_t>(value));
        if (r != Reply::None) return r;
    }
    return MustEnd() ? Reply::Ending : Reply::None;
}

Reply WaitReply(uint32_t due) {
    for (;;) {
        const Reply r = PollReply();
        if (r != Reply::None) return r;
        if (static_cast<int32_t>(BiosTicks() - due) >= 0) return Reply::None;
        (void)ByteWithin(10);  // ends early when a byte arrives or a cancel key waits
    }
}

PutResult Put(const uint8_t* bytes, size_t count, ReplyHandler handler, CutTest cut) {
    ZmodemSendState& z = ZmodemSending;
    for (size_t i = 0; i < count; ++i) {
        if (handler != nullptr && RxReady) {
            for (Reply r = PollReply(); r != Reply::None; r = PollReply()) {
                if (r == Reply::Ending) return PutResult::Ending;
                handler(r);
            }
            if (cut != nullptr && cut()) return PutResult::Cut;
        }
        if (z.XoffHeld) {
            int polls = 0;
            while (z.XoffHeld) {
                const Reply r = PollReply();
                if (r == Reply::Ending) return PutResult::Ending;
                if (r != Reply::None && handler != nullptr) handler(r);
                if (cut != nullptr && cut()) return PutResult::Cut;
                if (++polls >= XoffHoldPolls) {
                    // A receiver whose XON was lost must not stop us for good.
                    z.XoffHeld = false;
                    SendField(SendFields::Xoff, "No - Timed Out.");
                    break;
                }
                Delay(1);
            }
        }
        if (i % CheckEvery == 0 && MustEnd()) return PutResult::Ending;
        SendRaw(bytes[i]);
    }
    return MustEnd() ? PutResult::Ending : PutResult::Written;
}

bool PutHeader(const Zmodem::Header& header) {
    ZmodemSendState& z = ZmodemSending;
    const size_t n = Zmodem::EncodeHeader(header, z.Escaper, z.LineBuffer);
    return Put(z.LineBuffer, n) == PutResult::Written;
}

}  // namespace zmodem_send
