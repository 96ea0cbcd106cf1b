// The transfer state: what the receiver, the sender and start-up share. What only one
// side reads is its own: the sender's protocol/send_state.h, the receiver's
// protocol/receive_state.h.
//
// One instance, Transfer, for the whole run; every field starts with the value given
// here when the program is loaded, and the receiver and the sender rely on those values
// at their entry. A run makes one transfer, so nothing is reset (tests reset it with
// ResetTransferState). Fields without a start value are always written before they are
// read.
//
// Block numbers count from 1 and are 32 bits wide on both sides; the number that
// travels in a packet is the low 8 bits.
#pragma once

#include <cstdint>

#include "platform/files.h"
#include "protocol/mode.h"
#include "protocol/packet.h"
#include "protocol/reply_tracking.h"

inline constexpr int BufferSlots = 64;
inline constexpr int BlockSize = 128;
// The blocks of 128 bytes the largest packet carries: a 1K packet fills 8 slots.
inline constexpr int MostSlotsPerPacket = Packet::MostData(false) / BlockSize;

struct TransferState {
    // Mode, settled by the start-up exchange (protocol/mode.h). A receive names it again
    // when 1K packets or a YMODEM header show what the sender speaks.
    TransferMode Mode = TransferMode::Windowed;
    bool WindowedMode = true;
    bool CrcMode = true;  // always true in windowed mode

    // The switches, as read (protocol/mode.h).
    SwitchFlags Given;
    // send: how long to wait for the receiver's start signal, in seconds; 0, without
    // KESTREL_WAIT, for ever (until the start, a cancel or the carrier gone).
    uint16_t StartWaitLimit = 0;

    // Outcome and control. LastKey is read by both sides' waits and by the ending.
    bool TransferFailed = false;
    // Why a failed transfer ended, for its summary line: the first cause noticed (see
    // NoteEnding), null while none was.
    const char* EndReason = nullptr;
    char LastKey = 0;  // 24 is Ctrl-X
    bool FileOpened = false;
    // Set by the receiver once it has created DataFile: the exit handler erases a
    // received file only when this run created it.
    bool FileCreatedHere = false;
    RecordFile DataFile;
};

extern TransferState Transfer;

// Why a transfer ended, as the summary names it. The rooms note a reason and compare it by
// its address: each is an array, one object with one address in every file, where a pointer
// to a literal would have the address of each file's own copy of the text in a build that
// does not merge equal literals (the sanitizer build).
namespace EndReasons {
inline constexpr char CarrierLost[] = "carrier lost";
inline constexpr char UserCancel[] = "cancelled with Ctrl-X";
inline constexpr char PeerCancel[] = "cancelled by the other side";
inline constexpr char TooManyErrors[] = "too many errors";
inline constexpr char DiskWrite[] = "disk write error";
inline constexpr char NoStart[] = "no start signal";
inline constexpr char NoEotAck[] = "end of file not acknowledged";
inline constexpr char BadHeader[] = "bad file header";
inline constexpr char NoFile[] = "the sender had no file";
inline constexpr char ShortFile[] = "less arrived than the file header said";
inline constexpr char NoNextAsk[] = "the receiver asked for no further file";
inline constexpr char NoName[] = "the sender gave no file name (use /Y or /Z there)";
inline constexpr char BadName[] = "the sender's file name cannot be used";
inline constexpr char CannotCreate[] = "the file could not be created";
}  // namespace EndReasons

// Puts the transfer state of both sides (Transfer, Sending, Receiving, ZmodemSending) back to its load-time values:
// a run makes one transfer, so only the tests call it, each before its own.
void ResetTransferState();

// Records why the transfer is ending, unless a cause was noticed before: a carrier that
// was already lost (which makes the cancels and errors that follow it) or an earlier
// reason stands.
void NoteEnding(const char* reason);
// The reason a failed transfer ended, or null when none is known.
const char* EndingReason();
