// The ZMODEM sender (sender.h): the session's start and end, one file's ZFILE, data and
// ZEOF, and the go-backs. Its line is send_line.cpp.
#include "protocol/zmodem/sender.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/status.h"
#include "display/windows.h"
#include "platform/bios.h"
#include "platform/files.h"
#include "platform/program.h"
#include "protocol/batch_run.h"
#include "protocol/mode.h"
#include "protocol/packet.h"
#include "protocol/send_state.h"
#include "protocol/transfer_state.h"
#include "protocol/zmodem/codec.h"
#include "protocol/zmodem/send_line.h"
#include "protocol/zmodem/send_state.h"
#include "serial/serial_port.h"

zmodem_send::ZmodemSendState ZmodemSending;

void ResetZmodemSending() { ZmodemSending = zmodem_send::ZmodemSendState{}; }

bool ZmodemSkipped() { return ZmodemSending.Skipped; }

bool ZrinitWatch::Take(uint8_t b) {
    if (Zmodem::DecodeByte(decoder_, b) != Zmodem::Event::Header) return false;
    return decoder_.HeaderGood && decoder_.Got.Type == static_cast<uint8_t>(Zmodem::FrameType::ZRINIT);
}

bool ZrinitWatch::Inside() const {
    using State = Zmodem::Decoder::State;
    const State at = decoder_.At;
    return at == State::PadDle || at == State::HexDigits || at == State::HexLineEnd || at == State::Binary;
}

