// The sender's state: what only the sender's rooms (sender.cpp, reply_reader.cpp,
// window_wait.cpp, batch_send.cpp) read and write. One instance, Sending, for the run;
// every field starts with the value given here, and ResetTransferState
// (protocol/transfer_state.h) puts them all back.
//
// Block numbers count 128-byte blocks of the file from 1, 32 bits wide.
#pragma once

#include <cstdint>

#include "protocol/packet.h"
#include "protocol/reply_tracking.h"
#include "protocol/transfer_state.h"

// Asking again and the round trips (windowed mode), and what went out last.
struct SendTiming {
    // The probe out, and the rounds of it since the receiver last showed progress
    // (protocol/reply_tracking.h).
    ReplyProbe Probe;
    int16_t ProbeRounds = 0;
    // In BIOS ticks: when each of the last four blocks went out (by its number modulo
    // 4), and the longest recent time from a block's last byte written to its
    // acknowledgement.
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
};

// The plain modes' packets: how many were acknowledged, where the last of them started
// and how many blocks it carried; and the 1K fallback: 1K packets that failed in a row,
// whether 128-byte ones stand in for them now, and the clean run of those since.
struct PlainPackets {
    int32_t AckedPackets = 0;
    int32_t LastAckedStart = 0;
    int32_t LastAckedSpan = 0;
    int16_t LongFailures = 0;
    bool ShortFallback = false;
    int16_t CleanShortRun = 0;
};

struct SendState {
    int32_t FileBytes = 0;
    int32_t TotalBlocks = 0;
    // The window counters; what a reply does to them, and the invariant they keep, is
    // protocol/reply_tracking.h. Between two turns of the main loop none passes
    // TotalBlocks.
    ReplyCounters Window;
    SendTiming Timing;
    PlainPackets Plain;

    // Started: a start signal settled the mode. Aborted: the cancel, latched, never
    // cleared. GaveUp: the send stopped on its error limit and ends with the cancel's
    // CANs, never an EOT.
    bool Started = false;
    bool Aborted = false;
    bool GaveUp = false;
    // Every block was acknowledged, but the answer to the EOT came damaged and the EOT
    // sent again met silence: the receiver has gone, most likely with the whole file.
    bool EndUnconfirmed = false;
    bool StartWaitedOut = false;  // no start signal within StartWaitLimit
    bool XoffHeld = false;
    int16_t ErrorCount = 0;

    int32_t BufTop = 0;
    int32_t CurBlock = 0;  // 32 bits: no file-size limit below 2^31 blocks
    uint8_t SeqMask = 0;
    uint8_t WindowFree = 0;
    int32_t AckBlock = 0;
    int16_t SeqDelta = 0;
    int16_t ReplyChar = -1;
    int16_t PrevChar = -1;
    int16_t EotTries = 0;
    bool ClosedShown = false;
    int16_t ByteIndex = 0;
    uint16_t IoCount = 0;
    // The read-ahead: the file's blocks from BufTop - 63 to BufTop.
    uint8_t ReadAhead[(BufferSlots + MostSlotsPerPacket - 1) * BlockSize] = {};
    uint8_t PacketBuffer[Packet::MostData(false)] = {};
};

extern SendState Sending;
