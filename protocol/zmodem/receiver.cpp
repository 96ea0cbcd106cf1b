// The ZMODEM receiver (see receiver.h): the session, the one-file receive, and the reading
// of the line into the decoder's events with the quiet line's time limit.
#include "protocol/zmodem/receiver.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "display/status.h"
#include "display/windows.h"
#include "platform/bios.h"
#include "platform/program.h"
#include "protocol/batch_run.h"
#include "protocol/ending.h"
#include "protocol/mode.h"
#include "protocol/receive_file.h"
#include "protocol/receive_start.h"
#include "protocol/receive_state.h"
#include "protocol/safe_name.h"
#include "protocol/transfer_state.h"
#include "protocol/zmodem/receive_state.h"
#include "serial/serial_port.h"

using Zmodem::Event;
using Zmodem::FrameType;

namespace {

ReceiveState& R = Receiving;
ZmodemReceiveState& Z = ZReceiving;
// What the receiver offers: full duplex, data taken while the disk is written, CRC-32;
// no buffer limit, so the sender streams and watches for ZRPOS.
inline constexpr uint8_t OfferedCaps = Zmodem::Caps::CANFDX | Zmodem::Caps::CANOVIO | Zmodem::Caps::CANFC32;

namespace Patience {
// A sender that streams is never quiet for long: a second beyond a round trip means it
// waits for the receiver (its request or our answer was lost).
inline constexpr uint32_t ProbeFloorTicks = TicksFor(1000);
inline constexpr uint32_t UnknownRoundTripTicks = TicksFor(1000);
inline constexpr uint32_t MostRoundTripTicks = TicksFor(10000);
// Before the sender is heard: ZRINIT every five seconds for a minute, so that a sender
// started by hand on the far side finds one soon, without filling a shell's line there.
inline constexpr uint32_t StartProbeTicks = TicksFor(5000);
inline constexpr int StartProbes = 12;
// After our ZFIN: the sender's "OO", or its ZFIN again when ours was lost.
inline constexpr uint32_t OverAndOutFloorTicks = TicksFor(500);
inline constexpr int FinRounds = 3;
// How often a stream of bytes that never falls quiet is checked for the cancel key.
inline constexpr uint32_t KeyCheckBytes = 512;
}  // namespace Patience

// Bytes passed over without a frame, since the last request, that count as a quiet line:
// what a streaming sender has in flight when it hears a ZRPOS is passed over, but noise
// that never stops cannot hold the receive.
inline constexpr uint32_t NoiseLimit = 65536;

// The status a refused command is answered with: not 0, "not done".
inline constexpr uint32_t CommandRefusedStatus = 1;
// The free space a ZFREECNT is told: unknown, so as much as a count says.
inline constexpr uint32_t FreeSpaceUnknown = 0xffffffffu;
// Attention string codes a receiver cannot carry out on a serial line it does not own:
// a break and a pause of a second. They are left out.
inline constexpr uint8_t AttentionBreak = 0xdd;
inline constexpr uint8_t AttentionPause = 0xde;

namespace Text {
inline constexpr std::string_view BadSubpacket = "CRC/Checksum error";
inline constexpr std::string_view BadHeader = "Bad header.";
inline constexpr std::string_view OutOfSequence = "Out of sequence.";
inline constexpr std::string_view Quiet = "Timeout, asked again.";
inline constexpr std::string_view Noise = "Line noise.";
inline constexpr std::string_view EofEarly = "Data missing at ZEOF.";
inline constexpr std::string_view CommandRefused = "Command refused, not run.";
inline constexpr std::string_view MoreFiles = "Further files refused.";
inline constexpr std::string_view BadInfo = "Bad file header.";
inline constexpr std::string_view DiskWrite = "Disk write error";
inline constexpr std::string_view SenderError = "Sender's file error.";
inline constexpr std::string_view NoFile = "No file in the batch.";
inline constexpr std::string_view SenderEnded = "Sender ended too soon.";
inline constexpr std::string_view TooLarge = "File over 2 GiB.";
inline constexpr std::string_view NoStart = "No ZMODEM sender.";
inline constexpr std::string_view Exists = "Skipped: it exists.";
}  // namespace Text

namespace Reasons {
inline constexpr const char* SenderEnded = "the sender ended before the file";
inline constexpr const char* SenderError = "the sender could not read its file";
inline constexpr const char* TooLarge = "the file is over 2 GiB";
}  // namespace Reasons

// ---- The line ---------------------------------------------------------------------------

void SendBytes(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) SendRaw(bytes[i]);
}

