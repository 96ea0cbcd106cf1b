// The ZMODEM sender's state: what only protocol/zmodem/sender.cpp and send_line.cpp read
// and write. One instance, ZmodemSending, for the run; every field starts with the value
// given here and ResetZmodemSending puts them back (tests).
//
// Positions are byte offsets into the file, 32 bits as ZMODEM carries them. The sender
// keeps two: SendPos, where the next data byte it writes comes from, and SurePos, what the
// receiver is known to hold (its last ZACK or ZRPOS). Memory is bounded by the longest
// subpacket: one file buffer of that length and its encoded form, whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/zmodem/codec.h"

namespace zmodem_send {

// Subpacket lengths: the classic 1024 on a clean line, down to 128 on a bad one.
inline constexpr uint16_t LongestSubpacket = 1024;
inline constexpr uint16_t ShortestSubpacket = 128;

// What the receiver's ZRINIT asked for.
struct ReceiverCaps {
    uint8_t Flags = 0;        // ZF0: Zmodem::Caps bits
    uint16_t BufferSize = 0;  // 0: stream without limit
    bool Crc32 = false;       // CANFC32: CRC-32 headers and subpackets
    // Full streaming, with the back channel watched for ZRPOS: full duplex, receives during
    // disk I/O, no buffer limit. Otherwise Window bytes at most past the last ZACK, each
    // burst closed by ZCRCW.
    bool Streaming = false;
    uint32_t Window = 0;
};

// Round trips, in BIOS ticks: the longest recent time from a header or subpacket end
// written to its answer, decaying by a quarter a sample.
struct RoundTrip {
    uint32_t Ticks = 0;
    bool Known = false;
};

// The data phase of one file.
struct DataPhase {
    uint32_t SendPos = 0;
    uint32_t SurePos = 0;
    // The highest position the receiver ever confirmed: errors count against a file only
    // while it does not move (no livelock, a bounded number of tries).
    uint32_t BestPos = 0;
    int16_t Errors = 0;  // without progress
    // A frame is open: a ZDATA header went out and no subpacket has ended it since.
    bool FrameOpen = false;
    // The receiver asked for a go-back (ZRPOS to RestartAt), not yet carried out.
    bool RestartWanted = false;
    uint32_t RestartAt = 0;
    bool BreakFirst = false;  // and a frame end first: the receiver may be inside a subpacket
    // The last go-back carried out: where and when, so a second ZRPOS to the same place that
    // was on its way before the new ZDATA arrived does not send it all again.
    uint32_t LastRestartPos = 0;
    uint32_t LastRestartTicks = 0;
    bool Restarted = false;
    // The one checkpoint out (a ZCRCQ or ZCRCW subpacket whose ZACK is awaited): the
    // position it acknowledges, when it went and by when its answer is due.
    bool CheckpointOut = false;
    uint32_t CheckpointPos = 0;
    uint32_t CheckpointTicks = 0;
    uint32_t CheckpointDue = 0;
    // The next subpacket should be a checkpoint (after a go-back, a damaged reply).
    bool CheckpointSoon = false;
    // Subpacket length, and the bytes sent since the last error (to lengthen it again).
    uint16_t Subpacket = LongestSubpacket;
    uint32_t CleanBytes = 0;
    // The receiver's wish that stops the file: a ZSKIP, ZFERR or ZABORT received.
    uint8_t Stopped = 0;  // a Zmodem::FrameType, 0 while none
};

struct ZmodemSendState {
    ReceiverCaps Receiver;
    RoundTrip Trip;
    DataPhase Data;
    Zmodem::Escaper Escaper;
    Zmodem::Decoder Replies;  // the back channel
    // File.
    int64_t Length = 0;
    int64_t Modified = 0;
    uint32_t FileMode = 0;
    int64_t FilePos = -1;  // where the next read of the data file starts, -1: unknown
    // The receiver skipped the file (it has it already): no failure, but nothing was sent.
    bool Skipped = false;
    // Flow control: the receiver's XOFF holds the output until XON, or about ten seconds.
    bool XoffHeld = false;
    // The next reply byte stands where a hex header's closing XON goes.
    bool XonPlace = false;
    // The last header received and whether its check held.
    Zmodem::Header Heard;
    // Buffers: one subpacket of the file and its form on the line.
    uint8_t FileBuffer[LongestSubpacket] = {};
    uint8_t LineBuffer[Zmodem::MostHeaderBytes + Zmodem::MostSubpacketBytes(LongestSubpacket)] = {};
};

}  // namespace zmodem_send

extern zmodem_send::ZmodemSendState ZmodemSending;

// Back to the load-time values (tests).
void ResetZmodemSending();
