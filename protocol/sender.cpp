// The file sender, its reader of the receiver's replies and its output of packet bytes.
//
// Everything here runs in the one thread of control; the only other actor is the UART's
// receive interrupt, which fills the ring that ReadByte and RxReady look at. PollAcks is
// called between the bytes of a windowed packet, so the window counters can move while
// a packet goes out: the sender reads them again only at the top of its main loop.
#include "protocol/sender.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "display/status.h"
#include "display/windows.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/program.h"
#include "protocol/batch.h"
#include "protocol/packet.h"
#include "protocol/reply_tracking.h"
#include "protocol/transfer_state.h"
#include "serial/serial_port.h"

namespace {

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
// Asking again on a quiet line (windowed): at least 9 ticks (about half a second) plus
// two round trips; 55 ticks (three seconds) before a round trip was measured; and the
// quiet after the copies in which their answers come, 4 ticks plus two round trips.
inline constexpr uint32_t ProbeFloorTicks = 9;
inline constexpr uint32_t FirstProbeTicks = 55;
inline constexpr uint32_t SettleFloorTicks = 4;
// Characters without a start signal after which the sender gives up.
inline constexpr uint16_t StartChars = 10;
// Consecutive errors after which the sending stops.
inline constexpr int16_t MaxErrors = 10;
// Silent 15-second waits for the reply to EOT beyond this many fail the EOT: three in
// all, over the whole end-of-file exchange.
inline constexpr int16_t EotSilentWaits = 2;
// Seconds the sender waits for the answer to an EOT; the first EOT of a windowed send
// waits less before it goes again (see EotPhase).
inline constexpr int16_t EotWait = 15;
inline constexpr int16_t EotQuickWait = 2;
// After packets sent again the receiver may be passing over copies it holds, up to the
// next SYN or a quiet second: the EOT waits 22 ticks (about 1.2 s) after the last packet.
inline constexpr uint32_t PassOverTicks = 22;
// A far side that keeps talking while we cancel gets at most this many bursts.
inline constexpr int CancelBursts = 10;
// BIOS ticks a YMODEM batch's own exchanges wait for a reply: ten seconds.
inline constexpr uint32_t BatchReplyTicks = TicksFor(10'000);
// The batch's last ACK: a receiver answers the empty block 0 as soon as it has it, and
// many end at once and empty their output as they go, so that ACK is often lost.
// Three seconds of quiet after the block say it arrived, or that nobody is left to ask.
inline constexpr uint32_t BatchEndTicks = TicksFor(3'000);
}  // namespace SendLimits

namespace Status {
using namespace SendFields;
// Lines written directly, without the side effects of the fields.
inline constexpr uint8_t SentLine = FieldLine(SendFields::Sent);
inline constexpr uint8_t WindowLine = FieldLine(SendFields::Window);
// The Invalid NAK diagnostic starts over the label of the Last Error line.
inline constexpr uint8_t DiagColumn = 3;
inline constexpr uint8_t DiagLine = FieldLine(SendFields::LastError);
}  // namespace Status

constexpr char CtrlXKey = static_cast<char>(Ctl::CtrlX);

// The user's cancel, Ctrl-X (or Ctrl-C), the one test of the keyboard in every wait of
// the send. LastKey holds Ctrl-X from then on, as the ending and the summary read it.
bool CancelTyped() {
    TransferState& t = Transfer;
    if (t.LastKey != CtrlXKey && TakeCancelKey()) t.LastKey = CtrlXKey;
    return t.LastKey == CtrlXKey;
}

// The error count is 16 bits; a flood of NAKs read in one call must not wrap it back
// below the limit of 10 and so keep the sender going.
void CountError() {
    if (Transfer.ErrorCount < INT16_MAX) ++Transfer.ErrorCount;
}

// The send stops on its error limit, saying why on the Last Error line. The receiver may
// hold part of the file and would take an EOT for its end, so the send ends as a cancel
// does, with CANs and never an EOT.
inline constexpr std::string_view TooManyErrorsText = "Maximum errors exceeded.";

void GiveUp(const char* reason, std::string_view text) {
    SendField(Status::LastError, text);
    NoteEnding(reason);
    Transfer.TransferFailed = true;
    Transfer.GaveUp = true;
}

ReplyCounters CountersNow() {
    const TransferState& t = Transfer;
    return {t.LastSent, t.LastAcked, t.SureAcked};
}

void Store(const ReplyCounters& c) {
    TransferState& t = Transfer;
    t.LastSent = c.LastSent;
    t.LastAcked = c.LastAcked;
    t.SureAcked = c.SureAcked;
}

// The screen for an acknowledgement: the ACK'd line (and its throughput sample) and, in
// windowed mode, an error count back to 0.
void ShowAcked(bool showErrors) {
    TransferState& t = Transfer;
    NumText = RightAligned(t.LastAcked, 4);
    SendField(Status::Acked, NumText);
    t.ProbeRounds = 0;
    if (t.ErrorCount != 0) {
        t.ErrorCount = 0;
        if (showErrors) SendField(Status::Errors, "0");
    }
}

void ShowGoBack() {
    TransferState& t = Transfer;
    NumText = RightAligned(t.AckBlock, 4);
    SendField(Status::LastNak, NumText);
    NumText = RightAligned(t.LastSent, 4);
    SendField(Status::Sent, NumText);
    CountError();
    NumText = RightAligned(t.ErrorCount, 3);
    SendField(Status::Errors, NumText);
}

void ShowInvalidNak(uint8_t seq) {
    const TransferState& t = Transfer;
    GotoXY(Status::DiagColumn, Status::DiagLine);
    NumText = "Invalid NAK seq ";
    NumText += RightAligned(t.AckBlock, 4);
    NumText += RightAligned(t.SeqDelta, 4);
    NumText += RightAligned(seq, 3);
    WriteLn(NumText);
}

// A round trip measured on an ACK of the very next block: the time since that block's
// last byte was written. The longest recent one stands, decaying by a quarter a sample.
void MeasureRoundTrip(int32_t block) {
    TransferState& t = Transfer;
    const uint32_t sample = BiosTicks() - t.SentTicks[block & 3];
    t.RoundTripTicks = std::max(sample, t.RoundTripTicks - t.RoundTripTicks / 4);
    t.RoundTripKnown = true;
}

// A NAK while a probe is out: read from the sure count, and no error of its own.
void TakeProbeNak(uint8_t seq) {
    TransferState& t = Transfer;
    ReplyCounters c = CountersNow();
    const int32_t sureBefore = t.SureAcked;
    const ReplyOutcome r = ProbeNak(c, t.Probe, seq);
    Store(c);
    t.AckBlock = r.Block;
    t.SeqDelta = r.Delta;
    if (r.Effect == ReplyEffect::Invalid) ShowInvalidNak(seq);
    if (r.Effect != ReplyEffect::AsksFor) return;
    if (t.SureAcked > sureBefore) ShowAcked(true);
    NumText = RightAligned(t.AckBlock, 4);
    SendField(Status::LastNak, NumText);
    NumText = RightAligned(t.LastSent, 4);
    SendField(Status::Sent, NumText);
}

void SequenceByte(uint8_t seq) {
    TransferState& t = Transfer;
    if (t.PrevChar == Ctl::CAN) {
        // One CAN and something else: tell the far side we saw it. PrevChar stays CAN,
        // so the next reply character completes the cancel.
        SendRepeat(Ctl::CAN, 3);
        return;
    }
    if (t.PrevChar != Ctl::ACK && t.PrevChar != Ctl::NAK) return;
    const bool ack = t.PrevChar == Ctl::ACK;
    t.PrevChar = LineNone;
    if (!ack && t.Probe.Active) {
        TakeProbeNak(seq);
        return;
    }
    ReplyCounters c = CountersNow();
    const ReplyOutcome r = ack ? WindowedAck(c, seq) : WindowedNak(c, seq);
    Store(c);
    t.AckBlock = r.Block;
    t.SeqDelta = r.Delta;
    switch (r.Effect) {
        case ReplyEffect::Acked:
            if (t.Probe.Active) ++t.Probe.Answers;
            if (r.Delta == 1 && !r.Claim) MeasureRoundTrip(r.Block);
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
    TransferState& t = Transfer;
    switch (c) {
        case Ctl::XOFF:
            // XON and XOFF may stand between a reply and its sequence byte, so they
            // leave PrevChar alone.
            t.XoffHeld = true;
            SendField(Status::Xoff, "Received - waiting.");
            break;
        case Ctl::XON:
            t.XoffHeld = false;
            SendField(Status::Xoff, "No");
            break;
        case Ctl::ACK:
        case Ctl::NAK:
        case Ctl::CAN:
            if (t.PrevChar == Ctl::CAN) {
                NoteEnding(EndReasons::PeerCancel);
                t.Aborted = true;
            } else {
                t.PrevChar = c;
            }
            break;
        case 0:
        case 1:
        case 2:
        case 3:
            SequenceByte(c);
            break;
        case Ctl::StartWindowed:
            // The start signal again before any acknowledgement: the packets sent have
            // not reached the receiver. Everything again from block 1.
            {
                ReplyCounters counters = CountersNow();
                StartAgain(counters);
                Store(counters);
            }
            t.PrevChar = LineNone;
            break;
        default:
            t.PrevChar = LineNone;
            break;
    }
}

// The plain modes' packets. Block numbers here count 128-byte blocks of the file, as
// every counter and the status window do. With 1K packets the file goes in packets of
// 8 blocks while 1024 bytes or more are left, then in single blocks, so where each
// packet starts, how many blocks it carries and the number it bears follow from the
// file's length alone: a go-back always lands on the start of a packet sent before.
int32_t LongBlocks() {
    const TransferState& t = Transfer;
    if (!t.LongPackets || t.WindowedMode) return 0;
    return t.FileBytes / Packet::MostData(false) * MostSlotsPerPacket;
}

// The blocks carried by the packet that starts with block first.
int32_t PacketSpan(int32_t first) { return first <= LongBlocks() ? MostSlotsPerPacket : 1; }

// The first block of the packet that carries block b.
int32_t PacketStart(int32_t b) {
    if (b < 1 || b > LongBlocks()) return b;
    return (b - 1) / MostSlotsPerPacket * MostSlotsPerPacket + 1;
}

// The number of the packet that starts with block first: packets count one by one.
uint8_t PacketNumber(int32_t first) {
    const int32_t longBlocks = LongBlocks();
    const int32_t packet = first <= longBlocks ? (first - 1) / MostSlotsPerPacket + 1
                                               : longBlocks / MostSlotsPerPacket + (first - longBlocks);
    return static_cast<uint8_t>(packet & 0xFF);
}

void InterpretPlain(uint8_t c) {
    TransferState& t = Transfer;
    switch (c) {
        case Ctl::ACK: {
            ReplyCounters counters = CountersNow();
            const ReplyOutcome r = PlainAck(counters, PacketSpan(t.LastAcked + 1));
            Store(counters);
            if (r.Effect == ReplyEffect::Acked) ShowAcked(false);
            t.ErrorCount = 0;  // the Errors line keeps its old value
            break;
        }
        case Ctl::NAK: {
            ReplyCounters counters = CountersNow();
            PlainNak(counters, PacketStart(t.LastSent), PacketStart(t.LastAcked));
            Store(counters);
            CountError();
            break;
        }
        case Ctl::StartCrc: {
            // A receiver repeats its start signal while no packet has reached it (its
            // first one was lost or swallowed by a flush): block 1 again at once, not
            // after the ack timeout. It counts as an error, as a NAK does, so that a
            // receiver doing nothing else ends the send.
            ReplyCounters counters = CountersNow();
            if (t.CrcMode && StartAgain(counters).CountsError()) {
                Store(counters);
                CountError();
            }
            t.PrevChar = c;
            break;
        }
        case Ctl::CAN:
            if (t.PrevChar == Ctl::CAN) {
                NoteEnding(EndReasons::PeerCancel);
                t.Aborted = true;
                SendRepeat(Ctl::CAN, 5);
            }
            t.PrevChar = Ctl::CAN;
            break;
        default:
            t.PrevChar = c;
            break;
    }
}

}  // namespace

void PollAcks(int16_t waitMs) {
    TransferState& t = Transfer;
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

        if (!t.Aborted && CancelTyped()) {
            // The user cancels: replies still waiting no longer matter, and a hold
            // must not delay the cancel.
            t.Aborted = true;
            budget = 0;
            readOne = false;
            t.XoffHeld = false;
            FlushRx();
        }
        if (!CarrierOn() || t.Aborted) {
            budget = 0;
            readOne = false;
        }
        if (!readOne && budget <= 0) return;
    }
}

void SendEncoded(uint8_t b) {
    TransferState& t = Transfer;
    if (t.WindowedMode) {
        // Take in replies and flow control that arrived while the packet went out, and
        // go straight on: waiting here for the line to fall quiet would leave the line
        // idle for every reply that comes in the middle of a packet.
        if (RxReady) PollAcks(0);
        if (t.XoffHeld) {
            int polls = 0;
            for (;;) {
                PollAcks(0);
                ++polls;
                // A cancel or a lost carrier ends the send after this byte anyway.
                if (!t.XoffHeld || t.Aborted || !CarrierOn()) break;
                Delay(1);
                if (polls >= SendLimits::XoffHoldPolls) {
                    // A receiver whose XON was lost must not stop us for good.
                    SendField(Status::Xoff, "No - Timed Out.");
                    t.XoffHeld = false;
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
    if (!CarrierOn()) t.Aborted = true;
}

namespace {

// Brings blocks CurBlock to CurBlock + span - 1 into the read-ahead buffer if they are
// not there. The forward run continues where the last read stopped; only a go-back
// below the buffer repositions.
void FillReadAhead(int32_t span) {
    TransferState& t = Transfer;
    int32_t block = t.CurBlock;
    if (block >= t.BufTop - (BufferSlots - 1) && block + span - 1 <= t.BufTop) return;
    if (block != t.BufTop + 1) {
        uint16_t code = FileSeek(t.DataFile, block - 1);
        if (code != FileResult::Ok) RunError(code);
    }
    // Slots the file does not fill (it ended, or shrank since it was measured) hold
    // filler, never bytes of an earlier block.
    std::memset(t.BlockBuffer, Ctl::Filler, BufferSlots * BlockSize);
    uint16_t moved = 0;
    uint16_t code = BlockRead(t.DataFile, t.BlockBuffer, BufferSlots, moved);
    if (code != FileResult::Ok) RunError(code);
    t.IoCount = moved;
    t.BufTop = block + (BufferSlots - 1);
    // The last block carries the file's remaining bytes, then filler up to 128.
    int32_t tail = t.FileBytes % BlockSize;
    if (tail != 0 && t.TotalBlocks >= block && t.TotalBlocks <= t.BufTop) {
        uint8_t* last = t.BlockBuffer + (t.TotalBlocks - block) * BlockSize;
        std::memset(last + tail, Ctl::Filler, BlockSize - tail);
    }
}

// One packet on the line: marker, number and complement, data and check value.
// Returns false when the send must go to its ending (cancel or lost carrier).
bool SendFrame(const PacketLayout& layout, uint8_t number, const uint8_t* data) {
    TransferState& t = Transfer;
    t.Crc = 0;
    t.Checksum = 0;
    SendEncoded(layout.Marker);
    SendEncoded(number);
    SendEncoded(static_cast<uint8_t>(0xFF - number));

    std::memcpy(t.PacketBuffer, data, layout.DataBytes);
    for (uint16_t i = 0; i < layout.DataBytes; ++i) {
        const uint8_t byte = t.PacketBuffer[i];
        if (t.CrcMode) {
            t.Crc = CrcUpdate(t.Crc, byte);
        } else {
            t.Checksum = static_cast<uint16_t>((t.Checksum + byte) & 0xFF);
        }
    }
    for (uint16_t i = 0; i < layout.DataBytes; ++i) {
        SendEncoded(t.PacketBuffer[i]);
        if (t.Aborted) return false;
    }
    if (t.CrcMode) {
        SendEncoded(static_cast<uint8_t>(t.Crc >> 8));
        SendEncoded(static_cast<uint8_t>(t.Crc & 0xFF));
    } else {
        SendRepeat(static_cast<uint8_t>(t.Checksum), 1);
    }
    if (!CarrierOn()) t.Aborted = true;
    return !t.Aborted;
}

// One packet carrying span blocks from first on. Returns false when the send must go to
// its ending (cancel or lost carrier).
bool SendBlocks(int32_t first, int32_t span) {
    TransferState& t = Transfer;
    t.CurBlock = first;
    FillReadAhead(span);
    t.ByteIndex = static_cast<int16_t>(t.CurBlock - t.BufTop + BufferSlots);
    if (t.WindowedMode) {
        if (t.XoffHeld) {
            PollAcks(15);
            t.XoffHeld = false;
            SendField(Status::Xoff, "No");
        }
        SendRepeat(Ctl::SYN, 1);
    }
    const PacketLayout& layout = *Packet::LayoutFor(static_cast<uint16_t>(span * BlockSize));
    const uint8_t number = t.WindowedMode ? static_cast<uint8_t>(first & 0xFF) : PacketNumber(first);
    const bool sent = SendFrame(layout, number, t.BlockBuffer + (t.ByteIndex - 1) * BlockSize);
    t.LastPacketTicks = BiosTicks();
    t.SentTicks[first & 3] = t.LastPacketTicks;
    if (first <= t.HighestSent) t.Resent = true;
    t.HighestSent = std::max(t.HighestSent, first + span - 1);
    return sent;
}

// One packet, the next block (or, with 1K packets, the next 8) after LastSent. Returns
// false when the send must go to its ending (cancel or lost carrier).
bool SendPacket() {
    TransferState& t = Transfer;
    t.WindowFree = t.SeqMask;
    const int32_t first = t.LastSent + 1;
    const int32_t span = PacketSpan(first);
    t.LastSent += span;
    NumText = RightAligned(t.LastSent, 4);
    WriteStatusLine(Status::SentLine, NumText);
    return SendBlocks(first, span);
}

enum class WaitResult { Open, Ending };

// One wait step on a closed window: up to 10 quiet milliseconds, but no longer than it
// takes replies to arrive. Once replies have been taken the window may be open, and the
// next packet should go out at once rather than after the line has been quiet a while.
// True when something arrived.
bool WaitStep() {
    TransferState& t = Transfer;
    for (int quiet = 0; quiet < SendLimits::WaitStepQuietMs;) {
        const bool replies = RxReady;
        PollAcks(0);
        if (replies || t.Aborted || !CarrierOn()) return replies;
        Delay(1);  // ends early when a byte arrives
        ++quiet;
    }
    return false;
}

// The window is closed while more blocks are outstanding than it allows, and, once
// every block has been sent, while the receiver is not known to hold them all: a claim
// that ends the file must be confirmed (by the receiver's next reply) first.
bool WindowClosed() {
    const TransferState& t = Transfer;
    if (t.LastSent - t.LastAcked > t.WindowFree) return true;
    return t.LastAcked >= t.TotalBlocks && t.SureAcked < t.TotalBlocks;
}

// Quiet ticks on a closed window that make the sender ask again: a few round trips, at
// least about half a second, three seconds while none was measured; each round without
// an acknowledgement doubles it, up to the ack timeout.
uint32_t ProbeQuietTicks() {
    const TransferState& t = Transfer;
    uint32_t ticks =
        t.RoundTripKnown ? SendLimits::ProbeFloorTicks + 2 * t.RoundTripTicks : SendLimits::FirstProbeTicks;
    for (int16_t n = 0; n < t.ProbeRounds && ticks < SendLimits::AckTimeoutTicks; ++n) ticks *= 2;
    return std::min(ticks, SendLimits::AckTimeoutTicks);
}

// Quiet ticks after the copies by which every answer to them has come.
uint32_t SettleTicks() { return SendLimits::SettleFloorTicks + 2 * Transfer.RoundTripTicks; }

// Asks again: the oldest block the receiver is not known to hold, as several copies,
// fewer once an answer has settled it. One error for the round. False when the send
// must go to its ending.
bool ProbeRound() {
    TransferState& t = Transfer;
    SendField(Status::LastError, "Timeout for ack.");
    CountError();
    NumText = RightAligned(t.ErrorCount, 3);
    SendField(Status::Errors, NumText);
    ++t.ProbeRounds;
    ReplyCounters c = CountersNow();
    StartProbe(c, t.Probe);
    Store(c);
    const int32_t block = t.Probe.Block;
    const int32_t sent = t.LastSent;
    for (int n = 0; n < ProbeCopies && t.SureAcked < block && t.LastSent == sent; ++n) {
        if (!SendBlocks(block, 1)) return false;
    }
    return true;
}

// The line is quiet after a probe's copies: what their answers say.
void SettleProbe() {
    TransferState& t = Transfer;
    ReplyCounters c = CountersNow();
    const bool held = ProbeSettles(c, t.Probe);
    Store(c);
    if (held) ShowAcked(true);
    NumText = RightAligned(t.LastSent, 4);
    WriteStatusLine(Status::SentLine, NumText);
}

enum class Quiet { Waiting, Probed, Ending };

// Windowed mode, a closed window on a quiet line: settle a probe, or start one.
Quiet AskAgainIfQuiet(uint32_t& quietStart) {
    const TransferState& t = Transfer;
    const uint32_t quiet = BiosTicks() - quietStart;
    if (t.Probe.Active) {
        if (quiet >= SettleTicks()) SettleProbe();
        return Quiet::Waiting;
    }
    if (quiet < ProbeQuietTicks()) return Quiet::Waiting;
    const bool going = ProbeRound();
    quietStart = BiosTicks();
    return going ? Quiet::Probed : Quiet::Ending;
}

// Waits while the window is closed, one wait step at a time.
WaitResult WaitForWindow() {
    TransferState& t = Transfer;
    uint32_t steps = 0;
    uint32_t waitStart = BiosTicks();
    uint32_t quietStart = waitStart;
    while (WindowClosed() && t.ErrorCount <= SendLimits::MaxErrors) {
        ++steps;
        if (steps == 1 && !t.ClosedShown) {
            NumText = std::to_string(static_cast<uint8_t>(t.WindowFree + 1));
            NumText += " Closed.";
            WriteStatusLine(Status::WindowLine, NumText);
            t.ClosedShown = true;
        } else if (steps > 1) {
            t.ClosedShown = false;
        }
        // A receiver that holds us with XOFF is not quiet.
        if (WaitStep() || t.XoffHeld) quietStart = BiosTicks();
        if (!CarrierOn()) {
            t.TransferFailed = true;
            return WaitResult::Ending;
        }
        if (t.Aborted) return WaitResult::Ending;
        if (CancelTyped()) return WaitResult::Ending;
        if (t.WindowedMode && WindowClosed()) {
            // A probe is the timeout's question asked sooner; the timeout proper is left
            // for a line that never falls quiet.
            const Quiet q = AskAgainIfQuiet(quietStart);
            if (q == Quiet::Ending) return WaitResult::Ending;
            if (q == Quiet::Probed) waitStart = BiosTicks();
        }
        // A reply taken in this very step that opened the window is no timeout.
        if (BiosTicks() - waitStart >= SendLimits::AckTimeoutTicks && WindowClosed()) {
            // No reply for about 24 seconds: count it and send again everything after
            // the last acknowledged block, then wait afresh. Every timeout is one
            // error, so a receiver that has gone silent ends the send.
            SendField(Status::LastError, "Timeout for ack.");
            CountError();
            t.LastSent = t.LastAcked;
            steps = 0;
            waitStart = BiosTicks();
        }
        if (!WindowClosed()) {
            NumText = std::to_string(static_cast<uint8_t>(t.WindowFree + 1));
            WriteStatusLine(Status::WindowLine, NumText);
        }
    }
    t.Probe = {};
    return WaitResult::Open;
}

// Every block sent: shrink the window so that the sender keeps polling until the last
// acknowledgement. Once everything is acknowledged the line shows 0.
void CloseWindowStep() {
    TransferState& t = Transfer;
    if (!t.WindowedMode) return;
    int32_t free = t.LastSent - t.LastAcked - 1;
    t.WindowFree = static_cast<uint8_t>(free < 0 ? 0 : free);
    NumText = std::to_string(t.WindowFree);
    NumText += " -- Closing";
    SendField(Status::Window, NumText);
}

enum class StartResult { Started, Ending };

// The start wait's count of characters that are no start signal. It is there so that a
// far end that is no receiver at all, or noise, ends the wait rather than holding it for
// ever. A receiver's own words must not use it up: a bootloader prints a line such as
// "## Ready for binary (xmodem) download ..." before its first 'C'. So a line of
// printable text that ends in CR or LF counts as one character, however long; text that
// ends otherwise (another character, a start signal, a quiet second, a line too long to
// be a message) counts character by character, as it would have as it came.
class StartCount {
public:
    // A character read, or LineNone for a quiet second; asText: it is not a start
    // signal or CAN, so it may belong to a line of text.
    void Take(int16_t c, bool asText) {
        const bool afterCr = afterCr_;
        afterCr_ = c == '\r';
        if (c == LineNone) {
            Settle();
        } else if (asText && (c == '\r' || c == '\n')) {
            // CR LF ends one line, not two.
            if (text_ > 0 || !(afterCr && c == '\n')) ++counted_;
            text_ = 0;
        } else if (asText && ((c >= ' ' && c < 0x7F) || c == '\t')) {
            if (++text_ >= LongestTextLine) Settle();
        } else {
            Settle();
            ++counted_;
        }
    }
    uint16_t Counted() const { return counted_; }

private:
    // Longer than any message line; a run of printable noise settles at this length.
    static constexpr uint16_t LongestTextLine = 256;
    void Settle() {
        counted_ = static_cast<uint16_t>(counted_ + text_);
        text_ = 0;
    }
    uint16_t counted_ = 0;
    uint16_t text_ = 0;  // printable characters of a line that has not ended yet
    bool afterCr_ = false;
};

// The mode a character asks for as a start signal, given the switches: 'W' the windowed
// protocol, 'C' XMODEM-CRC, NAK XMODEM checksum, the XMODEM ones in 1K packets with /K.
// With /Y only 'C' starts, a YMODEM batch: its header needs the CRC. False for a
// character that starts nothing.
bool StartModeFor(int16_t c, TransferMode& mode) {
    const TransferState& t = Transfer;
    switch (c) {
        case Ctl::StartWindowed:
            mode = TransferMode::Windowed;
            return !t.Batch;
        case Ctl::StartCrc:
            mode = t.Batch ? TransferMode::Ymodem : t.LongPackets ? TransferMode::OneK : TransferMode::Crc;
            return true;
        case Ctl::NAK:
            mode = t.LongPackets ? TransferMode::OneK : TransferMode::Checksum;
            return !t.Batch;
        default:
            return false;
    }
}

// Follows the start signal c for the whole file.
void SettleMode(TransferMode mode, int16_t c) {
    TransferState& t = Transfer;
    t.Mode = mode;
    t.WindowedMode = mode == TransferMode::Windowed;
    t.CrcMode = c != Ctl::NAK;
    t.SeqMask = t.WindowedMode ? 3 : 0;
    SendField(Status::Mode, TextsOf(mode).Send);
    if (t.WindowedMode) SendField(Status::Window, "4");
    t.Started = true;
}

StartResult WaitForStart() {
    TransferState& t = Transfer;
    t.PrevChar = LineNone;
    StartCount chars;
    // A CAN seen during the wait. A second one cancels; a start signal after a lone
    // one clears it, since a single CAN is as likely line noise as a wish to stop.
    bool canPending = false;
    for (;;) {
        ReadByte(t.ReplyChar, 1);
        TransferMode mode = TransferMode::Windowed;
        const bool starts = StartModeFor(t.ReplyChar, mode);
        chars.Take(t.ReplyChar, !starts && t.ReplyChar != Ctl::CAN);
        if (starts) {
            SettleMode(mode, t.ReplyChar);
            canPending = false;
        } else if (t.ReplyChar == Ctl::CAN) {
            if (canPending) {
                NoteEnding(EndReasons::PeerCancel);
                t.Aborted = true;
                SendRepeat(Ctl::CAN, 5);
                return StartResult::Ending;
            }
            canPending = true;
        }
        if (chars.Counted() > SendLimits::StartChars) {
            NoteEnding(EndReasons::NoStart);
            SendField(Status::Errors, "Could not start: cancelled.");
            t.TransferFailed = true;
            FlushRx();
            if (canPending) t.Aborted = true;
            return StartResult::Ending;
        }
        if (!CarrierOn()) t.LastKey = CtrlXKey;
        if (CancelTyped()) {
            if (canPending) t.Aborted = true;
            return StartResult::Ending;
        }
        if (t.Started) return StartResult::Started;
    }
}

// Copies sent again may be passed over by the receiver up to the next SYN or a quiet
// second, and an EOT right behind them would go with them; replies still on their way
// would be read as answers to it. So after packets sent again the EOT waits until the
// last packet is a little over a second old, taking (and so dropping) what comes.
void QuietBeforeEot() {
    TransferState& t = Transfer;
    if (!t.WindowedMode || !t.Resent || t.SureAcked < t.TotalBlocks) return;
    const uint32_t need = SendLimits::PassOverTicks + 2 * t.RoundTripTicks;
    while (BiosTicks() - t.LastPacketTicks < need && !t.Aborted && CarrierOn()) PollAcks(10);
}

// What came back for an EOT. A windowed receiver follows every packet reply with its
// sequence byte, so an ACK or NAK with one is a packet's reply that arrived late or a
// receiver whose wait for a packet ran out, never the answer to the EOT; XON and XOFF
// are flow control, no answer at all.
enum class EotAnswer { Silent, Ack, Nak, PacketAck, PacketNak, Other, Key };

// After an ACK, how long its sequence byte may take: more than a byte's time at 110 baud.
inline constexpr int SeqByteWaitMs = 100;
// After a NAK the sender pauses anyway before its next EOT; a sequence byte comes in it.
inline constexpr int NakPauseMs = 250;

// Waits up to ms for a sequence byte after a reply, and takes it if one comes. Any other
// byte is taken too: it is no answer to the EOT either way.
bool SequenceByteFollows(uint16_t ms) {
    if (!ByteWithin(ms)) return false;
    int16_t value = LineNone;
    ReadByte(value, 0);
    return value >= 0 && value <= 3 && Transfer.WindowedMode;
}

// A receiver that sends nothing but flow control gets no more patience than one that
// sends noise: after this many in a row they count as an answer that is none.
inline constexpr int FlowBytesPassed = 8;

EotAnswer ReadEotAnswer(int16_t seconds) {
    TransferState& t = Transfer;
    for (int flow = 0;; ++flow) {
        ReadByte(t.ReplyChar, seconds);
        if (CancelTyped() || !CarrierOn()) return EotAnswer::Key;
        if (t.ReplyChar == LineNone) return EotAnswer::Silent;
        if (t.WindowedMode && (t.ReplyChar == Ctl::XON || t.ReplyChar == Ctl::XOFF) &&
            flow < FlowBytesPassed) {
            continue;
        }
        if (t.ReplyChar == Ctl::ACK) {
            return t.WindowedMode && SequenceByteFollows(SeqByteWaitMs) ? EotAnswer::PacketAck
                                                                        : EotAnswer::Ack;
        }
        if (t.ReplyChar == Ctl::NAK) {
            if (!t.WindowedMode) {
                Delay(NakPauseMs);
                return EotAnswer::Nak;
            }
            if (!SequenceByteFollows(NakPauseMs)) return EotAnswer::Nak;
            return EotAnswer::PacketNak;
        }
        return EotAnswer::Other;
    }
}

// The end of the file: EOT until the receiver acknowledges it, or the errors run out.
// Ctrl-X and a lost carrier leave at once for the ending.
//
// A receiver that has answered an EOT with a plain NAK holds the whole file and ends it
// on the next EOT, or on fifteen quiet seconds if that EOT is lost; either way it then
// says ACK once and is gone. So when that ACK does not come in all the silent waits the
// file is in, and the send succeeds: a lost last ACK must not fail a complete transfer.
// A receiver still waiting for a packet says so with NAK and a sequence byte; it is
// sent another EOT and no longer counts as having answered one. A damaged answer (an
// ACK that a flipped bit made something else, say) changes nothing of that.
enum class EotOutcome { Acknowledged, NotAcknowledged, Ending };

EotOutcome EotPhase() {
    TransferState& t = Transfer;
    t.EotTries = 0;
    bool firstAnswered = false;
    // A windowed receiver answers an EOT at once. Silence means the EOT was lost or
    // damaged (the receiver then passes it over with the line's next quiet second) or its
    // answer was: an EOT again after a short wait settles either, once.
    bool quickResent = false;
    for (;;) {
        SendRepeat(Ctl::EOT, 1);
        EotAnswer answer = EotAnswer::Silent;
        bool resendNow = false;
        do {
            const bool quick = t.WindowedMode && !firstAnswered && !quickResent;
            answer = ReadEotAnswer(quick ? SendLimits::EotQuickWait : SendLimits::EotWait);
            if (answer == EotAnswer::Silent && quick) {
                quickResent = resendNow = true;
                break;
            }
            if (answer == EotAnswer::Silent) ++t.EotTries;
            // A late packet ACK is no answer: the EOT's may still come. It counts, so
            // that a receiver sending only those cannot hold the sender here.
            if (answer == EotAnswer::PacketAck) CountError();
        } while ((answer == EotAnswer::Silent && t.EotTries <= SendLimits::EotSilentWaits) ||
                 (answer == EotAnswer::PacketAck && t.ErrorCount < SendLimits::MaxErrors));
        if (resendNow) continue;
        if (answer == EotAnswer::Key) {
            t.LastKey = CtrlXKey;
            return EotOutcome::Ending;
        }
        if (answer == EotAnswer::Ack) return EotOutcome::Acknowledged;
        if (answer == EotAnswer::Silent) {
            const bool lastAckLost = firstAnswered && t.ErrorCount < SendLimits::MaxErrors;
            return lastAckLost ? EotOutcome::Acknowledged : EotOutcome::NotAcknowledged;
        }
        // A NAK, a receiver that still waits for a packet, or anything else: no answer
        // yet. Counting it keeps a receiver that only sends noise from holding the
        // sender here for ever.
        CountError();
        if (answer == EotAnswer::Nak) firstAnswered = true;
        if (answer == EotAnswer::PacketNak) firstAnswered = false;
        if (t.ErrorCount >= SendLimits::MaxErrors) return EotOutcome::NotAcknowledged;
    }
}

// The common ending of every path: outcome, file, cancel bursts, window.
void SendEnding() {
    TransferState& t = Transfer;
    bool cancelled = t.LastKey == CtrlXKey || t.Aborted;
    if (cancelled) t.TransferFailed = true;
    if (t.LastKey == CtrlXKey) NoteEnding(EndReasons::UserCancel);
    if (t.FileOpened) FileClose(t.DataFile);  // nothing to do about an error now
    if (CarrierOn() && (cancelled || t.GaveUp)) {
        // A send that gave up keeps the message that says why.
        if (cancelled) SendField(Status::LastError, "Canceled - as requested");
        // Repeat while the far side keeps talking, but not for ever: a line that
        // echoes the CANs would otherwise hold the port taken over.
        for (int burst = 0; burst < SendLimits::CancelBursts; ++burst) {
            SendRepeat(Ctl::CAN, 6);
            FlushRx();
            int16_t value = LineNone;
            ReadByte(value, 2);
            if (value < 0 || !CarrierOn()) break;
        }
    }
    WindClose();
}

// One reply of the receiver in a YMODEM batch's own exchanges: ACK, NAK or 'C', CAN for
// a CAN pair, Ctrl-X or a lost carrier, LineNone after limit ticks (about ten seconds
// unless told) without one.
int16_t BatchReply(uint32_t limit = SendLimits::BatchReplyTicks) {
    const uint32_t start = BiosTicks();
    bool canSeen = false;
    while (BiosTicks() - start < limit) {
        int16_t c = LineNone;
        ReadByte(c, 1);
        if (CancelTyped() || !CarrierOn()) return Ctl::CAN;
        if (c == Ctl::CAN) {
            if (canSeen) return Ctl::CAN;
            canSeen = true;
        } else if (c == Ctl::ACK || c == Ctl::NAK || c == Ctl::StartCrc) {
            return c;
        }
    }
    return LineNone;
}

// Sends a block 0 until it is acknowledged, at most `tries` times. False when the send
// must end: cancelled, the carrier lost, or the errors or tries run out.
bool SendBlockZero(const uint8_t* data, int tries) {
    TransferState& t = Transfer;
    for (int n = 0; n < tries; ++n) {
        if (!SendFrame(*Packet::LayoutFor(BlockSize), 0, data)) return false;
        const int16_t reply = BatchReply();
        if (reply == Ctl::ACK) return true;
        if (reply == Ctl::CAN) return false;
        // A NAK, a 'C' or silence: the block did not arrive whole.
        CountError();
        NumText = RightAligned(t.ErrorCount, 3);
        SendField(Status::Errors, NumText);
        if (t.ErrorCount > SendLimits::MaxErrors) {
            GiveUp(EndReasons::TooManyErrors, TooManyErrorsText);
            return false;
        }
    }
    return false;
}

// The start of a YMODEM batch: the header until it is acknowledged, then the
// receiver's 'C' that asks for the file (a NAK, from a receiver that missed the 'C'
// it waited for, does as well). False when the send must end.
bool SendBatchHeader(const std::string& name) {
    TransferState& t = Transfer;
    int64_t modified = 0;
    if (FileModified(t.DataFile, modified) != FileResult::Ok) modified = 0;
    uint8_t header[BlockSize] = {};
    BuildBatchHeader(name, t.FileBytes, modified, header, BlockSize);
    bool ready = SendBlockZero(header, SendLimits::MaxErrors + 1);
    while (ready) {
        const int16_t reply = BatchReply();
        if (reply == Ctl::StartCrc || reply == Ctl::NAK) break;
        if (reply == Ctl::CAN) ready = false;
        if (reply == LineNone) {
            CountError();
            if (t.ErrorCount > SendLimits::MaxErrors) {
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
    t.ErrorCount = 0;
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
void SendBatchEnd() {
    const uint32_t start = BiosTicks();
    int16_t reply = Ctl::ACK;
    while (reply == Ctl::ACK) {
        const uint32_t spent = BiosTicks() - start;
        if (spent >= SendLimits::BatchReplyTicks) return;
        reply = BatchReply(SendLimits::BatchReplyTicks - spent);
    }
    if (reply != Ctl::StartCrc && reply != Ctl::NAK) return;
    const uint8_t empty[BlockSize] = {};
    for (int tries = 0; tries < 2; ++tries) {
        if (!SendFrame(*Packet::LayoutFor(BlockSize), 0, empty)) return;
        reply = BatchReply(SendLimits::BatchEndTicks);
        if (reply != Ctl::NAK && reply != Ctl::StartCrc) return;
    }
}

}  // namespace

void SendFile(const std::string& name) {
    TransferState& t = Transfer;
    FlushRx();

    // Measure the file with 1-byte records, then read it in 128-byte records.
    if (FileOpen(t.DataFile, name, 1, false) != FileResult::Ok) {
        // Start-up found it readable a moment ago; still, nothing was sent.
        t.TransferFailed = true;
        SendEnding();
        return;
    }
    t.FileOpened = true;
    ShowSendScreen(name);
    int32_t bytes = 0;
    uint16_t code = FileSizeRecords(t.DataFile, bytes);
    if (code != FileResult::Ok) RunError(code);
    t.FileBytes = bytes;
    t.TotalBlocks = bytes / BlockSize + (bytes % BlockSize != 0 ? 1 : 0);
    if (FileClose(t.DataFile) != FileResult::Ok) {
        t.TransferFailed = true;
        SendEnding();
        return;
    }
    code = FileOpen(t.DataFile, name, BlockSize, false);
    if (code != FileResult::Ok) RunError(code);
    NumText = RightAligned(t.TotalBlocks, 4);
    SendField(Status::TotalBlocks, NumText);

    if (WaitForStart() == StartResult::Ending) {
        SendEnding();
        return;
    }
    if (t.Mode == TransferMode::Ymodem && !SendBatchHeader(name)) {
        SendEnding();
        return;
    }
    StartTimer();
    t.WindowFree = t.SeqMask;

    while (t.ErrorCount <= SendLimits::MaxErrors && t.SureAcked < t.TotalBlocks) {
        if (WaitForWindow() == WaitResult::Ending) {
            SendEnding();
            return;
        }
        // An ack timeout may have raised the count past the limit: stop before
        // sending more.
        if (t.ErrorCount > SendLimits::MaxErrors) break;
        if (t.LastSent < t.TotalBlocks) {
            if (!SendPacket()) {
                SendEnding();
                return;
            }
        } else {
            CloseWindowStep();
        }
    }

    // Too many errors while sending: the receiver holds part of the file, and no EOT
    // may tell it that the part is the whole.
    if (t.ErrorCount > SendLimits::MaxErrors) {
        GiveUp(EndReasons::TooManyErrors, TooManyErrorsText);
        SendEnding();
        return;
    }
    QuietBeforeEot();
    const EotOutcome eot = EotPhase();
    if (eot == EotOutcome::NotAcknowledged) {
        GiveUp(EndReasons::NoEotAck, "ACK not received at EOT.");
    }
    const bool eotAcked = eot == EotOutcome::Acknowledged && t.ReplyChar == Ctl::ACK;
    if (t.Mode == TransferMode::Ymodem && eotAcked) SendBatchEnd();
    SendEnding();
}