// A header to the sender. timed: the sender waits for it, and the time to its answer is
// a round trip (when nothing from the sender was waiting to be read).
void SendHeader(const Zmodem::Header& header, bool timed = true) {
    uint8_t out[Zmodem::MostHeaderBytes];
    Zmodem::Escaper escaper;
    SendBytes(out, Zmodem::EncodeHeader(header, escaper, out));
    if (!timed) return;
    Z.AskedTicks = BiosTicks();
    Z.Asking = !RxReady;
}

void SendInit() { SendHeader(Zmodem::InitHeader(OfferedCaps, 0)); }

void SendCancel() { SendBytes(Zmodem::CancelSequence, sizeof Zmodem::CancelSequence); }

// Asks for the data from Position: the attention string first, which a sender that is
// streaming wants ahead of anything that interrupts it.
void AskPosition() {
    for (uint8_t i = 0; i < Z.AttentionLength; ++i) {
        if (Z.Attention[i] != AttentionBreak && Z.Attention[i] != AttentionPause) SendRaw(Z.Attention[i]);
    }
    SendHeader(Zmodem::PositionHeader(FrameType::ZRPOS, Z.Position));
    Z.SkippedAtLastFrame = Z.Decoder.Skipped;
    Z.Requested = true;
}

void NoteRoundTrip() {
    if (!Z.Asking) return;
    Z.Asking = false;
    const uint32_t took = std::min(BiosTicks() - Z.AskedTicks, Patience::MostRoundTripTicks);
    // A line that has become slower is followed at once, a faster one by degrees.
    if (!Z.RoundTripKnown || took > Z.RoundTripTicks) {
        Z.RoundTripTicks = took;
    } else {
        Z.RoundTripTicks = (3 * Z.RoundTripTicks + took) / 4;
    }
    Z.RoundTripKnown = true;
}

uint32_t ProbeTicks() {
    return Patience::ProbeFloorTicks +
           (Z.RoundTripKnown ? Z.RoundTripTicks : Patience::UnknownRoundTripTicks);
}

enum class Heard : uint8_t {
    Frame,   // the decoder reported a header, a subpacket or "OO" (Z.Decoder, LastEvent)
    Quiet,   // nothing came for the time given
    Noise,   // bytes came, but for NoiseLimit of them no frame
    Cancel,  // the sender's five CANs
    Key,     // Ctrl-X (or Ctrl-C)
    Gone,    // the carrier was lost
};
Event LastEvent = Event::None;

