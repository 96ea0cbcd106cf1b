// The file receiver: creates the file, settles the mode with the sender (receive_start),
// takes in and answers packets (their data kept by receive_file), runs the EOT exchange
// and, on any other ending, cancels where asked and removes the unfinished file.
#include "protocol/receiver.h"

#include <string_view>

#include "display/status.h"
#include "display/windows.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/program.h"
#include "protocol/batch.h"
#include "protocol/batch_run.h"
#include "protocol/ending.h"
#include "protocol/packet.h"
#include "protocol/receive_file.h"
#include "protocol/receive_folder.h"
#include "protocol/receive_packet.h"
#include "protocol/receive_start.h"
#include "protocol/receive_state.h"
#include "protocol/safe_name.h"
#include "protocol/transfer_state.h"
#include "protocol/zmodem/receiver.h"
#include "serial/serial_port.h"

namespace {

namespace Tries {
// As many quiet waits for the batch's end as the CRC offer has: a sender that has gone
// is not waited for longer than one that never started.
inline constexpr int BatchEnd = 3;
}  // namespace Tries

// After the ACK that ends the file: how long the receiver stays to answer an EOT sent
// again (its sender read that ACK damaged, or never got it, and sends EOT again at once),
// and two turnarounds more; and how many bytes it takes meanwhile at most.
inline constexpr int LateEotQuietMs = 300;
inline constexpr int LateEotBytes = 64;
inline constexpr uint16_t RecordSize = 128;

namespace Text {
inline constexpr std::string_view BadHeader = "Bad file header.";
inline constexpr std::string_view NoFile = "No file in the batch.";
inline constexpr std::string_view ShortFile = "Shorter than its header.";
inline constexpr std::string_view MoreFiles = "Further files refused.";
inline constexpr std::string_view Timeout = "Timeout packet start.";
inline constexpr std::string_view FirstEot = "First EOT received.";
inline constexpr std::string_view CtrlX = "^X entered.";
inline constexpr std::string_view Cancelled = "Cancel received.";
inline constexpr std::string_view DiskWrite = "Disk write error";
inline constexpr std::string_view FinalBlocks = "Writing final blocks.";
inline constexpr std::string_view DiskWriteEnd = "Disk write error end of receive.";
inline constexpr std::string_view EotTooSoon = "Blocks missing at EOT.";
}  // namespace Text

ReceiveState& R = Receiving;

namespace BatchText {
inline constexpr std::string_view NoName = "No file name: not YMODEM.";
}  // namespace BatchText

// A good block 0. Before the file, a YMODEM header: acknowledged, and the 'C' that
// follows asks for the file; a header that cannot be read, or one that says the batch
// holds no file, ends the receive (a bad one cancels the sender). After the file, the
// block that ends the batch, acknowledged, or the header of a further file, refused:
// one run receives one file, which is whole and written by now. False when the receive
// must finish, or the batch is over.
bool TakeBatchHeader(const PacketLayout& layout, const uint8_t* data) {
    BatchHeader header;
    const HeaderKind kind = ParseBatchHeader(data, layout.DataBytes, header);
    if (R.ReceiveDone) {
        if (kind == HeaderKind::End) {
            SendRaw(Ctl::ACK);
            return false;
        }
        if (kind == HeaderKind::File && Batch.IntoFolder) {
            R.NextFileOpened = OpenFolderFile(header);
            return false;
        }
        R.MoreFilesRefused = kind == HeaderKind::File;
        if (R.MoreFilesRefused && header.FilesLeft > 0)
            Batch.FilesRefused = static_cast<int>(header.FilesLeft);
        RecvField(RecvFields::Status, R.MoreFilesRefused ? Text::MoreFiles : Text::BadHeader);
        CancelSender();
        return false;
    }
    if (Transfer.Mode == TransferMode::Ymodem) {
        // The same header again: the sender did not hear the ACK.
        SendRaw(Ctl::ACK);
        SendRaw(Ctl::StartCrc);
        return true;
    }
    if (kind != HeaderKind::File) {
        const bool noFile = kind == HeaderKind::End;
        NoteEnding(noFile ? EndReasons::NoFile : EndReasons::BadHeader);
        RecvField(RecvFields::Status, noFile ? Text::NoFile : Text::BadHeader);
        // A batch without a file ends well for the sender; a header that cannot be read
        // is cancelled.
        if (noFile) {
            SendRaw(Ctl::ACK);
        } else {
            CancelSender();
        }
        return false;
    }
    if (Batch.IntoFolder) return OpenFolderFile(header);
    Transfer.Mode = TransferMode::Ymodem;
    R.HeaderSize = header.Size;
    R.HeaderModified = header.Modified;
    SendRaw(Ctl::ACK);
    RecvField(RecvFields::Mode, TextsOf(Transfer.Mode).Receive);
    SendRaw(Ctl::StartCrc);
    return true;
}

// A good packet with the next block: acknowledged, counted, and its slots kept. False
// when the receive must finish (the disk is full).
bool Accept(const PacketLayout& layout) {
    const uint8_t ownSeq = static_cast<uint8_t>(R.BlockNum & 3);
    const int slots = layout.DataBytes / BlockSize;
    R.LastBlock = R.BlockNum;
    R.BlocksReceived += slots;
    SendRaw(Ctl::ACK);
    if (Transfer.WindowedMode) SendRaw(ownSeq);
    if (!Transfer.WindowedMode) NoteReply(true);
    ShowReceivedProgress();
    if (slots > 1 && Transfer.Mode != TransferMode::OneK && Transfer.Mode != TransferMode::Ymodem) {
        Transfer.Mode = TransferMode::OneK;
        RecvField(RecvFields::Mode, TextsOf(Transfer.Mode).Receive);
    }
    // The write follows the ACK; packets arriving meanwhile wait in the receive ring.
    if (!KeepSlots(slots)) {
        NoteEnding(EndReasons::DiskWrite);
        RecvField(RecvFields::Status, Text::DiskWrite);
        return false;
    }
    return true;
}

// One packet, from the byte after its marker. False when the receive must finish (the
// disk is full).
bool TakePacket(const PacketLayout& layout) {
    const uint32_t startTicks = BiosTicks();
    NoteTurnaround();
    // Only the packet right after a slow sender's block may be the copy to drop.
    const bool dropRepeat = R.DropRepeat;
    R.DropRepeat = false;
    R.PrevChar = LineNone;
    R.RxChar = LineNone;
    R.PacketLength = static_cast<int16_t>(Packet::BytesAfterNumbers(layout, Transfer.CrcMode));
    // Block number, complement, data and check follow without a reply in between.
    ExpectInput(static_cast<uint16_t>(Packet::NumberBytes + R.PacketLength));
    const HeaderResult header = TakeHeader();
    if (header == HeaderResult::Passed) return true;

    // The body goes straight into the next slot, which moves on only when the packet is
    // accepted: a rejected packet's data is overwritten by the next good one.
    uint8_t* slot = NextSlot();
    if (!TakeBody(layout, slot)) return true;
    // A whole packet: the time a byte takes on the line, smoothed.
    const uint32_t bytes = Packet::NumberBytes + static_cast<uint32_t>(R.PacketLength);
    R.CharMs = static_cast<uint16_t>((3u * R.CharMs + MsOfTicks(BiosTicks() - startTicks) / bytes) / 4);
    if (header == HeaderResult::Batch) return TakeBatchHeader(layout, slot);
    if (!Transfer.FileOpened) {
        // Into a folder every file needs the name its header gives: a sender without
        // headers (XMODEM, the windowed protocol) has nothing to store it under.
        NoteEnding(EndReasons::NoName);
        RecvField(RecvFields::Status, BatchText::NoName);
        CancelSender();
        return false;
    }
    const bool quickAsked = R.QuickAsked;
    R.QuickAsked = false;
    if (header == HeaderResult::Repeat) {
        // The copy that our NAK asked a slow sender for, of a block it knew we hold: an
        // ACK for it would be read as the ACK of its next packet.
        if (dropRepeat) return true;
        SendRaw(Ctl::ACK);
        NoteReply(true);
        return true;
    }
    if (quickAsked) {
        // Asked again, the sender answered with the next block, not the last one again:
        // it had the reply and was only slow. It will send this block once more for our
        // NAK; and it is not asked again before its own time.
        R.QuickAsksOff = true;
        R.DropRepeat = true;
    }
    return Accept(layout);
}

// The wait's read of the next byte. After a skipped or rejected windowed packet it
// first passes over what is left of that packet: up to the next SYN, which never occurs
// raw inside a packet, or until the line falls quiet, and never more bytes than the
// longest packet takes on the line, so that noise cannot hold the wait. A windowed
// sender with room in its window sends without a pause, so a quiet second here means
// it waits for the receiver: its window is full of packets passed over, its go-back
// or its EOT was lost in what was passed over, or the NAK never reached it. The wait
// is then over at once (RxChar none: the caller asks again); otherwise it lasts the
// usual time.
void ReadWaiting() {
    if (R.ResyncPending) {
        R.ResyncPending = false;
        R.PrevChar = LineNone;
        for (int n = 0; n < Packet::LongestLine(true); ++n) {
            int16_t c = LineNone;
            ReadByte(c, Wait::PacketGap);
            if (c == Ctl::SYN) {
                R.RxChar = Ctl::SYN;
                return;
            }
            if (c < 0) {
                R.RxChar = LineNone;
                return;
            }
        }
    }
    // The plain modes: a sender waits for each reply, so a quiet second after one says
    // that it was damaged or lost on the way; NAK asks again (the sender repeats its
    // packet, or brings the next if it had the reply). No error: the sender may only be
    // slow, and its own wait for the packet goes on.
    const uint16_t wholeMs = static_cast<uint16_t>(Wait::Packet * 1024);
    if (!Transfer.WindowedMode && R.AskPending && !R.QuickAsksOff) {
        const uint16_t askMs = static_cast<uint16_t>(Wait::AskAgainMs + 2 * R.TurnaroundMs);
        R.AskPending = false;
        if (!ByteIn(askMs) && CarrierOn() && !CancelKeyWaiting()) {
            SendRaw(Ctl::NAK);
            // After a NAK the sender's answer is the block we asked for anyway: only
            // the next block after an ACK shows a sender that was slow.
            R.QuickAsked = R.RepliedAck;
            ByteIn(static_cast<uint16_t>(wholeMs - askMs));
        }
        ReadByte(R.RxChar, 0);
        return;
    }
    ReadByte(R.RxChar, Wait::Packet);
}

// Between packets a sender sends nothing but packet markers, EOT and CAN. Any other
// byte, or in windowed mode a SYN not followed by SOH, means a packet whose marker was
// damaged or lost is going by unseen: its data may hold raw EOT and CAN, which must not
// end the file or the transfer.
bool UnseenPacket() {
    if (R.RxChar < 0) return false;
    if (Transfer.WindowedMode) {
        if (R.PrevChar == Ctl::SYN && !LayoutStarted() && R.RxChar != Ctl::SYN) return true;
        return R.RxChar != Ctl::SYN && R.RxChar != Ctl::EOT && R.RxChar != Ctl::CAN;
    }
    return !LayoutStarted() && R.RxChar != Ctl::EOT && R.RxChar != Ctl::CAN;
}

// Passes over the rest of an unseen packet: in windowed mode up to the next SYN (the
// usual resynchronisation); otherwise until the line falls quiet, since a sender
// without a window waits for the reply after each packet. The packet is lost, like one
// cut short, and counts as an error, so that a line bringing nothing but such
// fragments ends the receive at the error limit; in windowed mode not when it is one
// of the packets in flight behind a NAK (PassInFlight). A sender without a window is
// asked for it again at once; a windowed one is told by the reply to the next packet
// that arrives out of sequence, or by the NAK that a quiet line brings at once.
void PassOverUnseen() {
    R.PrevChar = LineNone;
    R.RxChar = LineNone;
    if (Transfer.WindowedMode) {
        R.ResyncPending = true;
        if (!PassInFlight()) RecvError(PacketText::ShortBlock);
        return;
    }
    // Where the unseen packet began is not known: up to the longest one on the line.
    ConsumeRest(LongestAnyLine);
    Reject(PacketText::ShortBlock, ExpectedSeq(), true);
}

// The sender believes the file is through, but a block we asked for has not come: ask
// for it again as after a rejected packet (a sender that reads the reply goes back to
// it), and neither this EOT nor quiet after it ends the file.
void RefuseEarlyEot() {
    RecvError(Text::EotTooSoon);
    AskFrom(ExpectedSeq());
    R.RxChar = LineNone;
    R.PrevChar = LineNone;
}

// The wait for a packet ran out. Fifteen quiet seconds after an EOT or a CAN count as
// a second one; otherwise the sender is asked again.
void AnswerQuiet() {
    if (R.PrevChar == Ctl::EOT || R.PrevChar == Ctl::CAN) {
        R.RxChar = R.PrevChar;
        return;
    }
    RecvError(Text::Timeout);
    SendRaw(Ctl::XON);
    if (Transfer.WindowedMode) {
        AskFrom(ExpectedSeq());
    } else {
        SendRaw(Ctl::NAK);
    }
}

// One turn of the wait for a packet, with RxChar not starting one. False when the
// receive must finish (a CAN pair, the carrier gone, Ctrl-X).
bool WaitTurn() {
    // The EOT that would end the file must stand alone, and in windowed mode the first
    // too: one that more bytes follow at once is data of a packet going by unseen, or
    // noise ahead of one. Answered as a first EOT, its plain NAK would reach a windowed
    // sender that is still sending packets, which would read the next reply's NAK as
    // the sequence byte of this one.
    const bool mustStandAlone = R.RxChar == Ctl::EOT && (R.PrevChar == Ctl::EOT || Transfer.WindowedMode);
    if (UnseenPacket() || (mustStandAlone && !EotStandsAlone())) PassOverUnseen();
    if (R.RxChar == Ctl::EOT && R.BlocksSeen > R.BlocksReceived) RefuseEarlyEot();
    if (R.PrevChar == Ctl::EOT && R.RxChar == Ctl::EOT) {
        R.ReceiveDone = true;
        SendRaw(Ctl::ACK);
    } else if (R.PrevChar == Ctl::CAN && R.RxChar == Ctl::CAN) {
        return false;
    }
    // After the second EOT the file is complete: a sender that hangs up at once must not
    // cost it the blocks still in the buffer, so the loop ends and writes them.
    if (!CarrierOn()) return R.ReceiveDone;
    if (R.ReceiveDone) return true;
    if (R.RxChar == Ctl::EOT) {
        SendRaw(Ctl::NAK);
        RecvField(RecvFields::LastError, Text::FirstEot);
    }
    R.PrevChar = R.RxChar;
    ReadWaiting();
    // A wait that the user's cancel ended is no timeout, nor the quiet after an EOT.
    if (R.RxChar == LineNone && CtrlXWaiting()) return false;
    if (R.RxChar == LineNone) AnswerQuiet();
    return !CtrlXWaiting();
}

// After the file's EOT exchange a YMODEM sender waits for 'C' and sends one more block
// 0: the empty one that ends the batch, or the header of its next file (TakeBatchHeader).
// The file is whole and written by now, so a batch end that never comes costs it nothing.
bool EndBatch() {
    R.NextFileOpened = false;
    bool ask = true;
    int silent = 0;
    for (int turn = 0; turn < MaxErrors && CarrierOn(); ++turn) {
        if (ask) SendRaw(Ctl::StartCrc);
        ask = true;
        ReadByte(R.RxChar, Wait::StartSignal);
        if (R.RxChar == LineNone && ++silent >= Tries::BatchEnd) return false;
        if (R.RxChar == Ctl::CAN) return false;
        if (R.RxChar == Ctl::EOT) {
            // The ACK of the EOT was lost.
            SendRaw(Ctl::ACK);
            continue;
        }
        const PacketLayout* layout = LayoutStarted();
        if (layout == nullptr) continue;
        // A block 0 ends the batch; anything else was rejected with NAK, which asks for
        // it again without a 'C'.
        if (!TakePacket(*layout)) return R.NextFileOpened;
        ask = false;
    }
    return false;
}

// One file's packets, from the first after its start to its EOT exchange, and the
// checks and writes of its end. ReceiveDone tells whether it is whole.
void ReceiveOneFile() {
    while (CarrierOn() && R.ErrorCount < MaxErrors && !R.ReceiveDone) {
        const PacketLayout* layout = LayoutStarted();
        if (layout != nullptr && (!Transfer.WindowedMode || R.PrevChar == Ctl::SYN)) {
            if (!TakePacket(*layout)) return;
        } else {
            if (!WaitTurn()) return;
        }
    }

    // Less than the header's length arrived: what there is would be a wrong file.
    if (R.ReceiveDone && Transfer.Mode == TransferMode::Ymodem &&
        R.HeaderSize > static_cast<int64_t>(R.BlocksReceived) * BlockSize) {
        NoteEnding(EndReasons::ShortFile);
        RecvField(RecvFields::Status, Text::ShortFile);
        R.ReceiveDone = false;
        CancelSender();
        return;
    }
    if (R.ReceiveDone && SlotsHeld() > 0) {
        RecvField(RecvFields::Status, Text::FinalBlocks);
        if (!WriteHeld()) {
            NoteEnding(EndReasons::DiskWrite);
            RecvField(RecvFields::Status, Text::DiskWriteEnd);
            R.ReceiveDone = false;
        }
    }
    if (R.ReceiveDone && Transfer.Mode == TransferMode::Ymodem) KeepHeaderTime();
}

// The file is whole and written, and the sender was told with ACK. A sender that read
// that ACK damaged, or lost it, sends its EOT again at once and would wait for an answer
// that never comes: the receive stays until the line has been quiet a moment, and
// answers each EOT with ACK.
void AnswerLateEots() {
    int bytes = 0;
    const int quietMs = LateEotQuietMs + 2 * R.TurnaroundMs;
    for (int quiet = 0; quiet < quietMs && bytes < LateEotBytes && CarrierOn();) {
        if (!ByteWithin(1)) {
            if (CancelKeyWaiting()) return;
            ++quiet;
            continue;
        }
        int16_t c = LineNone;
        ReadByte(c, 0);
        ++bytes;
        quiet = 0;
        if (c == Ctl::EOT) SendRaw(Ctl::ACK);
    }
}

void ReceivePackets() {
    Transfer.Mode = Transfer.WindowedMode ? TransferMode::Windowed
                    : Transfer.CrcMode    ? TransferMode::Crc
                                          : TransferMode::Checksum;
    RecvField(RecvFields::Mode, TextsOf(Transfer.Mode).Receive);
    StartTimer();
    // The character that settled the mode counts once: a lone EOT answering the start
    // signal must not pair with itself and end the file as received.
    R.PrevChar = R.RxChar == Ctl::EOT ? LineNone : R.RxChar;
    for (;;) {
        ReceiveOneFile();
        if (R.ReceiveDone && Transfer.Mode != TransferMode::Ymodem) AnswerLateEots();
        if (!R.ReceiveDone || Transfer.Mode != TransferMode::Ymodem) return;
        if (Batch.IntoFolder && !KeepFolderFile()) return;
        if (!EndBatch()) return;
    }
}

void Finish() {
    if (!R.ReceiveDone) {
        // A CAN from the line (not one that stands for ^X or a lost carrier) is the
        // sender's own cancel: it needs no answer.
        const bool senderCancelled = R.RxChar == Ctl::CAN && Transfer.LastKey != Ctl::CtrlX && CarrierOn();
        if (R.ErrorCount >= MaxErrors) {
            NoteEnding(EndReasons::TooManyErrors);
            RecvField(RecvFields::Status, TooManyErrorsText);
        } else if (Transfer.LastKey == Ctl::CtrlX) {
            NoteEnding(EndReasons::UserCancel);
            RecvField(RecvFields::LastError, Text::CtrlX);
        }
        if (R.RxChar == Ctl::CAN) {
            NoteEnding(EndReasons::PeerCancel);
            RecvField(RecvFields::LastError, Text::Cancelled);
        }
        // Every other failed ending tells the sender at once, as ^X does: it would go on
        // sending into a receive that is over, and to an EOT the file is not there. A
        // batch without a file ended well for its sender; its ACK stands.
        // A ZMODEM receive has told its sender in ZMODEM's own way, or ended well for it.
        if (!senderCancelled && !R.SenderTold && CarrierOn() && EndingReason() != EndReasons::NoFile &&
            Transfer.Mode != TransferMode::Zmodem) {
            CancelSender();
        }
        if (Transfer.FileOpened && Batch.IntoFolder && !Batch.Files.empty()) {
            Batch.Files.back().Outcome = FileOutcome::Failed;
            Batch.Files.back().Why = EndingReason();
            Batch.Files.back().Bytes = R.BytesWritten;
        }
        if (Transfer.FileOpened) {
            FileClose(Transfer.DataFile);
            FileErase(Transfer.DataFile);
            // Nothing of this run is left to remove: the exit handler must not erase a
            // file of the same name that someone else makes afterwards.
            Transfer.FileCreatedHere = false;
        }
        Transfer.TransferFailed = true;
    }
    WindClose();
}

// A receive into a folder asks a ZMODEM sender first: one ZRINIT, and a second for its
// answer (a ZFILE, or the ZRQINIT of a sender that started after it). sz answers a 'C'
// by falling back to YMODEM, which cannot skip a file the folder has. A YMODEM sender
// waits for its 'C' in silence meanwhile. True when a ZMODEM sender answered.
inline constexpr uint32_t FolderZmodemTicks = TicksFor(1000);

bool ZmodemAnswersFirst() {
    OfferZmodemOnce();
    const uint32_t start = BiosTicks();
    while (BiosTicks() - start < FolderZmodemTicks) {
        int16_t c = LineNone;
        ReadByte(c, 1);
        if (!CarrierOn() || CtrlXWaiting()) return false;
        if (c >= 0 && ZmodemHeard(static_cast<uint8_t>(c))) return true;
    }
    return false;
}

}  // namespace

