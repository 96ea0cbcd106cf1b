// The sender's reader of the line (PollAcks) and its output of packet bytes
// (SendEncoded). Every reply of the receiver passes through PollAcks: it reads the
// bytes, lets protocol/reply_tracking say what each ACK and NAK does to the window
// counters, and writes the send screen for the result.
#include "protocol/reply_reader.h"

#include <algorithm>
#include <cstdint>

#include "display/status.h"
#include "display/windows.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "protocol/packet.h"
#include "protocol/plain_packets.h"
#include "protocol/reply_tracking.h"
#include "protocol/send_limits.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

using namespace sender_parts;

sender_parts::StrayReply sender_parts::Stray;

void sender_parts::TakePlainNak() {
    SendState& s = Sending;
    PlainNak(s.Window, PacketStart(s.Window.LastSent), PacketStart(s.Window.LastAcked));
    CountError();
}

void sender_parts::ShowAcked(bool showErrors) {
    SendState& s = Sending;
    NumText = RightAligned(s.Window.LastAcked, 4);
    SendAcked(NumText, s.Window.LastAcked, s.TotalBlocks);
    s.Timing.ProbeRounds = 0;
    if (s.ErrorCount != 0) {
        s.ErrorCount = 0;
        if (showErrors) SendField(SendFields::Errors, "0");
    }
}

namespace {

void ShowGoBack() {
    SendState& s = Sending;
    NumText = RightAligned(s.AckBlock, 4);
    SendField(SendFields::LastNak, NumText);
    NumText = RightAligned(s.Window.LastSent, 4);
    SendField(SendFields::Sent, NumText);
    CountErrorShown();
}

void ShowInvalidNak(uint8_t seq) {
    const SendState& s = Sending;
    GotoXY(SendFields::DiagColumn, FieldLine(SendFields::LastError));
    NumText = "Invalid NAK seq ";
    NumText += RightAligned(s.AckBlock, 4);
    NumText += RightAligned(s.SeqDelta, 4);
    NumText += RightAligned(seq, 3);
    WriteLn(NumText);
}

// A round trip measured on an ACK of the very next block: the time since that block's
// last byte was written (sentTicks). The longest recent one stands, decaying by a
// quarter a sample.
void MeasureRoundTrip(uint32_t sentTicks) {
    SendState& s = Sending;
    const uint32_t sample = BiosTicks() - sentTicks;
    s.Timing.RoundTripTicks = std::max(sample, s.Timing.RoundTripTicks - s.Timing.RoundTripTicks / 4);
    s.Timing.RoundTripKnown = true;
}

// A NAK while a probe is out: read from the sure count, and no error of its own.
void TakeProbeNak(uint8_t seq) {
    SendState& s = Sending;
    const int32_t sureBefore = s.Window.SureAcked;
    const ReplyOutcome r = ProbeNak(s.Window, s.Timing.Probe, seq);
    s.AckBlock = r.Block;
    s.SeqDelta = r.Delta;
    if (r.Effect == ReplyEffect::Invalid) ShowInvalidNak(seq);
    if (r.Effect != ReplyEffect::AsksFor) return;
    if (s.Window.SureAcked > sureBefore) ShowAcked(true);
    NumText = RightAligned(s.AckBlock, 4);
    SendField(SendFields::LastNak, NumText);
    NumText = RightAligned(s.Window.LastSent, 4);
    SendField(SendFields::Sent, NumText);
}

void TakeSequenceByte(uint8_t seq) {
    SendState& s = Sending;
    if (s.PrevChar == Ctl::CAN) {
        // One CAN and something else: tell the far side we saw it. PrevChar stays CAN,
        // so the next reply character completes the cancel.
        SendRepeat(Ctl::CAN, 3);
        return;
    }
    if (s.PrevChar != Ctl::ACK && s.PrevChar != Ctl::NAK) return;
    const bool ack = s.PrevChar == Ctl::ACK;
    s.PrevChar = LineNone;
    if (!ack && s.Timing.Probe.Active) {
        TakeProbeNak(seq);
        return;
    }
    const ReplyOutcome r = ack ? WindowedAck(s.Window, seq) : WindowedNak(s.Window, seq);
    s.AckBlock = r.Block;
    s.SeqDelta = r.Delta;
    switch (r.Effect) {
        case ReplyEffect::Acked:
            if (s.Timing.Probe.Active) ++s.Timing.Probe.Answers;
            if (r.Delta == 1 && !r.Claim) MeasureRoundTrip(s.Timing.SentTicks[r.Block & 3]);
            if (s.Window.SureAcked == r.Block) s.Timing.LastSureAck = r.Block;
            ShowAcked(true);
            break;
        case ReplyEffect::AsksFor:
            ShowGoBack();
            break;
        case ReplyEffect::Invalid:
            ShowInvalidNak(seq);
            break;
        default:
            break;
    }
}

void InterpretWindowed(uint8_t c) {
    SendState& s = Sending;
    switch (c) {
        case Ctl::XOFF:
            // XON and XOFF may stand between a reply and its sequence byte, so they
            // leave PrevChar alone.
            s.XoffHeld = true;
            SendField(SendFields::Xoff, "Received - waiting.");
            break;
        case Ctl::XON:
            s.XoffHeld = false;
            SendField(SendFields::Xoff, "No");
            break;
        case Ctl::ACK:
        case Ctl::NAK:
        case Ctl::CAN:
            if (s.PrevChar == Ctl::CAN) {
                NoteEnding(EndReasons::PeerCancel);
                s.Aborted = true;
            } else {
                s.PrevChar = c;
            }
            break;
        case 0:
        case 1:
        case 2:
        case 3:
            TakeSequenceByte(c);
            break;
        case Ctl::StartWindowed:
            // The start signal again before any acknowledgement: the packets sent have
            // not reached the receiver. Everything again from block 1.
            StartAgain(s.Window);
            s.PrevChar = LineNone;
            break;
        default:
            s.PrevChar = LineNone;
            break;
    }
}

void InterpretPlain(uint8_t c) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    Stray = {};
    switch (c) {
        case Ctl::ACK: {
            const int32_t first = s.Window.LastAcked + 1;
            const ReplyOutcome r = PlainAck(s.Window, s.Window.LastSent - s.Window.LastAcked);
            if (r.Effect == ReplyEffect::Acked) {
                CountPlainAck(first);
                MeasureRoundTrip(s.Timing.LastPacketTicks);
                ShowAcked(false);
            }
            s.ErrorCount = 0;  // the Errors line keeps its old value
            break;
        }
        case Ctl::NAK:
            TakePlainNak();
            break;
        case Ctl::StartCrc: {
            // A receiver repeats its start signal while no packet has reached it (its
            // first one was lost or swallowed by a flush): block 1 again at once, not
            // after the ack timeout. It counts as an error, as a NAK does, so that a
            // receiver doing nothing else ends the send.
            if (t.CrcMode && StartAgain(s.Window).CountsError()) CountError();
            s.PrevChar = c;
            break;
        }
        case Ctl::CAN:
            if (s.PrevChar == Ctl::CAN) {
                NoteEnding(EndReasons::PeerCancel);
                s.Aborted = true;
                SendRepeat(Ctl::CAN, 5);
            }
            s.PrevChar = Ctl::CAN;
            break;
        default:
            s.PrevChar = c;
            // Only while a packet is in flight: a byte after its ACK is noise.
            if (s.Window.LastSent > s.Window.LastAcked) Stray.Pending = true;
            break;
    }
}

}  // namespace