// Reads the line into the decoder until it reports something, or the line has been
// quiet for quietTicks.
Heard Listen(uint32_t quietTicks) {
    uint32_t quietFrom = BiosTicks();
    uint32_t sinceKeyCheck = 0;
    for (;;) {
        bool read = false;
        for (;;) {
            if (Z.ChunkAt == Z.ChunkLength) {
                Z.ChunkAt = 0;
                Z.ChunkLength = ReadWaiting(Z.Chunk, sizeof Z.Chunk);
                if (Z.ChunkLength == 0) break;
            }
            read = true;
            const Event e = Zmodem::DecodeByte(Z.Decoder, Z.Chunk[Z.ChunkAt++]);
            if (e == Event::Cancel) return Heard::Cancel;
            if (e != Event::None) {
                LastEvent = e;
                const bool good = (e == Event::Header && Z.Decoder.HeaderGood) ||
                                  (e == Event::Subpacket && Z.Decoder.DataGood) || e == Event::OverAndOut;
                if (good) Z.SkippedAtLastFrame = Z.Decoder.Skipped;
                return Heard::Frame;
            }
            if (Z.Decoder.Skipped - Z.SkippedAtLastFrame > NoiseLimit) {
                Z.SkippedAtLastFrame = Z.Decoder.Skipped;
                return Heard::Noise;
            }
            if (++sinceKeyCheck >= Patience::KeyCheckBytes) {
                sinceKeyCheck = 0;
                if (CtrlXWaiting()) return Heard::Key;
            }
        }
        if (CtrlXWaiting()) return Heard::Key;
        if (!CarrierOn()) return Heard::Gone;
        if (read) quietFrom = BiosTicks();
        const uint32_t quiet = BiosTicks() - quietFrom;
        if (quiet >= quietTicks) return Heard::Quiet;
        // Ticks to milliseconds, rounded up, at most a second per wait.
        const uint32_t leftMs = std::min<uint32_t>((quietTicks - quiet) * 100'000 / TicksPer100s + 1, 1000);
        ByteWithin(static_cast<uint16_t>(leftMs));
    }
}

// An error: shown and counted. True when it is one too many: the sender has been told.
bool GiveUpOn(std::string_view text) {
    RecvError(text);
    if (R.ErrorCount < MaxErrors) return false;
    SendCancel();
    return true;
}

// ---- Frames both parts answer alike ------------------------------------------------------

// The sender's ZSINIT data: its attention string, NUL-ended, at most 32 bytes with the NUL.
void TakeSenderInit() {
    const Zmodem::Decoder& d = Z.Decoder;
    Z.SenderEscapes = (d.Got.Data[Zmodem::ZF0] & Zmodem::TESCCTL) != 0;
    size_t length = 0;
    while (length < d.DataLength && length + 1 < ZmodemMostAttention && d.Data[length] != 0) ++length;
    std::memcpy(Z.Attention, d.Data.data(), length);
    Z.AttentionLength = static_cast<uint8_t>(length);
    SendHeader(Zmodem::PositionHeader(FrameType::ZACK, 1));
}

// A command to run: never run, whatever it is. The sender is told it failed.
void RefuseCommand() {
    RecvField(RecvFields::Status, Text::CommandRefused);
    SendHeader(Zmodem::PositionHeader(FrameType::ZCOMPL, CommandRefusedStatus));
}

// Text the sender wants the user to see: its printable part, as much as a field takes.
void ShowSenderText() {
    std::string text;
    for (size_t i = 0; i < Z.Decoder.DataLength && text.size() < 40; ++i) {
        const uint8_t c = Z.Decoder.Data[i];
        if (c >= 0x20 && c < 0x7f) text += static_cast<char>(c);
    }
    if (!text.empty()) RecvField(RecvFields::Status, text);
}

// The good data of a frame that both parts answer the same way. False when it is none.
bool AnswerCommonData(uint8_t frame) {
    switch (static_cast<FrameType>(frame)) {
        case FrameType::ZSINIT:
            TakeSenderInit();
            return true;
        case FrameType::ZCOMMAND:
            RefuseCommand();
            return true;
        case FrameType::ZSTDERR:
            ShowSenderText();
            return true;
        default:
            return false;
    }
}

// ---- One file ----------------------------------------------------------------------------

void ShowProgress() {
    R.BlocksReceived = static_cast<int32_t>((static_cast<int64_t>(Z.Position) + BlockSize - 1) / BlockSize);
    ShowReceivedProgress();
}

// Writes the data held. False when the disk is full.
bool WritePending(RecordFile& file) {
    if (Z.PendingBytes == 0) return true;
    uint16_t moved = 0;
    const uint16_t code = BlockWrite(file, Z.Pending, static_cast<uint16_t>(Z.PendingBytes), moved);
    if (code != FileResult::Ok) RunError(code);
    if (moved < Z.PendingBytes) return false;
    Z.PendingBytes = 0;
    return true;
}

enum class Kept : uint8_t { Ok, DiskFull, TooLarge };

Kept KeepData(RecordFile& file, const uint8_t* data, size_t length) {
    if (static_cast<int64_t>(Z.Position) + static_cast<int64_t>(length) > Zmodem::MostFileLength) {
        return Kept::TooLarge;
    }
    if (Z.PendingBytes + length > ZmodemWriteBuffer && !WritePending(file)) return Kept::DiskFull;
    std::memcpy(Z.Pending + Z.PendingBytes, data, length);
    Z.PendingBytes += static_cast<uint32_t>(length);
    Z.Position += static_cast<uint32_t>(length);
    return Kept::Ok;
}

// A good subpacket of the data asked for. False when the receive is over.
bool TakeSubpacket(RecordFile& file) {
    const Zmodem::Decoder& d = Z.Decoder;
    const Kept kept = KeepData(file, d.Data.data(), d.DataLength);
    if (kept != Kept::Ok) {
        const bool full = kept == Kept::DiskFull;
        NoteEnding(full ? EndReasons::DiskWrite : Reasons::TooLarge);
        RecvField(RecvFields::Status, full ? Text::DiskWrite : Text::TooLarge);
        SendCancel();
        return false;
    }
    if (d.DataLength > 0) ShowProgress();
    switch (d.End) {
        case Zmodem::SubpacketEnd::ZCRCQ:
            SendHeader(Zmodem::PositionHeader(FrameType::ZACK, Z.Position), false);
            break;
        case Zmodem::SubpacketEnd::ZCRCW:
            SendHeader(Zmodem::PositionHeader(FrameType::ZACK, Z.Position));
            break;
        default:
            break;
    }
    if (Zmodem::EndsFrame(d.End)) Z.Taking = false;
    return true;
}

// The sender's ZEOF: the file ends at its position. Written, timed and answered with
// ZRINIT when everything up to there has come. Done, or false to go on.
enum class EofEnd : uint8_t { Done, GoOn, Failed };
EofEnd TakeEof(RecordFile& file, const Zmodem::FileInfo& info) {
    if (Zmodem::PositionOf(Z.Decoder.Got) != Z.Position) {
        // The end of what the sender had sent before our request reached it: the answer
        // (ZDATA at Position) is on its way, and asking again would only make the sender
        // start over once more. Should the request have been lost, the quiet line that
        // follows the sender's ZEOF asks again.
        if (Z.Requested) return EofEnd::GoOn;
        if (GiveUpOn(Text::EofEarly)) return EofEnd::Failed;
        AskPosition();
        return EofEnd::GoOn;
    }
    if (!WritePending(file)) {
        NoteEnding(EndReasons::DiskWrite);
        RecvField(RecvFields::Status, Text::DiskWrite);
        SendCancel();
        return EofEnd::Failed;
    }
    ShowProgress();
    KeepModifiedTime(file, info.Modified);
    SendInit();
    return EofEnd::Done;
}

// A good header while the file's data is due. False when the receive is over; done is set
// at the file's end.
bool AnswerFileHeader(RecordFile& file, const Zmodem::FileInfo& info, bool& done) {
    const Zmodem::Header& h = Z.Decoder.Got;
    switch (static_cast<FrameType>(h.Type)) {
        case FrameType::ZDATA:
            if (Zmodem::PositionOf(h) == Z.Position) {
                Z.Taking = true;
                Z.Requested = false;
                return true;
            }
            // Data from somewhere else: passed over, and the position asked for again.
            Z.Taking = false;
            Zmodem::SeekHeader(Z.Decoder);
            if (GiveUpOn(Text::OutOfSequence)) return false;
            AskPosition();
            return true;
        case FrameType::ZEOF: {
            const EofEnd end = TakeEof(file, info);
            done = end == EofEnd::Done;
            return end != EofEnd::Failed;
        }
        case FrameType::ZFIN:
            SendHeader(Zmodem::FlagsHeader(FrameType::ZFIN, 0), false);
            NoteEnding(Reasons::SenderEnded);
            RecvField(RecvFields::Status, Text::SenderEnded);
            return false;
        case FrameType::ZFERR:
        case FrameType::ZABORT:
            NoteEnding(Reasons::SenderError);
            RecvField(RecvFields::Status, Text::SenderError);
            SendCancel();
            return false;
        case FrameType::ZRQINIT:
            // The sender started over: it is told where this file stands once it asks.
            SendInit();
            return true;
        case FrameType::ZNAK:
            AskPosition();
            return true;
        case FrameType::ZFREECNT:
            SendHeader(Zmodem::PositionHeader(FrameType::ZACK, FreeSpaceUnknown));
            return true;
        default:
            // ZFILE again (our ZRPOS was lost: answered after its data), ZSINIT, ZCOMMAND,
            // ZSTDERR: their data follows. Anything else says nothing to a receiver.
            return true;
    }
}

// What one thing heard means for the file being received.
enum class FileStep : uint8_t { GoOn, Done, Failed };

// Drops what was being taken and asks for the data again from our position, unless the
// line has used up its retries.
FileStep AskAgainAfter(std::string_view why) {
    Z.Taking = false;
    if (GiveUpOn(why)) return FileStep::Failed;
    AskPosition();
    return FileStep::GoOn;
}

// Anything heard that is not a frame: a key, a lost or cancelled line, silence or noise.
FileStep AnswerNoFrame(Heard heard) {
    switch (heard) {
        case Heard::Key:
            SendCancel();
            return FileStep::Failed;
        case Heard::Gone:
            return FileStep::Failed;
        case Heard::Cancel:
            R.RxChar = Ctl::CAN;
            return FileStep::Failed;
        case Heard::Quiet:
        case Heard::Noise:
            return AskAgainAfter(heard == Heard::Quiet ? Text::Quiet : Text::Noise);
        case Heard::Frame:
            break;
    }
    return FileStep::GoOn;
}

FileStep TakeFileHeader(RecordFile& file, const Zmodem::FileInfo& info) {
    if (!Z.Decoder.HeaderGood) return AskAgainAfter(Text::BadHeader);
    NoteRoundTrip();
    bool done = false;
    if (!AnswerFileHeader(file, info, done)) return FileStep::Failed;
    return done ? FileStep::Done : FileStep::GoOn;
}

FileStep TakeFileSubpacket(RecordFile& file) {
    const Zmodem::Decoder& d = Z.Decoder;
    const uint8_t frame = d.Got.Type;
    if (frame == static_cast<uint8_t>(FrameType::ZDATA)) {
        if (!Z.Taking) return FileStep::GoOn;
        // The decoder passes over the rest of a bad frame; the sender goes back.
        if (!d.DataGood) return AskAgainAfter(d.DataTooLong ? Text::Noise : Text::BadSubpacket);
        return TakeSubpacket(file) ? FileStep::GoOn : FileStep::Failed;
    }
    if (!d.DataGood) return FileStep::GoOn;  // the sender repeats a frame that is not answered
    if (frame == static_cast<uint8_t>(FrameType::ZFILE)) {
        AskPosition();
    } else {
        AnswerCommonData(frame);
    }
    return FileStep::GoOn;
}

FileStep TakeFileFrame(RecordFile& file, const Zmodem::FileInfo& info) {
    if (LastEvent == Event::Header) return TakeFileHeader(file, info);
    if (LastEvent == Event::Subpacket) return TakeFileSubpacket(file);
    return FileStep::GoOn;
}

}  // namespace

