// The file sender: the start, the main loop, the end of the file and the ending. Its
// other rooms are named in send_limits.h.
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
#include "protocol/batch_run.h"
#include "protocol/batch_send.h"
#include "protocol/ending.h"
#include "protocol/packet.h"
#include "protocol/plain_packets.h"
#include "protocol/reply_reader.h"
#include "protocol/reply_tracking.h"
#include "protocol/send_blocks.h"
#include "protocol/send_limits.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"
#include "protocol/window_wait.h"
#include "protocol/zmodem/sender.h"
#include "serial/serial_port.h"

using namespace sender_parts;

namespace {

// One packet, the next block (or, with 1K packets, the next 8) after LastSent. Returns
// false when the send must go to its ending (cancel or lost carrier).
bool SendPacket() {
    TransferState& t = Transfer;
    SendState& s = Sending;
    s.WindowFree = s.SeqMask;
    const int32_t first = s.Window.LastSent + 1;
    if (!t.WindowedMode && first == s.Timing.LastFirstSent) NoteResend(first);
    const int32_t span = PacketSpan(first);
    s.Window.LastSent += span;
    NumText = RightAligned(s.Window.LastSent, 4);
    WriteStatusLine(FieldLine(SendFields::Sent), NumText);
    return SendBlocks(first, span);
}

// Zmodem: a ZMODEM receiver's ZRINIT was heard (protocol/zmodem/sender.h).
enum class StartResult { Started, Zmodem, Ending };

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
            return !t.Given.Batch;
        case Ctl::StartCrc:
            mode = t.Given.Batch         ? TransferMode::Ymodem
                   : t.Given.LongPackets ? TransferMode::OneK
                                         : TransferMode::Crc;
            return true;
        case Ctl::NAK:
            mode = t.Given.LongPackets ? TransferMode::OneK : TransferMode::Checksum;
            return !t.Given.Batch;
        default:
            return false;
    }
}

// Follows the start signal c for the whole file.
void SettleMode(TransferMode mode, int16_t c) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    t.Mode = mode;
    t.WindowedMode = mode == TransferMode::Windowed;
    t.CrcMode = c != Ctl::NAK;
    s.SeqMask = t.WindowedMode ? 3 : 0;
    SendField(SendFields::Mode, TextsOf(mode).Send);
    if (t.WindowedMode) SendField(SendFields::Window, "4");
    s.Started = true;
}

// The start wait ends without a start: a lone CAN seen in it makes the ending a cancel.
StartResult EndingStart(bool canPending) {
    if (canPending) Sending.Aborted = true;
    return StartResult::Ending;
}

// Whether byte c of the start wait belongs to a ZMODEM header being read (zmodem: the
// watch, or null for none); heard: it completed a whole ZRINIT.
bool InsideZmodemHeader(ZrinitWatch* zmodem, int16_t c, bool& heard) {
    if (zmodem == nullptr || c < 0) return false;
    const bool inside = zmodem->Inside();
    heard = zmodem->Take(static_cast<uint8_t>(c));
    return inside || zmodem->Inside();
}

// A ZMODEM receiver started first (rz) announces itself with ZRINIT: a whole one with a
// good check starts ZMODEM. The bytes of a header being read are neither start signals
// nor characters of the count (a binary header's 'C' is no CRC offer, its ZDLE no CAN);
// every other byte is taken as it always was. Without a watch (a send with a switch that
// names its protocol) ZMODEM starts nothing.
StartResult WaitForStart(ZrinitWatch* zmodem = nullptr) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    s.PrevChar = LineNone;
    StartCount chars;
    // A CAN seen during the wait. A second one cancels; a start signal after a lone
    // one clears it, since a single CAN is as likely line noise as a wish to stop.
    bool canPending = false;
    const uint32_t began = BiosTicks();
    for (;;) {
        ReadByte(s.ReplyChar, 1);
        bool heard = false;
        const bool header = InsideZmodemHeader(zmodem, s.ReplyChar, heard);
        if (heard) return StartResult::Zmodem;
        TransferMode mode = TransferMode::Windowed;
        const bool starts = !header && StartModeFor(s.ReplyChar, mode);
        if (!header) chars.Take(s.ReplyChar, !starts && s.ReplyChar != Ctl::CAN);
        if (starts) {
            SettleMode(mode, s.ReplyChar);
            canPending = false;
        } else if (!header && s.ReplyChar == Ctl::CAN) {
            if (canPending) {
                NoteEnding(EndReasons::PeerCancel);
                s.Aborted = true;
                SendRepeat(Ctl::CAN, 5);
                return StartResult::Ending;
            }
            canPending = true;
        }
        if (chars.Counted() > SendLimits::StartChars) {
            NoteEnding(EndReasons::NoStart);
            SendField(SendFields::Errors, "Could not start: cancelled.");
            t.TransferFailed = true;
            FlushRx();
            return EndingStart(canPending);
        }
        if (!CarrierOn()) t.LastKey = CtrlXKey;
        if (CancelTyped()) return EndingStart(canPending);
        if (s.Started) return StartResult::Started;
        // A script's bound on a receiver that never comes (a board that was never told
        // to listen): the send ends as one that found no start, with nothing sent.
        if (t.StartWaitLimit > 0 && BiosTicks() - began >= TicksFor(uint32_t{t.StartWaitLimit} * 1000)) {
            NoteEnding(EndReasons::NoStart);
            SendField(SendFields::LastError, "No start signal in time.");
            s.StartWaitedOut = true;
            t.TransferFailed = true;
            return EndingStart(canPending);
        }
    }
}