namespace zmodem_send {

namespace {

using Zmodem::FrameType;
using Zmodem::Header;
using Zmodem::SubpacketEnd;

namespace Limits {
// A quiet line is asked again after about a second plus two round trips, doubling with
// each unanswered try up to ten seconds.
inline constexpr uint32_t QuietFloorTicks = TicksFor(1'000);
inline constexpr uint32_t QuietMostTicks = TicksFor(10'000);
// An answer the receiver gives at once (a ZACK, the ZRINIT to ZEOF, its ZFIN) is late after
// two round trips and this much more: a few ticks, for the tick's own coarseness and a
// loaded machine.
inline constexpr uint32_t AnswerSlackTicks = 2;
// ZRQINIT: the first again after two seconds (the receiver may start a moment after us),
// then doubling up to ten; this many in all, about a minute and a half.
inline constexpr uint32_t StartRetryTicks = TicksFor(2'000);
inline constexpr int StartTries = 12;
// ZFILE and ZEOF: tries of each before the file fails; ZFIN: tries before the session ends
// anyway (the receiver already holds the file).
inline constexpr int HeaderTries = 10;
inline constexpr int FinTries = 4;
// Go-backs (and lost answers) without the receiver's position moving, before the file fails.
inline constexpr int16_t DataErrors = 20;
// A ZCRCQ asks for a ZACK this often in a stream, in bytes.
inline constexpr uint32_t CheckpointEvery = 4096;
// Without full streaming and without a buffer size: ZCRCW after this many bytes.
inline constexpr uint32_t UnbufferedWindow = 8192;
// The cost of a subpacket on the line beyond its data (ZDLE, end, CRC-32): what sets how
// long a clean run must be before a longer subpacket pays.
inline constexpr uint32_t SubpacketOverhead = 6;
// Cancel bursts while the far side keeps talking.
inline constexpr int CancelBursts = 3;
}  // namespace Limits

// Why a send ends, for the window and the summary.
namespace Texts {
inline constexpr std::string_view TooManyErrors = "Maximum errors exceeded.";
inline constexpr std::string_view PastEnd = "ZRPOS past end of file.";
inline constexpr std::string_view Resend = "Receiver asked again.";
inline constexpr std::string_view NoAck = "Timeout for ZACK.";
inline constexpr std::string_view NoFileAnswer = "Timeout at ZFILE.";
inline constexpr std::string_view NoEofAnswer = "Timeout at ZEOF.";
inline constexpr std::string_view Garbled = "Garbled reply.";
inline constexpr std::string_view ReceiverError = "Receiver's file error.";
inline constexpr std::string_view ReceiverAbort = "Receiver aborted.";
inline constexpr std::string_view Skipped = "Skipped: receiver has it.";
}  // namespace Texts

inline constexpr const char* PastEndReason = "the receiver asked for data past the end of the file";
inline constexpr const char* ReceiverErrorReason = "the receiver could not write the file";
inline constexpr const char* ReceiverAbortReason = "the receiver aborted the transfer";

constexpr char CtrlXKey = static_cast<char>(Ctl::CtrlX);

uint32_t Now() { return BiosTicks(); }
bool Passed(uint32_t due) { return static_cast<int32_t>(Now() - due) >= 0; }

// ---- the screen and the transfer state ---------------------------------------------

int32_t BlocksOf(int64_t bytes) { return static_cast<int32_t>((bytes + BlockSize - 1) / BlockSize); }

void ShowSent(uint32_t pos) {
    NumText = RightAligned(BlocksOf(pos), 4);
    WriteStatusLine(FieldLine(SendFields::Sent), NumText);
}

// The receiver holds the file up to pos: the ACK'd line, and its throughput sample.
void ShowSure(uint32_t pos) {
    const int32_t blocks = BlocksOf(pos);
    if (blocks <= Sending.Window.LastAcked && pos != 0) return;
    Sending.Window.LastAcked = blocks;
    Sending.Window.SureAcked = blocks;
    NumText = RightAligned(blocks, 4);
    SendAcked(NumText, blocks, Sending.TotalBlocks);
}

void ShowErrors() {
    NumText = RightAligned(ZmodemSending.Data.Errors, 3);
    SendField(SendFields::Errors, NumText);
}

void ShowError(std::string_view text) { SendField(SendFields::LastError, text); }

// The send fails for reason, said on the Last Error line, and ends with the cancel.
void Fail(const char* reason, std::string_view text) {
    ShowError(text);
    NoteEnding(reason);
    Transfer.TransferFailed = true;
    Sending.GaveUp = true;
}

void PeerCancelled() {
    NoteEnding(EndReasons::PeerCancel);
    Sending.Aborted = true;
    Transfer.TransferFailed = true;
}

// The ending of a reply that stops every wait: Ctrl-X, a lost carrier, the receiver's
// cancel. True when reply is one.
bool Ends(Reply r) {
    if (r == Reply::Ending) {
        Transfer.TransferFailed = true;
        return true;
    }
    if (r == Reply::Cancel) {
        PeerCancelled();
        return true;
    }
    return false;
}

// ---- round trips and due times -----------------------------------------------------

void MeasureTrip(uint32_t sentTicks) {
    RoundTrip& trip = ZmodemSending.Trip;
    const uint32_t sample = Now() - sentTicks;
    trip.Ticks = std::max(sample, trip.Ticks - trip.Ticks / 4);
    trip.Known = true;
}

// When an answer the receiver gives at once is late.
uint32_t AnswerDue(uint32_t sent) {
    const RoundTrip& trip = ZmodemSending.Trip;
    if (!trip.Known) return sent + Limits::QuietFloorTicks;
    return sent + 2 * trip.Ticks + Limits::AnswerSlackTicks;
}

// When a quiet line is asked again, after tries unanswered.
uint32_t QuietDue(uint32_t sent, int tries) {
    uint32_t ticks = Limits::QuietFloorTicks + 2 * ZmodemSending.Trip.Ticks;
    for (int n = 0; n < tries && ticks < Limits::QuietMostTicks; ++n) ticks *= 2;
    return sent + std::min(ticks, Limits::QuietMostTicks);
}

// Replies that ask for the last header again (ZNAK, a damaged reply, the answer before
// ours once more): the first after a send is taken at once; more of them are taken once
// the header has been out for two ticks, so that what a receiver says twice at once (rz
// answers a damaged ZFILE with two ZRINITs) sends the header once more, not twice.
class RepeatGate {
public:
    explicit RepeatGate(uint32_t sent) : sent_(sent) {}
    bool Asked() { return ++asked_ == 1 || Now() - sent_ >= 2; }

private:
    uint32_t sent_;
    int asked_ = 0;
};

// Answers that every wait gives the same way: the challenge echoed.
bool AnswerCommon(const Header& h) {
    if (h.Type == static_cast<uint8_t>(FrameType::ZCHALLENGE)) {
        Header echo = h;
        echo.Type = static_cast<uint8_t>(FrameType::ZACK);
        echo.Form = Zmodem::HeaderForm::Hex;
        (void)PutHeader(echo);
        return true;
    }
    return false;
}

// ---- the file ----------------------------------------------------------------------

// length bytes of the file from pos into the file buffer. A file that shrank since it was
// measured gives filler for what it no longer has.
void ReadFileAt(uint32_t pos, uint16_t length) {
    ZmodemSendState& z = ZmodemSending;
    TransferState& t = Transfer;
    if (z.FilePos != static_cast<int64_t>(pos)) {
        const uint16_t code = FileSeek(t.DataFile, static_cast<int32_t>(pos));
        if (code != FileResult::Ok) RunError(code);
    }
    uint16_t moved = 0;
    const uint16_t code = BlockRead(t.DataFile, z.FileBuffer, length, moved);
    if (code != FileResult::Ok) RunError(code);
    if (moved < length) std::memset(z.FileBuffer + moved, Ctl::Filler, length - moved);
    z.FilePos = static_cast<int64_t>(pos) + moved;
}

// The CRC-32 of the file's first count bytes (the whole file for 0), for a ZCRC query.
uint32_t FileCrc(uint32_t count) {
    ZmodemSendState& z = ZmodemSending;
    if (count == 0 || count > z.Length) count = static_cast<uint32_t>(z.Length);
    uint32_t crc = Zmodem::Crc32Start;
    for (uint32_t pos = 0; pos < count;) {
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(LongestSubpacket, count - pos));
        ReadFileAt(pos, n);
        for (uint16_t i = 0; i < n; ++i) crc = Zmodem::Crc32Update(crc, z.FileBuffer[i]);
        pos += n;
    }
    return ~crc;
}

Zmodem::HeaderForm BinaryForm() {
    return ZmodemSending.Receiver.Crc32 ? Zmodem::HeaderForm::Binary32 : Zmodem::HeaderForm::Binary16;
}

Header BinaryHeader(FrameType type, uint32_t pos) { return Zmodem::PositionHeader(type, pos, BinaryForm()); }

// Writes a subpacket of the file buffer's first length bytes. Cut: a go-back was asked for
// while it went out.
PutResult PutSubpacket(uint16_t length, SubpacketEnd end, ReplyHandler handler, CutTest cut) {
    ZmodemSendState& z = ZmodemSending;
    const size_t n =
        Zmodem::EncodeSubpacket(z.FileBuffer, length, end, z.Receiver.Crc32, z.Escaper, z.LineBuffer);
    return Put(z.LineBuffer, n, handler, cut);
}

// Ends a subpacket the receiver may still be reading (its end lost on the line): a frame
// end with a check that fails, so that it answers ZRPOS with what it holds. A receiver
// looking for a header passes over it.
bool PutFrameBreak() {
    static constexpr uint8_t Break[] = {
        Zmodem::ZDLE, static_cast<uint8_t>(SubpacketEnd::ZCRCE), 'Z', 'Z', 'Z', 'Z'};
    return Put(Break, sizeof Break) == PutResult::Written;
}

// ---- the data phase ----------------------------------------------------------------

// A clean run long enough that the longer subpacket costs less than the shorter one on a
// line whose errors come no oftener than that: 2 L^2 / overhead bytes. Counted as the
// receiver confirms them, not as they go out: what is still on its way may be the error.
void CountCleanBytes(uint32_t length) {
    DataPhase& d = ZmodemSending.Data;
    d.CleanBytes += length;
    if (d.Subpacket >= LongestSubpacket) return;
    const uint32_t need = 2u * d.Subpacket * d.Subpacket / Limits::SubpacketOverhead;
    if (d.CleanBytes >= need) {
        d.Subpacket = static_cast<uint16_t>(d.Subpacket * 2);
        d.CleanBytes = 0;
    }
}

// The receiver holds the file up to pos: progress when it is past the best it held.
void NoteSure(uint32_t pos) {
    DataPhase& d = ZmodemSending.Data;
    d.SurePos = std::max(d.SurePos, pos);
    if (pos > d.BestPos) {
        CountCleanBytes(pos - d.BestPos);
        d.BestPos = pos;
        if (d.Errors != 0) {
            d.Errors = 0;
            ShowErrors();
        }
    }
    ShowSure(pos);
}

// One error more against the file; the subpacket shortens (1024, 512, 256, 128).
void CountDataError(std::string_view text) {
    DataPhase& d = ZmodemSending.Data;
    if (d.Errors < INT16_MAX) ++d.Errors;
    ShowErrors();
    ShowError(text);
    d.Subpacket = std::max<uint16_t>(ShortestSubpacket, d.Subpacket / 2);
    d.CleanBytes = 0;
}

// The subpacket's length, shorter still while the line keeps the file from moving: a
// burst of noise can damage most subpackets of 128 bytes in a row, and the receiver gives
// up after ten errors without a good one. 64 bytes after three go-backs to the same place,
// 32 after five, until the receiver confirms something again.
uint16_t StuckLength() {
    const DataPhase& d = ZmodemSending.Data;
    if (d.Errors >= 5) return std::min<uint16_t>(d.Subpacket, 32);
    if (d.Errors >= 3) return std::min<uint16_t>(d.Subpacket, 64);
    return d.Subpacket;
}

// A ZRPOS: the data again from pos.
void AskGoBack(uint32_t pos) {
    ZmodemSendState& z = ZmodemSending;
    DataPhase& d = z.Data;
    if (pos > z.Length) {
        d.Stopped = static_cast<uint8_t>(FrameType::ZRPOS);
        return;
    }
    // A copy of a ZRPOS already carried out sends the data once more than needed; one
    // passed over would leave the receiver waiting for the checkpoint's due time, and a
    // receiver sends a ZRPOS once for each subpacket it finds bad.
    d.RestartWanted = true;
    d.RestartAt = pos;
}

// A reply while the data goes out.
void TakeDataReply(Reply r) {
    ZmodemSendState& z = ZmodemSending;
    DataPhase& d = z.Data;
    if (r == Reply::Cancel) {
        PeerCancelled();
        return;
    }
    if (r == Reply::Garbled) {
        // Most likely a ZRPOS (the receiver then waits for a header), or a ZACK: from what
        // the receiver is known to hold, at once. A receiver that was fine answers the
        // ZDATA at a place behind it with a ZRPOS to where it is, a round trip; the
        // checkpoint's due time would cost several.
        d.RestartWanted = true;
        d.RestartAt = d.SurePos;
        d.BreakFirst = true;
        return;
    }
    if (r != Reply::Header) return;
    const Header& h = z.Heard;
    const uint32_t pos = Zmodem::PositionOf(h);
    switch (static_cast<FrameType>(h.Type)) {
        case FrameType::ZRPOS:
            AskGoBack(pos);
            break;
        case FrameType::ZACK:
            if (pos > d.SendPos) break;  // a position never sent: not ours
            if (d.CheckpointOut && pos == d.CheckpointPos) {
                MeasureTrip(d.CheckpointTicks);
                d.CheckpointOut = false;
            }
            NoteSure(pos);
            break;
        case FrameType::ZSKIP:
        case FrameType::ZFERR:
        case FrameType::ZABORT:
            d.Stopped = h.Type;
            break;
        default:
            (void)AnswerCommon(h);
            break;
    }
}

bool GoBackWanted() {
    const DataPhase& d = ZmodemSending.Data;
    return d.RestartWanted || d.Stopped != 0 || Sending.Aborted;
}

// Carries out a go-back to pos: the next subpacket comes from there, after a new ZDATA.
void GoBack(uint32_t pos, std::string_view why) {
    DataPhase& d = ZmodemSending.Data;
    CountDataError(why);
    NumText = RightAligned(BlocksOf(pos) + 1, 4);
    SendField(SendFields::LastNak, NumText);
    d.SurePos = pos;
    d.SendPos = pos;
    d.FrameOpen = false;
    d.RestartWanted = false;
    d.CheckpointOut = false;
    d.CheckpointSoon = true;
    d.Restarted = true;
    d.LastRestartPos = pos;
    d.LastRestartTicks = Now();
    if (pos > d.BestPos) NoteSure(pos);
    ShowSent(pos);
}

enum class DataResult { Done, Stopped, Failed, Ending };

// How the subpacket that ends at end goes out: ZCRCE at the end of the file, ZCRCW where
// the receiver's window is full, ZCRCQ where a ZACK is wanted, ZCRCG otherwise.
SubpacketEnd EndFor(uint32_t end) {
    const ZmodemSendState& z = ZmodemSending;
    const DataPhase& d = z.Data;
    if (end >= z.Length) return SubpacketEnd::ZCRCE;
    if (!z.Receiver.Streaming && end - d.SurePos >= z.Receiver.Window) return SubpacketEnd::ZCRCW;
    if (d.CheckpointOut) return SubpacketEnd::ZCRCG;
    if (d.CheckpointSoon || end - d.CheckpointPos >= Limits::CheckpointEvery) return SubpacketEnd::ZCRCQ;
    return SubpacketEnd::ZCRCG;
}

// Waits for the ZACK of a ZCRCW (or anything that settles it). False when the send ends.
bool WaitForZack() {
    ZmodemSendState& z = ZmodemSending;
    DataPhase& d = z.Data;
    while (d.CheckpointOut && !GoBackWanted()) {
        const Reply r = WaitReply(d.CheckpointDue);
        if (Ends(r)) return false;
        if (r == Reply::None) return true;  // late: the caller's due check goes back
        TakeDataReply(r);
    }
    return true;
}

// Starts the data at from: all before it held, no frame and no checkpoint open.
void BeginData(uint32_t from) {
    DataPhase& d = ZmodemSending.Data;
    d.SendPos = d.SurePos = from;
    d.BestPos = std::max(d.BestPos, from);
    d.FrameOpen = false;
    d.RestartWanted = false;
    d.CheckpointOut = false;
    d.CheckpointPos = from;
    d.Stopped = 0;
}

// Carries out the go-back the receiver asked for, or the one an overdue ZACK calls for.
// False when the send ends.
bool AnswerGoBack() {
    DataPhase& d = ZmodemSending.Data;
    if (d.RestartWanted) {
        if (d.BreakFirst && !PutFrameBreak()) return false;
        d.BreakFirst = false;
        GoBack(d.RestartAt, Texts::Resend);
    } else if (d.CheckpointOut && Passed(d.CheckpointDue)) {
        // The ZACK did not come: the ZRPOS, the ZDATA or the checkpoint was lost, or
        // the receiver still reads a subpacket whose end was lost. From what it holds.
        if (!PutFrameBreak()) return false;
        GoBack(d.SurePos, Texts::NoAck);
    }
    return true;
}

// What ends the data before the next subpacket: the send ending, the receiver stopping
// the file, too many errors; nothing when it goes on (after any go-back).
std::optional<DataResult> CheckData() {
    DataPhase& d = ZmodemSending.Data;
    if (MustEnd()) {
        Transfer.TransferFailed = true;
        return DataResult::Ending;
    }
    if (Sending.Aborted) return DataResult::Ending;
    if (d.Stopped != 0) return DataResult::Stopped;
    if (!AnswerGoBack()) return DataResult::Ending;
    if (d.Errors > Limits::DataErrors) {
        Fail(EndReasons::TooManyErrors, Texts::TooManyErrors);
        return DataResult::Failed;
    }
    return std::nullopt;
}

// A ZACK is awaited for what was sent up to pos, due an answer's time from now.
void OpenCheckpoint(uint32_t pos) {
    DataPhase& d = ZmodemSending.Data;
    d.CheckpointOut = true;
    d.CheckpointPos = pos;
    d.CheckpointTicks = Now();
    d.CheckpointDue = AnswerDue(d.CheckpointTicks);
}

// True when the receiver's window is full and data is still to go.
bool WindowFull() {
    const ZmodemSendState& z = ZmodemSending;
    const DataPhase& d = z.Data;
    return !z.Receiver.Streaming && d.SendPos - d.SurePos >= z.Receiver.Window && d.SendPos < z.Length;
}

// The receiver's window is full: its ZACK opens it, or the due time goes back.
// False when the send ends.
bool WaitForRoom() {
    DataPhase& d = ZmodemSending.Data;
    if (!d.CheckpointOut) OpenCheckpoint(d.SendPos);
    return WaitForZack();
}

// A ZDATA header at the send position opens a frame. False when the send ends.
bool OpenFrame() {
    DataPhase& d = ZmodemSending.Data;
    if (!PutHeader(BinaryHeader(FrameType::ZDATA, d.SendPos))) return false;
    d.FrameOpen = true;
    d.CheckpointSoon = true;
    return true;
}

// How much the next subpacket carries: what the file and the receiver's window have room for.
uint16_t NextLength() {
    const ZmodemSendState& z = ZmodemSending;
    const DataPhase& d = z.Data;
    uint32_t room = static_cast<uint32_t>(z.Length - d.SendPos);
    if (!z.Receiver.Streaming) room = std::min(room, z.Receiver.Window - (d.SendPos - d.SurePos));
    return static_cast<uint16_t>(std::min<uint32_t>(StuckLength(), room));
}

// The next subpacket from the send position, with its checkpoint and, after a ZCRCW, the
// wait for its ZACK. A subpacket cut short by a go-back is left for the next round.
// False when the send ends.
bool SendSubpacket() {
    DataPhase& d = ZmodemSending.Data;
    const uint16_t length = NextLength();
    const uint32_t end = d.SendPos + length;
    const SubpacketEnd code = EndFor(end);
    ReadFileAt(d.SendPos, length);
    const PutResult put = PutSubpacket(length, code, TakeDataReply, GoBackWanted);
    if (put == PutResult::Ending) {
        Transfer.TransferFailed = true;
        return false;
    }
    if (put == PutResult::Cut) return true;
    d.SendPos = end;
    ShowSent(end);
    if (Zmodem::EndsFrame(code)) d.FrameOpen = false;
    if (code == SubpacketEnd::ZCRCQ || code == SubpacketEnd::ZCRCW) {
        OpenCheckpoint(end);
        d.CheckpointSoon = false;
    }
    return code != SubpacketEnd::ZCRCW || WaitForZack();
}

// The data from pos to the end of the file, with the go-backs the receiver asks for.
DataResult SendData(uint32_t from) {
    const ZmodemSendState& z = ZmodemSending;
    const DataPhase& d = z.Data;
    BeginData(from);
    bool anyFrame = false;
    for (;;) {
        if (const std::optional<DataResult> over = CheckData()) return *over;
        if (d.SendPos >= z.Length && anyFrame && !d.FrameOpen) return DataResult::Done;
        if (WindowFull()) {
            if (!WaitForRoom()) return DataResult::Ending;
            continue;
        }
        if (!d.FrameOpen) {
            if (!OpenFrame()) return DataResult::Ending;
            anyFrame = true;
        }
        if (!SendSubpacket()) return DataResult::Ending;
    }
}

// ---- the file's headers --------------------------------------------------------------

// The receiver's answer to a stopped file.
FileOutcome StopOutcome(uint8_t type) {
    ZmodemSendState& z = ZmodemSending;
    switch (static_cast<FrameType>(type)) {
        case FrameType::ZSKIP:
            z.Skipped = true;
            ShowError(Texts::Skipped);
            return FileOutcome::Skipped;
        case FrameType::ZRPOS:
            Fail(PastEndReason, Texts::PastEnd);
            return FileOutcome::Failed;
        case FrameType::ZFERR:
            Fail(ReceiverErrorReason, Texts::ReceiverError);
            return FileOutcome::Failed;
        default:
            // The receiver ends the session itself: it is answered with ZFIN, not the cancel.
            ShowError(Texts::ReceiverAbort);
            NoteEnding(ReceiverAbortReason);
            Transfer.TransferFailed = true;
            return FileOutcome::Failed;
    }
}

// The base name of a path, as the receiver should see it.
std::string BaseName(const std::string& name) {
    const size_t cut = name.find_last_of("/\\");
    std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    if (base.size() >= 2 && base[1] == ':') base = base.substr(2);
    return base;
}

bool PutFileHeader(const std::string& name, int64_t filesLeft, int64_t bytesLeft) {
    ZmodemSendState& z = ZmodemSending;
    Zmodem::FileInfo info;
    info.Name = BaseName(name);
    info.Length = z.Length;
    info.Modified = z.Modified;
    info.FileMode = z.FileMode != 0 ? static_cast<int64_t>(z.FileMode) : -1;
    info.FilesLeft = filesLeft;
    info.BytesLeft = bytesLeft;
    const std::vector<uint8_t> data = Zmodem::BuildFileInfo(info);
    // Binary: no receiver converts line ends.
    const Header h = Zmodem::FlagsHeader(FrameType::ZFILE, Zmodem::ZCBIN, 0, 0, 0, BinaryForm());
    if (!PutHeader(h)) return false;
    const size_t n = Zmodem::EncodeSubpacket(data.data(), data.size(), SubpacketEnd::ZCRCW, z.Receiver.Crc32,
                                             z.Escaper, z.LineBuffer);
    return Put(z.LineBuffer, n) == PutResult::Written;
}

enum class FileAnswer { Position, Skipped, Stopped, Failed, Ending };

// ZFILE until the receiver answers with the position to start from.
FileAnswer OfferFile(const std::string& name, int64_t filesLeft, int64_t bytesLeft, uint32_t& from) {
    ZmodemSendState& z = ZmodemSending;
    for (int tries = 0; tries < Limits::HeaderTries; ++tries) {
        if (!PutFileHeader(name, filesLeft, bytesLeft)) return FileAnswer::Ending;
        const uint32_t sent = Now();
        RepeatGate repeat(sent);
        // The receiver creates the file before it answers: a quiet line's wait.
        const uint32_t due = QuietDue(sent, tries);
        for (;;) {
            const Reply r = WaitReply(due);
            if (Ends(r)) return FileAnswer::Ending;
            if (r == Reply::None) {
                ShowError(Texts::NoFileAnswer);
                break;
            }
            // A damaged answer: the ZFILE again, once it has had the time to arrive.
            if (r == Reply::Garbled && repeat.Asked()) break;
            if (r == Reply::Garbled) continue;
            const Header& h = z.Heard;
            const FrameType type = static_cast<FrameType>(h.Type);
            if (type == FrameType::ZRPOS) {
                from = Zmodem::PositionOf(h);
                MeasureTrip(sent);
                if (from > z.Length) {
                    Fail(PastEndReason, Texts::PastEnd);
                    return FileAnswer::Failed;
                }
                return FileAnswer::Position;
            }
            if (type == FrameType::ZSKIP) return FileAnswer::Skipped;
            if (type == FrameType::ZFERR || type == FrameType::ZABORT) {
                z.Data.Stopped = h.Type;
                return FileAnswer::Stopped;
            }
            if (type == FrameType::ZCRC) {
                (void)PutHeader(Zmodem::PositionHeader(FrameType::ZCRC, FileCrc(Zmodem::PositionOf(h))));
                continue;
            }
            if ((type == FrameType::ZRINIT || type == FrameType::ZNAK) && repeat.Asked()) break;
            (void)AnswerCommon(h);
        }
    }
    Fail(EndReasons::TooManyErrors, Texts::TooManyErrors);
    return FileAnswer::Failed;
}

enum class EofAnswer { Done, GoBack, Stopped, Failed, Ending };

// A ZEOF's answer that did not come, or came damaged past its time: where the receiver is
// known not to hold the whole file, a go-back to what it holds; nothing to send the ZEOF again.
std::optional<EofAnswer> AnswerEofSilence(Reply r, uint32_t length, uint32_t& back) {
    ZmodemSendState& z = ZmodemSending;
    ShowError(r == Reply::None ? Texts::NoEofAnswer : Texts::Garbled);
    // A receiver that found a subpacket bad, and whose ZRPOS was lost, passes
    // over a ZEOF at a place it has not reached and waits for its own time
    // limit (rz: ten seconds). A ZDATA at what it is known to hold gets it going,
    // or its ZRPOS says where it is.
    if (z.Data.SurePos < length) {
        if (!PutFrameBreak()) return EofAnswer::Ending;
        back = z.Data.SurePos;
        return EofAnswer::GoBack;
    }
    return std::nullopt;
}

// The receiver's answer to the ZEOF sent at sent, until due: nothing when the ZEOF is to go again.
std::optional<EofAnswer> WaitEofAnswer(uint32_t sent, uint32_t due, uint32_t length, uint32_t& back) {
    ZmodemSendState& z = ZmodemSending;
    RepeatGate repeat(sent);
    for (;;) {
        const Reply r = WaitReply(due);
        if (Ends(r)) return EofAnswer::Ending;
        if (r == Reply::Garbled && !repeat.Asked()) continue;
        if (r == Reply::None || r == Reply::Garbled) return AnswerEofSilence(r, length, back);
        const Header& h = z.Heard;
        const FrameType type = static_cast<FrameType>(h.Type);
        if (type == FrameType::ZRINIT) {
            MeasureTrip(sent);
            return EofAnswer::Done;
        }
        if (type == FrameType::ZRPOS) {
            back = Zmodem::PositionOf(h);
            if (back > length) {
                Fail(PastEndReason, Texts::PastEnd);
                return EofAnswer::Failed;
            }
            return EofAnswer::GoBack;
        }
        if (type == FrameType::ZSKIP || type == FrameType::ZFERR || type == FrameType::ZABORT) {
            z.Data.Stopped = h.Type;
            return EofAnswer::Stopped;
        }
        if (type == FrameType::ZNAK && repeat.Asked()) return std::nullopt;
        (void)AnswerCommon(h);
    }
}

// ZEOF until the receiver answers ZRINIT (it holds the whole file), or asks for data again.
EofAnswer EndFile(uint32_t& back) {
    const uint32_t length = static_cast<uint32_t>(ZmodemSending.Length);
    for (int tries = 0; tries < Limits::HeaderTries; ++tries) {
        if (tries > 0 && !PutFrameBreak()) return EofAnswer::Ending;
        if (!PutHeader(BinaryHeader(FrameType::ZEOF, length))) return EofAnswer::Ending;
        const uint32_t sent = Now();
        const uint32_t due = AnswerDue(sent) + (tries > 0 ? QuietDue(0, tries - 1) : 0);
        if (const std::optional<EofAnswer> answer = WaitEofAnswer(sent, due, length, back)) return *answer;
    }
    Fail(EndReasons::NoEotAck, Texts::NoEofAnswer);
    return EofAnswer::Failed;
}

// Opens the file for reading by bytes and measures it. False when it cannot be opened.
bool OpenDataFile(const std::string& name) {
    ZmodemSendState& z = ZmodemSending;
    TransferState& t = Transfer;
    if (t.FileOpened) {
        (void)FileClose(t.DataFile);
        t.FileOpened = false;
    }
    if (FileOpen(t.DataFile, name, 1, false) != FileResult::Ok) return false;
    t.FileOpened = true;
    int32_t bytes = 0;
    uint16_t code = FileSizeRecords(t.DataFile, bytes);
    if (code != FileResult::Ok) RunError(code);
    z.Length = bytes;
    z.FilePos = 0;
    int64_t modified = 0;
    if (FileModified(t.DataFile, modified) != FileResult::Ok) modified = 0;
    z.Modified = modified;
    uint32_t mode = 0;
    if (FileModeBits(t.DataFile, mode) != FileResult::Ok) mode = 0;
    z.FileMode = mode;
    Sending.FileBytes = bytes;
    Sending.TotalBlocks = BlocksOf(bytes);
    return true;
}

// ---- the session ---------------------------------------------------------------------

// Takes what the receiver's ZRINIT offers.
void TakeZrinit(const Header& h) {
    ZmodemSendState& z = ZmodemSending;
    ReceiverCaps& c = z.Receiver;
    c.Flags = h.Data[Zmodem::ZF0];
    c.BufferSize = static_cast<uint16_t>(h.Data[0] | (h.Data[1] << 8));
    c.Crc32 = (c.Flags & Zmodem::Caps::CANFC32) != 0;
    const bool fullDuplex = (c.Flags & Zmodem::Caps::CANFDX) != 0 && (c.Flags & Zmodem::Caps::CANOVIO) != 0;
    c.Streaming = fullDuplex && c.BufferSize == 0;
    c.Window = c.BufferSize != 0 ? c.BufferSize : Limits::UnbufferedWindow;
    z.Escaper.Controls = (c.Flags & Zmodem::Caps::ESCCTL) != 0;
    // A subpacket never larger than the receiver's buffer.
    if (c.BufferSize != 0) {
        uint16_t longest = LongestSubpacket;
        while (longest > ShortestSubpacket && longest > c.BufferSize)
            longest = static_cast<uint16_t>(longest / 2);
        z.Data.Subpacket = std::min(z.Data.Subpacket, longest);
    }
}

void Settle() {
    TransferState& t = Transfer;
    t.Mode = TransferMode::Zmodem;
    t.WindowedMode = false;
    t.CrcMode = true;
    Sending.Started = true;
    SendField(SendFields::Mode, TextsOf(TransferMode::Zmodem).Send);
    StartTimer();
}

// The session's ending: the cancel when the send was cancelled or gave up, the file
// closed, the window closed.
void EndSession() {
    TransferState& t = Transfer;
    const bool cancelled = t.LastKey == CtrlXKey || Sending.Aborted;
    if (cancelled) t.TransferFailed = true;
    if (t.LastKey == CtrlXKey) NoteEnding(EndReasons::UserCancel);
    if (t.FileOpened) FileClose(t.DataFile);  // nothing to do about an error now
    if (CarrierOn() && (cancelled || Sending.GaveUp)) {
        if (t.LastKey == CtrlXKey) SendField(SendFields::LastError, "Canceled - as requested");
        // Again while the far side keeps talking, a few times at most.
        for (int burst = 0; burst < Limits::CancelBursts; ++burst) {
            for (uint8_t b : Zmodem::CancelSequence) SendRaw(b);
            FlushRx();
            int16_t value = LineNone;
            ReadByte(value, 1);
            if (value < 0 || !CarrierOn()) break;
        }
    }
    WindClose();
}

void RunSession(const std::string& name, bool opened) {
    if (opened) {
        const FileOutcome outcome = SendZmodemFile(name, 1, ZmodemSending.Length);
        const bool aborted = ZmodemSending.Data.Stopped == static_cast<uint8_t>(FrameType::ZABORT);
        if ((outcome != FileOutcome::Failed || aborted) && !Sending.Aborted && !MustEnd()) CloseSession();
    }
    EndSession();
}

}  // namespace

bool OpenSession() {
    ZmodemSendState& z = ZmodemSending;
    static constexpr uint8_t Command[] = {'r', 'z', '\r'};
    if (Put(Command, sizeof Command) != PutResult::Written) {
        Transfer.TransferFailed = true;
        return false;
    }
    const Header request = Zmodem::FlagsHeader(FrameType::ZRQINIT, 0);
    // KESTREL_WAIT bounds the wait as for the other modes' start signal.
    const uint32_t began = Now();
    const uint16_t limit = Transfer.StartWaitLimit;
    const uint32_t waitEnd = began + TicksFor(uint32_t{limit} * 1000);
    for (int tries = 0; tries < Limits::StartTries; ++tries) {
        if (limit > 0 && Passed(waitEnd)) {
            Sending.StartWaitedOut = true;
            break;
        }
        if (!PutHeader(request)) {
            Transfer.TransferFailed = true;
            return false;
        }
        const uint32_t sent = Now();
        uint32_t wait = Limits::StartRetryTicks;
        for (int n = 0; n < tries && wait < Limits::QuietMostTicks; ++n) wait *= 2;
        uint32_t due = sent + std::min(wait, Limits::QuietMostTicks);
        if (limit > 0 && static_cast<int32_t>(due - waitEnd) > 0) due = waitEnd;
        for (;;) {
            const Reply r = WaitReply(due);
            if (Ends(r)) return false;
            if (r == Reply::None) break;
            // A damaged ZRINIT: ask again at once.
            if (r == Reply::Garbled) break;
            if (z.Heard.Type == static_cast<uint8_t>(FrameType::ZRINIT)) {
                TakeZrinit(z.Heard);
                // rz sends one at start-up and one for the ZRQINIT: a second one already
                // here would be taken for a request to send the ZFILE again.
                while (RxReady && PollReply() == Reply::Header &&
                       z.Heard.Type == static_cast<uint8_t>(FrameType::ZRINIT)) {}
                Settle();
                return true;
            }
            (void)AnswerCommon(z.Heard);
        }
    }
    NoteEnding(EndReasons::NoStart);
    SendField(SendFields::Errors, "Could not start: cancelled.");
    Transfer.TransferFailed = true;
    Sending.GaveUp = true;
    return false;
}

FileOutcome SendZmodemFile(const std::string& name, int64_t filesLeft, int64_t bytesLeft) {
    ZmodemSendState& z = ZmodemSending;
    const uint16_t subpacket = z.Data.Subpacket;  // the line's quality carries over
    z.Data = DataPhase{};
    z.Data.Subpacket = subpacket;
    uint32_t from = 0;
    const FileAnswer answer = OfferFile(name, filesLeft, bytesLeft, from);
    switch (answer) {
        case FileAnswer::Skipped:
            return StopOutcome(static_cast<uint8_t>(FrameType::ZSKIP));
        case FileAnswer::Stopped:
            return StopOutcome(z.Data.Stopped);
        case FileAnswer::Failed:
        case FileAnswer::Ending:
            Transfer.TransferFailed = true;
            return FileOutcome::Failed;
        case FileAnswer::Position:
            break;
    }
    ShowSure(from);
    for (;;) {
        const DataResult data = SendData(from);
        if (data == DataResult::Stopped) return StopOutcome(z.Data.Stopped);
        if (data != DataResult::Done) {
            Transfer.TransferFailed = true;
            return FileOutcome::Failed;
        }
        const EofAnswer eof = EndFile(from);
        if (eof == EofAnswer::Done) break;
        if (eof == EofAnswer::Stopped) return StopOutcome(z.Data.Stopped);
        if (eof != EofAnswer::GoBack) {
            Transfer.TransferFailed = true;
            return FileOutcome::Failed;
        }
        CountDataError(Texts::Resend);
        if (z.Data.Errors > Limits::DataErrors) {
            Fail(EndReasons::TooManyErrors, Texts::TooManyErrors);
            return FileOutcome::Failed;
        }
        z.Data.Restarted = true;
        z.Data.LastRestartPos = from;
        z.Data.LastRestartTicks = Now();
    }
    ShowSure(static_cast<uint32_t>(z.Length));
    Sending.Window.LastAcked = Sending.TotalBlocks;
    return FileOutcome::Sent;
}

void CloseSession() {
    ZmodemSendState& z = ZmodemSending;
    const Header fin = Zmodem::FlagsHeader(FrameType::ZFIN, 0);
    for (int tries = 0; tries < Limits::FinTries; ++tries) {
        if (!PutHeader(fin)) return;
        const uint32_t sent = Now();
        RepeatGate repeat(sent);
        const uint32_t due = AnswerDue(sent) + (tries > 0 ? QuietDue(0, tries - 1) : 0);
        for (;;) {
            const Reply r = WaitReply(due);
            if (r == Reply::Ending || r == Reply::Cancel) return;  // the file is there already
            if (r == Reply::None) break;
            if (r == Reply::Garbled && repeat.Asked()) break;
            if (r == Reply::Garbled) continue;
            const FrameType type = static_cast<FrameType>(z.Heard.Type);
            if (type == FrameType::ZFIN) {
                MeasureTrip(sent);
                if (Put(Zmodem::OverAndOut, sizeof Zmodem::OverAndOut) != PutResult::Written) return;
                // A receiver whose "OO" was lost says ZFIN again: "OO" again, a few times.
                for (int again = 0; again < 3; ++again) {
                    const Reply more = WaitReply(AnswerDue(Now()));
                    if (more != Reply::Header || z.Heard.Type != static_cast<uint8_t>(FrameType::ZFIN))
                        return;
                    if (Put(Zmodem::OverAndOut, sizeof Zmodem::OverAndOut) != PutResult::Written) return;
                }
                return;
            }
            if ((type == FrameType::ZRINIT || type == FrameType::ZNAK) && repeat.Asked()) break;
            (void)AnswerCommon(z.Heard);
        }
    }
}

}  // namespace zmodem_send

void SendZmodem(const std::string& name) {
    using namespace zmodem_send;
    FlushRx();
    TransferState& t = Transfer;
    if (!OpenDataFile(name)) {
        t.TransferFailed = true;
        EndSession();
        return;
    }
    ShowSendScreen(name);
    NumText = RightAligned(Sending.TotalBlocks, 4);
    SendField(SendFields::TotalBlocks, NumText);
    RunSession(name, OpenSession());
}

void SendZmodemAfterStart(const std::string& name, const Zmodem::Header& zrinit) {
    using namespace zmodem_send;
    TransferState& t = Transfer;
    if (!OpenDataFile(name)) {
        t.TransferFailed = true;
        EndSession();
        return;
    }
    NumText = RightAligned(Sending.TotalBlocks, 4);
    SendField(SendFields::TotalBlocks, NumText);
    TakeZrinit(zrinit);
    Settle();
    RunSession(name, true);
}

namespace {

void NoteZmodemFile(const std::string& name, zmodem_send::FileOutcome outcome) {
    BatchFile file;
    file.Stored = name;
    file.Offered = name;
    switch (outcome) {
        case zmodem_send::FileOutcome::Sent:
            file.Outcome = ::FileOutcome::Whole;
            file.Bytes = ZmodemSending.Length;
            break;
        case zmodem_send::FileOutcome::Skipped:
            file.Outcome = ::FileOutcome::Exists;
            break;
        case zmodem_send::FileOutcome::Failed:
            file.Outcome = ::FileOutcome::Failed;
            file.Why = EndingReason();
            break;
    }
    Batch.Files.push_back(file);
}

}  // namespace

void SendZmodemBatch(const std::vector<std::string>& names) {
    using namespace zmodem_send;
    FlushRx();
    const int64_t whole = BatchBytes(names);
    int64_t left = whole;
    bool ended = false;
    for (size_t i = 0; i < names.size() && !ended; ++i) {
        const std::string& name = names[i];
        Batch.Current = static_cast<int>(i + 1);
        // Each file from the sender's state a send starts with, but for the session's.
        const bool started = Sending.Started;
        Sending = SendState{};
        Sending.Started = started;
        if (!OpenDataFile(name)) {
            Transfer.TransferFailed = true;
            NoteZmodemFile(name, zmodem_send::FileOutcome::Failed);
            break;
        }
        WindClose();
        ShowSendScreen(name + " (" + BatchPosition() + ")");
        NumText = RightAligned(Sending.TotalBlocks, 4);
        SendField(SendFields::TotalBlocks, NumText);
        ShowBatchLine(BatchProgress(whole - left, whole));
        if (i == 0) {
            if (!zmodem_send::OpenSession()) {
                NoteZmodemFile(name, zmodem_send::FileOutcome::Failed);
                break;
            }
        } else {
            SendField(SendFields::Mode, TextsOf(TransferMode::Zmodem).Send);
            StartTimer();
        }
        const zmodem_send::FileOutcome outcome =
            zmodem_send::SendZmodemFile(name, static_cast<int64_t>(names.size() - i), left);
        left -= ZmodemSending.Length;
        NoteZmodemFile(name, outcome);
        ResetMeter();
        if (outcome == zmodem_send::FileOutcome::Failed) {
            ended = true;
            const bool aborted = ZmodemSending.Data.Stopped == static_cast<uint8_t>(FrameType::ZABORT);
            if (aborted && !Sending.Aborted && !MustEnd()) zmodem_send::CloseSession();
        }
    }
    if (!ended && !Transfer.TransferFailed && !Sending.Aborted && !MustEnd()) zmodem_send::CloseSession();
    EndSession();
}