ZmodemFileEnd ReceiveZmodemFile(RecordFile& file, const Zmodem::FileInfo& info) {
    file.RecordSize = 1;
    Z.Position = 0;
    Z.PendingBytes = 0;
    Z.Taking = false;
    AskPosition();
    for (;;) {
        const Heard heard = Listen(ProbeTicks());
        const FileStep step = heard == Heard::Frame ? TakeFileFrame(file, info) : AnswerNoFrame(heard);
        if (step == FileStep::Failed) return ZmodemFileEnd::Failed;
        if (step == FileStep::Done) return ZmodemFileEnd::Done;
    }
}

namespace {

// ---- The session ------------------------------------------------------------------------

// A receive into a folder: every file the sender offers, each created in the folder
// under its name made safe and received, or skipped with ZSKIP when that name is taken
// (or unusable: the batch goes on, and the run fails). A finished file is closed and
// kept; the per-file state starts again for the next. False when the receive is over:
// the file in progress is then removed by the receiver's ending.
bool TakeFolderFile() {
    Zmodem::FileInfo info;
    const Zmodem::InfoResult result =
        Zmodem::ParseFileInfo(Z.Decoder.Data.data(), Z.Decoder.DataLength, info);
    const bool first = Batch.Current == 0;
    ++Batch.Current;
    Batch.FilesLeft = static_cast<int>(info.FilesLeft);
    Batch.BytesLeft = info.BytesLeft;
    if (first) Batch.BatchBytes = info.BytesLeft;
    uint16_t code = 0;
    const FolderCreate created = result == Zmodem::InfoResult::Ok
                                     ? CreateInFolder(Transfer.DataFile, info.Name, false, code)
                                     : CreateInFolder(Transfer.DataFile, "", false, code);
    BatchFile& entry = Batch.Files.back();
    WindClose();
    ShowRecvScreen(PrintableName(entry.Stored) + " (" + BatchPosition() + ")");
    RecvField(RecvFields::Mode, TextsOf(Transfer.Mode).Receive);
    const int64_t done =
        Batch.BatchBytes >= 0 && Batch.BytesLeft >= 0 ? Batch.BatchBytes - Batch.BytesLeft : -1;
    ShowBatchLine(BatchProgress(done, Batch.BatchBytes));
    if (result != Zmodem::InfoResult::Ok) entry.Why = Zmodem::InfoProblem(result).data();
    if (created != FolderCreate::Created) {
        if (created == FolderCreate::Exists) {
            // Skipped because it is there: as good an end for this file as a whole one.
            RecvField(RecvFields::Status, Text::Exists);
            Z.FileDone = true;
            R.ReceiveDone = true;
        }
        SendHeader(Zmodem::FlagsHeader(FrameType::ZSKIP, 0));
        return true;
    }
    Transfer.FileOpened = true;
    Transfer.FileCreatedHere = true;
    R.ReceiveDone = false;
    R.BlocksReceived = 0;
    R.ErrorCount = 0;
    ResetMeter();
    StartTimer();
    if (ReceiveZmodemFile(Transfer.DataFile, info) == ZmodemFileEnd::Failed) return false;
    entry.Bytes = static_cast<int64_t>(Z.Position);
    if (FileClose(Transfer.DataFile) != FileResult::Ok) {
        // The data may not be on the disk: the file is no more whole than a cut one.
        NoteEnding(EndReasons::DiskWrite);
        return false;
    }
    Transfer.FileOpened = false;
    Transfer.FileCreatedHere = false;
    Z.FileDone = true;
    R.ReceiveDone = true;
    return true;
}

// A ZFILE's information, good. The first file is received; any further one is refused.
// False when the receive is over.
bool TakeFile() {
    if (Batch.IntoFolder) return TakeFolderFile();
    if (Z.FileTaken) {
        // This run's one file is taken (or was refused): the batch helper's folder
        // receive takes the others.
        if (Z.FileDone) {
            R.MoreFilesRefused = true;
            ++Batch.FilesRefused;
            RecvField(RecvFields::Status, Text::MoreFiles);
        }
        SendHeader(Zmodem::FlagsHeader(FrameType::ZSKIP, 0));
        return true;
    }
    Zmodem::FileInfo info;
    const Zmodem::InfoResult result =
        Zmodem::ParseFileInfo(Z.Decoder.Data.data(), Z.Decoder.DataLength, info);
    Z.FileTaken = true;
    if (result != Zmodem::InfoResult::Ok) {
        // Skipped, so that the sender ends well; the receive has failed.
        NoteEnding(Zmodem::InfoProblem(result).data());
        RecvField(RecvFields::Status, Text::BadInfo);
        SendHeader(Zmodem::FlagsHeader(FrameType::ZSKIP, 0));
        return true;
    }
    Z.Info = info;
    if (ReceiveZmodemFile(Transfer.DataFile, info) == ZmodemFileEnd::Failed) return false;
    Z.FileDone = true;
    R.ReceiveDone = true;
    return true;
}

// The sender's ZFIN: answered, then its "OO" awaited for a round trip, or its ZFIN again
// when ours was lost.
void EndSession() {
    for (int round = 0; round < Patience::FinRounds; ++round) {
        SendHeader(Zmodem::FlagsHeader(FrameType::ZFIN, 0), false);
        const uint32_t wait = Patience::OverAndOutFloorTicks +
                              (Z.RoundTripKnown ? Z.RoundTripTicks : Patience::UnknownRoundTripTicks);
        bool again = false;
        for (;;) {
            const Heard heard = Listen(wait);
            if (heard != Heard::Frame || LastEvent == Event::OverAndOut) break;
            if (LastEvent == Event::Header && Z.Decoder.HeaderGood &&
                Z.Decoder.Got.Type == static_cast<uint8_t>(FrameType::ZFIN)) {
                again = true;
                break;
            }
        }
        if (!again) break;
    }
    if (!Z.FileDone && EndingReason() == nullptr) {
        NoteEnding(EndReasons::NoFile);
        RecvField(RecvFields::Status, Text::NoFile);
    }
}

// Frames until the sender's ZFIN: the start, ZSINIT, the file, and what a sender may
// send between files.
// Probes the sender has left unanswered, before it is first heard and after the file.
struct Unanswered {
    int BeforeStart = 0;
    int AfterFile = 0;
};

// Anything heard that is not a frame. Returns false when the session ends.
bool AnswerSessionNoFrame(Heard heard, Unanswered& probes) {
    switch (heard) {
        case Heard::Key:
            // After the file, the run has what it came for.
            if (!Z.FileDone) SendCancel();
            return false;
        case Heard::Gone:
            return false;
        case Heard::Cancel:
            R.RxChar = Ctl::CAN;
            return false;
        case Heard::Quiet:
        case Heard::Noise:
            // After the file a sender that has gone costs a few probes, no error.
            if (Z.FileDone) {
                if (++probes.AfterFile >= Patience::FinRounds) return false;
            } else if (!Z.SenderHeard) {
                if (++probes.BeforeStart >= Patience::StartProbes) {
                    NoteEnding(EndReasons::NoStart);
                    RecvField(RecvFields::Status, Text::NoStart);
                    SendCancel();
                    return false;
                }
            } else if (GiveUpOn(heard == Heard::Quiet ? Text::Quiet : Text::Noise)) {
                return false;
            }
            SendInit();
            return true;
        case Heard::Frame:
            break;
    }
    return true;
}

// A good header between files. Returns false when the session ends.
bool AnswerSessionHeader(const Zmodem::Header& got) {
    switch (static_cast<FrameType>(got.Type)) {
        case FrameType::ZRQINIT:
            SendInit();
            return true;
        case FrameType::ZFIN:
            EndSession();
            return false;
        case FrameType::ZFREECNT:
            SendHeader(Zmodem::PositionHeader(FrameType::ZACK, FreeSpaceUnknown));
            return true;
        case FrameType::ZEOF:
            // The file's end again: our ZRINIT was lost.
            if (Z.FileDone && Zmodem::PositionOf(got) == Z.Position) SendInit();
            return true;
        case FrameType::ZDATA:
            // Data of a file not asked for: passed over.
            Zmodem::SeekHeader(Z.Decoder);
            return true;
        case FrameType::ZNAK:
            SendInit();
            return true;
        case FrameType::ZFERR:
        case FrameType::ZABORT:
            NoteEnding(Reasons::SenderError);
            RecvField(RecvFields::Status, Text::SenderError);
            SendCancel();
            return false;
        default:
            return true;
    }
}

bool TakeSessionHeader() {
    if (!Z.Decoder.HeaderGood) {
        if (GiveUpOn(Text::BadHeader)) return false;
        SendHeader(Zmodem::FlagsHeader(FrameType::ZNAK, 0));
        return true;
    }
    Z.SenderHeard = true;
    NoteRoundTrip();
    return AnswerSessionHeader(Z.Decoder.Got);
}

bool TakeSessionSubpacket() {
    const Zmodem::Decoder& d = Z.Decoder;
    if (!d.DataGood) {
        // ZFILE, ZSINIT or ZCOMMAND whose data was damaged: asked for again.
        if (GiveUpOn(Text::BadSubpacket)) return false;
        SendHeader(Zmodem::FlagsHeader(FrameType::ZNAK, 0));
        return true;
    }
    if (d.Got.Type == static_cast<uint8_t>(FrameType::ZFILE)) return TakeFile();
    AnswerCommonData(d.Got.Type);
    return true;
}

bool TakeSessionFrame() {
    if (LastEvent == Event::Header) return TakeSessionHeader();
    if (LastEvent == Event::Subpacket) return TakeSessionSubpacket();
    return true;
}

void Session() {
    Unanswered probes;
    for (;;) {
        const Heard heard = Listen(Z.SenderHeard ? ProbeTicks() : Patience::StartProbeTicks);
        const bool goOn = heard == Heard::Frame ? TakeSessionFrame() : AnswerSessionNoFrame(heard, probes);
        if (!goOn) return;
    }
}

}  // namespace

bool ZmodemHeard(uint8_t b) {
    if (Zmodem::DecodeByte(Z.Decoder, b) != Event::Header || !Z.Decoder.HeaderGood) return false;
    const uint8_t type = Z.Decoder.Got.Type;
    return type == static_cast<uint8_t>(FrameType::ZRQINIT) || type == static_cast<uint8_t>(FrameType::ZFILE);
}

bool ZmodemReading() { return Z.Decoder.At != Zmodem::Decoder::State::Hunt; }

void OfferZmodemOnce() { SendInit(); }

void ReceiveZmodem(bool heard) {
    Transfer.Mode = TransferMode::Zmodem;
    R.RxChar = LineNone;
    RecvField(RecvFields::Mode, TextsOf(Transfer.Mode).Receive);
    StartTimer();
    Z.SenderHeard = heard;
    // A ZFILE that was recognised has its information still to come; a ZRQINIT, or no
    // sender yet, is offered ZRINIT.
    if (!heard || Z.Decoder.Got.Type != static_cast<uint8_t>(FrameType::ZFILE)) SendInit();
    Session();
}