// Copies sent again may be passed over by the receiver up to the next SYN or a quiet
// second, and an EOT right behind them would go with them; replies still on their way
// would be read as answers to it. So after packets sent again the EOT waits until the
// last packet is a little over a second old, taking (and so dropping) what comes;
// unless that packet's own ACK came: the receiver took it and passes over nothing.
void QuietBeforeEot() {
    TransferState& t = Transfer;
    SendState& s = Sending;
    if (!t.WindowedMode || !s.Timing.Resent || s.Window.SureAcked < s.TotalBlocks) return;
    if (s.Timing.LastSureAck == s.Timing.LastFirstSent) return;
    const uint32_t need = SendLimits::PassOverTicks + 2 * s.Timing.RoundTripTicks;
    while (BiosTicks() - s.Timing.LastPacketTicks < need && !s.Aborted && CarrierOn()) PollAcks(10);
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
    SendState& s = Sending;
    for (int flow = 0;; ++flow) {
        ReadByte(s.ReplyChar, seconds);
        if (CancelTyped() || !CarrierOn()) return EotAnswer::Key;
        if (s.ReplyChar == LineNone) return EotAnswer::Silent;
        if (t.WindowedMode && (s.ReplyChar == Ctl::XON || s.ReplyChar == Ctl::XOFF) &&
            flow < FlowBytesPassed) {
            continue;
        }
        if (s.ReplyChar == Ctl::ACK) {
            return t.WindowedMode && SequenceByteFollows(SeqByteWaitMs) ? EotAnswer::PacketAck
                                                                        : EotAnswer::Ack;
        }
        if (s.ReplyChar == Ctl::NAK) {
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
//
// A damaged answer is sent another EOT at once. A receiver that still waits answers it
// at once too; one that said ACK has the whole file and has gone, so after a short
// silence the send ends with every block acknowledged and the end of the file not
// confirmed (Unconfirmed), instead of waiting out three silent waits for a failure.
enum class EotOutcome { Acknowledged, Unconfirmed, NotAcknowledged, Ending };

EotOutcome EotPhase() {
    TransferState& t = Transfer;
    SendState& s = Sending;
    s.EotTries = 0;
    bool firstAnswered = false;
    // A windowed receiver answers an EOT at once. Silence means the EOT was lost or
    // damaged (the receiver then passes it over with the line's next quiet second) or its
    // answer was: an EOT again after a short wait settles either, once.
    bool quickResent = false;
    bool strayAnswered = false;
    for (;;) {
        SendRepeat(Ctl::EOT, 1);
        EotAnswer answer = EotAnswer::Silent;
        bool resendNow = false;
        do {
            if (strayAnswered) {
                answer = ReadEotAnswer(SendLimits::EotAfterStrayWait);
                strayAnswered = false;
                if (answer == EotAnswer::Silent) return EotOutcome::Unconfirmed;
                continue;
            }
            const bool quick = t.WindowedMode && !firstAnswered && !quickResent;
            answer = ReadEotAnswer(quick ? SendLimits::EotQuickWait : SendLimits::EotWait);
            if (answer == EotAnswer::Silent && quick) {
                quickResent = resendNow = true;
                break;
            }
            if (answer == EotAnswer::Silent) ++s.EotTries;
            // A late packet ACK is no answer: the EOT's may still come. It counts, so
            // that a receiver sending only those cannot hold the sender here.
            if (answer == EotAnswer::PacketAck) CountError();
        } while ((answer == EotAnswer::Silent && s.EotTries <= SendLimits::EotSilentWaits) ||
                 (answer == EotAnswer::PacketAck && s.ErrorCount < MaxErrors));
        if (resendNow) continue;
        if (answer == EotAnswer::Key) {
            t.LastKey = CtrlXKey;
            return EotOutcome::Ending;
        }
        if (answer == EotAnswer::Ack) return EotOutcome::Acknowledged;
        if (answer == EotAnswer::Silent) {
            const bool lastAckLost = firstAnswered && s.ErrorCount < MaxErrors;
            return lastAckLost ? EotOutcome::Acknowledged : EotOutcome::NotAcknowledged;
        }
        // A NAK, a receiver that still waits for a packet, or anything else: no answer
        // yet. Counting it keeps a receiver that only sends noise from holding the
        // sender here for ever.
        CountError();
        strayAnswered = answer == EotAnswer::Other;
        if (answer == EotAnswer::Nak) firstAnswered = true;
        if (answer == EotAnswer::PacketNak) firstAnswered = false;
        if (s.ErrorCount >= MaxErrors) return EotOutcome::NotAcknowledged;
    }
}

// The common ending of every path: outcome, file, cancel bursts, window.
void SendEnding() {
    TransferState& t = Transfer;
    SendState& s = Sending;
    bool cancelled = t.LastKey == CtrlXKey || s.Aborted;
    if (cancelled) t.TransferFailed = true;
    if (t.LastKey == CtrlXKey) NoteEnding(EndReasons::UserCancel);
    if (t.FileOpened) FileClose(t.DataFile);  // nothing to do about an error now
    if (CarrierOn() && (cancelled || s.GaveUp)) {
        // A send that gave up keeps the message that says why.
        if (cancelled) SendField(SendFields::LastError, "Canceled - as requested");
        SendCancelBursts(1, CarrierOn);
    }
    WindClose();
}

}  // namespace

namespace {

// Measures the file with 1-byte records, then opens it for reading in 128-byte records,
// with the send screen up. False when it cannot be opened or closed (nothing sent).
bool OpenAndMeasure(const std::string& name) {
    TransferState& t = Transfer;
    SendState& s = Sending;
    if (FileOpen(t.DataFile, name, 1, false) != FileResult::Ok) return false;
    t.FileOpened = true;
    ShowSendScreen(Batch.Current > 0 ? name + " (" + BatchPosition() + ")" : name);
    int32_t bytes = 0;
    uint16_t code = FileSizeRecords(t.DataFile, bytes);
    if (code != FileResult::Ok) RunError(code);
    s.FileBytes = bytes;
    s.TotalBlocks = bytes / BlockSize + (bytes % BlockSize != 0 ? 1 : 0);
    if (FileClose(t.DataFile) != FileResult::Ok) return false;
    code = FileOpen(t.DataFile, name, BlockSize, false);
    if (code != FileResult::Ok) RunError(code);
    NumText = RightAligned(s.TotalBlocks, 4);
    SendField(SendFields::TotalBlocks, NumText);
    return true;
}

// The main loop: packets while the window is open, until the receiver is known to hold
// every block or the errors run out. False when the send must go to its ending at once.
bool SendAllBlocks() {
    SendState& s = Sending;
    while (s.ErrorCount <= MaxErrors && s.Window.SureAcked < s.TotalBlocks) {
        if (WaitForWindow() == WaitResult::Ending) return false;
        // An ack timeout may have raised the count past the limit: stop before
        // sending more.
        if (s.ErrorCount > MaxErrors) break;
        if (s.Window.LastSent < s.TotalBlocks) {
            if (!SendPacket()) return false;
        } else {
            CloseWindowStep();
        }
    }
    return true;
}

// The file after its start: the blocks, then the EOT exchange. True when the receiver
// acknowledged the EOT; otherwise the send has failed and goes to its ending.
bool SendBody() {
    SendState& s = Sending;
    StartTimer();
    s.WindowFree = s.SeqMask;
    if (!SendAllBlocks()) return false;
    // Too many errors while sending: the receiver holds part of the file, and no EOT
    // may tell it that the part is the whole.
    if (s.ErrorCount > MaxErrors) {
        GiveUp(EndReasons::TooManyErrors, TooManyErrorsText);
        return false;
    }
    QuietBeforeEot();
    const EotOutcome eot = EotPhase();
    if (eot == EotOutcome::NotAcknowledged) {
        GiveUp(EndReasons::NoEotAck, "ACK not received at EOT.");
    }
    if (eot == EotOutcome::Unconfirmed) {
        s.EndUnconfirmed = true;
        SendField(SendFields::LastError, "End of file unconfirmed.");
    }
    return eot == EotOutcome::Acknowledged && s.ReplyChar == Ctl::ACK;
}

// The next file of a batch starts from the state a send starts with, but for what the
// start settled (the window's sequence mask) and the line's round trip.
void StartNextFile() {
    SendState& s = Sending;
    static SendState fresh;
    fresh = SendState{};
    fresh.Started = s.Started;
    fresh.SeqMask = s.SeqMask;
    fresh.Timing.RoundTripTicks = s.Timing.RoundTripTicks;
    fresh.Timing.RoundTripKnown = s.Timing.RoundTripKnown;
    s = fresh;
    Transfer.FileOpened = false;
    ResetMeter();
}

void NoteSent(const std::string& name, bool whole) {
    const SendState& s = Sending;
    BatchFile file;
    file.Stored = name;
    file.Offered = name;
    const int64_t acked = static_cast<int64_t>(s.Window.SureAcked) * BlockSize;
    file.Bytes = whole ? s.FileBytes : (acked < s.FileBytes ? acked : s.FileBytes);
    file.Outcome = whole ? FileOutcome::Whole : FileOutcome::Failed;
    file.Why = whole ? nullptr : EndingReason();
    Batch.Files.push_back(file);
}

}  // namespace

void SendBatch(const std::vector<std::string>& names) {
    TransferState& t = Transfer;
    FlushRx();
    const int64_t batchBytes = BatchBytes(names);
    int64_t bytesLeft = batchBytes;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        Batch.Current = static_cast<int>(i + 1);
        Batch.FilesLeft = static_cast<int>(names.size() - i);
        Batch.BytesLeft = bytesLeft;
        if (i > 0) {
            WindClose();
            const bool asked = AwaitHeaderAsk();
            StartNextFile();
            if (!asked) {
                NoteEnding(EndReasons::NoNextAsk);
                t.TransferFailed = true;
                NoteSent(name, false);
                return;
            }
        }
        if (!OpenAndMeasure(name)) {
            t.TransferFailed = true;
            NoteSent(name, false);
            SendEnding();
            return;
        }
        const int64_t done = batchBytes - bytesLeft;
        ShowBatchLine(BatchProgress(done, batchBytes));
        bytesLeft -= Sending.FileBytes;
        if ((i == 0 && WaitForStart() == StartResult::Ending) ||
            !SendBatchHeader(name, {Batch.FilesLeft, Batch.BytesLeft}) || !SendBody()) {
            t.TransferFailed = true;
            NoteSent(name, false);
            SendEnding();
            return;
        }
        NoteSent(name, true);
        if (t.FileOpened) FileClose(t.DataFile);
        t.FileOpened = false;
    }
    SendBatchEnd();
    SendEnding();
}

void SendFile(const std::string& name) {
    TransferState& t = Transfer;
    Stray = {};
    FlushRx();
    if (t.Given.Zmodem) {
        SendZmodem(name);
        return;
    }
    if (!OpenAndMeasure(name)) {
        // Start-up found it readable a moment ago; still, nothing was sent.
        t.TransferFailed = true;
        SendEnding();
        return;
    }
    // A send with /Y asked for YMODEM.
    ZrinitWatch zmodem;
    const StartResult start = WaitForStart(t.Given.Batch ? nullptr : &zmodem);
    if (start == StartResult::Zmodem) {
        SendZmodemAfterStart(name, zmodem.Heard());
        return;
    }
    if (start == StartResult::Ending || (t.Mode == TransferMode::Ymodem && !SendBatchHeader(name))) {
        SendEnding();
        return;
    }
    const bool eotAcked = SendBody();
    if (t.Mode == TransferMode::Ymodem && eotAcked) SendBatchEnd();
    SendEnding();
}
