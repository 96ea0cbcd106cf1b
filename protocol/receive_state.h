// The receiver's state: what only the receiver's rooms (receiver.cpp, receive_start.cpp,
// receive_file.cpp) read and write. One instance, Receiving, for the run; every field
// starts with the value given here, and ResetTransferState (protocol/transfer_state.h)
// puts them all back.
//
// Block numbers count 128-byte blocks of the file from 1, 32 bits wide; the number that
// travels in a packet is the low 8 bits.
#pragma once

#include <cstdint>

#include "protocol/transfer_state.h"

struct ReceiveState {
    int32_t BlocksReceived = 0;
    int16_t LastBlock = 0;  // 0..255
    int16_t ErrorCount = 0;
    bool ReceiveDone = false;
    bool OpenFailed = false;
    uint16_t OpenError = 0;      // the file system's answer when the file could not be created
    int16_t PacketLength = 130;  // bytes after the block-number pair
    int16_t RxChar = -1;
    int16_t PrevChar = -1;
    int16_t BlockNum = 0;
    int16_t BlockCompl = 0;
    int16_t ByteIndex = 0;

    // Windowed mode: the rest of a packet that was skipped or rejected before it was
    // read in full is still on its way. Its data may hold raw EOT and CAN (they are not
    // stuffed), so the wait for the next packet first passes over it (ReadWaiting).
    bool ResyncPending = false;
    // Windowed mode: a NAK for the block expected has gone out, and no packet with that
    // number has come since. The packets arriving meanwhile were sent before the sender
    // heard it: up to SkipCount of them are passed over without a reply or an error, so
    // that a go-back costs one error, however many of the packets in flight were damaged.
    bool RoundOpen = false;
    int16_t SkipCount = 0;
    // Windowed mode: the number of blocks the file is known to have: a packet of the
    // block we expect (its number and complement right) that we rejected for its body
    // shows that the block exists. A sender whose count of acknowledged blocks a damaged
    // reply moved ahead of ours ends the file with EOT while we are still asking for that
    // block; that EOT must not end it. (A NAK alone proves nothing: after a lost ACK of
    // the last block the receiver's own timeout asks for a block the file does not have.)
    int32_t BlocksSeen = 0;
    // The sender has been sent the CAN pairs of an ending: the ending sends them once.
    bool SenderTold = false;

    // The plain modes' asking again. A reply went out and no packet has started since
    // (AskPending, at RepliedTicks); a NAK asked again after a quiet second since the
    // last packet accepted (QuickAsked); the sender showed itself slow rather than
    // deaf, so no more of that (QuickAsksOff); and the copy that such a NAK brought from
    // a slow sender, of the block just accepted, is to be dropped without an answer
    // (DropRepeat): its ACK would be read as the next packet's.
    bool AskPending = false;
    bool RepliedAck = false;  // that reply was ACK, not NAK
    uint32_t RepliedTicks = 0;
    bool QuickAsked = false;
    bool QuickAsksOff = false;
    bool DropRepeat = false;
    // The line as the packets have shown it, in ms: the smoothed time from a reply to the
    // next packet's start, and the time a byte of a packet takes on the line.
    uint16_t TurnaroundMs = 0;
    uint16_t CharMs = 0;
    // A receive into a folder: the header after a file named the next one, which is open
    // now, and the packets loop takes it in as it took the first.
    bool NextFileOpened = false;

    // What a YMODEM header (Mode Ymodem) announced: the length in bytes, -1 when the
    // header gave none.
    int64_t HeaderSize = -1;
    int64_t HeaderModified = -1;  // seconds since 1970, -1 when the header gave none
    int64_t BytesWritten = 0;
    bool MoreFilesRefused = false;  // the batch held further files, refused with CAN

    // The slots (receive_file.h): BufSlot is the next, 1..64; the slots past BufferSlots
    // take the overflow of a 1K packet received into the last slots, carried to the front
    // once the 64 are written.
    int16_t BufSlot = 1;
    uint16_t IoCount = 0;
    uint8_t Slots[(BufferSlots + MostSlotsPerPacket - 1) * BlockSize] = {};
};

extern ReceiveState Receiving;