void ReceiveIntoFolder() {
    // Only YMODEM and ZMODEM carry names: the windowed offers would only cost the time a
    // YMODEM sender does not answer them (a ZMODEM one is recognised by its header).
    Transfer.Given.CrcFirst = true;
    ShowRecvScreen(Batch.Target.Name);
    FlushRx();
    // /Z starts with ZMODEM's ZRINIT; the offers recognise a ZMODEM sender by themselves.
    const bool heard = !Transfer.Given.Zmodem && ZmodemAnswersFirst();
    const Start start = Transfer.Given.Zmodem || heard ? Start::Zmodem : OfferModes();
    if (start == Start::Zmodem) {
        ReceiveZmodem(!Transfer.Given.Zmodem);
    } else if (start == Start::Receive) {
        ReceivePackets();
    }
    // A batch that ended well ends with its last file closed; one that was cut short has
    // the file in progress removed by Finish, and keeps the ones before it.
    if (Batch.Files.empty()) R.ReceiveDone = false;
    Finish();
}

void ReceiveFile(const std::string& name) {
    // Exclusive: never over an existing file, never through a symbolic link.
    R.OpenError = FileCreate(Transfer.DataFile, name, RecordSize);
    R.OpenFailed = R.OpenError != FileResult::Ok;
    if (R.OpenFailed) {
        Transfer.TransferFailed = true;
        return;
    }
    Transfer.FileOpened = true;
    Transfer.FileCreatedHere = true;
    ShowRecvScreen(name);
    FlushRx();

    // /Z starts with ZMODEM's ZRINIT; the offers recognise a ZMODEM sender by themselves.
    const Start start = Transfer.Given.Zmodem ? Start::Zmodem : OfferModes();
    if (start == Start::Zmodem) {
        ReceiveZmodem(!Transfer.Given.Zmodem);
    } else if (start == Start::Receive) {
        ReceivePackets();
    }
    Finish();
}