void PollAcks(int16_t waitMs) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    int32_t budget = waitMs;
    for (;;) {
        int16_t value = LineNone;
        ReadByte(value, 0);
        bool readOne = value >= 0;
        if (readOne) {
            if (t.WindowedMode) {
                InterpretWindowed(static_cast<uint8_t>(value));
            } else {
                InterpretPlain(static_cast<uint8_t>(value));
            }
        } else if (budget > 0) {
            Delay(1);
            --budget;
        }

        if (CancelTyped()) {
            // The user cancels: replies still waiting no longer matter, and a hold
            // must not delay the cancel, also one the far side's cancel came before.
            s.Aborted = true;
            budget = 0;
            readOne = false;
            s.XoffHeld = false;
            FlushRx();
        }
        if (!CarrierOn() || s.Aborted) {
            budget = 0;
            readOne = false;
        }
        if (!readOne && budget <= 0) return;
    }
}

void SendEncoded(uint8_t b) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    if (t.WindowedMode) {
        // Take in replies and flow control that arrived while the packet went out, and
        // go straight on: waiting here for the line to fall quiet would leave the line
        // idle for every reply that comes in the middle of a packet.
        if (RxReady) PollAcks(0);
        if (s.XoffHeld) {
            int polls = 0;
            for (;;) {
                PollAcks(0);
                ++polls;
                // A cancel or a lost carrier ends the send after this byte anyway.
                if (!s.XoffHeld || s.Aborted || !CarrierOn()) break;
                Delay(1);
                if (polls >= SendLimits::XoffHoldPolls) {
                    // A receiver whose XON was lost must not stop us for good.
                    SendField(SendFields::Xoff, "No - Timed Out.");
                    s.XoffHeld = false;
                    break;
                }
            }
        }
        if (NeedsStuffing(b)) {
            SendRepeat(Ctl::DLE, 1);
            SendRepeat(static_cast<uint8_t>(b ^ StuffXor), 1);
        } else {
            SendRaw(b);
        }
    } else {
        SendRaw(b);
    }
    if (!CarrierOn()) s.Aborted = true;
}
