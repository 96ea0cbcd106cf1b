// The ZMODEM receiver's state: what only protocol/zmodem/receiver.cpp reads and writes.
// One instance, ZReceiving, for the run; every field starts with the value given here,
// and ResetTransferState (protocol/transfer_state.h) puts them all back.
//
// The outcome, the file and the counts the status window shows stay in the transfer
// state (Transfer.ReceiveDone, TransferFailed, DataFile, BlocksReceived, ErrorCount),
// which the exit handler and the display read for every mode alike.
#pragma once

#include <cstdint>

#include "protocol/zmodem/codec.h"

// The data taken and not yet written: written when full and at the end of the file.
inline constexpr size_t ZmodemWriteBuffer = 16384;
// The attention string a sender's ZSINIT may give, NUL included.
inline constexpr size_t ZmodemMostAttention = 32;

struct ZmodemReceiveState {
    // The bytes from the line: what the offers of a plain receive read passes through it
    // too, so that a ZMODEM sender is recognised by a whole header with a good check.
    Zmodem::Decoder Decoder;

    // The file: the bytes taken so far, which is where the sender is asked to go on
    // from; and what its ZFILE said.
    uint32_t Position = 0;
    Zmodem::FileInfo Info;
    bool FileTaken = false;  // its ZFILE was accepted
    bool FileDone = false;   // its ZEOF matched and it is written whole
    // The frame being read is data at Position that was asked for: its subpackets are
    // taken. Cleared by a damaged subpacket and by data from elsewhere, until the next
    // ZDATA at Position.
    bool Taking = false;
    // A ZRPOS has gone out and no ZDATA at Position has answered it yet.
    bool Requested = false;

    // What the sender's ZSINIT asked: every control character escaped (a receiver that
    // sends only hex headers has nothing to escape), and the attention string it wants
    // ahead of a request that interrupts its data.
    bool SenderEscapes = false;
    uint8_t Attention[ZmodemMostAttention] = {};
    uint8_t AttentionLength = 0;

    // The round trip: when the last header that asks for an answer went out to a waiting
    // sender, and the time the answers took (BIOS ticks), once one was measured.
    uint32_t AskedTicks = 0;
    bool Asking = false;
    uint32_t RoundTripTicks = 0;
    bool RoundTripKnown = false;
    // Bytes passed over since the last frame that made sense (Decoder.Skipped then).
    uint32_t SkippedAtLastFrame = 0;
    // The sender has been heard: a good header came. Until then the start's patience.
    bool SenderHeard = false;

    // Bytes taken from the receive ring and not yet decoded.
    uint8_t Chunk[256] = {};
    uint16_t ChunkLength = 0;
    uint16_t ChunkAt = 0;

    uint8_t Pending[ZmodemWriteBuffer] = {};
    uint32_t PendingBytes = 0;
};

extern ZmodemReceiveState ZReceiving;
