// The transfer state: the one set of variables through which the receiver, the
// sender, the reply tracking and the status display talk to each other.
//
// One instance, Transfer, for the whole run; every field starts with the value given
// here when the program is loaded, and the receiver and the sender rely on those values
// at their entry. A run makes one transfer, so nothing is reset (tests reset it by
// assigning a fresh TransferState{}). Fields without a start value are always written
// before they are read.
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
    bool CrcMode = true;         // always true in windowed mode
    int16_t PacketLength = 130;  // bytes after the block-number pair

    // Switches from the command line; all off without them.
    bool CrcFirst = false;     // receive: offer CRC first, skipping the windowed offers
    bool LongPackets = false;  // send: 1K packets in the plain modes
    bool Batch = false;        // send: a YMODEM batch of this one file
    bool Zmodem = false;       // send: ZMODEM; receive: start with ZRINIT, no other offers

    // Outcome and control.
    bool TransferFailed = false;
    // Why a failed transfer ended, for its summary line: the first cause noticed (see
    // NoteEnding), null while none was.
    const char* EndReason = nullptr;
    bool Aborted = false;  // cancel latched; never cleared
    // The send stopped on its error limit: it ends with the cancel's CANs, never an EOT.
    bool GaveUp = false;
    bool XoffHeld = false;
    char LastKey = 0;  // 24 is Ctrl-X
    int16_t ErrorCount = 0;

    // Receiver.
    int32_t BlocksReceived = 0;
    int16_t LastBlock = 0;  // 0..255
    int16_t SkipCount = 0;
    bool ReceiveDone = false;
    bool OpenFailed = false;
    uint16_t OpenError = 0;  // the file system's answer when the file could not be created
    int16_t BufSlot = 1;     // 1..64
    int16_t RxChar = -1;
    int16_t BlockNum = 0;
    int16_t BlockCompl = 0;
    // What a YMODEM header (Mode Ymodem) announced: the length in bytes, -1 when the
    // header gave none.
    int64_t HeaderSize = -1;
    int64_t HeaderModified = -1;  // seconds since 1970, -1 when the header gave none
    int64_t BytesWritten = 0;
    bool MoreFilesRefused = false;  // the batch held further files, refused with CAN

    // Sender. LastSent, LastAcked and SureAcked are the window counters; what a reply
    // does to them, and the invariant they keep, is protocol/reply_tracking.h. Between
    // two turns of the main loop none passes TotalBlocks.
    int32_t FileBytes = 0;
    int32_t TotalBlocks = 0;
    int32_t LastSent = 0;
    int32_t LastAcked = 0;
    // The highest block the receiver is known to hold; the file ends on it. Equal to
    // LastAcked in an error-free transfer.
    int32_t SureAcked = 0;
    // Asking again after a quiet line (protocol/reply_tracking.h): the probe out, and
    // the rounds of it since the receiver last showed progress.
    ReplyProbe Probe;
    int16_t ProbeRounds = 0;
    // Round trips, in BIOS ticks: when each of the last four blocks went out (by its
    // number modulo 4), and the longest recent time from a block's last byte written to
    // its acknowledgement.
    uint32_t SentTicks[4] = {};
    uint32_t RoundTripTicks = 0;
    bool RoundTripKnown = false;
    // The highest block ever sent, whether any block went twice, and when the last
    // packet went out (BIOS ticks).
    int32_t HighestSent = 0;
    bool Resent = false;
    uint32_t LastPacketTicks = 0;
    int32_t LastFirstSent = 0;  // the first block of the last packet sent
    int32_t LastSpanSent = 0;   // and the blocks it carried
    int32_t LastSureAck = 0;    // the block of the last ACK that made SureAcked
    // The plain modes' packets: how many were acknowledged, where the last of them
    // started and how many blocks it carried; 1K packets that failed in a row, whether
    // 128-byte ones stand in for them now, and the clean run of those since.
    int32_t AckedPackets = 0;
    int32_t LastAckedStart = 0;
    int32_t LastAckedSpan = 0;
    int16_t LongFailures = 0;
    bool ShortFallback = false;
    int16_t CleanShortRun = 0;
    int32_t BufTop = 0;
    int32_t CurBlock = 0;  // 32 bits: no file-size limit below 2^31 blocks
    uint8_t SeqMask = 0;
    uint8_t WindowFree = 0;
    int32_t AckBlock = 0;
    int16_t SeqDelta = 0;
    int16_t ReplyChar = -1;
    bool Started = false;
    int16_t EotTries = 0;
    bool ClosedShown = false;

    // Shared by the receiver and the sender.
    int16_t PrevChar = -1;
    int16_t ByteIndex = 0;
    uint16_t Crc = 0;
    uint16_t Checksum = 0;
    uint16_t IoCount = 0;
    bool FileOpened = false;
    // Set by the receiver once it has created DataFile: the exit handler erases a
    // received file only when this run created it.
    bool FileCreatedHere = false;
    RecordFile DataFile;
    // The receiver's slots and the sender's read-ahead; the slots past BufferSlots take
    // the overflow of a 1K packet received into the last slots, carried to the front
    // once the 64 are written.
    uint8_t BlockBuffer[(BufferSlots + MostSlotsPerPacket - 1) * BlockSize] = {};
    uint8_t PacketBuffer[Packet::MostData(false)] = {};
};

extern TransferState Transfer;

namespace EndReasons {
inline constexpr const char* CarrierLost = "carrier lost";
inline constexpr const char* UserCancel = "cancelled with Ctrl-X";
inline constexpr const char* PeerCancel = "cancelled by the other side";
inline constexpr const char* TooManyErrors = "too many errors";
inline constexpr const char* DiskWrite = "disk write error";
inline constexpr const char* NoStart = "no start signal";
inline constexpr const char* NoEotAck = "end of file not acknowledged";
inline constexpr const char* BadHeader = "bad file header";
inline constexpr const char* NoFile = "the sender had no file";
inline constexpr const char* ShortFile = "less arrived than the file header said";
}  // namespace EndReasons

// Records why the transfer is ending, unless a cause was noticed before: a carrier that
// was already lost (which makes the cancels and errors that follow it) or an earlier
// reason stands.
void NoteEnding(const char* reason);
// The reason a failed transfer ended, or null when none is known.
const char* EndingReason();
